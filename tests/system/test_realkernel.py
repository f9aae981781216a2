"""The client on the real kernel: no simulator under it. Its ports are veth links in a network
namespace of its own, whose far ends, in the server's namespace, drive their carrier. The
server runs on a simulated control-plane blade and is reached over a veth pair between the two
namespaces. The client learns at start that the kernel numbers its link attributes as stock
Linux does. An overflow of its link monitor, on this kernel, makes it re-execute and read its
links afresh."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import Netns, wait_for
from ports_flow_rig import Node, Rig, SimBlade
from robustness_rig import FASTCLOCK, sanitized

LO = ["lo", "type", "loopback", "mac", "none", "noarp", "up"]
SERVER_IP, CLIENT_IP = "10.199.0.2", "10.199.0.1"
PORTS = int(os.environ.get("KORVID_REALKERNEL_PORTS", "20"))


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def ip_batch(lines, netns=None):
    subprocess.run(["ip", *(["-n", netns] if netns else []), "-batch", "-"], input="\n".join(lines) + "\n", text=True, check=True,
                   capture_output=True)


class RealClient(Node):
    """A korvid client run in its own namespace, on the real kernel."""

    def __init__(self, rig, netns, conf_text, env=None):
        self.extra_env = dict(env or {})
        super().__init__(rig, None, conf_text, netns)

    def launch_env(self):
        env = {k: v for k, v in os.environ.items() if k != "KORVID_SIMULATOR"}
        env.update(self.extra_env)
        return env


def real_link(netns, name):
    out = subprocess.run(["ip", "-n", netns.name, "-j", "link", "show", name], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)[0]


def wait_running_state(netns, names, down, timeout=30.0):
    """Waits until the kernel of the client's namespace shows every port's running state (what
    the client reads as the carrier): off for those in down, whose far end is down, on for
    the others."""
    def right():
        out = subprocess.run(["ip", "-n", netns.name, "-j", "link", "show"], check=True,
                             capture_output=True, text=True).stdout
        state = {l["ifname"]: l.get("operstate") for l in json.loads(out)}
        return all((state.get(n) == "UP") != (n in down) for n in names)

    wait_for(right, timeout=timeout, what="the running state of every real port")


@pytest.fixture
def world(kit):
    """(rig, control-plane blade, server, client namespace, port names)."""
    rig = Rig(kit)
    fp_ns = Netns()
    server_ns = kit.netns.name
    try:
        ip("link", "add", "cpl0", "netns", fp_ns.name, "type", "veth", "peer", "name", "cpl0p",
           "netns", server_ns)
        ip("-n", fp_ns.name, "addr", "add", CLIENT_IP + "/24", "dev", "cpl0")
        ip("-n", server_ns, "addr", "add", SERVER_IP + "/24", "dev", "cpl0p")
        ip("-n", fp_ns.name, "link", "set", "cpl0", "up")
        ip("-n", server_ns, "link", "set", "cpl0p", "up")
        names = [f"ge{i}" for i in range(PORTS)]
        ip_batch([f"link add {n} netns {fp_ns.name} type veth peer name {n}p netns {server_ns}"
                  for n in names])
        ip_batch([f"link set {n} up" for n in names], fp_ns.name)
        ip_batch([f"link set {n}p up" for n in names], server_ns)
        # Once the kernel has set the running state of every link (with many links, seconds
        # after their carrier), a carrier change of the test is not queued behind that.
        wait_running_state(fp_ns, names, (), timeout=120)
        cp = rig.blade(LO)
        server = Node(rig, cp, f"mode server\ncp_address {SERVER_IP}\ncp_port 7000\n"
                               "blade_id 1\nlocal_grace_time 30\n")
        yield rig, cp, server, fp_ns, names
    finally:
        rig.close()
        fp_ns.delete()


def client_conf(extra=""):
    return (f"mode client\ncp_address {SERVER_IP}\ncp_port 7000\nblade_id 2\n"
            f"ignore_interface cpl0\n{extra}")


def test_real_ports_reach_the_control_plane_and_its_changes_reach_them(world):
    rig, cp, server, fp_ns, names = world
    t0 = time.monotonic()
    client = RealClient(rig, fp_ns, client_conf())
    server.wait_ports(lambda p: len(p.peers) == 1 and set(names) <= set(p.peers[0]),
                              timeout=60, what=f"{len(names)} real ports")
    print(f"realkernel: {len(names)} veth ports converged in {time.monotonic() - t0:.2f} s")
    assert "link attributes: stock kernel numbering" in client.log()
    # Every port is an ordinary one: no xflags read off the per-family block.
    assert all(cp.xflags(n) & 0x40 == 0 for n in names[:5])
    cp.wait_link("ge0", lambda l: int(l["flags"], 16) & 0x40, timeout=30,
                 what="ge0 with the carrier of its veth")

    # Carrier off and on from the far end.
    ip("-n", rig.kit.netns.name, "link", "set", "ge0p", "down")
    cp.wait_link("ge0", lambda l: not int(l["flags"], 16) & 0x40, what="ge0 without carrier")
    ip("-n", rig.kit.netns.name, "link", "set", "ge0p", "up")
    cp.wait_link("ge0", lambda l: int(l["flags"], 16) & 0x40, what="ge0 with carrier again")

    # The operator's MTU, address and admin state on the control plane reach the real link.
    cp.ctl("link", "set", "ge1", "mtu", "1400")
    wait_for(lambda: real_link(fp_ns, "ge1")["mtu"] == 1400, what="MTU 1400 on the real ge1")
    cp.ctl("link", "set", "ge1", "mac", "02:00:00:00:01:07")
    wait_for(lambda: real_link(fp_ns, "ge1")["address"] == "02:00:00:00:01:07",
             what="the address on the real ge1")
    cp.ctl("link", "set", "ge1", "down")
    wait_for(lambda: "UP" not in real_link(fp_ns, "ge1")["flags"], what="ge1 down")
    cp.ctl("link", "set", "ge1", "up")
    wait_for(lambda: "UP" in real_link(fp_ns, "ge1")["flags"], what="ge1 up again")
    assert client.alive() and server.alive()


def test_router_only_settings_on_a_stock_kernel_are_refused_clearly(world):
    rig, cp, server, fp_ns, names = world
    client = RealClient(rig, fp_ns, client_conf("fp_xmit ge2\ninfrastructure ge3\n"))
    server.wait_ports(lambda p: len(p.peers) == 1 and "ge0" in p.peers[0], timeout=30,
                      what="the plain ports")
    wait_for(lambda: "ge2: xflags and the running state need the router kernel" in client.log(),
             what="the refusal of fp_xmit")
    assert "ge3: xflags and the running state need the router kernel" in client.log()
    assert client.alive()


# ---- an overflow of the link monitor -----------------------------------------------------------

def fast_clock():
    """The environment of a client whose image clock runs 60 times fast: a minute of it, the
    age an image needs before it may re-execute, passes in a second."""
    env = {"LD_PRELOAD": os.path.abspath(FASTCLOCK)}
    if sanitized():  # the preloaded shim comes before the sanitizer's runtime
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def monitor_drops(pid):
    """Messages the kernel dropped on the process's link monitor (the route netlink socket
    that listens to the link group), read off the netlink table of its namespace."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    with open(f"/proc/{pid}/net/netlink") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    drops = [int(r[8]) for r in rows
             if r[1] == "0" and int(r[3], 16) & 1 and int(r[9]) in inodes]
    assert len(drops) == 1, rows
    return drops[0]


