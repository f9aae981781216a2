"""The TCP transport between real korvid processes: a server and clients on loopback in a
private network namespace, each daemon on a simulated blade of its own (KORVID_SIMULATOR)."""

import re
import signal
import subprocess
import textwrap
import time

import pytest

from bladesim_fixture import Blade
from conftest import pid_alive, wait_for

PORT = 7000


@pytest.fixture
def blades(kit):
    made = []

    def make():
        b = Blade()
        made.append(b)
        return b

    yield make
    kit.cleanup()  # the daemons first, then their kernels
    for b in made:
        b.stop()


def start_on(kit, monkeypatch, blade, conf_text, **kw):
    """A detached daemon whose kernel is `blade`."""
    monkeypatch.setenv("KORVID_SIMULATOR", blade.path)
    d = kit.start(["-c", kit.conf(conf_text)], **kw)
    assert d.start_status == 0, d.stderr()
    return d


def server_conf(address=None, extra=""):
    addr = f"cp_address {address}\n" if address else ""
    return f"mode server\ncp_port {PORT}\nblade_id 1\n{addr}{extra}"


def client_conf(address="127.0.0.1", blade_id=2):
    return f"mode client\ncp_port {PORT}\nblade_id {blade_id}\ncp_address {address}\n"


def ports(d):
    return d.cli("show", "daemon", "ports").stdout


def fast_paths(d):
    return ports(d).count("+ fast path:\n")


def tcp_sockets(kit, port=PORT):
    """TCP sockets of the namespace with `port` at either end, as (state, local, peer)."""
    out = subprocess.run(kit.netns.cmd("ss", "-Htan"), capture_output=True, text=True,
                         check=True).stdout
    found = []
    for line in out.splitlines():
        state, _, _, local, peer, *_ = line.split()
        if local.endswith(f":{port}") or peer.endswith(f":{port}"):
            found.append((state, local, peer))
    return found


def listening(kit):
    return [local for state, local, _ in tcp_sockets(kit) if state == "LISTEN"]


def count_in(d, text):
    return d.stderr().count(text)


# ---- listening -----------------------------------------------------------------------------

@pytest.mark.parametrize("address, bound, client_address", [
    ("127.0.0.1", f"[::ffff:127.0.0.1]:{PORT}", "127.0.0.1"),
    (None, f"*:{PORT}", "127.0.0.1"),  # IPv4 client through the mapped address
    (None, f"*:{PORT}", "::1"),
])
def test_server_takes_clients_on_its_address(kit, blades, monkeypatch, address, bound,
                                             client_address):
    server = start_on(kit, monkeypatch, blades(), server_conf(address))
    wait_for(lambda: listening(kit), what="the listening socket")
    assert listening(kit) == [bound]
    assert count_in(server, f"korvid_tcp_init: korvid_tcp_init: listen to port {PORT}\n") == 1
    assert count_in(server, "no peer_allow configured: any host that reaches port "
                            f"{PORT} may connect\n") == 1
    assert ports(server) == "Remote port list:\nLocal port list:\n"

    client = start_on(kit, monkeypatch, blades(), client_conf(client_address))
    wait_for(lambda: fast_paths(server) == 1, what="the client's peer on the server")
    assert count_in(server, "korvid_tcp_accept: korvid_tcp_accept: new peer\n") == 1
    assert count_in(client, "korvid_tcp_connect_cb: korvid_tcp_connect_cb(): connection "
                            f"success to {client_address}:{PORT}\n") == 1
    established = [s for s in tcp_sockets(kit) if s[0] == "ESTAB"]
    assert len(established) == 2  # the two ends of one connection


# ---- the client's connection ---------------------------------------------------------------

