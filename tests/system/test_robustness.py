"""Robustness under load, faults and hostile input: connection floods against a daemon with few
descriptors, a peer that stops reading, hostile console input, kill -9 and re-execution
rounds, failing kernel requests, a simulator that goes away, and connect/disconnect soak with
leak checks. CI runs small counts; KORVID_SOAK=1 runs the full ones."""

import json
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import KORVID_CLI, wait_for
from ports_flow_rig import create, ifuid, stays
from robustness_rig import (FASTCLOCK, SOAK, RobustRig, flood_tcp, flood_tcp_paced, flood_unix,
                            raise_own_fd_limit, sanitized, tcp_connect)

LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]
CP_PORT = 7000


@pytest.fixture
def rig(kit):
    r = RobustRig(kit)
    yield r
    r.close()
    # Every daemon of the test has ended by now: LeakSanitizer ran at each orderly exit.
    reports = r.sanitizer_reports()
    assert not reports, "\n".join(f"{k}:\n{v[:4000]}" for k, v in reports.items())


def bound(server, names, peers=1, timeout=15.0):
    return server.wait_ports(
        lambda p: len(p.peers) == peers and set(p.remote()) == set(names) and
        all(p.peers), timeout=timeout, what=f"{len(names)} ports bound to {peers} peer(s)")


def fast_clock_env(rig):
    """The daemon's wall clock 60 times fast (libevent's timers keep the monotonic clock)."""
    env = {"LD_PRELOAD": FASTCLOCK}
    if sanitized():  # the preloaded shim comes before the sanitizer's runtime
        env["ASAN_OPTIONS"] = rig.sanitizer_env()["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
    return env


def ended_cleanly(node, sig=signal.SIGINT, timeout=30):
    node.proc.send_signal(sig)
    return node.proc.wait(timeout=timeout)


# ---- connection floods -------------------------------------------------------------------------

def test_connection_flood_with_few_descriptors(rig):
    """1,000 connections each to the peer port and both consoles of a server limited to 256
    descriptors: it does not spin, says so at most about once a second per listener, and
    serves a real client once the flood is gone."""
    raise_own_fd_limit(8192)
    count = 1000
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], ["eth2", "up"], LO)
    server = rig.server(cp, wrap=["prlimit", "--nofile=256:256"])
    holder = socket.socket(socket.AF_UNIX)  # a console session opened before the flood
    holder.connect(server.socket)
    holder.recv(64)

    log_before = len(server.log())
    fds_before = len(server.fds())
    cpu0, wall0 = server.cpu_seconds(), time.monotonic()

    def exhausted():
        return "Too many open files" in server.log()[log_before:]

    # The peers' connections exhaust the descriptors (each console keeps at most 32).
    floods = flood_tcp_paced(rig.kit.netns.name, CP_PORT, count,
                             taken=lambda: len(server.fds()) - fds_before, enough=exhausted)
    floods += (flood_tcp(rig.kit.netns.name, CP_PORT + 1, count) +
               flood_unix(server.socket, count))
    # Hold the flood while the daemon is out of descriptors.
    wait_for(exhausted, what="exhaustion")
    assert stays(server.alive, duration=3.0)
    # The earlier console session still answers.
    holder.sendall(b"show daemon pid\n")
    assert b"Daemon pid" in holder.recv(256)
    cpu = server.cpu_seconds() - cpu0
    wall = time.monotonic() - wall0
    flood_log = server.log()[log_before:]
    for s in floods:
        s.close()
    holder.close()

    print(f"flood: {count} x 3 connections, {wall:.1f} s, daemon cpu {cpu:.2f} s")
    assert cpu < 0.3 * wall, f"daemon used {cpu:.2f} s of cpu in {wall:.2f} s"
    accept_lines = [l for l in flood_log.splitlines() if "accept" in l and "open files" in l]
    # Three listeners, at most a line a second each (plus one for a second just begun).
    assert 1 <= len(accept_lines) <= 3 * (wall + 2), accept_lines

    client = rig.client(fp)
    bound(server, {"eth1", "eth2"}, timeout=20)
    assert server.cli_run("show", "daemon", "pid").returncode == 0
    port_console = subprocess.run(rig.kit.netns.cmd(KORVID_CLI, "-p", str(CP_PORT + 1), "show",
                                                    "pid"), capture_output=True, text=True,
                                  timeout=30)
    assert port_console.returncode == 0 and "Daemon pid" in port_console.stdout
    assert server.alive() and client.alive()


# ---- a peer that stops reading -----------------------------------------------------------------

