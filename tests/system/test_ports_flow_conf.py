"""Per-interface configuration on both blades, end to end: ignored interfaces, infrastructure
and fp_xmit markings, pinned flags, fpib links, secondary interfaces and colocalised ones."""

import signal

import pytest

from conftest import wait_for

LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]
ETH1 = ["eth1", "mac", "00:1b:21:0a:0b:0c", "up"]
ETH1_DOWN = ["eth1", "mac", "00:1b:21:0a:0b:0c"]
ETH2 = ["eth2", "up"]


def start_pair(rig, fp_links, server_conf="", client_conf="", cp_links=(LO,), grace=30):
    cp = rig.blade(*cp_links)
    fp = rig.blade(*fp_links)
    server = rig.server(cp, server_conf, grace=grace)
    client = rig.client(fp, client_conf)
    return cp, fp, server, client


def remote_is(server, names):
    return server.wait_ports(lambda p: len(p.peers) == 1 and set(p.peers[0]) == set(names),
                             what=f"remote ports {sorted(names)}")


def add_line(cp, name):
    lines = [l for l in cp.zelvo() if l.startswith(f"add {name} ")]
    assert len(lines) == 1, cp.zelvo()
    return lines[0]


def test_ignored_interfaces(rig):
    cp, fp, server, client = start_pair(
        rig, [ETH1, ETH2, ["eth3", "up"]], server_conf="ignore_interface eth3\n",
        client_conf="ignore_interface eth2\n")
    remote_is(server, {"eth1"})
    client.wait_log("ignore interface name eth2")
    server.wait_log("ignore create request for interface eth3")
    assert [l.split()[1] for l in cp.zelvo()] == ["eth1"]
    # The client still holds what it advertised; the server recorded nothing of eth3.
    assert set(client.ports().peers[0]) == {"eth1", "eth3"}
    assert "eth3" not in server.ports().local


def test_infrastructure_on_the_server_creates_the_port_up(rig):
    cp, fp, server, client = start_pair(rig, [ETH1_DOWN], server_conf="infrastructure eth1\n")
    remote_is(server, {"eth1"})
    wait_for(lambda: cp.zelvo(), what="the zelvo write")
    assert add_line(cp, "eth1") == \
        "add eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1003 xflags=01a0 blade=2 cpblade=1 -> 0"
    # The control plane's state goes back: the fast-path port is brought up.
    fp.wait_link("eth1", lambda l: l["flags"] == "0x1043")


@pytest.mark.parametrize("conf, link, xflags_steps", [
    ("infrastructure eth1\n", ETH1_DOWN, ["SETXFLAGS eth1 0x0100"]),
    ("fp_xmit eth1\n", ETH1, ["SETXFLAGS eth1 0x0200"]),
    # One bit per report: INFRA first, FP_OUTPUT on the next report of the link.
    ("infrastructure eth1\nfp_xmit eth1\n", ETH1_DOWN,
     ["SETXFLAGS eth1 0x0100", "SETXFLAGS eth1 0x0300"]),
], ids=["infrastructure", "fp_xmit", "both"])
def test_client_side_markings(rig, conf, link, xflags_steps):
    cp, fp, server, client = start_pair(rig, [link], client_conf=conf)
    remote_is(server, {"eth1"})
    want = int(xflags_steps[-1].split()[-1], 16)
    fp.wait_link("eth1", lambda l: int(l["xflags"], 16) == want and l["flags"] == "0x1043")
    # Reports queued before a write may bring the same steps again; never anything else.
    writes = [r for r in fp.requests() if r.startswith("SETXFLAGS")]
    assert writes[:len(xflags_steps)] == xflags_steps and set(writes) == set(xflags_steps)
    # The port is advertised once its markings are in place, up.
    assert add_line(cp, "eth1").startswith("add eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 ")


def test_server_side_fp_xmit(rig):
    cp, fp, server, client = start_pair(rig, [ETH1], server_conf="fp_xmit eth1\n")
    remote_is(server, {"eth1"})
    assert add_line(cp, "eth1") == \
        "add eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=02a0 blade=2 cpblade=1 -> 0"


