"""Two simulated blades with a korvid on each, for the end-to-end tests of ports flowing between
blades: a control-plane blade with the server, fast-path blades with clients. The daemons run
in the test's private network namespace (they talk TCP over its loopback) and reach their
blade's kernel through the simulator (KORVID_SIMULATOR). A fake client speaks the wire protocol
directly, for what a real client never sends."""

import ctypes
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

from bladesim_fixture import Blade
from conftest import KORVID_CLI, pid_alive, wait_for

CP_PORT = 7000
PORT_LINE = re.compile(
    r"^  \* (\S+): ifuid 0x([0-9a-f]{8}), flags ([0-9a-f]{4}) <[^>]*>(?: <gr=(\d+)>)?$")


class Ports:
    """`show daemon ports`: remote ports per peer (in list order) and the local ports."""

    def __init__(self, text):
        self.text = text
        self.peers = []  # [{name: {"uid", "flags"}}]
        self.local = {}  # {name: {"uid", "flags", "gr"}}
        section = None
        for line in text.splitlines():
            if line == "Remote port list:":
                section = "remote"
            elif line == "Local port list:":
                section = "local"
            elif line == "+ fast path:":
                self.peers.append({})
            else:
                m = PORT_LINE.match(line)
                assert m, f"unexpected line {line!r} in:\n{text}"
                rec = {"uid": int(m.group(2), 16), "flags": int(m.group(3), 16)}
                if section == "remote":
                    assert m.group(4) is None, line
                    assert m.group(1) not in self.peers[-1], text
                    self.peers[-1][m.group(1)] = rec
                else:
                    rec["gr"] = int(m.group(4))
                    self.local[m.group(1)] = rec
        self.check_consistent()

    def check_consistent(self):
        # Every record is in exactly one list.
        names = [n for p in self.peers for n in p] + list(self.local)
        assert len(names) == len(set(names)), f"a port is listed twice:\n{self.text}"

    def remote(self):
        """All remote ports, whatever their peer."""
        return {n: r for p in self.peers for n, r in p.items()}

    def owner(self, name):
        for i, p in enumerate(self.peers):
            if name in p:
                return i
        return None