def test_peer_that_stops_reading_is_dropped_at_the_high_water_mark(rig):
    """A client advertises 50 ports and stops reading while the control plane changes them:
    past 1 MiB queued the server drops it through the normal path (its ports wait under
    grace) and the other client keeps working."""
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], LO)
    server = rig.server(cp, grace=300)
    client = rig.client(fp)
    bound(server, {"eth1"})

    stuck = tcp_connect(rig.kit.netns.name, CP_PORT, rcvbuf=4096)
    names = [f"st{i}" for i in range(50)]
    stuck.sendall(b"".join(create(n, ifuid(n), blade=7) for n in names))
    bound(server, names + ["eth1"], peers=2)
    rss0 = server.rss_kib()

    flaps = 0
    mark = "does not read:"

    def followed(want):
        ports = server.ports()
        rec = ports.remote().get("st49") or ports.local.get("st49")
        return rec["flags"] == want

    while not server.logged(mark):
        assert flaps < 200000, "the stuck peer was never dropped"
        # An odd count leaves the carrier changed, so the end of each burst shows.
        cp.ctl("link", "flap", "st*", 41)
        flaps += 41 * len(names)
        # Let the daemon take each burst before the next (its notifications must not overflow).
        want = cp.flags("st49")
        wait_for(lambda: server.logged(mark) or followed(want), what="the server to follow")
    line = next(l for l in server.log().splitlines() if mark in l)
    print(f"stuck peer: dropped after {flaps} carrier changes: {line}")
    queued = int(line.split(mark)[1].split()[0])
    assert 1048576 - 35 < queued <= 1048576, line

    # The normal disconnect path: its ports wait in the local list, the client works on.
    ports = server.wait_ports(lambda p: len(p.peers) == 1 and set(names) <= set(p.local))
    assert all(ports.local[n]["gr"] > 0 for n in names)
    assert set(ports.peers[0]) == {"eth1"}
    cp.ctl("link", "set", "eth1", "mtu", "9000")
    fp.wait_link("eth1", lambda l: l["mtu"] == "9000")
    # The queue was freed with the peer (the sanitizer's quarantine keeps freed memory).
    if not sanitized():
        assert server.rss_kib() < rss0 + 16 * 1024, (rss0, server.rss_kib())
    stuck.close()
    assert server.alive() and client.alive()


# ---- consoles under hostile input --------------------------------------------------------------

def console_pair(rig, server):
    """A unix console connection and a port console connection, prompts read."""
    u = socket.socket(socket.AF_UNIX)
    u.connect(server.socket)
    t = tcp_connect(rig.kit.netns.name, CP_PORT + 1)
    for s in (u, t):
        s.settimeout(10)
        s.recv(64)
    return u, t


def ask(sock, line, expect):
    sock.sendall(line)
    got = b""
    while expect not in got:
        chunk = sock.recv(65536)
        assert chunk, f"closed while waiting for {expect!r}; got {got[-300:]!r}"
        got += chunk
    return got


def test_consoles_under_hostile_input(rig):
    cp = rig.blade(LO)
    server = rig.server(cp)
    keeper_u, keeper_t = console_pair(rig, server)  # opened first, must keep working
    rss0 = server.rss_kib()

    # A 1 MiB line without newline, then a command: refused once, then answered.
    for s in console_pair(rig, server):
        got = ask(s, b"x" * (1 << 20), b"line too long")
        got += ask(s, b"\nshow pid\n" if s.family == socket.AF_INET else b"\nshow daemon pid\n",
                   b"pid")
        assert got.count(b"line too long") == 1, got[:300]
        s.close()

    # Binary bytes, NULs and stray newlines included.
    junk = bytes(range(256)) * 256 + os.urandom(1 << 16)
    for s in console_pair(rig, server):
        s.sendall(junk)
        s.close()

    # The keepers are operators at work: a full console gives way with its silent sessions
    # first, never with one that has just typed.
    ask(keeper_u, b"show daemon pid\n", b"Daemon pid")
    ask(keeper_t, b"show pid\n", b"Daemon pid")

    # Hundreds of connections that ask for output and never read it.
    hogs = []
    for _ in range(150):
        for s in console_pair(rig, server) if len(hogs) < 60 else ():
            s.setblocking(False)
            spam = b"show ports\n" if s.family == socket.AF_INET else b"show daemon ports\n"
            try:
                s.sendall(spam * (1 << 16))  # far more answers than a console may hold
            except BlockingIOError:
                pass
            hogs.append(s)
    hogs += flood_unix(server.socket, 300)
    hogs += flood_tcp(rig.kit.netns.name, CP_PORT + 1, 300)
    assert stays(server.alive, duration=2.0)
    ask(keeper_u, b"show daemon pid\n", b"Daemon pid")
    ask(keeper_t, b"show pid\n", b"Daemon pid")
    grown = server.rss_kib() - rss0
    print(f"consoles: rss grew {grown} KiB with {len(hogs)} hostile connections")
    # 32 connections a console, each holding at most 256 KiB of answers.
    if not sanitized():
        assert grown < 32 * 1024
    for s in hogs:
        s.close()
    # Slots come back once the hostile connections are gone.
    wait_for(lambda: server.cli_run("show", "daemon", "pid").returncode == 0, what="console")
    assert server.alive()


