"""TCP-MD5 signatures between the blades (peer_key_file): ports flowing over signed
connections on the loopback and over a veth pair between two namespaces, peers without the key
or with a wrong one that never get a handshake, addresses without a line refused at accept,
key files that stop the start, and no key anywhere in what the daemons write or keep."""

import os
import secrets
import signal
import socket
import subprocess
import time

import pytest

from conftest import KORVID_CLI, Netns, wait_for
from md5sig import sign
from ports_flow_rig import netns_socket, stays
from robustness_rig import sanitized
from test_robustness import fast_clock_env, rig  # noqa: F401

LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]
FP_LINKS = [["eth1", "up"], ["eth2", "up", "carrier", "off"], LO]
PORTS = {"eth1", "eth2"}
CP_PORT = 7000
LOOPBACKS = ["127.0.0.1", "::1"]
RESET = "reset"


def new_key():
    # Unmistakable in any output, and never a word the daemons write themselves.
    return "Kx" + secrets.token_hex(12)


def key_file(kit, text, mode=0o600):
    path = kit.dir / ("keys-" + secrets.token_hex(3))
    path.write_text(text)
    os.chmod(path, mode)
    return str(path)


def server(rig, keys, address="127.0.0.1", extra="", **kw):
    return rig.node(rig.blade(LO), f"mode server\ncp_address {address}\ncp_port {CP_PORT}\n"
                                   f"blade_id 1\npeer_key_file {keys}\n{extra}", **kw)


def client(rig, keys, address="127.0.0.1", blade_id=2, **kw):
    return rig.node(rig.blade(*FP_LINKS), f"mode client\ncp_address {address}\n"
                                          f"cp_port {CP_PORT}\nblade_id {blade_id}\n"
                                          f"peer_key_file {keys}\n", **kw)


def bound(server, timeout=15.0):
    return server.wait_ports(lambda p: len(p.peers) == 1 and set(p.peers[0]) == PORTS,
                             timeout=timeout, what="the client's ports on the server")


def attempt(netns, server_address, key=None, source=None, timeout=2.5):
    """A connection to the server from a fake peer in netns, signed with key or not: the
    socket once the handshake completed, RESET when it completed and the server reset the
    connection at once, or None when it did not complete within timeout."""
    family = socket.AF_INET6 if ":" in server_address else socket.AF_INET
    s = netns_socket(netns.name, family)
    if source is not None:
        s.bind((source, 0))
    if key is not None:
        sign(s, server_address, key)
    s.settimeout(timeout)
    try:
        s.connect((server_address, CP_PORT))
    except TimeoutError:
        s.close()
        return None
    except ConnectionResetError:
        s.close()
        return RESET
    return s


def dropped(s, timeout=10.0):
    """True once the other end closed or reset the connection."""
    if s is RESET:
        return True
    s.settimeout(timeout)
    try:
        return s.recv(64) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except TimeoutError:
        return False
    finally:
        s.close()


def md5_counters(netns):
    """The kernel's drops of segments without a signature or with a wrong one, as an operator
    reads them."""
    out = subprocess.run(netns.cmd("nstat", "-asz", "TcpExtTCPMD5NotFound",
                                   "TcpExtTCPMD5Failure"),
                         capture_output=True, text=True, check=True).stdout
    counts = {}
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        name, value, *_ = line.split()
        counts[name] = int(value)
    return counts.get("TcpExtTCPMD5NotFound", 0), counts.get("TcpExtTCPMD5Failure", 0)


def lines_after(log, marker):
    """The non-empty lines of log that follow the first line holding marker."""
    head, sep, tail = log.partition(marker)
    assert sep, f"{marker!r} not in:\n{log[-3000:]}"
    return [line for line in tail.splitlines()[1:] if line.strip()]


# ---- signed connections --------------------------------------------------------------------