class Node:
    """One korvid on a blade, run in the foreground under a program name of its own, in the
    test's namespace or the one given."""

    def __init__(self, rig, blade, conf_text, netns=None):
        self.rig = rig
        self.netns = netns or rig.kit.netns
        self.blade = blade
        self.name = rig.kit.name()
        self.socket = "/tmp/." + self.name
        self.conf = rig.kit.conf(conf_text)
        self.log_path = rig.kit.dir / (self.name + ".log")
        self.pidfile = str(rig.kit.dir / (self.name + ".pid"))
        self.proc = None
        self.start()

    # What a kind of node changes of the start: the command line in front of the daemon's,
    # how the daemon is named, its environment, and how long its console may take to answer.
    wrap = ()
    console_timeout = 10.0

    def program(self):
        return str(self.rig.kit.dir / self.name)

    def launch_env(self):
        return self.blade.env()

    def start(self):
        argv = self.netns.cmd(*self.wrap, self.program(), "-F", "-v", "-f",
                              "-p", self.pidfile, "-c", self.conf)
        with open(self.log_path, "a") as log:
            self.proc = subprocess.Popen(argv, cwd=self.rig.kit.dir, env=self.launch_env(),
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.rig.kit.procs.append(self.proc)
        wait_for(lambda: self.cli_run("show", "daemon", "pid").returncode == 0,
                 timeout=self.console_timeout, what=f"console of {self.name}")
        return self

    def alive(self):
        return self.proc.poll() is None and pid_alive(self.proc.pid)

    def stop(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=10)

    def cli_run(self, *words):
        return subprocess.run([KORVID_CLI, "-s", self.socket, *words], capture_output=True,
                              text=True, timeout=30)

    def ports(self):
        r = self.cli_run("show", "daemon", "ports")
        assert r.returncode == 0, r.stderr + self.log()
        return Ports(r.stdout)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def logged(self, text):
        return text in self.log()

    def wait_log(self, text, timeout=10.0):
        wait_for(lambda: self.logged(text), timeout=timeout, what=f"{self.name} to log {text!r}")

    def wait_ports(self, predicate, timeout=10.0, what="ports"):
        """Polls `show daemon ports` until predicate(Ports) holds; returns those ports."""
        box = {}

        def check():
            box["p"] = self.ports()
            return predicate(box["p"])

        try:
            wait_for(check, timeout=timeout, what=what)
        except BaseException:
            print(box.get("p").text if box.get("p") else "", self.log()[-6000:])
            raise
        return box["p"]


class SimBlade(Blade):
    """A simulated blade with the helpers the flow tests use."""

    def link(self, name):
        return self.show().get(name)

    def flags(self, name):
        return int(self.link(name)["flags"], 16)

    def xflags(self, name):
        return int(self.link(name)["xflags"], 16)

    def zelvo(self):
        return self.ctl("zelvo").splitlines()

    def clear(self):
        self.ctl("zelvo", "clear")
        self.ctl("requests", "clear")

    def wait_link(self, name, predicate, timeout=10.0, what=None):
        return wait_for(lambda: (lambda l: l if l is not None and predicate(l) else None)(
            self.link(name)), timeout=timeout, what=what or f"link {name}")


class Rig:
    def __init__(self, kit):
        self.kit = kit
        self.blades = []
        self.fakes = []

    def blade(self, *links):
        """A blade with the links given as `link add` argument lists."""
        b = SimBlade()
        self.blades.append(b)
        for args in links:
            b.ctl("link", "add", *args)
        return b

    def server(self, blade, conf="", grace=30, blade_id=1):
        return Node(self, blade, f"mode server\ncp_address 127.0.0.1\ncp_port {CP_PORT}\n"
                                 f"blade_id {blade_id}\nlocal_grace_time {grace}\n{conf}")

    def client(self, blade, conf="", blade_id=2):
        return Node(self, blade, f"mode client\ncp_address 127.0.0.1\ncp_port {CP_PORT}\n"
                                 f"blade_id {blade_id}\n{conf}")

    def fake_client(self):
        f = FakeClient(self.kit.netns.name)
        self.fakes.append(f)
        return f

    def close(self):
        for f in self.fakes:
            f.close()
        for node_proc in self.kit.procs:
            if node_proc.poll() is None:
                node_proc.send_signal(signal.SIGINT)
                try:
                    node_proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    node_proc.kill()
                    node_proc.wait()
        for b in self.blades:
            b.stop()


# ---- a client that speaks the wire protocol directly ----------------------------------------

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def netns_socket(netns_name, family=socket.AF_INET):
    """A TCP socket created inside the named network namespace (setns applies to one thread,
    and a socket belongs to the namespace it was created in)."""
    box = {}

    def make():
        fd = os.open(f"/var/run/netns/{netns_name}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                box["err"] = ctypes.get_errno()
                return
            box["sock"] = socket.socket(family, socket.SOCK_STREAM)
        finally:
            os.close(fd)

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "err" in box:
        raise OSError(box["err"], os.strerror(box["err"]))
    return box["sock"]


def ifuid(name):
    """The interface uid of a name, as the daemons print it (host order value)."""
    raw = name.encode()[:16]
    if len(raw) > 4 and raw[:4] == b"svti" and raw[4:].isdigit():
        n = int(raw[4:]) & 0xFFFFFFFF
        if 0 < n <= 0xFFFF:
            return n
    if not raw:
        return 0x9E370001
    h = 0
    for c in raw:
        h = ((h + 16 * c + c // 16) * 11) & 0xFFFFFFFF
    if h == 0:
        return 0x9E370001
    h = (h * 0x9E370001) & 0xFFFFFFFF
    while h <= 0xFFFF:
        h = (h * 0x9E370001) & 0xFFFFFFFF
    return h


def packet(ptype, name, uid, flags=0x1043, mtu=1500, mac=b"\x02\0\0\0\0\x99", blade=9):
    """One 35-byte packet; name is the raw 16-byte field (bytes) or a str; uid in host order."""
    field = name.encode() if isinstance(name, str) else name
    field = (field + b"\0" * 16)[:16]
    return struct.pack("!BBIIH16s6sB", ptype, 35, uid, mtu, flags, field, mac, blade)


def create(name, uid, **kw):
    return packet(1, name, uid, **kw)


def update(name, uid, **kw):
    return packet(2, name, uid, **kw)


class FakeClient:
    def __init__(self, netns_name):
        self.sock = netns_socket(netns_name)
        self.sock.connect(("127.0.0.1", CP_PORT))

    def send(self, data):
        self.sock.sendall(data)

    def dropped(self, timeout=10.0):
        """True once the server has closed or reset the connection."""
        self.sock.settimeout(0.05)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data = self.sock.recv(4096)
                if data == b"":
                    return True
            except socket.timeout:
                continue
            except (ConnectionResetError, BrokenPipeError):
                return True
        return False

    def close(self):
        self.sock.close()


def stays(predicate, duration=1.0, interval=0.05):
    """True when predicate holds at every poll over the whole duration (for 'nothing more
    happens' checks); false at the first poll where it does not."""
    end = time.monotonic() + duration
    while time.monotonic() < end:
        if not predicate():
            return False
        time.sleep(interval)
    return predicate()