def wait_carriers(cp, names, down=(), timeout=30.0):
    """Waits until every port on the control plane has the carrier of its far end: none for
    those in down. One listing of the blade per look, whatever the number of ports."""
    def right():
        links = cp.show()
        return all(n in links and bool(int(links[n]["flags"], 16) & 0x40) != (n in down)
                   for n in names)

    wait_for(right, timeout=timeout, what="every port with the carrier of its far end")


def test_monitor_overflow_on_the_real_kernel_reexecutes_and_every_port_reconverges(world):
    """The client is stopped while its kernel sends it more link notifications than its
    receive buffer holds. On its return it reads ENOBUFS, re-executes (same pid) and reads the
    links afresh: every port is owned again on the server, with the carrier of its far end,
    those whose carrier changed while the notifications were lost included."""
    rig, cp, server, fp_ns, names = world
    far_ns = rig.kit.netns.name
    t_start = time.monotonic()
    client = RealClient(rig, fp_ns, client_conf(), env=fast_clock())
    pid = client.proc.pid
    server.wait_ports(lambda p: len(p.peers) == 1 and set(names) <= set(p.peers[0]),
                      timeout=60, what=f"{len(names)} real ports")
    wait_carriers(cp, names)
    # The image must have run a minute of its clock before an overflow may re-execute it.
    wait_for(lambda: time.monotonic() - t_start > 61 / 60 + 0.5, what="a minute of the image")
    cp.clear()

    # Carrier changes of the far ends while the client is stopped, some before the overflow
    # and some after it: the old image reads none of them; the new one finds them in its dump
    # or in the notifications that follow it. A few only: the kernel may take seconds to set
    # the running state (what the client reads) of many links, which would time the kernel,
    # not the client.
    changed = min(10, max(1, len(names) // 3))
    before, after = names[:changed], names[changed:2 * changed]
    os.kill(pid, signal.SIGSTOP)
    try:
        ip_batch([f"link set {n}p down" for n in before], far_ns)
        # One notification per alias change, at once (carrier changes come at most about
        # once a second per link): rounds of them until the kernel drops some.
        per_link = max(1, 500 // len(names))
        rounds = 0
        while monitor_drops(pid) == 0:
            assert rounds < 40, "no overflow of the link monitor"
            ip_batch([f"link set {n} alias storm{rounds}-{k}" for k in range(per_link)
                      for n in names], fp_ns.name)
            rounds += 1
        ip_batch([f"link set {n}p down" for n in after], far_ns)
    finally:
        os.kill(pid, signal.SIGCONT)
    t_overflow = time.monotonic()

    client.wait_log("korvid_nl_recv: korvid_nl_recv: No buffer space available")
    client.wait_log("korvid_nl_recv: korvid_nl_recv: we lost netlink synchronization")
    wait_for(lambda: client.log().count("daemon started") == 2, what="the re-executed image")
    assert "restarted too recently" not in client.log()
    assert client.proc.pid == pid and client.alive()

    down = set(before) | set(after)
    server.wait_ports(lambda p: len(p.peers) == 1 and set(names) <= set(p.peers[0]),
                      timeout=60, what="every port owned again")
    t_owned = time.monotonic() - t_overflow
    # The kernel sets a link's running state some time after its carrier (much later behind
    # a backlog of such changes, as after the set-up of many links): the time to reconverge
    # is given with that of the kernel.
    wait_running_state(fp_ns, names, down, timeout=60)
    t_kernel = time.monotonic() - t_overflow
    wait_carriers(cp, names, down, timeout=60)
    print(f"realkernel: {len(names)} ports owned again {t_owned:.2f} s after the monitor "
          f"overflow ({rounds} storm rounds), with the right carriers after "
          f"{time.monotonic() - t_overflow:.2f} s (the kernel's running state after "
          f"{t_kernel:.2f} s)")
    # The zelvo interfaces stayed: bound again, none made anew.
    assert [l for l in cp.zelvo() if l.startswith("add")] == []
    assert "already advertised by another peer" not in server.log()
    assert server.alive()
