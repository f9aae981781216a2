"""What the daemons show of the synchronisation: show daemon peers / port / summary / metrics
and ports json, the port console's show peers, the session lines at NOTICE, korvid-cli's exit
statuses and the versions. A server and two real clients on simulated blades; every count is
checked against what the blades did."""

import json
import re
import shutil
import signal
import subprocess

import pytest

from conftest import KORVID, KORVID_CLI, BUILD_DIR, wait_for
from ports_flow_rig import CP_PORT

LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]
BLADESIM = f"{BUILD_DIR}/bladesim/bladesim"
ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
PEER_KEYS = {"address", "port", "blade", "since", "uptime_s", "ports", "ports_refused",
             "packets_in", "packets_out", "queued_bytes", "queued_bytes_peak", "last_error"}
PORT_KEYS = {"name", "uid", "state", "owner", "grace_s", "flags", "flags_names", "xflags",
             "xflags_names", "mtu", "mac", "carrier_changes", "last_carrier_change"}


def ask_json(node, *words):
    """One show command with json: exit 0 and one JSON document on one line."""
    r = node.cli_run("show", "daemon", *words, "json")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("\n") and r.stdout.count("\n") == 1, r.stdout
    return json.loads(r.stdout)


def metrics(node):
    """The metrics text, checked by promtool when it is installed; {sample: value}."""
    r = node.cli_run("show", "daemon", "metrics")
    assert r.returncode == 0, r.stderr
    if shutil.which("promtool"):
        check = subprocess.run(["promtool", "check", "metrics"], input=r.stdout,
                               capture_output=True, text=True, timeout=30)
        assert check.returncode == 0, check.stdout + check.stderr + r.stdout
    samples = {}
    for line in r.stdout.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples


def notice_lines(node):
    return [l for l in node.log().splitlines() if ": korvid_stats_" in l]


def peer_by_blade(server, blade):
    for p in ask_json(server, "peers")["peers"]:
        if p["blade"] == blade:
            return p
    return None


def port(node, name):
    return ask_json(node, "port", name)


# ---- a server and two clients ------------------------------------------------------------------