@pytest.mark.parametrize("address", LOOPBACKS)
def test_ports_flow_over_a_signed_connection(rig, address):
    key = new_key()
    srv = server(rig, key_file(rig.kit, f"# the fast-path blades\n{address} {key}\n"), address)
    assert srv.logged(f"korvid_tcp_init: korvid_tcp_init: 1 TCP-MD5 keys from ")
    cli = client(rig, key_file(rig.kit, f"{address} {key}\n"), address)
    ports = bound(srv)
    assert ports.peers[0]["eth1"]["flags"] == 0x1043
    assert ports.peers[0]["eth2"]["flags"] == 0x1003
    # Both ends of the connection carry a key (ss shows it to root: its output is a secret).
    out = subprocess.run(rig.kit.netns.cmd("ss", "-Htni", "state", "established"),
                         capture_output=True, text=True, check=True).stdout
    assert out.count("md5keys:") == 2
    assert cli.alive()


@pytest.mark.parametrize("address", LOOPBACKS)
def test_peers_without_the_key_never_complete_a_handshake(rig, address):
    """From the address of a line, neither an unsigned SYN nor one signed with another key
    gets an answer: the kernel drops them, counts them, and the daemon sees nothing, while
    the client with the right key converges meanwhile. A korvid client with a wrong key keeps
    trying every 3 seconds and says so once."""
    key, wrong = new_key(), new_key()
    srv = server(rig, key_file(rig.kit, f"{address} {key}\n"), address)
    before = md5_counters(rig.kit.netns)
    stray = client(rig, key_file(rig.kit, f"{address} {wrong}\n"), address, blade_id=3)
    t0 = time.monotonic()
    client(rig, key_file(rig.kit, f"{address} {key}\n"), address)

    assert attempt(rig.kit.netns, address) is None
    assert attempt(rig.kit.netns, address, key=wrong) is None
    ports = bound(srv)
    assert len(ports.peers) == 1
    not_found, failure = md5_counters(rig.kit.netns)
    assert not_found > before[0] and failure > before[1]

    # Three attempts of the stray client: one line about them, then silence.
    report = f"cannot connect to {address}:{CP_PORT}: no answer within 3 s (retrying every " \
             "3 s, reported once a minute)"
    stray.wait_log(report, timeout=10)
    assert stays(lambda: len(bound(srv).peers) == 1, duration=max(0.0, t0 + 10 - time.monotonic()))
    assert stray.log().count(report) == 1
    assert lines_after(stray.log(), report) == []
    assert stray.alive()
    # The server saw one connection, the right one.
    assert srv.log().count("korvid_tcp_accept: new peer") == 1
    assert "refused" not in srv.log()


@pytest.mark.parametrize("lines, allow, source, signed, why", [
    # A line for another address: the kernel lets the unsigned handshake through, the daemon
    # refuses it, whatever peer_allow says.
    ("127.0.0.1 {key}", "peer_allow 127.0.0.0/8", "127.0.0.2", False, "not in peer_key_file"),
    # An IPv6 line never covers an IPv4 client: the kernel has no key for it.
    ("::/0 {key}", "", "127.0.0.1", False, "not in peer_key_file"),
    # peer_allow still applies to a correctly signed client.
    ("127.0.0.0/8 {key}", "peer_allow 10.0.0.0/8", "127.0.0.3", True, "not in peer_allow"),
], ids=["no-line", "v6-line-v4-client", "signed-not-allowed"])
def test_connection_refused_at_accept(rig, lines, allow, source, signed, why):
    key = new_key()
    srv = server(rig, key_file(rig.kit, lines.format(key=key) + "\n"), "0.0.0.0", extra=allow)
    s = attempt(rig.kit.netns, "127.0.0.1", key=key if signed else None, source=source)
    assert s is not None, "the kernel completes the handshake"
    assert dropped(s)
    srv.wait_log(f"korvid_tcp_accept: korvid_tcp_accept: connection from {source} refused: "
                 f"{why}")
    assert "new peer" not in srv.log()
    assert srv.ports().peers == []


# ---- the key file at start-up ----------------------------------------------------------------