@pytest.mark.parametrize("side, conf, link, add_flags, fp_flags", [
    ("client", "always_up eth1\n", ETH1_DOWN, "1003", "0x1043"),
    ("client", "always_promisc eth1\n", ETH1, "1143", "0x1143"),
    ("client", "always_allmulti eth1\n", ETH1, "1243", "0x1243"),
    ("server", "always_up eth1\n", ETH1_DOWN, "1003", "0x1043"),
    ("server", "always_promisc eth1\n", ETH1, "1143", "0x1143"),
])
def test_pinned_flags(rig, side, conf, link, add_flags, fp_flags):
    kw = {"client_conf": conf} if side == "client" else {"server_conf": conf}
    cp, fp, server, client = start_pair(rig, [link], **kw)
    remote_is(server, {"eth1"})
    wait_for(lambda: cp.zelvo(), what="the zelvo write")
    assert add_line(cp, "eth1") == (f"add eth1 mac=0:1b:21:a:b:c mtu=1500 flags={add_flags} "
                                    "xflags=00a0 blade=2 cpblade=1 -> 0")
    fp.wait_link("eth1", lambda l: l["flags"] == fp_flags)


def test_fpib_port_is_removed_at_once_when_its_client_goes(rig):
    cp, fp, server, client = start_pair(rig, [ETH1, ETH2], server_conf="fpib eth1\n")
    remote_is(server, {"eth1", "eth2"})
    client.stop(signal.SIGINT)
    ports = server.wait_ports(lambda p: p.peers == [] and "eth2" in p.local)
    assert "eth1" not in ports.local and ports.local["eth2"]["gr"] > 0
    assert "del eth1 -> 0" in cp.zelvo()
    assert "eth1" not in cp.show()


def test_fpib_link_deleted_on_the_client_drops_its_connection(rig):
    cp, fp, server, client = start_pair(rig, [ETH1, ["fpib0", "up"]],
                                        client_conf="fpib fpib0\n")
    remote_is(server, {"eth1", "fpib0"})
    fp.ctl("link", "del", "fpib0")
    # Given up like a lost connection: the client reconnects and takes its port back.
    wait_for(lambda: client.log().count("connection success") == 2, timeout=15,
             what="the client to reconnect")
    ports = server.wait_ports(lambda p: len(p.peers) == 1 and set(p.peers[0]) == {"eth1"})
    assert "fpib0" in ports.local
    server.wait_log("eth1 already detected (graceful restart mode). Bind it to peer")
    assert client.alive()


def test_secondary_interface_carries_the_ports_carrier(rig):
    conf = "use_secondary_interfaces\ninterface eth1\nsecondary_interface sec1\n"
    cp, fp, server, client = start_pair(rig, [ETH1, ["sec1", "up", "carrier", "off"]],
                                        client_conf=conf)
    remote_is(server, {"eth1"})
    # The secondary has no carrier: nor has the port, on both blades.
    fp.wait_link("eth1", lambda l: l["flags"] == "0x1003")
    cp.wait_link("eth1", lambda l: l["flags"] == "0x1003")
    fp.ctl("link", "set", "sec1", "carrier", "on")
    fp.wait_link("eth1", lambda l: l["flags"] == "0x1043")
    cp.wait_link("eth1", lambda l: l["flags"] == "0x1043")
    # The port's promiscuity and MTU are pushed to its secondary.
    fp.ctl("link", "set", "eth1", "promisc", "1")
    fp.wait_link("sec1", lambda l: int(l["flags"], 16) & 0x100)
    fp.ctl("link", "set", "eth1", "mtu", "9000")
    fp.wait_link("sec1", lambda l: l["mtu"] == "9000")
    # The secondary itself is never advertised.
    assert "sec1" not in server.ports().remote()


def test_colocalised_and_leftover_interfaces_on_the_server(rig):
    cp_links = [LO, ["cl0", "up"], ["zl0", "up", "xflags", "0x00a0", "bladeinfo", "2,1"]]
    cp = rig.blade(*cp_links)
    server = rig.server(cp, "interface cl0\ncoloc\n", grace=2)
    # Colocalised: marked ZELVO_LOCAL|ZELVO_PORT, no grace. A leftover zelvo port: grace.
    cp.wait_link("cl0", lambda l: l["xflags"] == "0x00a0")
    server.wait_log("<cl0> interface is colocalized: xflags +ZEVLO_LOCAL")
    ports = server.wait_ports(lambda p: {"cl0", "zl0"} <= set(p.local))
    assert ports.local["cl0"]["gr"] == 0
    # The leftover one loses its carrier at expiry; the colocalised one keeps it.
    server.wait_ports(lambda p: p.local["zl0"]["gr"] == 0 and p.local["zl0"]["flags"] == 0x1003)
    cp.wait_link("zl0", lambda l: l["flags"] == "0x1003")
    assert cp.flags("cl0") == 0x1043
    assert not [r for r in cp.requests() if r.startswith("SETRUNNING cl0")]