# ---- restarts ----------------------------------------------------------------------------------

def test_server_killed_and_restarted_with_clients_attached(rig):
    rounds = 50 if SOAK else 5
    cp = rig.blade(LO)
    fp1 = rig.blade(["eth1", "up"], ["eth2", "up"], LO)
    fp2 = rig.blade(["eth3", "up"], ["eth4", "up", "carrier", "off"], LO)
    ports = {"eth1", "eth2", "eth3", "eth4"}
    server = rig.server(cp, grace=60)
    c1, c2 = rig.client(fp1), rig.client(fp2, blade_id=3)
    bound(server, ports, peers=2)
    links_before = cp.show()
    cp.clear()
    for i in range(rounds):
        old = server.pid
        server.proc.kill()
        server.proc.wait()
        server.start()  # binds its port, takes the stale console socket over
        assert server.pid != old
        out = server.cli_run("show", "daemon", "pid").stdout
        assert f"Daemon pid: {server.pid}." in out
        p = bound(server, ports, peers=2)
        assert p.remote()["eth4"]["flags"] == 0x1003 and p.remote()["eth1"]["flags"] == 0x1043
        links = cp.show()
        assert set(links) == set(links_before), f"round {i}: {sorted(links)}"
        assert links["eth1"]["index"] == links_before["eth1"]["index"]
    # No interface was made or removed again: the restarted servers took them over.
    assert [l for l in cp.zelvo()] == []
    print(f"kill -9 and restart: {rounds} rounds")
    assert c1.alive() and c2.alive()


def test_netlink_overflows_reexecute_with_the_same_descriptors(rig):
    """Each overflow on a daemon older than a minute (its wall clock made to run 60 times
    fast) re-executes it; it reconverges each time, and holds the same descriptors."""
    overflows = 20 if SOAK else 4
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], ["eth2", "up"], LO)
    server = rig.server(cp, env=fast_clock_env(rig))
    client = rig.client(fp)
    bound(server, {"eth1", "eth2"})
    pid = server.pid
    after = []
    image_seen = time.monotonic()  # the image started before its console answered
    for i in range(overflows):
        images = server.log().count("daemon started")
        # 1.1 real seconds are 66 seconds on this image's clock.
        wait_for(lambda: time.monotonic() - image_seen >= 1.1, what="the image's minute")
        cp.ctl("fault", "enobufs")
        wait_for(lambda: server.log().count("daemon started") == images + 1,
                 what=f"re-execution {i + 1}")
        assert "restarted too recently" not in server.log()
        image_seen = time.monotonic()
        assert server.pid == pid and server.alive()
        # The count goes from image to image, beside the arguments and environment.
        summary = json.loads(server.cli_run("show", "daemon", "summary", "json").stdout)
        assert summary["netlink_overflow_restarts"] == i + 1
        bound(server, {"eth1", "eth2"})
        after.append(server.descriptors())
    assert server.log().count("we lost netlink synchronization") == overflows
    print(f"overflows: {overflows} re-executions, descriptors {after[0]}")
    assert after[-1] == after[0], after
    assert client.alive()


# ---- kernel faults -----------------------------------------------------------------------------

def test_failing_interface_requests(rig):
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], ["eth2", "up"], LO)
    server = rig.server(cp)
    client = rig.client(fp)
    bound(server, {"eth1", "eth2"})
    wait_for(lambda: cp.flags("eth2") == 0x1043, what="eth2 carrier")

    # Control plane: the carrier of a zelvo interface cannot be set. The update fails, and the
    # server gives up that client's connection; the client comes back within 3 seconds.
    cp.ctl("fault", "request", "EPERM")
    fp.ctl("link", "set", "eth2", "carrier", "off")
    server.wait_log("set running flag failed: Operation not permitted")
    server.wait_log("korvid_tcp_read: korvid_tcp_read: drop peer")
    assert cp.flags("eth2") == 0x1043
    cp.ctl("fault", "request", "none")
    # Once the kernel takes requests again, the carrier the client has arrives.
    cp.wait_link("eth2", lambda l: l["flags"] == "0x1003", timeout=15)
    bound(server, {"eth1", "eth2"})

    # Fast path: the operator's MTU cannot be applied to the port; the client gives up its
    # connection, and the MTU, kept by the server, is applied on the next one.
    fp.ctl("fault", "request", "EBUSY")
    cp.ctl("link", "set", "eth1", "mtu", "9000")
    client.wait_log("set_link(ifindex 1, flags 0000, type 4): failed")
    client.wait_log("korvid_tcp_read: korvid_tcp_read: drop peer")
    assert fp.link("eth1")["mtu"] == "1500"
    fp.ctl("fault", "request", "none")
    fp.wait_link("eth1", lambda l: l["mtu"] == "9000", timeout=15)
    bound(server, {"eth1", "eth2"})
    assert server.alive() and client.alive()