def test_bad_key_files_stop_the_start(rig):
    """Each bad file ends the start with status 1 and a message that names the file and what
    is wrong, on standard error with -v or without, and never holds the key."""
    kit = rig.kit
    key = new_key()
    good = f"127.0.0.1 {key}\n"

    def link(path):
        target = key_file(kit, good)
        os.symlink(target, path)

    def chown(path):
        key_file_at(path, good)
        os.chown(path, 65534, 65534)

    def key_file_at(path, text, mode=0o600):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    cases = [
        ("mode 0644", lambda p: key_file_at(p, good, 0o644),
         "{p}: mode 0644 lets group or others read or write it (expecting 0600)", "server"),
        ("mode 0640", lambda p: key_file_at(p, good, 0o640),
         "{p}: mode 0640 lets group or others read or write it (expecting 0600)", "server"),
        ("symlink", link, "{p}: is a symbolic link (expecting a regular file)", "server"),
        ("directory", os.mkdir, "{p}: is a directory (expecting a regular file)", "server"),
        ("other owner", chown,
         "{p}: owned by uid 65534, expecting root or the daemon's own user", "server"),
        ("missing", lambda p: None, "{p}: cannot open: No such file or directory", "server"),
        ("malformed line", lambda p: key_file_at(p, f"# keys\n{good}{key} 127.0.0.2\n"),
         "{p}:3: invalid address (expecting a numeric IPv4 or IPv6 address, optionally "
         "followed by /PREFIXLEN)", "server"),
        ("81-character key", lambda p: key_file_at(p, f"127.0.0.1 {key}{'k' * (81 - len(key))}\n"),
         "{p}:1: key longer than 80 characters", "server"),
        ("no line for the server", lambda p: key_file_at(p, f"10.0.0.0/8 {key}\n"),
         "{p}: no line covers cp_address 127.0.0.1", "client"),
    ]
    for what, make, message, mode in cases:
        path = str(kit.dir / ("bad-" + secrets.token_hex(3)))
        make(path)
        conf = kit.conf(f"mode {mode}\ncp_address 127.0.0.1\ncp_port {CP_PORT}\nblade_id 1\n"
                        f"peer_key_file {path}\n")
        want = message.format(p=path)
        for verbose in (True, False):
            name = kit.name()
            if verbose:
                d = kit.start(["-c", conf], name=name)
                status, err = d.start_status, d.stderr()
            else:
                r = kit.run(name, ["-p", str(kit.dir / (name + ".pid")), "-c", conf])
                status, err = r.returncode, r.stderr
            assert status == 1, (what, err)
            assert err.count(want) == 1, (what, verbose, want, err)
            # Start-up is loud with -v or without: the end of the start is said too.
            assert f"cannot init {name}" in err, (what, err)
            assert key not in err, (what, err)
            assert not os.path.exists("/tmp/." + name), what


# ---- secrets ---------------------------------------------------------------------------------

def memory_holds(pid, needle):
    """True when a writable mapping of the process (heap, stack, data) holds needle."""
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if fields[1][:2] != "rw" or (len(fields) > 5 and fields[5] == "[vvar]"):
                continue
            try:
                mem.seek(start)
                if needle in mem.read(end - start):
                    return True
            except OSError:
                continue
    return False


def test_no_key_in_anything_a_whole_run_writes_or_keeps(rig):
    """A whole run at log level 7: start, convergence, a refused address, a client that goes
    and comes back, the consoles, the orderly stops. No key in any output, nor in the
    environment or the memory of the running daemons."""
    kit = rig.kit
    key, other = new_key(), new_key()
    srv = server(rig, key_file(kit, f"127.0.0.1 {key}\n::1 {other}\n"))
    cli = client(rig, key_file(kit, f"127.0.0.0/8 {key}\n"))
    for node in (srv, cli):
        assert node.cli_run("set", "daemon", "log", "7").returncode == 0
    bound(srv)

    s = attempt(kit.netns, "127.0.0.1", source="127.0.0.9")
    assert s is not None and dropped(s)
    srv.wait_log("connection from 127.0.0.9 refused: not in peer_key_file")
    cli.stop(signal.SIGINT)
    cli.start()
    bound(srv)

    answers = ""
    for node in (srv, cli):
        for words in (("show", "daemon", "ports"), ("show", "daemon", "log"),
                      ("show", "daemon", "pid"), ("help",)):
            answers += node.cli_run(*words).stdout
        pid = node.proc.pid
        with open(f"/proc/{pid}/environ", "rb") as f:
            assert key.encode() not in f.read()
        if not sanitized():  # the sanitizers' reserved regions are too large to read
            assert not memory_holds(pid, key.encode()), node.name
            assert not memory_holds(pid, other.encode()), node.name
    answers += subprocess.run(kit.netns.cmd(KORVID_CLI, "-p", str(CP_PORT + 1), "show", "ports"),
                              capture_output=True, text=True, timeout=30).stdout
    assert "Remote port list:" in answers
    for node in (srv, cli):
        node.stop(signal.SIGINT)
    output = srv.log() + cli.log() + answers
    assert "korvid_tcp_accept: new peer" in output  # the debug level was really on
    assert "korvid_tcp_connect: korvid_tcp_connect()" in output
    for k in (key, other):
        assert k not in output


