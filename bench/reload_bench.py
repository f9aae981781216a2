#!/usr/bin/python3
"""What an operator's reload (SIGHUP) costs the ports it holds.

A server korvid on a simulated control-plane blade and two clients on simulated fast-path
blades, 100 Ethernet ports each; every third port has no carrier. After each SIGHUP (to the
server, then to each client, ROUNDS times) the benchmark polls `show daemon ports` on the
server every 10 ms until every port is owned again with the fast path's carrier in its
RUNNING bit, and prints that time; it also counts the zelvo interfaces the control plane
deleted or created meanwhile (the aim: none) and checks that the pid did not change.

    ninja -C build korvid bladesim korvid-cli
    bench/reload_bench.py [ROUNDS]          # default 5

KORVID_BUILD_DIR selects the build (default build/)."""

import os
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "system"))

from conftest import Kit, Netns, wait_for  # noqa: E402
from ports_flow_rig import Rig  # noqa: E402

PORTS = 100
IFF_RUNNING = 0x40
LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]


def fast_path(rig, prefix):
    links = [[f"{prefix}{i}", "up", "carrier", "off" if i % 3 == 0 else "on"]
             for i in range(PORTS)]
    return rig.blade(*links, LO)


def expected(prefixes):
    return {f"{p}{i}": i % 3 != 0 for p in prefixes for i in range(PORTS)}


def settled(server, want):
    remote = server.ports().remote()
    return len(remote) == len(want) and all(
        n in remote and bool(remote[n]["flags"] & IFF_RUNNING) == running
        for n, running in want.items())


def reload_once(node, server, cp, want, blade_id):
    """SIGHUP to node; seconds until every port is owned with its carrier, and the zelvo
    deletions and creations meanwhile. A client's reload is over once the server has had its
    new connection's first create (blade_id); the server's, once both clients' have come."""
    pid = node.proc.pid
    images = node.log().count("daemon started")
    creates = [server.log().count(f"first create, blade {b}") for b in (2, 3)]
    cp.ctl("zelvo", "clear")
    start = time.monotonic()
    node.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: node.log().count("daemon started") == images + 1, timeout=30,
             interval=0.01, what="the new image")
    def rebound():
        now = [server.log().count(f"first create, blade {b}") for b in (2, 3)]
        if blade_id is None:
            return all(n > c for n, c in zip(now, creates))
        return now[blade_id - 2] > creates[blade_id - 2]

    wait_for(lambda: rebound() and settled(server, want), timeout=60, interval=0.01,
             what="every port owned with its carrier")
    took = time.monotonic() - start
    assert node.proc.pid == pid and node.alive()
    writes = cp.zelvo()
    return took, sum(w.startswith("del ") for w in writes), sum(w.startswith("add ") for w in
                                                                 writes)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    netns = Netns()
    tmp = tempfile.TemporaryDirectory(prefix="korvid-reload-")
    kit = Kit(netns, Path(tmp.name))
    rig = Rig(kit)
    try:
        cp = rig.blade(LO)
        server = rig.server(cp)
        clients = [rig.client(fast_path(rig, "a"), blade_id=2),
                   rig.client(fast_path(rig, "b"), blade_id=3)]
        want = expected(["a", "b"])
        wait_for(lambda: settled(server, want), timeout=60, what="the first convergence")
        print(f"{len(want)} ports (2 clients x {PORTS}), {rounds} reloads each")
        for label, node, blade_id in (("server", server, None), ("client a", clients[0], 2),
                                      ("client b", clients[1], 3)):
            times, dels, adds = [], 0, 0
            for _ in range(rounds):
                t, d, a = reload_once(node, server, cp, want, blade_id)
                times.append(t)
                dels += d
                adds += a
                time.sleep(1.1)  # reloads closer than a second are coalesced
            print(f"SIGHUP to the {label:8}: until all owned with carrier: median "
                  f"{statistics.median(times):.3f} s, min {min(times):.3f} s, max "
                  f"{max(times):.3f} s; zelvo deleted {dels}, created {adds}")
    finally:
        rig.close()
        kit.cleanup()
        netns.delete()
        tmp.cleanup()


if __name__ == "__main__":
    main()
