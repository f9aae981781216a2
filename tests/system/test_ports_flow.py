"""Ports flowing between two simulated blades: advertisement, carrier, the operator's changes on
the control plane, conflicts and refused requests, and bad input that must leave both daemons
running with consistent lists."""

import pytest

from conftest import wait_for
from ports_flow_rig import create, ifuid, stays, update

LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]
FP_LINKS = [
    ["eth1", "mac", "00:1b:21:0a:0b:0c", "up"],  # up, carrier: 1043
    ["eth2", "up", "carrier", "off"],            # up, no carrier: 1003
    ["eth3", "mac", "none", "noarp", "up"],      # Ethernet without an address
    LO,
    ["ng0", "kind", "ng_eiface", "up"],
]
PORTS = {"eth1", "eth2", "eth3"}


def start_pair(rig, server_conf="", client_conf="", fp_links=FP_LINKS, grace=30):
    cp = rig.blade(LO)
    fp = rig.blade(*fp_links)
    server = rig.server(cp, server_conf, grace=grace)
    client = rig.client(fp, client_conf)
    return cp, fp, server, client


def wait_advertised(server, names=PORTS):
    return server.wait_ports(lambda p: set(p.remote()) == set(names) and len(p.peers) == 1,
                             what=f"ports {sorted(names)} on the server")


def update_line(name, mac, flags):
    fn = "korvid_protocol_packet_interface_update_read"
    return f"{fn}: {fn}:    name={name}, mac={mac}, flags={flags}"


# ---- advertisement ---------------------------------------------------------------------------

# The fake client computes uids itself; its rule is checked against values worked by hand
# (the same as the library's unit test), so that a slip in it cannot hide behind agreement
# with a daemon that has the same slip.
@pytest.mark.parametrize("name, uid", [
    ("eth0", 0xB0716912), ("lo", 0x389B8028), ("eth12", 0x1C86ADD7), ("eth13", 0xE256AE87),
    ("svti5", 5), ("svti65535", 0xFFFF), ("svti007", 7), ("svti4294967297", 1),
    ("svti00000000000123", 1), ("", 0x9E370001),
])
def test_rig_uid_rule_matches_worked_values(name, uid):
    assert ifuid(name) == uid


def test_fast_path_ports_become_zelvo_interfaces(rig):
    cp, fp, server, client = start_pair(rig)
    ports = wait_advertised(server)
    assert cp.zelvo() == [
        "add eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1 -> 0",
        "add eth2 mac=2:0:0:0:0:2 mtu=1500 flags=1003 xflags=00a0 blade=2 cpblade=1 -> 0",
        "add eth3 mac=0:0:0:0:0:0 mtu=1500 flags=10c3 xflags=00a0 blade=2 cpblade=1 -> 0",
    ]
    for name in PORTS:
        link = cp.link(name)
        assert link["xflags"] == "0x00a0" and link["bladeinfo"] == "2,1", link
    # The server's own links are local records with its blade information.
    assert set(ports.local) == {"lo"}
    assert cp.link("lo")["bladeinfo"] == "1,1"

    # The kernel's first report of each zelvo interface goes back to the client as an update.
    client.wait_log(update_line("eth1", "00:1B:21:0A:0B:0C", "1043"))
    client.wait_log(update_line("eth2", "02:00:00:00:00:02", "1003"))
    client.wait_log(update_line("eth3", "00:00:00:00:00:00", "10c3"))

    # Loopback and ng_eiface links stay on the fast path.
    cports = client.ports()
    assert len(cports.peers) == 1 and set(cports.peers[0]) == PORTS
    assert cports.local == {}
    assert client.logged("drop message from interface type 304 ng_eiface 0")
    assert client.logged("drop message from interface type 1 ng_eiface 1")
    assert ports.remote()["eth1"]["uid"] == cports.peers[0]["eth1"]["uid"]


# ---- carrier ---------------------------------------------------------------------------------

def test_fast_path_carrier_reaches_the_zelvo_interface(rig):
    cp, fp, server, client = start_pair(rig)
    wait_advertised(server)
    client.wait_log(update_line("eth3", "00:00:00:00:00:00", "10c3"))
    for name, state, word in [("eth1", "off", "0x1003"), ("eth1", "on", "0x1043"),
                              ("eth2", "on", "0x1043"), ("eth2", "off", "0x1003")]:
        cp.clear()
        fp.ctl("link", "set", name, "carrier", state)
        cp.wait_link(name, lambda l: l["flags"] == word, what=f"{name} carrier {state}")
        assert cp.requests() == [f"SETRUNNING {name} {word}"]
        server.wait_ports(lambda p: p.remote()[name]["flags"] == int(word, 16))