def test_two_clients_seen_from_the_server(rig):
    cp = rig.blade(LO)
    fp1 = rig.blade(["eth1", "up"], ["eth2", "up", "carrier", "off"], LO)
    fp2 = rig.blade(["eth3", "up"], ["eth4", "up"], ["eth5", "up"], LO)
    server = rig.server(cp, grace=60)
    # Sessions are logged at the level operators run with.
    assert server.cli_run("set", "daemon", "log", "notice").returncode == 0
    c1 = rig.client(fp1, blade_id=2)
    wait_for(lambda: peer_by_blade(server, 2) and peer_by_blade(server, 2)["ports"] == 2,
             what="the first client's ports")
    c2 = rig.client(fp2, blade_id=3)
    wait_for(lambda: peer_by_blade(server, 3) and peer_by_blade(server, 3)["ports"] == 3,
             what="the second client's ports")

    # Peers, newest first, each with what its blade advertised.
    doc = ask_json(server, "peers")
    assert doc["mode"] == "server"
    assert [p["blade"] for p in doc["peers"]] == [3, 2]
    for p in doc["peers"]:
        assert set(p) == PEER_KEYS, p
        assert p["address"] == "127.0.0.1" and 0 < p["port"] < 65536
        assert ISO_UTC.match(p["since"]) and p["uptime_s"] >= 0
        assert p["ports_refused"] == 0 and p["queued_bytes"] == 0 and p["last_error"] is None
    # A client's packets out are the server's packets in from it, and back.
    for client, blade, ports in ((c1, 2, 2), (c2, 3, 3)):
        def same_counts():
            s = ask_json(client, "peers")["server"]
            p = peer_by_blade(server, blade)
            return (s["packets_out"] == p["packets_in"] and s["packets_in"] == p["packets_out"]
                    and s["ports"] == ports and s["state"] == "connected")
        wait_for(same_counts, what=f"blade {blade}'s counts to agree")
        assert peer_by_blade(server, blade)["packets_in"] >= ports

    summary = ask_json(server, "summary")
    assert summary["mode"] == "server" and summary["blade_id"] == 1 and summary["peers"] == 2
    assert summary["ports"] == {"owned": 5, "grace": 0, "expired": 0, "local": 1,
                                "advertised": 0}
    assert summary["log_level"] == "notice" and summary["netlink_overflow_restarts"] == 0
    version = subprocess.run([KORVID, "-V"], capture_output=True, text=True).stdout
    assert version == f"korvid {summary['version']}\n"

    # Ports json: the two lists, without record addresses.
    lists = ask_json(server, "ports")
    assert sorted(p["name"] for peer in lists["remote"] for p in peer["ports"]) == \
        ["eth1", "eth2", "eth3", "eth4", "eth5"]
    assert [p["name"] for p in lists["local"]] == ["lo"] and lists["local"][0]["grace_s"] == 0
    assert all(re.match(r"^0x[0-9a-f]{8}$", p["uid"]) for peer in lists["remote"]
               for p in peer["ports"])

    # One port, on both sides.
    eth2 = port(server, "eth2")
    assert set(eth2) == PORT_KEYS
    assert eth2["state"] == "owned" and eth2["owner"]["blade"] == 2
    assert eth2["owner"]["address"] == "127.0.0.1"
    assert eth2["flags"] == "0x1003" and eth2["flags_names"] == ["UP", "BROADCAST", "MULTICAST"]
    assert eth2["xflags"] == "0x00a0" and eth2["xflags_names"] == ["ZELVO_LOCAL", "ZELVO_PORT"]
    assert eth2["mtu"] == 1500 and eth2["mac"] == cp.link("eth2")["mac"]
    assert eth2["carrier_changes"] == 0 and eth2["last_carrier_change"] is None
    mine = port(c1, "eth2")
    assert mine["state"] == "advertised" and mine["owner"] is None and mine["uid"] == eth2["uid"]
    assert port(server, "lo")["state"] == "local"

    # Carrier flaps on the fast path: counted on the client's link and on the server's port.
    fp1.ctl("link", "flap", "eth1", "6")
    wait_for(lambda: port(server, "eth1")["carrier_changes"] == 6, what="6 changes on the server")
    assert port(c1, "eth1")["carrier_changes"] == 6
    assert ISO_UTC.match(port(server, "eth1")["last_carrier_change"])
    m = metrics(server)
    assert m["korvid_carrier_changes_total"] == 6
    assert m["korvid_peers"] == 2 and m['korvid_ports{state="owned"}'] == 5
    assert m['korvid_packets_total{direction="in",type="create"}'] == 5
    assert m['korvid_packets_total{direction="in",type="update"}'] == sum(
        p["packets_in"] for p in ask_json(server, "peers")["peers"]) - 5
    assert m["korvid_netlink_overflow_restarts_total"] == 0
    assert metrics(c1)['korvid_ports{state="advertised"}'] == 2

    # The port console's table.
    r = subprocess.run(rig.kit.netns.cmd(KORVID_CLI, "-p", str(CP_PORT + 1), "show", "peers"),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stdout.endswith("2 peers\n"), r.stdout + r.stderr
    assert len(re.findall(r"^127\.0\.0\.1 ", r.stdout, re.M)) == 2

    # The first client dies: its ports wait in grace, the peer is gone with its cause.
    c1.stop(signal.SIGKILL)
    wait_for(lambda: ask_json(server, "summary")["peers"] == 1, what="the peer to be dropped")
    summary = ask_json(server, "summary")
    assert summary["ports"] == {"owned": 3, "grace": 2, "expired": 0, "local": 1,
                                "advertised": 0}
    eth1 = port(server, "eth1")
    assert eth1["state"] == "grace" and 0 < eth1["grace_s"] <= 60 and eth1["owner"] is None
    m = metrics(server)
    assert m['korvid_ports{state="grace"}'] == 2
    assert sum(v for k, v in m.items() if k.startswith("korvid_peer_drops_total")) == 1

    # ...and comes back: it takes its ports over again.
    c1.start()
    wait_for(lambda: ask_json(server, "summary")["ports"]["owned"] == 5, what="ports rebound")
    assert port(server, "eth1")["owner"]["blade"] == 2

    lines = notice_lines(server)
    sessions = [re.sub(r"port \d+", "port P", l.split(": ", 3)[3]) for l in lines]
    assert sessions == [
        "peer 127.0.0.1 port P connected",
        "peer 127.0.0.1 port P: first create, blade 2",
        "peer 127.0.0.1 port P connected",
        "peer 127.0.0.1 port P: first create, blade 3",
        sessions[4],
        "peer 127.0.0.1 port P connected",
        "peer 127.0.0.1 port P: first create, blade 2",
    ], lines
    assert re.match(r"^peer 127\.0\.0\.1 port P blade 2 lost, 2 ports put into grace: "
                    r"(connection closed by peer|read: Connection reset by peer)$", sessions[4])


def test_client_whose_server_is_down_then_back(rig):
    cp = rig.blade(LO)
    fp = rig.blade(["eth1", "up"], LO)
    client = rig.client(fp)
    assert client.cli_run("set", "daemon", "log", "notice").returncode == 0

    def server_state():
        return ask_json(client, "peers")["server"]

    s = server_state()
    assert s["address"] == "127.0.0.1" and s["port"] == CP_PORT
    assert s["state"] in ("waiting", "connecting") and s["reconnects"] == 0
    assert s["ports"] == 0 and ISO_UTC.match(s["since"])
    wait_for(lambda: server_state()["state"] == "waiting", what="waiting for the next attempt")
    s = server_state()
    assert 0 <= s["retry_in_s"] <= 3 and s["last_error"] == "connect: Connection refused"
    assert ask_json(client, "summary")["peers"] == 0
    human = client.cli_run("show", "daemon", "peers").stdout
    assert human.startswith(f"Server 127.0.0.1 port {CP_PORT}: waiting"), human
    # Several attempts fail (the wait for the next one starts over twice), one line says so.
    seen = {"cycles": 0, "last": None}

    def attempts_made():
        left = server_state().get("retry_in_s")
        if left is not None:
            if seen["last"] is not None and left > seen["last"]:
                seen["cycles"] += 1
            seen["last"] = left
        return seen["cycles"] >= 2

    wait_for(attempts_made, timeout=15, what="two more attempts")
    assert len([l for l in notice_lines(client) if "cannot connect" in l]) == 1
    first = server_state()["since"]

    server = rig.server(cp)
    wait_for(lambda: server_state()["state"] == "connected", what="the connection")
    s = server_state()
    assert s["reconnects"] == 0 and "retry_in_s" not in s
    wait_for(lambda: server_state()["ports"] == 1, what="eth1 advertised")
    assert s["since"] >= first

    server.stop()
    wait_for(lambda: server_state()["state"] == "waiting", timeout=15, what="the loss")
    server.start()
    wait_for(lambda: server_state()["state"] == "connected", timeout=15, what="the reconnection")
    assert server_state()["reconnects"] == 1

    fn = {"up": "korvid_stats_peer_up", "down": "korvid_stats_peer_down",
          "failed": "korvid_stats_client_failed"}
    got = [l.split(": ", 1)[1] for l in notice_lines(client)]
    server_at = f"server 127.0.0.1 port {CP_PORT}"
    assert got[0] == (f"{fn['failed']}: {fn['failed']}: cannot connect to {server_at}: "
                      "Connection refused (retrying every 3 s; quiet until connected)")
    assert got[1] == f"{fn['up']}: {fn['up']}: connected to {server_at}"
    assert got[2].startswith(f"{fn['down']}: {fn['down']}: connection to {server_at} lost: ")
    assert got[-1] == got[1]
    # At most one failure line between the loss and the new connection.
    assert len(got) in (4, 5) and all("cannot connect" in l for l in got[3:-1]), got


@pytest.mark.parametrize("conf,owned,refused", [
    ("ignore_interface eth2\n", 2, {"ignored": 1}),
    ("peer_max_ports 1\n", 1, {"peer_limit": 2}),
    ("max_ports 2\n", 2, {"max_ports": 1}),
    # A name the control plane has as a link of its own.
    ("", 2, {"local_link": 1}),
])
def test_refused_ports_are_counted_by_reason(rig, conf, owned, refused):
    cp = rig.blade(LO, *([] if conf else [["eth3", "up"]]))
    fp = rig.blade(["eth1", "up"], ["eth2", "up"], ["eth3", "up"], LO)
    server = rig.server(cp, conf)
    rig.client(fp)
    wait_for(lambda: ask_json(server, "summary")["ports_refused"] == sum(refused.values()),
             what="the refusals")
    wait_for(lambda: ask_json(server, "summary")["ports"]["owned"] == owned, what="the ports")
    assert ask_json(server, "peers")["peers"][0]["ports_refused"] == sum(refused.values())
    m = metrics(server)
    for reason in ("ignored", "local_link", "peer_limit", "max_ports"):
        assert m[f'korvid_ports_refused_total{{reason="{reason}"}}'] == refused.get(reason, 0)


# ---- korvid-cli and the versions -------------------------------------------------------------

def test_cli_exit_statuses(rig, kit):
    server = rig.server(rig.blade(LO))
    cases = [
        (["show", "daemon", "pid"], 0),
        (["show", "daemon", "stats"], 0),
        (["show", "daemon", "prots"], 3),
        (["show", "daemon"], 3),
        (["set", "daemon", "log", "loud"], 3),
        (["show", "daemon", "port"], 3),
        (["show", "daemon", "port", "nope"], 3),
        (["show", "daemon", "peers", "yaml"], 3),
    ]
    for words, status in cases:
        r = server.cli_run(*words)
        assert r.returncode == status, (words, r.stdout, r.stderr)
        assert r.stderr == ""
        # Piped, a one-shot command prints its answer alone, no prompt.
        assert not r.stdout.startswith(server.name), r.stdout
        assert (status == 3) == r.stdout.startswith("Error:"), r.stdout
    assert server.cli_run("show", "daemon", "port", "nope").stdout == "Error: no port nope.\n"

    r = subprocess.run([KORVID_CLI, "-s", str(kit.dir / "nothing"), "show"],
                       capture_output=True, text=True)
    assert r.returncode == 1 and "no console answers" in r.stderr
    r = subprocess.run([KORVID_CLI, "-x"], capture_output=True, text=True)
    assert r.returncode == 2
    # The socket is the daemon user's alone (0600).
    r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                        KORVID_CLI, "-s", server.socket, "show", "daemon", "pid"],
                       capture_output=True, text=True)
    assert r.returncode == 4, r.stderr
    assert r.stderr == f"korvid-cli: permission denied on {server.socket}: run as the " \
                       "daemon's user (or root)\n"


@pytest.mark.parametrize("argv,name", [
    ([KORVID, "-V"], "korvid"),
    ([KORVID, "--version"], "korvid"),
    ([KORVID_CLI, "-V"], "korvid-cli"),
    ([BLADESIM, "--version"], "bladesim"),
])
def test_versions(argv, name):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == ""
    assert re.match(rf"^{name} \d+\.\d+\.\d+(\+git\.[0-9a-z.-]+)?\n$", r.stdout), r.stdout