@pytest.mark.parametrize("gone", ["control-plane", "fast-path"])
@pytest.mark.parametrize("age", ["young", "old"])
def test_simulator_going_away(rig, gone, age):
    """The blade's kernel (the simulator) disappears under a running daemon. The daemon takes
    the end of its link monitor for lost synchronisation: an image younger than a minute
    stops with status 1; an older one re-executes, finds no kernel and stops with status 1.
    Either way it neither spins nor crashes, and the other blade's daemon runs on."""
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], LO)
    env = fast_clock_env(rig) if age == "old" else {}
    server = rig.server(cp, env=env if gone == "control-plane" else {})
    client = rig.client(fp, env=env if gone == "fast-path" else {})
    bound(server, {"eth1"})
    node, blade = (server, cp) if gone == "control-plane" else (client, fp)
    other = client if node is server else server
    if age == "old":
        started = time.monotonic()
        wait_for(lambda: time.monotonic() - started >= 1.1, what="a minute of the image's clock")
    blade.proc.kill()
    blade.proc.wait()
    assert node.proc.wait(timeout=20) == 1
    log = node.log()
    assert log.count("korvid_nl_recv: korvid_nl_recv: Connection reset by peer") == 1
    assert "we lost netlink synchronization" in log
    if age == "young":
        assert "was restarted too recently, exit" in log
    else:
        assert "cannot init netlink" in log.split("we lost netlink synchronization")[1]
    assert other.alive()
    assert not node.logged("AddressSanitizer")


# ---- leak and soak -----------------------------------------------------------------------------

def soak_cycles(rig, server, cycles, ports=100, sample_every=None):
    """A client with `ports` ports connects, is bound, and goes, `cycles` times; returns
    resident memory samples of the server."""
    names = [f"sk{i}" for i in range(ports)]
    burst = b"".join(create(n, ifuid(n), blade=7) for n in names)
    samples = []
    for i in range(cycles):
        s = tcp_connect(rig.kit.netns.name, CP_PORT)
        s.settimeout(30)
        s.sendall(burst)
        got = 0
        while got < 35 * ports:  # one update back per port, bound or created
            chunk = s.recv(65536)
            assert chunk, f"cycle {i}: dropped; {server.log()[-2000:]}"
            got += len(chunk)
        s.close()
        if sample_every and (i + 1) % sample_every == 0:
            samples.append(server.rss_kib())
    return samples


def test_connect_disconnect_soak(rig):
    cycles = 1000 if SOAK else 60
    cp = rig.blade(LO)
    server = rig.server(cp)
    soak_cycles(rig, server, 20)  # warm up: interfaces made, allocator settled
    samples = soak_cycles(rig, server, cycles, sample_every=max(1, cycles // 10))
    ports = server.wait_ports(lambda p: p.peers == [] and len(p.local) == 101)
    assert all(r["gr"] > 0 for n, r in ports.local.items() if n != "lo")
    print(f"soak: {cycles} cycles of 100 ports, VmRSS KiB {samples}")
    if not sanitized():  # the sanitizer's quarantine grows on purpose
        assert max(samples) - samples[0] < 1024, samples
    assert ended_cleanly(server) == 0


def test_soak_under_valgrind(rig):
    cycles = 100 if SOAK else 10
    cp = rig.blade(LO)
    vg = ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
          "--errors-for-leak-kinds=definite,indirect", "--show-leak-kinds=definite,indirect",
          "-q"]
    server = rig.server(cp, wrap=vg, console_timeout=60)
    soak_cycles(rig, server, cycles)
    status = ended_cleanly(server, timeout=60)
    print(f"valgrind: {cycles} cycles of 100 ports, exit status {status}")
    assert status == 0, server.log()[-6000:]
    assert "== ERROR SUMMARY" not in server.log() or "ERROR SUMMARY: 0 errors" in server.log()


# Valgrind cannot run a sanitized program: the sanitized build has no such test, rather than a
# skipped one (a skip reads as a gap in the run and fails it under CI).
if sanitized():
    del test_soak_under_valgrind
