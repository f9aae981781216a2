"""What the transport does with the ports a connection carries, seen through real processes:
`show daemon ports` on the server, the replay of a client's links on every new connection,
and a lost connection's ports kept for their grace time."""

import re
import signal
import time

from conftest import wait_for
from test_transport import PORT, blades, client_conf, server_conf, start_on  # noqa: F401

REMOTE_LINE = re.compile(r"^  \* (\S+): ifuid 0x[0-9a-f]{8}, flags [0-9a-f]{4} <0x[0-9a-f]+>$")
LOCAL_LINE = re.compile(
    r"^  \* (\S+): ifuid 0x[0-9a-f]{8}, flags [0-9a-f]{4} <0x[0-9a-f]+> <gr=(\d+)>$")


def show_ports(d):
    """`show daemon ports` as ([[remote names of each peer]], {local name: gr}), checking
    every line against the console's format."""
    lines = d.cli("show", "daemon", "ports").stdout.splitlines()
    assert lines[0] == "Remote port list:", lines
    split = lines.index("Local port list:")
    peers = []
    for line in lines[1:split]:
        if line == "+ fast path:":
            peers.append([])
            continue
        m = REMOTE_LINE.match(line)
        assert m and peers, line
        peers[-1].append(m.group(1))
    local = {}
    for line in lines[split + 1:]:
        m = LOCAL_LINE.match(line)
        assert m, line
        local[m.group(1)] = int(m.group(2))
    return peers, local


def fast_path_blade(blades, *names):
    b = blades()
    for name in names:
        b.ctl("link", "add", name, "up")
    return b


def test_show_daemon_ports_lists_newest_peer_first_then_the_local_ports(kit, blades,
                                                                       monkeypatch):
    server = start_on(kit, monkeypatch, blades(), server_conf())
    first = start_on(kit, monkeypatch, fast_path_blade(blades, "eth0", "eth1"), client_conf())
    wait_for(lambda: show_ports(server)[0] == [["eth1", "eth0"]],
             what="the first client's ports")
    start_on(kit, monkeypatch, fast_path_blade(blades, "eth7"), client_conf(blade_id=3))
    wait_for(lambda: len(show_ports(server)[0]) == 2, what="the second client's ports")

    peers, local = show_ports(server)
    # Newest peer first; each peer's ports newest first (advertised in link order).
    assert peers == [["eth7"], ["eth1", "eth0"]]
    assert all(gr == 0 for gr in local.values()), local

    # The first client goes: its ports stay, in the local list, for the grace time.
    stopped = time.monotonic()
    first.signal(signal.SIGTERM)
    first.wait_gone()
    wait_for(lambda: show_ports(server)[0] == [["eth7"]], what="the lost peer to go")
    peers, local = show_ports(server)
    # 30 seconds, counted down once a second since the connection ended.
    least = min(25, 30 - int(time.monotonic() - stopped) - 1)
    assert least <= local["eth0"] <= 30 and least <= local["eth1"] <= 30, (local, least)


def test_each_new_connection_advertises_every_port_again(kit, blades, monkeypatch):
    fp = fast_path_blade(blades, "eth0", "eth1", "eth2")
    t0 = time.monotonic()
    client = start_on(kit, monkeypatch, fp, client_conf())
    # The server appears 5 seconds after the client.
    wait_for(lambda: time.monotonic() - t0 >= 5, timeout=6, what="the server's late start")
    server_blade = blades()
    server = start_on(kit, monkeypatch, server_blade, server_conf())
    wait_for(lambda: show_ports(server)[0] == [["eth2", "eth1", "eth0"]], timeout=8,
             what="the replayed ports")

    # Server restart: the client reconnects and advertises everything again; the new server
    # takes its leftover zelvo interfaces back from the replay.
    server.signal(signal.SIGINT)
    server.wait_gone()
    server = start_on(kit, monkeypatch, server_blade, server_conf())
    wait_for(lambda: show_ports(server)[0] == [["eth2", "eth1", "eth0"]], timeout=8,
             what="the ports on the new connection")
    assert client.stderr().count("connection success to 127.0.0.1") == 2
