"""One blade cannot disturb another blade's ports or the control plane's own links: ports that
share a uid stay apart, a forged uid reaches nothing, the control plane's links are never
taken, and a port the server will not mirror (ignored, a control-plane link, over a limit)
costs that port only."""

import pytest

from ports_flow_rig import create, ifuid, stays, update

LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]
MGMT = ["eth0", "mac", "00:1b:21:00:00:01", "up"]  # the control plane's management port


def no_drop(server):
    return "drop peer" not in server.log()


# ---- ports that share a uid --------------------------------------------------------------------

@pytest.mark.parametrize("layout", ["two blades", "one blade"])
def test_ports_sharing_a_uid_are_mirrored_and_updated_apart(rig, layout):
    assert ifuid("ethal") == ifuid("ethba") == 0xA7BC4243
    cp = rig.blade(LO)
    server = rig.server(cp)
    al = ["ethal", "up"]
    ba = ["ethba", "up"]
    if layout == "two blades":
        fp_al, fp_ba = rig.blade(al), rig.blade(ba)
        rig.client(fp_al, blade_id=2)
        rig.client(fp_ba, blade_id=3)
        peers = 2
    else:
        fp_al = fp_ba = rig.blade(al, ba)
        rig.client(fp_al)
        peers = 1
    server.wait_ports(lambda p: set(p.remote()) == {"ethal", "ethba"} and len(p.peers) == peers,
                      what="both ports on the server")
    cp.wait_link("ethba", lambda l: l["flags"] == "0x1043")

    # Carrier: ethal's loss reaches ethal only, and back.
    for state, word in [("off", "0x1003"), ("on", "0x1043")]:
        fp_al.ctl("link", "set", "ethal", "carrier", state)
        cp.wait_link("ethal", lambda l: l["flags"] == word, what=f"ethal carrier {state}")
        assert cp.link("ethba")["flags"] == "0x1043"
    fp_ba.ctl("link", "set", "ethba", "carrier", "off")
    cp.wait_link("ethba", lambda l: l["flags"] == "0x1003", what="ethba carrier off")
    assert cp.link("ethal")["flags"] == "0x1043"

    # The operator's MTU on ethba reaches ethba's blade only.
    cp.ctl("link", "set", "ethba", "mtu", "9000")
    fp_ba.wait_link("ethba", lambda l: l["mtu"] == "9000")
    assert stays(lambda: fp_al.link("ethal")["mtu"] == "1500", duration=0.5)
    assert no_drop(server) and len(server.ports().peers) == peers


def test_forged_create_with_another_ports_uid_reaches_only_its_own_port(rig):
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"])
    server = rig.server(cp)
    rig.client(fp)
    server.wait_ports(lambda p: set(p.remote()) == {"eth1"})
    cp.wait_link("eth1", lambda l: l["flags"] == "0x1043")

    fake = rig.fake_client()
    fake.send(create("evil0", ifuid("eth1"), flags=0x1043))
    cp.wait_link("evil0", lambda l: True)
    fake.send(update("evil0", ifuid("eth1"), flags=0x1003))
    cp.wait_link("evil0", lambda l: l["flags"] == "0x1003")
    assert cp.link("eth1")["flags"] == "0x1043"
    # The honest blade keeps its port; its carrier is still its own.
    fp.ctl("link", "set", "eth1", "carrier", "off")
    cp.wait_link("eth1", lambda l: l["flags"] == "0x1003")
    assert cp.link("evil0")["flags"] == "0x1003"
    # An update for the other blade's port costs the forger its connection, nobody else.
    fake.send(update("eth1", ifuid("eth1"), flags=0x1043))
    assert fake.dropped()
    ports = server.ports()
    assert len(ports.peers) == 1 and set(ports.peers[0]) == {"eth1"}
    assert cp.link("eth1")["flags"] == "0x1003"


# ---- the control plane's own links -------------------------------------------------------------

