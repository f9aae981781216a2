"""Helpers for the robustness tests: daemons run under a wrapper (a lowered descriptor limit,
valgrind) or with a fast wall clock, their CPU time, resident memory and descriptors read from
/proc, sanitizer reports collected per test, and floods of connections made inside the test's
network namespace."""

import ctypes
import os
import resource
import socket
import subprocess
import threading

from conftest import BUILD_DIR, wait_for
from ports_flow_rig import Node, Rig

# KORVID_SOAK=1: the full counts, for runs by hand.
SOAK = os.environ.get("KORVID_SOAK") == "1"
FASTCLOCK = os.path.join(BUILD_DIR, "tests", "tools", "libkorvid_fastclock.so")
CLK_TCK = os.sysconf("SC_CLK_TCK")


def sanitized():
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            return "KORVID_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


class RobustNode(Node):
    """A Node started under a wrapper command and extra environment. Sanitizer reports
    (leaks included, at exit) go to files under the test's directory instead of stderr."""

    def __init__(self, rig, blade, conf_text, wrap=(), env=None, console_timeout=10.0,
                 netns=None, via_path=False):
        self.wrap = list(wrap)
        self.via_path = via_path  # started by its bare name, found through PATH
        self.extra_env = dict(env or {})
        self.console_timeout = console_timeout
        super().__init__(rig, blade, conf_text, netns)

    def program(self):
        return self.name if self.via_path else super().program()

    def launch_env(self):
        env = self.blade.env()
        env.update(self.rig.sanitizer_env())
        env.update(self.extra_env)
        return env

    @property
    def pid(self):
        return self.proc.pid

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return sorted(int(n) for n in os.listdir(f"/proc/{self.pid}/fd"))

    def _socket_inodes(self, fds):
        """{fd: socket inode} of those descriptors that are sockets."""
        out = {}
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except OSError:
                continue  # closed meanwhile
            if target.startswith("socket:["):
                out[fd] = int(target[8:-1])
        return out

    def _connections(self):
        """Inodes of the connections the daemon accepted or made: established TCP sockets, and
        the console's accepted unix sockets (they carry the listener's path; an unbound
        client end, like the simulator's, shows none)."""
        conns, consoles = set(), set()
        for table in ("tcp", "tcp6"):
            with open(f"/proc/{self.pid}/net/{table}") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] != "0A":  # anything but LISTEN
                        conns.add(int(fields[9]))
        with open(f"/proc/{self.pid}/net/unix") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if len(fields) >= 8 and fields[7] == self.socket and fields[5] == "03":
                    consoles.add(int(fields[6]))
        return conns, consoles

    def descriptors(self, timeout=30.0):
        """The descriptors the daemon holds for itself, by number, and how many connections
        it has, once no console session (a `show` of the test's) is open. Which number a new
        connection gets depends on what else was open at its accept, so only their count says
        anything."""
        box = {}

        def settled():
            fds = self.fds()
            socks = self._socket_inodes(fds)
            conns, consoles = self._connections()
            if consoles & set(socks.values()):
                return False
            box["d"] = {"own": [fd for fd in fds if socks.get(fd) not in conns],
                        "connections": sum(1 for i in socks.values() if i in conns)}
            return True

        wait_for(settled, timeout=timeout, what=f"the console sessions of {self.name} to end")
        return box["d"]


class RobustRig(Rig):
    def __init__(self, kit):
        super().__init__(kit)
        self.reports = kit.dir / "sanitizer"
        self.reports.mkdir()

    def sanitizer_env(self):
        opts = f"log_path={self.reports}/asan:exitcode=23:detect_leaks=1"
        return {"ASAN_OPTIONS": opts, "UBSAN_OPTIONS": f"log_path={self.reports}/ubsan:"
                "print_stacktrace=1:halt_on_error=1"}

    def node(self, blade, conf_text, **kw):
        return RobustNode(self, blade, conf_text, **kw)

    def server(self, blade, conf="", grace=30, blade_id=1, **kw):
        return self.node(blade, f"mode server\ncp_address 127.0.0.1\ncp_port 7000\n"
                                f"blade_id {blade_id}\nlocal_grace_time {grace}\n{conf}", **kw)

    def client(self, blade, conf="", blade_id=2, **kw):
        return self.node(blade, f"mode client\ncp_address 127.0.0.1\ncp_port 7000\n"
                                f"blade_id {blade_id}\n{conf}", **kw)

    def sanitizer_reports(self):
        """Every report file so far, with its text."""
        out = {}
        for p in self.reports.iterdir():
            out[p.name] = p.read_text(errors="replace")
        return out


# ---- sockets inside the test's namespace ------------------------------------------------------

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def raise_own_fd_limit(want=8192):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def in_netns(netns_name, fn):
    """Runs fn in a thread that has entered the namespace (setns is per thread; a socket
    belongs to the namespace it was made in); returns its result."""
    box = {}

    def run():
        fd = os.open(f"/var/run/netns/{netns_name}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                box["err"] = OSError(ctypes.get_errno(), "setns")
                return
            box["value"] = fn()
        except BaseException as e:  # handed to the caller
            box["err"] = e
        finally:
            os.close(fd)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "err" in box:
        raise box["err"]
    return box["value"]


def flood_tcp(netns_name, port, count):
    """count non-blocking connections to 127.0.0.1:port, left as they are (connected, in the
    backlog, or still trying)."""
    def make():
        socks = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            socks.append(s)
        return socks
    return in_netns(netns_name, make)


def flood_tcp_paced(netns_name, port, count, taken, enough, step=5, timeout=60.0):
    """count non-blocking connections to 127.0.0.1:port, like flood_tcp, that reach the daemon
    whatever its speed. A listener drops the SYNs past its backlog, and their retransmissions
    come back 1, 3, 7, 15 seconds later: a daemon slowed by a loaded machine takes a burst only a
    few connections at a time. So `step` connections go at once, the next ones when the daemon
    has taken those (taken() counts them) or enough() holds; from then on, the rest at once."""
    def make():
        socks = []
        while len(socks) < count:
            if not enough():
                made = len(socks)
                wait_for(lambda: enough() or taken() >= made, timeout=timeout, interval=0.01,
                         what=f"the daemon to take {made} connections to port {port}")
            n = count - len(socks) if enough() else min(step, count - len(socks))
            for _ in range(n):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                socks.append(s)
        return socks
    return in_netns(netns_name, make)


def flood_unix(path, count):
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(path)
        except (BlockingIOError, ConnectionRefusedError, OSError):
            pass  # a full backlog: the connection is refused or waits
        socks.append(s)
    return socks


def tcp_connect(netns_name, port, rcvbuf=0):
    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", port))
        return s
    return in_netns(netns_name, make)
