"""A simulated blade for system tests: starts `bladesim serve`, runs `bladesim ctl` commands,
and speaks the simulator's wire directly (raw rtnetlink sockets, interface requests, zelvo
writes) so the simulator can be checked without the daemon."""

import errno
import mmap
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

BUILD = os.environ.get("KORVID_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
BLADESIM = os.path.join(BUILD, "bladesim", "bladesim")

MAGIC = 0x6B736D31
WAKE_MARK = 0x6B736D45  # wakes a reader; the error itself is in the error word
HELLO_NETLINK, HELLO_CTL, HELLO_COMMAND = 1, 2, 3
OP_IOCTL, OP_ZELVO_ADD, OP_ZELVO_DEL, OP_NL_BIND, OP_NL_RCVBUF, OP_NL_SYNC, OP_NL_CAPACK, \
    OP_NL_NO_ENOBUFS = range(1, 9)

NLMSG_ERROR, NLMSG_DONE = 2, 3
NLM_F_REQUEST, NLM_F_MULTI, NLM_F_ACK, NLM_F_DUMP = 1, 2, 4, 0x300
RTM_NEWLINK, RTM_DELLINK, RTM_GETLINK, RTM_SETLINK = 16, 17, 18, 19
IFLA_ADDRESS, IFLA_IFNAME, IFLA_MTU, IFLA_LINKINFO = 1, 3, 4, 18
IFLA_XFLAGS, IFLA_BLADEINFO, IFLA_PROMISCUITY = 26, 30, 42
IFLA_INFO_KIND = 1
IFF_UP, IFF_RUNNING, IFF_NOARP, IFF_PROMISC, IFF_LOWER_UP = 0x1, 0x40, 0x80, 0x100, 0x10000
SIOCGIFFLAGS, SIOCSIFFLAGS = 0x8913, 0x8914
SIOCGIFXFLAGS, SIOCSIFXFLAGS, SIOCSIFRUNNING = 0x8996, 0x8997, 0x8998


def wait_for(cond, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class CtlError(Exception):
    def __init__(self, rc, stderr):
        super().__init__(f"bladesim ctl failed ({rc}): {stderr}")
        self.rc = rc
        self.stderr = stderr


class Blade:
    """One `bladesim serve` process on a private socket."""

    def __init__(self, name="blade"):
        self.dir = tempfile.mkdtemp(prefix="bladesim-")
        self.path = os.path.join(self.dir, name + ".sock")
        self.proc = subprocess.Popen([BLADESIM, "serve", "--socket", self.path])
        # A loaded machine may take long to run it; one that ended will never answer.
        wait_for(lambda: self.proc.poll() is not None or self.try_ctl("stats") is not None,
                 timeout=60.0, what="bladesim to answer")
        if self.proc.poll() is not None:
            raise AssertionError(f"bladesim serve ended with status {self.proc.returncode}")

    def try_ctl(self, *words):
        r = self.run(*words)
        return r.stdout if r.returncode == 0 else None

    def run(self, *words):
        return subprocess.run([BLADESIM, "ctl", "--socket", self.path, *map(str, words)],
                              capture_output=True, text=True, timeout=60)

    def ctl(self, *words):
        r = self.run(*words)
        if r.returncode != 0:
            raise CtlError(r.returncode, r.stderr)
        return r.stdout

    def show(self, name=None):
        """link show as {name: {field: value}}."""
        out = self.ctl("link", "show", *([name] if name else []))
        links = {}
        for line in out.splitlines():
            index, lname, *fields = line.split(" ")
            rec = {"index": int(index)}
            for f in fields:
                k, v = f.split("=", 1)
                rec[k] = v
            links[lname] = rec
        return links

    def stats(self):
        return {k: int(v) for k, v in (l.split("=") for l in self.ctl("stats").split())}

    def requests(self):
        return self.ctl("requests").splitlines()

    def env(self):
        e = dict(os.environ)
        e["KORVID_SIMULATOR"] = self.path
        return e

    def stop(self):
        """Ends the simulator; its exit status (0 unless it crashed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            os.rmdir(self.dir)
        except OSError:
            pass
        return self.proc.returncode


def connect(path, kind, arg=0, want_fd=False):
    """A connection that said hello: (socket, portid), and the descriptor the answer carried
    (a netlink socket's error word) when want_fd."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(path)
    s.send(struct.pack("=IIi", MAGIC, kind, arg))
    data, fds, _, _ = socket.recv_fds(s, 12, 1)
    magic, err, portid = struct.unpack("=IiI", data)
    assert magic == MAGIC
    if err:
        s.close()
        raise OSError(err, os.strerror(err))
    if want_fd:
        return s, portid, (fds[0] if fds else -1)
    for fd in fds:
        os.close(fd)
    return s, portid


class Ctl:
    """The per-process CTL connection: interface requests, zelvo writes, socket options."""

    def __init__(self, path):
        self.sock, _ = connect(path, HELLO_CTL)

    def call(self, op, portid=0, request=0, value=0, name=b"", payload=b""):
        self.sock.send(struct.pack("=IIIi16s", op, portid, request, value, name) + payload)
        err, val = struct.unpack("=ii", self.sock.recv(8))
        return err, val

    def ioctl(self, request, name, flags=0):
        if isinstance(name, str):
            name = name.encode()
        flags = struct.unpack("=h", struct.pack("=H", flags & 0xFFFF))[0]
        err, val = self.call(OP_IOCTL, request=request, value=flags, name=name)
        return err, val & 0xFFFF

    def zelvo_add(self, line):
        return self.call(OP_ZELVO_ADD, payload=line.encode() if isinstance(line, str) else line)[0]

    def zelvo_del(self, name):
        return self.call(OP_ZELVO_DEL, payload=name.encode() if isinstance(name, str) else name)[0]

    def close(self):
        self.sock.close()


def nlmsg(type_, flags, seq, payload=b"", pid=0):
    return struct.pack("=IHHII", 16 + len(payload), type_, flags, seq, pid) + payload


def ifinfomsg(index=0, flags=0, change=0, type_=0, family=0):
    return struct.pack("=BxHiII", family, type_, index, flags, change)


def rtattr(type_, data):
    a = struct.pack("=HH", 4 + len(data), type_) + data
    return a + b"\0" * (-len(a) % 4)


def parse_attrs(data):
    attrs = {}
    while len(data) >= 4:
        alen, atype = struct.unpack_from("=HH", data)
        if alen < 4 or alen > len(data):
            break
        attrs[atype & 0x3FFF] = data[4:alen]
        data = data[(alen + 3) & ~3:]
    return attrs


def parse_msgs(dgram):
    """A datagram as a list of message dicts."""
    out = []
    while len(dgram) >= 16:
        mlen, mtype, mflags, seq, pid = struct.unpack_from("=IHHII", dgram)
        if mlen < 16 or mlen > len(dgram):
            break
        body = dgram[16:mlen]
        m = {"type": mtype, "flags": mflags, "seq": seq, "pid": pid, "len": mlen, "raw": dgram[:mlen]}
        if mtype == NLMSG_ERROR:
            m["error"] = struct.unpack_from("=i", body)[0]
            m["echo"] = body[4:]
        elif mtype in (RTM_NEWLINK, RTM_DELLINK) and len(body) >= 16:
            fam, itype, index, iflags, change = struct.unpack_from("=BxHiII", body)
            attrs = parse_attrs(body[16:])
            m.update(family=fam, ltype=itype, index=index, iflags=iflags, change=change, attrs=attrs)
            if IFLA_IFNAME in attrs:
                m["name"] = attrs[IFLA_IFNAME].rstrip(b"\0").decode()
            if IFLA_MTU in attrs:
                m["mtu"] = struct.unpack("=I", attrs[IFLA_MTU][:4])[0]
            if IFLA_XFLAGS in attrs:
                m["xflags"] = struct.unpack("=I", attrs[IFLA_XFLAGS][:4])[0]
            if IFLA_BLADEINFO in attrs:
                m["bladeinfo"] = tuple(attrs[IFLA_BLADEINFO][:2])
            if IFLA_PROMISCUITY in attrs:
                m["promisc"] = struct.unpack("=I", attrs[IFLA_PROMISCUITY][:4])[0]
            if IFLA_ADDRESS in attrs:
                m["mac"] = attrs[IFLA_ADDRESS]
            if IFLA_LINKINFO in attrs:
                kind = parse_attrs(attrs[IFLA_LINKINFO]).get(IFLA_INFO_KIND)
                m["kind"] = kind.rstrip(b"\0").decode() if kind is not None else None
        out.append(m)
        dgram = dgram[(mlen + 3) & ~3:]
    return out


class NlSock:
    """One raw rtnetlink socket of the simulator."""

    def __init__(self, blade_or_path, groups=0, ctl=None):
        path = blade_or_path.path if isinstance(blade_or_path, Blade) else blade_or_path
        self.sock, self.portid, word = connect(path, HELLO_NETLINK, 0, want_fd=True)
        assert word >= 0, "no error word with the netlink hello"
        self.error = mmap.mmap(word, 4096)
        os.close(word)
        self.ctl = ctl or Ctl(path)
        self.own_ctl = ctl is None
        self.seq = 100
        if groups:
            self.bind(groups)

    def bind(self, groups, pid=0):
        err, val = self.ctl.call(OP_NL_BIND, portid=self.portid, request=pid, value=groups)
        if err == 0:
            self.portid = val
        return err

    def rcvbuf(self, size):
        return self.ctl.call(OP_NL_RCVBUF, portid=self.portid, value=size)[0]

    def send(self, data):
        self.sock.send(data)
        err, _ = self.ctl.call(OP_NL_SYNC, portid=self.portid)
        assert err == 0

    def request(self, type_, flags, payload=b""):
        self.seq += 1
        self.send(nlmsg(type_, flags | NLM_F_REQUEST, self.seq, payload))
        return self.seq

    def take_error(self):
        """The pending error of the socket, cleared (the simulator only ever sets it)."""
        err = struct.unpack_from("=I", self.error)[0]
        if err:
            struct.pack_into("=I", self.error, 0, 0)
        return err

    def recv_dgram(self, timeout=0.0):
        if timeout:
            self.sock.settimeout(timeout)
        else:
            self.sock.setblocking(False)
        while True:
            # As the kernel: a pending error comes before anything still queued.
            err = self.take_error()
            if err:
                raise OSError(err, os.strerror(err))
            try:
                d = self.sock.recv(1 << 20)
            except (BlockingIOError, socket.timeout):
                return None
            if len(d) == 4 and struct.unpack("=I", d)[0] == WAKE_MARK:
                continue
            return d

    def pending(self):
        """Every message already queued (the simulator answers before a sync returns)."""
        msgs = []
        while True:
            d = self.recv_dgram()
            if d is None:
                return msgs
            msgs.extend(parse_msgs(d))

    def dump(self):
        seq = self.request(RTM_GETLINK, NLM_F_DUMP, ifinfomsg())
        msgs, dgrams = [], 0
        while True:
            d = self.recv_dgram(timeout=10)
            assert d is not None, "dump stalled"
            dgrams += 1
            for m in parse_msgs(d):
                assert m["seq"] == seq
                if m["type"] == NLMSG_DONE:
                    return msgs, dgrams
                msgs.append(m)

    def talk(self, type_, payload, flags=NLM_F_ACK):
        seq = self.request(type_, flags, payload)
        msgs = [m for m in self.pending() if m["seq"] == seq]
        return msgs

    def close(self):
        self.sock.close()
        self.error.close()
        if self.own_ctl:
            self.ctl.close()