def test_local_reports_never_overwrite_the_clients_carrier(rig):
    # A configuration entry for the port (a pattern will do) keeps the carrier the client's.
    cp, fp, server, client = start_pair(rig, server_conf="local_cp eth*\n")
    wait_advertised(server)
    cp.wait_link("eth2", lambda l: l["flags"] == "0x1003")
    cp.ctl("link", "set", "eth2", "carrier", "on", "mtu", "1400")
    server.wait_ports(lambda p: p.remote()["eth2"]["flags"] == 0x1003)
    # The change that was the operator's (the MTU) still reached the fast path.
    fp.wait_link("eth2", lambda l: l["mtu"] == "1400")
    assert fp.flags("eth2") == 0x1003


# ---- operator changes on the control plane ---------------------------------------------------

@pytest.mark.parametrize("change, field, value, fp_requests, cp_requests", [
    (["mtu", "9000"], "mtu", "9000", ["SETLINK index=1 mtu=9000"], ["SETRUNNING eth1 0x1043"]),
    (["down"], "flags", "0x1002", ["SETLINK index=1 flags=0x1002"], ["SETRUNNING eth1 0x1002"]),
    (["mac", "02:aa:bb:cc:dd:ee"], "mac", "02:aa:bb:cc:dd:ee",
     ["SETLINK index=1 address=02:aa:bb:cc:dd:ee"], ["SETRUNNING eth1 0x1043"]),
])
def test_operator_changes_reach_the_fast_path_port_once(rig, change, field, value, fp_requests,
                                                        cp_requests):
    cp, fp, server, client = start_pair(rig)
    wait_advertised(server)
    client.wait_log(update_line("eth3", "00:00:00:00:00:00", "10c3"))
    cp.clear()
    fp.clear()
    cp.ctl("link", "set", "eth1", *change)
    fp.wait_link("eth1", lambda l: l[field] == value)
    client_side = lambda: fp.requests() == fp_requests
    server_side = lambda: cp.requests() == cp_requests
    wait_for(lambda: client_side() and server_side(), what="the exchange to end")
    # Nothing echoes back and forth once the change has been applied.
    assert stays(lambda: client_side() and server_side()), (fp.requests(), cp.requests())


def test_operator_sets_a_port_down_and_up_again(rig):
    cp, fp, server, client = start_pair(rig)
    wait_advertised(server)
    cp.ctl("link", "set", "eth1", "down")
    fp.wait_link("eth1", lambda l: l["flags"] == "0x1002")
    cp.wait_link("eth1", lambda l: l["flags"] == "0x1002")
    cp.ctl("link", "set", "eth1", "up")
    # The fast path comes up, and its carrier, reported back, lights the zelvo interface.
    fp.wait_link("eth1", lambda l: l["flags"] == "0x1043")
    cp.wait_link("eth1", lambda l: l["flags"] == "0x1043")
    server.wait_ports(lambda p: p.remote()["eth1"]["flags"] == 0x1043)


# ---- conflicts and refusals ------------------------------------------------------------------

def test_second_client_advertising_a_port_is_dropped(rig):
    cp, fp, server, client = start_pair(rig)
    wait_advertised(server)
    other = rig.blade(["eth1", "up"])
    second = rig.client(other, blade_id=3)
    server.wait_log("eth1 already advertised by another peer")
    second.wait_log("peer closed")
    ports = server.ports()
    assert ports.peers == [ports.peers[0]] and set(ports.peers[0]) == PORTS
    assert second.alive() and server.alive()
    assert [l for l in cp.zelvo() if l.startswith("add eth1")] == [
        "add eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1 -> 0"]


def test_existing_zelvo_interface_without_record_is_taken_over(rig):
    cp = rig.blade(LO, ["eth1", "mac", "00:1b:21:0a:0b:0c", "up", "xflags", "0x0140",
                        "bladeinfo", "2,1"])
    fp = rig.blade(*FP_LINKS)
    server = rig.server(cp)
    # A ZELVO_REMOTE link is none of the server's business until a client claims it.
    server.wait_log("ignore ZELVO_REMOTE iface")
    assert "eth1" not in server.ports().local
    rig.client(fp)
    wait_advertised(server)
    assert cp.zelvo()[0] == ("add eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 "
                             "blade=2 cpblade=1 -> EEXIST")
    server.wait_log("interface eth1 already exists")
    # New xflags plus the old ones, without ZELVO_REMOTE.
    cp.wait_link("eth1", lambda l: l["xflags"] == "0x01a0")


