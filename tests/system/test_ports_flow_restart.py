"""Graceful restart between two simulated blades: a client that goes away and comes back, a
server that is stopped and started again. The zelvo interfaces stay in the control plane's
kernel, wait in the server's local list with a grace time, and are bound again by the client's
next advertisement without being created anew."""

import os
import signal
import time

import pytest

from conftest import wait_for
from ports_flow_rig import stays
from robustness_rig import FASTCLOCK, sanitized

LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]
FP_LINKS = [["eth1", "mac", "00:1b:21:0a:0b:0c", "up"], ["eth2", "up"], LO]
PORTS = {"eth1", "eth2"}
GRACE = 4
# Carrier updates queued on the old connection of a re-executing client.
FLAPS = 300


def start_pair(rig, grace=GRACE):
    cp = rig.blade(LO)
    fp = rig.blade(*FP_LINKS)
    server = rig.server(cp, grace=grace)
    client = rig.client(fp)
    bound(server)
    return cp, fp, server, client


def bound(server, timeout=10.0):
    return server.wait_ports(lambda p: len(p.peers) == 1 and set(p.peers[0]) == PORTS,
                             timeout=timeout, what="the ports bound to the client")


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL],
                         ids=["sigint", "sigterm", "sigkill"])
@pytest.mark.parametrize("back", ["within-grace", "after-expiry"])
def test_client_lost_and_back(rig, stop, back):
    cp, fp, server, client = start_pair(rig)
    client.stop(stop)
    # The ports wait in the local list, their grace counting down, the carrier still on.
    first = server.wait_ports(lambda p: p.peers == [] and PORTS <= set(p.local))
    grace = first.local["eth1"]["gr"]
    assert 0 < grace <= GRACE
    assert cp.flags("eth1") == 0x1043

    if back == "after-expiry":
        seen = {grace}
        expired = server.wait_ports(
            lambda p: seen.add(p.local["eth1"]["gr"]) or p.local["eth1"]["gr"] == 0,
            timeout=GRACE + 5, what="the grace to run out")
        assert len(seen) >= 2  # the countdown was visible on the way
        # At expiry only the carrier goes; the port stays.
        assert expired.local["eth1"]["flags"] == 0x1003
        cp.wait_link("eth1", lambda l: l["flags"] == "0x1003")
        assert "SETRUNNING eth1 0x0000" in cp.requests()
    cp.clear()

    # The client returns: the same interfaces are bound again, none is created anew, and the
    # carrier comes from its create packet.
    client.start()
    ports = bound(server)
    assert ports.local.keys() == {"lo"}
    assert ports.peers[0]["eth1"]["flags"] == 0x1043
    cp.wait_link("eth1", lambda l: l["flags"] == "0x1043")
    assert [l for l in cp.zelvo() if l.startswith("add")] == []
    server.wait_log("eth1 already detected (graceful restart mode). Bind it to peer")


def test_server_restarted_takes_leftover_interfaces_under_grace(rig):
    cp, fp, server, client = start_pair(rig, grace=30)
    server.stop(signal.SIGINT)
    # SIGINT leaves the remote interfaces in the kernel.
    assert {"eth1", "eth2"} <= set(cp.show())
    assert not [l for l in cp.zelvo() if l.startswith("del")]
    cp.clear()
    server.start()
    # The start-up dump finds them marked ZELVO_LOCAL: local records under grace at first...
    server.wait_log("eth1 already detected (graceful restart mode). Bind it to peer", timeout=15)
    # ...then the client, reconnecting every 3 seconds, binds them again.
    ports = bound(server)
    assert ports.local.keys() == {"lo"}
    assert [l for l in cp.zelvo() if l.startswith("add")] == []
    log = server.log()
    restart = log.rindex("starting")
    assert "create new interface:" in log[restart:]  # seen as local links first
    assert client.alive()



def test_client_reexecuted_while_the_server_still_holds_its_old_connection(rig):
    """A client that re-executes itself (netlink overflow) connects again at once. The server,
    stopped meanwhile, finds on its return the old connection with more packets than one read
    takes in and its end behind them, and the new connection with the creates of the same
    ports: those creates are read while the old connection still holds the ports. They are
    bound to the new connection on this very reconnection, without a refusal and without a
    zelvo interface made anew."""
    cp = rig.blade(LO)
    # ign0 is ignored by the server: its carrier updates are read and dropped without a word
    # back, so nothing written to the old connection ends it before its packets are read.
    fp = rig.blade(*FP_LINKS, ["ign0", "up"])
    blade_env = fp.env
    fast = {"LD_PRELOAD": os.path.abspath(FASTCLOCK)}
    if sanitized():  # the preloaded shim comes before the sanitizer's runtime
        fast["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    fp.env = lambda: {**blade_env(), **fast}
    server = rig.server(cp, conf="ignore_interface ign0\n", grace=30)
    client = rig.client(fp)
    bound(server)
    # The client's image must have run a minute (of its fast clock) before it re-executes.
    t0 = time.monotonic()
    wait_for(lambda: time.monotonic() - t0 > 61 / 60 + 0.5, timeout=5, what="a minute")
    cp.clear()

    server.proc.send_signal(signal.SIGSTOP)
    try:
        # Packets the stopped server has not read, sent before the client starts over:
        # several reads' worth (one read takes in at most 64 packets).
        sent = client.log().count("notify new flags")
        fp.ctl("link", "flap", "ign0", str(FLAPS))
        wait_for(lambda: client.log().count("notify new flags") >= sent + FLAPS, timeout=20,
                 what="the client to send the carrier updates")
        fp.ctl("fault", "enobufs")
        wait_for(lambda: client.log().count("connection success") >= 2, timeout=15,
                 what="the re-executed client to connect again")
        assert client.log().count("daemon started") == 2
    finally:
        server.proc.send_signal(signal.SIGCONT)

    ports = bound(server)
    assert ports.local.keys() == {"lo"}
    log = server.log()
    assert "already advertised by another peer" not in log
    # The race did happen: a create met its port still held by the old connection.
    assert "eth1: the connection that advertised it has ended" in log
    # One reconnection, which the server keeps.
    assert stays(lambda: client.log().count("connection success") == 2, duration=4.0)
    assert [l for l in cp.zelvo() if l.startswith("add")] == []
    assert server.alive() and client.alive()