def test_client_waits_for_its_server_and_replays_its_links_on_each_connection(
        kit, blades, monkeypatch):
    client_blade = blades()
    for name in ("eth0", "eth1"):
        client_blade.ctl("link", "add", name, "up", "bladeinfo", "2,1")
    t0 = time.monotonic()
    client = start_on(kit, monkeypatch, client_blade, client_conf())
    assert client_blade.stats()["dumps"] == 2  # start-up: the attribute numbering, the links
    assert pid_alive(client.pid)

    # The server appears 5 seconds later; meanwhile the client retries every 3 seconds.
    wait_for(lambda: time.monotonic() - t0 >= 5, timeout=6, what="the server's late start")
    assert count_in(client, "korvid_tcp_reconnect: korvid_tcp_reconnect()\n") >= 2
    assert pid_alive(client.pid)
    server = start_on(kit, monkeypatch, blades(), server_conf())
    wait_for(lambda: fast_paths(server) == 1, timeout=8, what="the client to connect")
    # The new connection replays every kernel link of the client's blade.
    wait_for(lambda: client_blade.stats()["dumps"] == 3, what="the replay dump")
    assert count_in(client, "connection success to 127.0.0.1") == 1
    assert pid_alive(client.pid)


def test_client_reconnects_every_3_seconds_with_one_socket_at_most(kit, blades, monkeypatch):
    server_blade = blades()
    server = start_on(kit, monkeypatch, server_blade, server_conf())
    client_blade = blades()
    client = start_on(kit, monkeypatch, client_blade, client_conf())
    wait_for(lambda: fast_paths(server) == 1, what="the first connection")

    server.signal(signal.SIGTERM)
    server.wait_gone()
    wait_for(lambda: count_in(client, "korvid_tcp_read_buffer: korvid_tcp_read_buffer: "
                                      "peer closed\n") == 1, what="the client to see the end")
    attempts = "korvid_tcp_connect: korvid_tcp_connect()\n"
    first = count_in(client, attempts)
    most = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < 10:
        most = max(most, len([s for s in tcp_sockets(kit) if s[0] != "LISTEN"]))
        time.sleep(0.05)
    made = count_in(client, attempts) - first
    # One attempt per 3 seconds: 3 or 4 in a 10-second window.
    assert 3 <= made <= 4, made
    assert most <= 1

    server = start_on(kit, monkeypatch, server_blade, server_conf())
    wait_for(lambda: fast_paths(server) == 1, timeout=8, what="the reconnection")
    wait_for(lambda: client_blade.stats()["dumps"] == 4, what="the replay dump")


# ---- peer_allow ----------------------------------------------------------------------------

# Prints what became of each connection, then the seconds from the first connect to the
# answer of the last refused one: the server refused them all within that span.
PROBE = textwrap.dedent("""
    import socket, sys, time
    results = []
    start = time.monotonic()
    span = 0.0
    for source in sys.argv[1:]:
        s = socket.socket()
        s.bind((source, 0))
        s.connect(("127.0.0.1", int({port})))
        s.settimeout(1.5)
        try:
            data = s.recv(1)
            results.append("closed" if data == b"" else "data")
        except socket.timeout:
            results.append("open")
        except ConnectionResetError:
            results.append("closed")
        if results[-1] == "closed":
            span = time.monotonic() - start
        s.close()
    print(" ".join(results), span)
""")


def probe(kit, *sources):
    """What became of a connection from each source address, and the span of the refusals."""
    r = subprocess.run(kit.netns.cmd("python3", "-c", PROBE.format(port=PORT), *sources),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    *results, span = r.stdout.split()
    return results, float(span)


def test_allow_list_refuses_other_addresses_and_logs_once_a_second(kit, blades, monkeypatch):
    server = start_on(kit, monkeypatch, blades(),
                      server_conf(extra="peer_allow 127.0.0.1\npeer_allow ::1/128\n"))
    wait_for(lambda: listening(kit), what="the listening socket")
    assert "no peer_allow configured" not in server.stderr()

    results, span = probe(kit, "127.0.0.2", "127.0.0.2", "127.0.0.1")
    assert results == ["closed", "closed", "open"]
    refused = "korvid_tcp_accept: korvid_tcp_accept: connection from 127.0.0.2 refused: " \
              "not in peer_allow\n"
    # Both refusals within a second: one line. A stalled machine may spread them wider.
    lines = count_in(server, refused)
    assert (lines == 1) if span < 1.0 else (lines in (1, 2)), (lines, span)
    assert count_in(server, "korvid_tcp_accept: korvid_tcp_accept: new peer\n") == 1

    # A real client from an allowed address becomes a peer.
    start_on(kit, monkeypatch, blades(), client_conf())
    wait_for(lambda: fast_paths(server) == 1, what="the allowed client")