REFUSALS = [
    ("name with a blank", [create("eth9 mtu=1", 0x1234)],
     '"eth9 mtu=1" is not a valid interface name'),
    ("name with a slash", [create("a/b", 0x1234)], '"a/b" is not a valid interface name'),
    ("name with a colon", [create("eth9:1", 0x1234)], '"eth9:1" is not a valid interface name'),
    ("empty name", [create("", 0x1234)], '"" is not a valid interface name'),
    ("dot-dot", [create("..", 0x1234)], '".." is not a valid interface name'),
    ("control character", [create("eth\n9", 0x1234)], '"eth\\x0a9" is not a valid interface name'),
    ("non-ASCII name", [create("eth\u00e9", 0x1234)],
     '"eth\\xc3\\xa9" is not a valid interface name'),
    ("unknown uid", [update("eth9", 0x1234)], "interface eth9 (uid 0x00001234) not found"),
    ("update from a non-owner", [update("eth1", ifuid("eth1"), flags=0x1003)],
     "belongs to another peer, update refused"),
    ("create of an owned port", [create("eth1", ifuid("eth1"))],
     "eth1 already advertised by another peer"),
]


@pytest.mark.parametrize("what, packets, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_requests_cost_the_sender_its_connection(rig, what, packets, message):
    cp, fp, server, client = start_pair(rig)
    wait_advertised(server)
    client.wait_log(update_line("eth3", "00:00:00:00:00:00", "10c3"))
    cp.clear()
    fake = rig.fake_client()
    for p in packets:
        fake.send(p)
    server.wait_log(message)
    assert fake.dropped()
    # Nothing was written, the owner's port is untouched, the daemons run on.
    after = server.ports()
    assert len(after.peers) == 1 and set(after.peers[0]) == PORTS
    assert after.remote()["eth1"]["flags"] == 0x1043
    assert cp.zelvo() == [] and cp.requests() == []
    assert server.alive() and client.alive()


# ---- bad input: failing kernel, vanishing peers ----------------------------------------------

def test_failing_zelvo_control_file(rig):
    cp = rig.blade(LO)
    fp = rig.blade(*FP_LINKS)
    cp.ctl("fault", "add", "EIO")
    server = rig.server(cp)
    client = rig.client(fp)
    server.wait_log("cannot create interface eth1: Input/output error")
    assert "add eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1 -> EIO" \
        in cp.zelvo()
    # The create failed and the client was dropped: no record of it anywhere.
    server.wait_ports(lambda p: p.peers == [] and set(p.local) == {"lo"})
    cp.ctl("fault", "add", "none")
    # The client reconnects (every 3 seconds) and its ports are made this time.
    wait_advertised(server)
    assert server.alive() and client.alive()


def test_failing_kernel_request_on_the_client(rig):
    cp, fp, server, client = start_pair(rig, grace=60)
    wait_advertised(server)
    fp.ctl("link", "del", "eth2")
    client.wait_log("Interface <eth2> deleted but still in peer list !")
    # The operator's MTU reaches a port whose link is gone: the request fails, the client
    # gives up its connection, reconnects and advertises what it has.
    cp.ctl("link", "set", "eth2", "mtu", "9000")
    client.wait_log("drop peer")
    ports = server.wait_ports(lambda p: set(p.remote()) == {"eth1", "eth3"} and "eth2" in p.local,
                              timeout=15)
    assert ports.local["eth2"]["gr"] > 0
    assert client.alive() and server.alive()
    assert set(client.ports().peers[0]) == {"eth1", "eth3"}


@pytest.mark.parametrize("change, field, value", [
    (["mtu", "9000"], "mtu", "9000"),
    (["down"], "flags", "0x1002"),
    (["mac", "02:aa:bb:cc:dd:ee"], "mac", "02:aa:bb:cc:dd:ee"),
])
def test_operator_change_refused_by_the_fast_path_is_applied_after_the_reconnection(
        rig, change, field, value):
    cp, fp, server, client = start_pair(rig, grace=60)
    wait_advertised(server)
    fp.ctl("fault", "request", "EBUSY")
    cp.ctl("link", "set", "eth1", *change)
    client.wait_log("drop peer")
    fp.ctl("fault", "request", "none")
    # Nothing else changes on the port: the bind of the reconnection brings the change again.
    fp.wait_link("eth1", lambda l: l[field] == value, timeout=15)
    cp.wait_link("eth1", lambda l: l[field] == value)


def test_peer_vanishing_mid_exchange(rig):
    cp, fp, server, client = start_pair(rig)
    wait_advertised(server)
    fake = rig.fake_client()
    # A create, then half a packet, then gone.
    fake.send(create("eth8", ifuid("eth8"), blade=7) + update("eth8", ifuid("eth8"))[:20])
    cp.wait_link("eth8", lambda l: l["xflags"] == "0x00a0")
    fake.close()
    ports = server.wait_ports(lambda p: "eth8" in p.local and len(p.peers) == 1)
    assert ports.local["eth8"]["gr"] > 0
    assert set(ports.peers[0]) == PORTS
    assert server.alive() and client.alive()