# ---- re-execution and key rotation --------------------------------------------------------------

def test_reexecution_reads_the_key_file_again(rig):
    """Key rotation: new keys in both files, then the server re-executes (a netlink overflow,
    its clock made to run 60 times fast so that its minute is up). The new image reads the new
    key; the client, dropped by it, reads its own again at its next attempt and converges."""
    env = fast_clock_env(rig)
    old, new = new_key(), new_key()
    srv_keys = key_file(rig.kit, f"127.0.0.1 {old}\n")
    cli_keys = key_file(rig.kit, f"127.0.0.1 {old}\n")
    srv = server(rig, srv_keys, env=env)
    t0 = time.monotonic()
    client(rig, cli_keys)
    bound(srv)

    for path in (srv_keys, cli_keys):
        with open(path, "w") as f:
            f.write(f"127.0.0.1 {new}\n")
    wait_for(lambda: time.monotonic() - t0 >= 1.1, what="the server's minute")
    srv.blade.ctl("fault", "enobufs")
    wait_for(lambda: srv.log().count("daemon started") == 2, what="the re-execution")
    # The old key is gone from the server: a peer signing with it gets no answer.
    assert attempt(rig.kit.netns, "127.0.0.1", key=old) is None
    bound(srv)
    assert srv.log().count("1 TCP-MD5 keys from") == 2


# ---- a real kernel path: two namespaces over a veth pair ------------------------------------

@pytest.fixture
def veth(kit):
    """Two namespaces, the test's own (the server's) and a second one (the client's), joined
    by a veth pair with an IPv4 and an IPv6 address at each end."""
    far = Netns()
    a, b = "kva" + secrets.token_hex(3), "kvb" + secrets.token_hex(3)
    try:
        subprocess.run(kit.netns.cmd("ip", "link", "add", a, "type", "veth", "peer", "name", b,
                                     "netns", far.name), check=True)
        for ns, dev, v4, v6 in ((kit.netns, a, "10.77.0.1/24", "fd77::1/64"),
                                (far, b, "10.77.0.2/24", "fd77::2/64")):
            subprocess.run(ns.cmd("ip", "addr", "add", v4, "dev", dev), check=True)
            subprocess.run(ns.cmd("ip", "-6", "addr", "add", v6, "dev", dev, "nodad"), check=True)
            subprocess.run(ns.cmd("ip", "link", "set", dev, "up"), check=True)
        yield far
    finally:
        far.delete()  # takes the pair with it


@pytest.mark.parametrize("server_address, client_address", [
    ("10.77.0.1", "10.77.0.2"), ("fd77::1", "fd77::2")])
def test_signed_connection_between_namespaces(rig, veth, server_address, client_address):
    """The same over a real link: the right key converges; a client whose key the server does
    not share shows up only in the server namespace's TCPMD5Failure counter."""
    key, wrong = new_key(), new_key()
    prefix = "10.77.0.0/24" if "." in client_address else "fd77::/64"
    srv = server(rig, key_file(rig.kit, f"{prefix} {key}\n"), server_address)
    before = md5_counters(rig.kit.netns)
    client(rig, key_file(rig.kit, f"{server_address} {key}\n"), server_address, netns=veth)
    bound(srv)
    stray = client(rig, key_file(rig.kit, f"{server_address} {wrong}\n"), server_address,
                   blade_id=3, netns=veth)
    stray.wait_log(f"cannot connect to {server_address}:{CP_PORT}: no answer within 3 s")
    assert md5_counters(rig.kit.netns)[1] > before[1]
    assert len(srv.ports().peers) == 1
    assert "refused" not in srv.log()
