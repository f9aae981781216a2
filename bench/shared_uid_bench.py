#!/usr/bin/python3
"""Ports that share one interface uid against ports with distinct uids, in one run.

A server korvid on a simulated control-plane blade; one client that speaks the wire protocol
directly advertises N ports (create packets), waits for the server's first update of every
port (its zelvo interface exists and the kernel reported it), then sends one carrier update
per port and waits for the N running-state requests on the blade. Twice: N names that share
one uid, then N names of the same length with distinct uids, each against a fresh server and
blade. Prints the server's CPU seconds (/proc/PID/schedstat) and wall time for each job, the
ratio shared/distinct, and the server's resident memory per port.

    ninja -C build korvid bladesim korvid-cli
    bench/shared_uid_bench.py [N]          # default 60000

KORVID_BENCH_KORVID=/path/to/korvid runs another build of the daemon (an older one, for a
before/after figure); the simulator comes from KORVID_BUILD_DIR (default build/)."""

import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KORVID_BUILD_DIR", os.path.join(ROOT, "build"))
BLADESIM = os.path.join(BUILD, "bladesim", "bladesim")
KORVID = os.environ.get("KORVID_BENCH_KORVID", os.path.join(BUILD, "kor-vid", "korvid"))
ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789"
LENGTH = 12


def f(c):
    return 16 * c + c // 16


def raw_hash(name):
    h = 0
    for c in name.encode():
        h = ((h + f(c)) * 11) & 0xFFFFFFFF
    return h


def ifuid(name):
    """The interface uid (host order value); names here never take the special cases."""
    h = raw_hash(name)
    h = (h * 0x9E370001) & 0xFFFFFFFF
    while h <= 0xFFFF:
        h = (h * 0x9E370001) & 0xFFFFFFFF
    return h


def shared_names(n):
    """n names of LENGTH characters whose unreduced hash sums are equal, hence one uid: the
    sum of f(c_i) * 11^(LENGTH-i) is solved from the last character up, one base-11 digit
    at a time, with the range still reachable by the characters left."""
    codes = sorted(f(ord(c)) for c in ALPHABET)
    by_code = {f(ord(c)): c for c in ALPHABET}
    lo, hi = codes[0], codes[-1]
    target = sum(f(ord("m")) * 11 ** (LENGTH - i) for i in range(LENGTH))  # "mmm...m"
    out = []

    def solve(rest, left, suffix):
        # rest = sum over the first `left` characters of f(c) * 11^(left-1-i), i from 0
        if len(out) >= n:
            return
        if left == 0:
            if rest == 0:
                out.append(suffix)
            return
        span = (11 ** left - 1) // 10
        if rest < lo * span or rest > hi * span:
            return
        for code in codes:
            if (rest - code) % 11 == 0 or left == 1:
                if left == 1 and code != rest:
                    continue
                solve((rest - code) // 11, left - 1, by_code[code] + suffix)
                if len(out) >= n:
                    return

    solve(target // 11, LENGTH, "")
    assert len(out) == n, f"only {len(out)} names"
    assert len({ifuid(x) for x in out}) == 1
    return out


def distinct_names(n):
    out, seen, i = [], set(), 0
    while len(out) < n:
        name = f"d{i:0{LENGTH - 1}d}"
        i += 1
        u = ifuid(name)
        if u not in seen:
            seen.add(u)
            out.append(name)
    return out


def packet(ptype, name, uid, flags):
    return struct.pack("!BBIIH16s6sB", ptype, 35, uid, 1500, flags, name.encode(),
                       b"\x02\0\0\0\0\x99", 9)


def ctl(sock, *words):
    return subprocess.run([BLADESIM, "ctl", "--socket", sock, *words], capture_output=True,
                          text=True, check=True).stdout


def stat(sock, key):
    for line in ctl(sock, "stats").splitlines():
        k, _, v = line.partition("=")
        if k == key:
            return int(v)
    return 0


def cpu(pid):
    with open(f"/proc/{pid}/schedstat") as fh:
        return int(fh.read().split()[0]) / 1e9


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait(cond, what, timeout=900):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.05)


def job(tmp, label, names):
    n = len(names)
    sim_sock = os.path.join(tmp, f"{label}.sock")
    sim = subprocess.Popen([BLADESIM, "serve", "--socket", sim_sock],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = [sim]
    try:
        wait(lambda: os.path.exists(sim_sock), "the simulator", 10)
        ctl(sim_sock, "link", "add", "lo", "type", "loopback", "mac", "none", "noarp", "up")
        port = free_port()
        prog = os.path.join(tmp, f"kvb{label[:3]}{os.getpid() % 10000}")
        os.symlink(KORVID, prog)
        conf = os.path.join(tmp, f"{label}.conf")
        with open(conf, "w") as fh:
            fh.write(f"mode server\ncp_address 127.0.0.1\ncp_port {port}\nblade_id 1\n"
                     f"peer_max_ports {n}\nmax_ports {n}\n")
        env = dict(os.environ, KORVID_SIMULATOR=sim_sock)
        log = open(os.path.join(tmp, f"{label}.log"), "w")
        server = subprocess.Popen([prog, "-F", "-f", "-D", "ifd_loglevel=3", "-p",
                                   os.path.join(tmp, f"{label}.pid"), "-c", conf],
                                  env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        procs.append(server)
        sock = None
        end = time.monotonic() + 10
        while sock is None:
            try:
                sock = socket.create_connection(("127.0.0.1", port))
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        rss0, cpu0, t0 = rss_kib(server.pid), cpu(server.pid), time.monotonic()
        sock.sendall(b"".join(packet(1, x, ifuid(x), 0x1043) for x in names))
        # The server's first update of every port: interface made and reported.
        got = 0
        sock.settimeout(900)
        while got < n * 35:
            data = sock.recv(1 << 20)
            if not data:
                raise SystemExit(f"{label}: the server dropped the connection")
            got += len(data)
        t_conv = time.monotonic() - t0
        base = stat(sim_sock, "requests_setrunning")
        sock.sendall(b"".join(packet(2, x, ifuid(x), 0x1003) for x in names))
        wait(lambda: stat(sim_sock, "requests_setrunning") >= base + n, "the carrier updates")
        t_all = time.monotonic() - t0
        used = cpu(server.pid) - cpu0
        rss = rss_kib(server.pid) - rss0
        alive = server.poll() is None
        sock.close()
        return {"cpu": used, "converge": t_conv, "total": t_all, "rss": rss, "alive": alive}
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM if p is sim else signal.SIGINT)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 60000
    for x in (BLADESIM, KORVID):
        if not os.access(x, os.X_OK):
            raise SystemExit(f"missing {x} (ninja -C build korvid bladesim)")
    shared = shared_names(n)
    distinct = distinct_names(n)
    print(f"ports={n} korvid={KORVID}")
    with tempfile.TemporaryDirectory(prefix="korvid-uid-bench.") as tmp:
        res = {}
        for label, names in (("distinct", distinct), ("shared", shared)):
            r = job(tmp, label, names)
            res[label] = r
            print(f"{label:8}: server CPU {r['cpu']:.2f} s, converged {r['converge']:.2f} s, "
                  f"with updates {r['total']:.2f} s, RSS +{r['rss']} KiB "
                  f"({r['rss'] * 1024 / n:.0f} bytes/port){'' if r['alive'] else ' (ENDED)'}")
            sys.stdout.flush()
    print(f"ratio shared/distinct: CPU {res['shared']['cpu'] / res['distinct']['cpu']:.2f}, "
          f"time {res['shared']['total'] / res['distinct']['total']:.2f}")


if __name__ == "__main__":
    main()