def test_control_plane_links_are_never_taken_even_after_grace(rig):
    cp = rig.blade(LO, MGMT)
    server = rig.server(cp, grace=1)
    server.wait_ports(lambda p: {"lo", "eth0"} <= set(p.local))
    before = cp.show()
    cp.clear()
    fake = rig.fake_client()
    for name in ("eth0", "lo"):
        fake.send(create(name, ifuid(name), flags=0x1043))
    server.wait_log("port eth0 refused: the control plane's link eth0")
    server.wait_log("port lo refused: the control plane's link lo")
    assert server.log().count("port eth0 refused") == 1
    for flags in (0x1003, 0x1043, 0x1003):
        for name in ("eth0", "lo"):
            fake.send(update(name, ifuid(name), flags=flags))
    server.wait_log("ignore update for refused interface lo")
    assert not fake.dropped(timeout=0.5)
    assert server.log().count("port eth0 refused") == 1

    # The peer goes; its grace (1 s) would have run out several times over.
    fake.close()
    untouched = lambda: cp.requests() == [] and cp.zelvo() == []
    assert stays(untouched, duration=3.0), cp.requests()
    assert cp.show() == before
    ports = server.ports()
    assert ports.peers == [] and ports.local["eth0"]["gr"] == 0


# ---- ports refused by configuration or limit ----------------------------------------------------

def test_ignored_port_and_its_updates_cost_nothing_more(rig):
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], ["eth2", "up"])
    server = rig.server(cp, "ignore_interface eth2\n")
    client = rig.client(fp)
    server.wait_ports(lambda p: set(p.remote()) == {"eth1"})
    server.wait_log("ignore create request for interface eth2")
    for state in ("off", "on", "off"):
        fp.ctl("link", "set", "eth2", "carrier", state)
    server.wait_log("ignore update for refused interface eth2")
    # The blade is still connected, and its other port still follows it.
    fp.ctl("link", "set", "eth1", "carrier", "off")
    cp.wait_link("eth1", lambda l: l["flags"] == "0x1003")
    assert no_drop(server) and client.alive()
    assert "eth2" not in cp.show()
    assert server.log().count("ignore create request for interface eth2") == 1


def test_peer_max_ports_refuses_the_ports_beyond_it(rig):
    cp = rig.blade(LO)
    server = rig.server(cp, "peer_max_ports 3\n")
    fake = rig.fake_client()
    names = [f"p{i}" for i in range(5)]
    fake.send(b"".join(create(n, ifuid(n)) for n in names))
    server.wait_log("port p4 refused")
    assert [z.split()[1] for z in cp.zelvo()] == ["p0", "p1", "p2"]
    log = server.log()
    assert log.count("peer_max_ports 3 reached (3 ports)") == 2  # the ERR line, then DEBUG
    assert "port p3 refused: peer_max_ports 3 reached (3 ports)" in log
    # Updates of the refused ports are ignored; the peer stays.
    fake.send(b"".join(update(n, ifuid(n), flags=0x1003) for n in names))
    server.wait_log("ignore update for refused interface p4")
    assert not fake.dropped(timeout=0.5)
    assert set(server.ports().remote()) == {"p0", "p1", "p2"}


def test_max_ports_counts_the_ports_of_every_peer(rig):
    cp = rig.blade(LO)
    server = rig.server(cp, "max_ports 4\n")
    first, second = rig.fake_client(), rig.fake_client()
    first.send(b"".join(create(n, ifuid(n)) for n in ("a0", "a1", "a2")))
    server.wait_ports(lambda p: len(p.remote()) == 3)
    second.send(b"".join(create(n, ifuid(n)) for n in ("b0", "b1", "b2")))
    server.wait_log("port b2 refused")
    assert "port b1 refused: max_ports 4 reached (4 remote ports)" in server.log()
    assert set(server.ports().remote()) == {"a0", "a1", "a2", "b0"}
    assert not first.dropped(timeout=0.2) and not second.dropped(timeout=0.2)
