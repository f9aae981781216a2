"""The blade simulator on its own: control commands, and its kernel behaviour seen through raw
rtnetlink sockets, interface requests and zelvo writes on its wire."""

import errno
import os
import re
import signal
import socket
import struct
import subprocess
import time

import pytest

from bladesim_fixture import (
    BLADESIM, Blade, Ctl, NlSock, CtlError, connect, ifinfomsg, nlmsg, rtattr, wait_for,
    HELLO_CTL, HELLO_COMMAND, OP_NL_NO_ENOBUFS, NLMSG_DONE, NLMSG_ERROR, NLM_F_ACK, NLM_F_MULTI, NLM_F_REQUEST,
    NLM_F_DUMP, RTM_NEWLINK, RTM_DELLINK, RTM_GETLINK, RTM_SETLINK, IFLA_ADDRESS, IFLA_IFNAME,
    IFLA_MTU, IFLA_BLADEINFO, IFLA_XFLAGS, IFLA_PROMISCUITY, IFLA_LINKINFO, IFF_UP, IFF_RUNNING,
    IFF_NOARP, IFF_PROMISC, IFF_LOWER_UP, SIOCGIFFLAGS, SIOCSIFFLAGS, SIOCGIFXFLAGS,
    SIOCSIFXFLAGS, SIOCSIFRUNNING)


@pytest.fixture
def blade():
    b = Blade()
    yield b
    assert b.stop() == 0


@pytest.fixture
def mon(blade):
    s = NlSock(blade, groups=1)
    yield s
    s.close()


@pytest.fixture
def nl(blade):
    s = NlSock(blade)
    yield s
    s.close()


def notifications(mon):
    return [m for m in mon.pending() if m["type"] in (RTM_NEWLINK, RTM_DELLINK)]


# ---- control commands ---------------------------------------------------------------------

def test_help_documents_every_command():
    out = subprocess.run([BLADESIM, "--help"], capture_output=True, text=True, check=True).stdout
    for word in ("serve --socket", "ctl --socket", "link add", "link add-range", "link set",
                 "link del", "link show", "link flap", "zelvo [clear]", "requests [clear]",
                 "stats", "fault enobufs", "fault add|del"):
        assert word in out


def test_link_add_defaults_and_options(blade):
    blade.ctl("link", "add", "eth0")
    blade.ctl("link", "add", "lo", "type", "loopback", "up")
    blade.ctl("link", "add", "tun0", "type", "0xfffe", "mac", "none", "noarp", "mtu", "1400",
              "up", "carrier", "off", "xflags", "0x00a0", "bladeinfo", "2,1", "kind", "ng_eiface",
              "promisc", "2")
    out = blade.ctl("link", "show").splitlines()
    assert out == [
        "1 eth0 type=1 flags=0x1002 mtu=1500 mac=02:00:00:00:00:01 xflags=0x0000 bladeinfo=none promisc=0 kind=none",
        "2 lo type=772 flags=0x0049 mtu=65536 mac=00:00:00:00:00:00 xflags=0x0000 bladeinfo=none promisc=0 kind=none",
        "3 tun0 type=65534 flags=0x0081 mtu=1400 mac=none xflags=0x00a0 bladeinfo=2,1 promisc=2 kind=ng_eiface",
    ]
    assert blade.ctl("link", "show", "lo") == out[1] + "\n"


def test_link_set_del_and_range(blade):
    blade.ctl("link", "add-range", "p", "8", "10", "up", "bladeinfo", "1,1")
    links = blade.show()
    assert sorted(links) == ["p10", "p8", "p9"]
    assert [links[n]["index"] for n in ("p8", "p9", "p10")] == [1, 2, 3]
    assert all(l["flags"] == "0x1043" and l["bladeinfo"] == "1,1" for l in links.values())
    blade.ctl("link", "set", "p9", "carrier", "off", "mtu", "9000", "mac", "0:1b:21:a:b:c",
              "xflags", "0x120", "promisc", "1", "bladeinfo", "none")
    assert blade.show("p9")["p9"] == {"index": 2, "type": "1", "flags": "0x1003", "mtu": "9000",
                                      "mac": "00:1b:21:0a:0b:0c", "xflags": "0x0120",
                                      "bladeinfo": "none", "promisc": "1", "kind": "none"}
    blade.ctl("link", "del", "p9")
    blade.ctl("link", "add", "q")
    # Indexes only grow, as in the kernel.
    assert [(n, l["index"]) for n, l in blade.show().items()] == [("p8", 1), ("p10", 3), ("q", 4)]


@pytest.mark.parametrize("words", [
    [],
    ["frob"],
    ["link"],
    ["link", "frob"],
    ["link", "add"],
    ["link", "add", "eth0", "mtu"],
    ["link", "add", "eth0", "mtu", "12x"],
    ["link", "add", "eth0", "mac", "00:11:22:33:44"],
    ["link", "add", "eth0", "carrier", "maybe"],
    ["link", "add", "eth0", "xflags", "0x10000"],
    ["link", "add", "eth0", "bladeinfo", "1"],
    ["link", "add", "eth0", "bladeinfo", "256,1"],
    ["link", "add", "eth0", "type", "ether2"],
    ["link", "add", "eth0", "bogus"],
    ["link", "add", "a/b"],
    ["link", "add", "sixteen-chars-xx"],
    ["link", "add", "x0"],                 # exists
    ["link", "add-range", "x", "5", "2"],
    ["link", "add-range", "x", "0", "1"],  # x0 exists: all or none
    ["link", "set", "nope", "up"],
    ["link", "set", "x0", "sideways"],
    ["link", "set", "x0", "up", "mtu", "-1"],
    ["link", "del", "nope"],
    ["link", "del", "x0", "extra"],
    ["link", "show", "nope"],
    ["link", "flap", "x0"],
    ["link", "flap", "nope*", "2"],
    ["zelvo", "purge"],
    ["requests", "clear", "now"],
    ["stats", "all"],
    ["fault"],
    ["fault", "add", "ENOTANERRNO"],
    ["fault", "mtu", "EIO"],
])
def test_malformed_commands_fail_with_one_line_and_change_nothing(blade, words):
    blade.ctl("link", "add", "x0")
    before = blade.ctl("link", "show")
    r = blade.run(*words)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("bladesim: ") and r.stderr.count("\n") == 1
    assert blade.ctl("link", "show") == before


# Bounds of one command: COUNT of link flap, COUNT times the links that match, and the links of
# one add-range. What the benchmarks use (65,536 links, thousands of flaps) stays inside.
@pytest.mark.parametrize("words, changes, refusal", [
    (["link", "flap", "x0", "65536"], 65536, None),
    (["link", "flap", "x0", "65537"], 0, "link flap: count 65537 above the bound of 65536"),
    (["link", "flap", "x0", "4294967295"], 0,
     "link flap: count 4294967295 above the bound of 65536"),
    (["link", "flap", "x*", "4096"], 256 * 4096, None),
    (["link", "flap", "x*", "4097"], 0,
     "link flap: 256 links x 4097 = 1048832 carrier changes, above the bound of 1048576"),
    (["link", "add-range", "y", "1", "262144"], 262144, None),
    (["link", "add-range", "y", "0", "262144"], 0,
     "link add-range: 262145 links, above the bound of 262144"),
    (["link", "add-range", "y", "0", "16777215"], 0,
     "link add-range: 16777216 links, above the bound of 262144"),
])
def test_counts_past_the_bounds_are_refused_at_once(blade, words, changes, refusal):
    blade.ctl("link", "add-range", "x", "0", "255", "up")
    mon = NlSock(blade, groups=1)  # counts every change the command makes
    try:
        before = blade.stats()
        r = blade.run(*words)
        after = blade.stats()
    finally:
        mon.close()
    if refusal is None:
        assert (r.returncode, r.stderr) == (0, "")
    else:
        assert (r.returncode, r.stdout, r.stderr) == (1, "", "bladesim: " + refusal + "\n")
    notified = sum(after[k] - before[k] for k in ("notifications_sent", "notifications_dropped"))
    assert notified == changes


def test_sigterm_ends_the_simulator_during_a_long_flap(blade):
    """The largest flap allowed, on links that several monitors follow, takes seconds: SIGTERM
    in its middle ends the simulator there, and the flap's caller hears why."""
    blade.ctl("link", "add-range", "f", "0", "15", "up")
    mons = [NlSock(blade, groups=1) for _ in range(4)]
    try:
        flap = subprocess.Popen([BLADESIM, "ctl", "--socket", blade.path, "link", "flap", "f*",
                                 "65536"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        assert mons[0].recv_dgram(timeout=10) is not None, "the flap never started"
        blade.proc.send_signal(signal.SIGTERM)
        out, err = flap.communicate(timeout=60)
        assert blade.proc.wait(60) == 0
        assert flap.returncode == 1 and out == ""
        assert re.fullmatch(r"bladesim: link flap: stopped, the simulator is ending, after "
                            r"(\d+) of 1048576 carrier changes\n", err), err
        assert not os.path.exists(blade.path)
    finally:
        for m in mons:
            m.close()


def test_command_line_errors():
    for args in ([], ["serve"], ["ctl", "--socket"], ["ctl", "--socket", "/nonexistent/sock", "stats"],
                 ["launch", "--socket", "x"]):
        r = subprocess.run([BLADESIM, *args], capture_output=True, text=True)
        assert r.returncode == 1, args
        assert r.stderr


def test_serve_refuses_a_live_socket_and_replaces_a_stale_one(blade, tmp_path):
    r = subprocess.run([BLADESIM, "serve", "--socket", blade.path], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 1 and "already serves" in r.stderr
    stale = str(tmp_path / "stale.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.bind(stale)
    s.close()
    p = subprocess.Popen([BLADESIM, "serve", "--socket", stale])
    try:
        wait_for(lambda: subprocess.run([BLADESIM, "ctl", "--socket", stale, "stats"],
                                        capture_output=True).returncode == 0)
    finally:
        p.terminate()
        assert p.wait(10) == 0
    assert not os.path.exists(stale)


# ---- netlink: dumps and attributes --------------------------------------------------------

def test_dump_carries_every_link_with_router_attribute_numbers(blade, nl):
    blade.ctl("link", "add", "eth1", "mac", "00:1b:21:0a:0b:0c", "up", "xflags", "0xa0",
              "bladeinfo", "2,1", "promisc", "3")
    blade.ctl("link", "add", "ng0", "kind", "ng_eiface", "mac", "none", "noarp")
    msgs, _ = nl.dump()
    assert [m["name"] for m in msgs] == ["eth1", "ng0"]
    eth1, ng0 = msgs
    for m in msgs:
        assert m["type"] == RTM_NEWLINK and m["flags"] == NLM_F_MULTI
        assert m["pid"] == nl.portid and m["change"] == 0
    assert eth1["iflags"] == 0x1043 | IFF_LOWER_UP
    assert eth1["ltype"] == 1 and eth1["index"] == 1 and eth1["mtu"] == 1500
    assert eth1["mac"] == bytes.fromhex("001b210a0b0c")
    assert eth1["attrs"][IFLA_XFLAGS] == struct.pack("=I", 0xA0)
    assert eth1["attrs"][IFLA_BLADEINFO] == b"\x02\x01"
    assert eth1["attrs"][IFLA_PROMISCUITY] == struct.pack("=I", 3)
    assert IFLA_LINKINFO not in eth1["attrs"]
    assert ng0["kind"] == "ng_eiface" and IFLA_ADDRESS not in ng0["attrs"]
    assert ng0["iflags"] & IFF_NOARP and IFLA_BLADEINFO not in ng0["attrs"]
    assert blade.stats()["dumps"] == 1
    assert blade.requests() == []  # dumps are not logged


def test_large_dump_packs_messages_and_ends_with_done(blade, nl):
    blade.ctl("link", "add-range", "port", "0", "2999")
    msgs, dgrams = nl.dump()
    assert [m["index"] for m in msgs] == list(range(1, 3001))
    assert dgrams < 3000 / 10  # many messages per datagram, as the kernel fills pages
    # A second dump on the same socket works once the first is done.
    assert len(nl.dump()[0]) == 3000


def test_dump_of_another_table_is_empty_and_short_requests_are_dropped(nl):
    seq = nl.request(22, NLM_F_DUMP, b"\0")  # RTM_GETADDR
    assert [(m["type"], m["seq"]) for m in nl.pending()] == [(NLMSG_DONE, seq)]
    nl.request(RTM_GETLINK, NLM_F_DUMP)  # no rtgenmsg at all: the kernel ignores it
    assert nl.pending() == []
    seq = nl.request(RTM_GETLINK, NLM_F_DUMP | NLM_F_ACK)
    assert [(m["type"], m["error"]) for m in nl.pending()] == [(NLMSG_ERROR, 0)]


def test_getlink_by_index_and_name(blade, nl):
    blade.ctl("link", "add", "eth0")
    blade.ctl("link", "add", "eth1")
    (m,) = nl.talk(RTM_GETLINK, ifinfomsg(index=2), flags=0)
    assert (m["type"], m["name"], m["flags"], m["pid"]) == (RTM_NEWLINK, "eth1", 0, nl.portid)
    (m,) = nl.talk(RTM_GETLINK, ifinfomsg() + rtattr(IFLA_IFNAME, b"eth0\0"), flags=0)
    assert m["index"] == 1
    (m,) = nl.talk(RTM_GETLINK, ifinfomsg(index=9), flags=0)
    assert m["error"] == -errno.ENODEV
    assert blade.requests() == ["GETLINK index=2", "GETLINK index=0 ifname=eth0", "GETLINK index=9"]


# ---- netlink: RTM_SETLINK -----------------------------------------------------------------

def test_ack_and_error_layout(blade, nl):
    blade.ctl("link", "add", "eth0")
    req = ifinfomsg(index=1) + rtattr(IFLA_MTU, struct.pack("=I", 9000))
    (ack,) = nl.talk(RTM_SETLINK, req)
    # An ack echoes only the request's header and says so with NLM_F_CAPPED.
    assert ack["len"] == 36 and ack["flags"] == 0x100 and ack["error"] == 0
    assert ack["seq"] == nl.seq and ack["pid"] == nl.portid
    assert ack["echo"][:4] == struct.pack("=I", 16 + len(req))
    # An error echoes the whole request.
    bad = ifinfomsg(index=7) + rtattr(IFLA_MTU, struct.pack("=I", 9000))
    (err,) = nl.talk(RTM_SETLINK, bad)
    assert err["error"] == -errno.ENODEV and err["flags"] == 0
    assert err["echo"] == nlmsg(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, nl.seq, bad)
    # Errors are reported without NLM_F_ACK too; successes are then silent.
    assert [m["error"] for m in nl.talk(RTM_SETLINK, bad, flags=0)] == [-errno.ENODEV]
    assert nl.talk(RTM_SETLINK, req, flags=0) == []
    # NETLINK_CAP_ACK caps the echo of errors as well.
    nl.ctl.call(7, portid=nl.portid, value=1)
    (err,) = nl.talk(RTM_SETLINK, bad)
    assert err["len"] == 36 and err["flags"] == 0x100


def test_several_requests_in_one_datagram_are_each_answered(blade, nl):
    blade.ctl("link", "add", "eth0")
    one = nlmsg(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 1,
                ifinfomsg(index=1) + rtattr(IFLA_MTU, struct.pack("=I", 2000)))
    two = nlmsg(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 2, ifinfomsg(index=5))
    nl.send(one + two)
    assert [(m["seq"], m["error"]) for m in nl.pending()] == [(1, 0), (2, -errno.ENODEV)]
    assert blade.show("eth0")["eth0"]["mtu"] == "2000"


# (link add options, ifi_flags, ifi_change) -> flags word reported afterwards
FLAG_CASES = [
    ([], IFF_UP, 0, 0x0043),                         # change 0: replaces the changeable bits
    ([], 0x1003, 0, 0x1043),
    (["up"], 0x1002 | IFF_PROMISC, 0, 0x1102),        # ... so IFF_UP missing means down
    (["up"], 0, 0, 0x1043),                           # both 0: no flag changes
    (["up"], IFF_PROMISC, IFF_PROMISC, 0x1143),       # change selects the bits
    ([], IFF_RUNNING | IFF_UP, IFF_RUNNING, 0x1002),  # IFF_RUNNING is not the caller's
    (["up", "carrier", "off"], 0x1000 | IFF_UP | IFF_RUNNING, 0, 0x1003),
    ([], 0x0000 | IFF_UP, 0, 0x0043),                 # IFF_MULTICAST is changeable, BROADCAST not
    ([], 0x0008 | IFF_NOARP | IFF_UP, 0, 0x00c3),      # IFF_LOOPBACK is the driver's
]


@pytest.mark.parametrize("opts,flags,change,expect", FLAG_CASES)
def test_setlink_flag_rules(blade, nl, opts, flags, change, expect):
    blade.ctl("link", "add", "eth0", *opts)
    (ack,) = nl.talk(RTM_SETLINK, ifinfomsg(index=1, flags=flags, change=change))
    assert ack["error"] == 0
    assert blade.show()["eth0"]["flags"] == "0x%04x" % expect


@pytest.mark.parametrize("payload,err", [
    (b"\0" * 8, errno.EINVAL),                                              # short ifinfomsg
    (ifinfomsg(), errno.EINVAL),                                            # no index, no name
    (ifinfomsg() + rtattr(IFLA_IFNAME, b"nope\0"), errno.ENODEV),
    (ifinfomsg(index=1) + rtattr(IFLA_MTU, b"\x10\x27"), errno.ERANGE),      # 2-byte MTU
    (ifinfomsg(index=1) + rtattr(IFLA_MTU, struct.pack("=I", 67)), errno.EINVAL),
    (ifinfomsg(index=1) + rtattr(IFLA_MTU, struct.pack("=I", 65536)), errno.EINVAL),
    (ifinfomsg(index=1) + rtattr(IFLA_ADDRESS, b"\0\1\2"), errno.EINVAL),    # shorter than 6
    (ifinfomsg(index=1) + rtattr(IFLA_ADDRESS, bytes.fromhex("010203040506")), errno.EADDRNOTAVAIL),
    (ifinfomsg(index=1) + rtattr(IFLA_ADDRESS, bytes(6)), errno.EADDRNOTAVAIL),
    (ifinfomsg(index=1) + rtattr(IFLA_IFNAME, b"x" * 16 + b"\0"), errno.ERANGE),
    (ifinfomsg(index=1) + rtattr(IFLA_BLADEINFO, b"\1"), errno.ERANGE),
    (ifinfomsg(index=1) + rtattr(IFLA_IFNAME, b"lo\0"), errno.EEXIST),      # rename onto lo
    # The loopback device checks an address as Ethernet does; a link without one refuses it.
    (ifinfomsg(index=2) + rtattr(IFLA_ADDRESS, bytes.fromhex("030000000009")), errno.EADDRNOTAVAIL),
    (ifinfomsg(index=3) + rtattr(IFLA_ADDRESS, bytes.fromhex("020000000009")), errno.EOPNOTSUPP),
    (ifinfomsg(index=2) + rtattr(IFLA_MTU, struct.pack("=I", 1 << 31)), errno.EINVAL),
])
def test_setlink_errors(blade, mon, nl, payload, err):
    blade.ctl("link", "add", "eth0", "up")
    blade.ctl("link", "add", "lo", "type", "loopback")
    blade.ctl("link", "add", "tun0", "type", "65534", "mac", "none", "noarp")
    mon.pending()
    (m,) = nl.talk(RTM_SETLINK, payload)
    assert m["error"] == -err
    assert notifications(mon) == []


def test_setlink_attributes_notify_as_linux_does(blade, mon, nl):
    blade.ctl("link", "add", "eth0", "up")
    mon.pending()
    mac = bytes.fromhex("001b210a0b0c")
    steps = [
        (ifinfomsg(index=1) + rtattr(IFLA_MTU, struct.pack("=I", 9000)), "mtu", 9000),
        (ifinfomsg(index=1) + rtattr(IFLA_ADDRESS, mac), "mac", mac),
        (ifinfomsg(index=1) + rtattr(IFLA_BLADEINFO, b"\1\1"), "bladeinfo", (1, 1)),
    ]
    for payload, key, value in steps:
        assert nl.talk(RTM_SETLINK, payload)[0]["error"] == 0
        (n,) = notifications(mon)
        assert (n["type"], n[key], n["seq"], n["pid"], n["flags"]) == (RTM_NEWLINK, value, 0, 0, 0)
        assert n["change"] == 0
        # The same request again changes nothing and notifies nothing, except an address:
        # Linux announces every address write, the same address included.
        assert nl.talk(RTM_SETLINK, payload)[0]["error"] == 0
        again = notifications(mon)
        if key == "mac":
            assert [(n["type"], n["mac"]) for n in again] == [(RTM_NEWLINK, mac)]
        else:
            assert again == []
    assert blade.requests() == [
        "SETLINK index=1 mtu=9000", "SETLINK index=1 mtu=9000",
        "SETLINK index=1 address=00:1b:21:0a:0b:0c", "SETLINK index=1 address=00:1b:21:0a:0b:0c",
        "SETLINK index=1 bladeinfo=1,1", "SETLINK index=1 bladeinfo=1,1"]


def test_setting_up_twice_notifies_once(blade, mon, nl):
    blade.ctl("link", "add", "eth0")
    mon.pending()
    up = ifinfomsg(index=1, flags=0x1003)
    nl.talk(RTM_SETLINK, up)
    (n,) = notifications(mon)
    assert n["iflags"] == 0x1043 | IFF_LOWER_UP and n["change"] == IFF_UP | IFF_RUNNING | IFF_LOWER_UP
    nl.talk(RTM_SETLINK, up)
    assert notifications(mon) == []
    assert blade.requests() == ["SETLINK index=1 flags=0x1003"] * 2


def test_rename_through_setlink(blade, nl):
    blade.ctl("link", "add", "eth0", "up")  # recent kernels rename running links too
    blade.ctl("link", "add", "eth1")
    assert nl.talk(RTM_SETLINK, ifinfomsg(index=1) + rtattr(IFLA_IFNAME, b"eth1\0"))[0]["error"] == -errno.EEXIST
    assert nl.talk(RTM_SETLINK, ifinfomsg(index=1) + rtattr(IFLA_IFNAME, b"wan0\0"))[0]["error"] == 0
    assert list(blade.show()) == ["wan0", "eth1"]


def test_other_requests_get_the_kernels_answers(blade, nl):
    blade.ctl("link", "add", "eth0")
    cases = [
        (RTM_NEWLINK, NLM_F_ACK, ifinfomsg(index=1) + rtattr(IFLA_MTU, struct.pack("=I", 1400)), 0),
        (RTM_NEWLINK, NLM_F_ACK | 0x200, ifinfomsg(index=1), -errno.EEXIST),        # NLM_F_EXCL
        (RTM_NEWLINK, NLM_F_ACK | 0x400, ifinfomsg() + rtattr(IFLA_IFNAME, b"new0\0"), -errno.EOPNOTSUPP),
        (RTM_NEWLINK, NLM_F_ACK, ifinfomsg() + rtattr(IFLA_IFNAME, b"new0\0"), -errno.ENODEV),
        (RTM_DELLINK, NLM_F_ACK, ifinfomsg(index=1), -errno.EOPNOTSUPP),
        (RTM_DELLINK, NLM_F_ACK, ifinfomsg(index=4), -errno.ENODEV),
        (24, NLM_F_ACK, b"\0" * 12, -errno.EOPNOTSUPP),                              # RTM_NEWROUTE
        (200, NLM_F_ACK, b"\0" * 16, -errno.EOPNOTSUPP),                             # past RTM_MAX
    ]
    for type_, flags, payload, err in cases:
        (m,) = nl.talk(type_, payload, flags=flags)
        assert m["error"] == err, (type_, flags)
    assert blade.show()["eth0"]["mtu"] == "1400"
    # Replies and non-requests are not handled; a control type is acked on demand only.
    nl.send(nlmsg(RTM_SETLINK, 0, 1, ifinfomsg(index=1, flags=1)))
    nl.send(nlmsg(1, NLM_F_REQUEST | NLM_F_ACK, 2))
    assert [(m["seq"], m["error"]) for m in nl.pending()] == [(2, 0)]


# ---- notifications ----------------------------------------------------------------------

def test_notifications_follow_real_changes_only(blade, mon):
    blade.ctl("link", "add", "eth0")
    (n,) = notifications(mon)
    assert (n["type"], n["name"], n["change"]) == (RTM_NEWLINK, "eth0", 0xFFFFFFFF)
    blade.ctl("link", "set", "eth0", "carrier", "off")   # down: nothing visible changes
    blade.ctl("link", "set", "eth0", "mtu", "1500")      # same value
    assert notifications(mon) == []
    blade.ctl("link", "set", "eth0", "up")
    (n,) = notifications(mon)
    assert n["iflags"] & (IFF_UP | IFF_RUNNING) == IFF_UP
    blade.ctl("link", "flap", "eth0", "4")
    assert [bool(n["iflags"] & IFF_RUNNING) for n in notifications(mon)] == [True, False, True, False]
    blade.ctl("link", "del", "eth0")
    down, gone = notifications(mon)
    assert (down["type"], down["iflags"] & IFF_UP, down["change"]) == (RTM_NEWLINK, 0, IFF_UP | IFF_RUNNING)
    assert (gone["type"], gone["name"]) == (RTM_DELLINK, "eth0")


def test_only_link_group_members_get_notifications(blade, mon, nl):
    other = NlSock(blade, groups=4)
    try:
        blade.ctl("link", "add", "eth0")
        assert len(notifications(mon)) == 1
        assert nl.pending() == [] and other.pending() == []
        mon.bind(0)
        blade.ctl("link", "set", "eth0", "up")
        assert mon.pending() == []
    finally:
        other.close()


def test_bind_to_a_taken_port_id_fails(blade, nl):
    other = NlSock(blade)
    try:
        assert other.bind(0, pid=nl.portid) == errno.EADDRINUSE
        assert other.bind(0, pid=4242) == 0 and other.portid == 4242
    finally:
        other.close()


def test_overflow_reports_enobufs_before_the_queued_messages(blade, mon):
    blade.ctl("link", "add", "eth0", "up")
    mon.pending()
    assert mon.rcvbuf(4608) == 0  # a small buffer, doubled as setsockopt does
    blade.ctl("link", "flap", "eth0", "200")
    st = blade.stats()
    assert st["notifications_dropped"] > 0 and st["enobufs_reported"] == 1
    assert st["notifications_sent"] + st["notifications_dropped"] == 1 + 200
    # As on Linux: the error comes at once, ahead of what was queued before the overflow.
    with pytest.raises(OSError) as e:
        mon.recv_dgram()
    assert e.value.errno == errno.ENOBUFS
    first = mon.recv_dgram()
    assert first is not None, "the queued notifications went with the error"
    # Until the reader has emptied its queue the socket stays congested: a change made now
    # is lost, though it would fit, and raises no second error.
    blade.ctl("link", "set", "eth0", "mtu", "1300")
    rest = notifications(mon)
    assert 0 < 1 + len(rest) < 200
    assert 1300 not in [n["mtu"] for n in rest]
    st = blade.stats()
    assert st["notifications_dropped"] > 0 and st["enobufs_reported"] == 1
    # Once read, notifications flow again.
    blade.ctl("link", "set", "eth0", "mtu", "1400")
    assert [n["mtu"] for n in notifications(mon)] == [1400]


def test_no_enobufs_drops_without_error_or_congestion(blade, mon):
    blade.ctl("link", "add", "eth0", "up")
    mon.pending()
    assert mon.ctl.call(OP_NL_NO_ENOBUFS, portid=mon.portid, value=1)[0] == 0
    assert mon.rcvbuf(4608) == 0
    blade.ctl("link", "flap", "eth0", "200")
    st = blade.stats()
    assert st["notifications_dropped"] > 0 and st["enobufs_reported"] == 0
    assert mon.recv_dgram() is not None  # no error: the queued messages come at once
    # Room again: the next change gets through even before the queue is empty.
    blade.ctl("link", "set", "eth0", "mtu", "1300")
    assert 1300 in [n["mtu"] for n in notifications(mon)]


def test_fault_enobufs_hits_every_monitor_once(blade, mon, nl):
    second = NlSock(blade, groups=1)
    try:
        blade.ctl("fault", "enobufs")
        for s in (mon, second):
            with pytest.raises(OSError) as e:
                s.recv_dgram()
            assert e.value.errno == errno.ENOBUFS
            assert s.recv_dgram() is None
        assert nl.recv_dgram() is None
        assert blade.stats()["enobufs_reported"] == 2
    finally:
        second.close()


# ---- interface requests -----------------------------------------------------------------

def test_interface_requests(blade, mon):
    blade.ctl("link", "add", "eth0", "promisc", "1")
    mon.pending()
    c = Ctl(blade.path)
    try:
        assert c.ioctl(SIOCGIFFLAGS, "eth0") == (0, 0x1002)
        # Sign-extended short; only changeable bits count, IFF_RUNNING comes from the carrier.
        assert c.ioctl(SIOCSIFFLAGS, "eth0", 0x1043 | IFF_PROMISC)[0] == 0
        assert c.ioctl(SIOCGIFFLAGS, "eth0") == (0, 0x1143)
        (n,) = notifications(mon)
        assert n["promisc"] == 2
        assert c.ioctl(SIOCSIFFLAGS, "eth0", 0x1143)[0] == 0
        assert notifications(mon) == []
        assert c.ioctl(SIOCSIFRUNNING, "eth0", 0)[0] == 0       # carrier off
        assert c.ioctl(SIOCGIFFLAGS, "eth0") == (0, 0x1103)
        assert c.ioctl(SIOCSIFRUNNING, "eth0", 0x1043)[0] == 0  # only IFF_RUNNING is read
        assert c.ioctl(SIOCGIFFLAGS, "eth0") == (0, 0x1143)
        assert len(notifications(mon)) == 2
        assert c.ioctl(SIOCGIFXFLAGS, "eth0") == (0, 0)
        assert c.ioctl(SIOCSIFXFLAGS, "eth0", 0x80a0)[0] == 0
        assert c.ioctl(SIOCGIFXFLAGS, "eth0") == (0, 0x80a0)
        (n,) = notifications(mon)
        assert n["xflags"] == 0x80A0
        assert c.ioctl(SIOCSIFXFLAGS, "eth0", 0x80a0)[0] == 0
        assert notifications(mon) == []
        for req in (SIOCGIFFLAGS, SIOCSIFFLAGS, SIOCGIFXFLAGS, SIOCSIFXFLAGS, SIOCSIFRUNNING):
            assert c.ioctl(req, "nope")[0] == errno.ENODEV
        assert c.ioctl(0x8915, "eth0")[0] == errno.ENOTTY
    finally:
        c.close()
    assert blade.requests()[:9] == [
        "SIOCGIFFLAGS eth0", "SIOCSIFFLAGS eth0 0x1143", "SIOCGIFFLAGS eth0",
        "SIOCSIFFLAGS eth0 0x1143", "SETRUNNING eth0 0x0000", "SIOCGIFFLAGS eth0",
        "SETRUNNING eth0 0x1043", "SIOCGIFFLAGS eth0", "GETXFLAGS eth0"]
    assert "SETXFLAGS eth0 0x80a0" in blade.requests()


# ---- zelvo --------------------------------------------------------------------------------

EXAMPLE = "eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1"


def test_zelvo_add_creates_the_link_as_written(blade, mon, nl):
    c = Ctl(blade.path)
    try:
        assert c.zelvo_add(EXAMPLE) == 0
        assert c.zelvo_add(EXAMPLE) == errno.EEXIST
        (n,) = notifications(mon)
        assert (n["type"], n["name"], n["ltype"]) == (RTM_NEWLINK, "eth1", 1)
        assert n["iflags"] & 0xFFFF == 0x1043 and n["mtu"] == 1500 and n["xflags"] == 0xA0
        assert n["bladeinfo"] == (2, 1) and n["mac"] == bytes.fromhex("001b210a0b0c")
        assert blade.show()["eth1"]["flags"] == "0x1043"
        assert c.zelvo_add("eth2 mac=0:1b:21:a:b:d mtu=9000 flags=1002 xflags=01a0 blade=3 cpblade=1") == 0
        assert blade.show("eth2")["eth2"] == {
            "index": 2, "type": "1", "flags": "0x1002", "mtu": "9000", "mac": "00:1b:21:0a:0b:0d",
            "xflags": "0x01a0", "bladeinfo": "3,1", "promisc": "0", "kind": "none"}
        assert c.zelvo_del("eth2") == 0
        assert c.zelvo_del("eth2") == errno.ENODEV
        assert [m["type"] for m in notifications(mon)] == [RTM_NEWLINK, RTM_DELLINK]
    finally:
        c.close()
    assert blade.ctl("zelvo").splitlines() == [
        "add " + EXAMPLE + " -> 0", "add " + EXAMPLE + " -> EEXIST",
        "add eth2 mac=0:1b:21:a:b:d mtu=9000 flags=1002 xflags=01a0 blade=3 cpblade=1 -> 0",
        "del eth2 -> 0", "del eth2 -> ENODEV"]
    st = blade.stats()
    assert (st["zelvo_adds"], st["zelvo_dels"], st["zelvo_errors"]) == (2, 1, 2)
    blade.ctl("zelvo", "clear")
    assert blade.ctl("zelvo") == ""


@pytest.mark.parametrize("line", [
    "",
    "eth1",
    "eth1 mac=0:1b:21:a:b mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1",
    "eth1 mac=0:1b:21:a:b:100 mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1",
    "eth1 mac=0:1b:21:a:b:c mtu=x flags=1043 xflags=00a0 blade=2 cpblade=1",
    "eth1 mac=0:1b:21:a:b:c mtu=0 flags=1043 xflags=00a0 blade=2 cpblade=1",
    "eth1 mac=0:1b:21:a:b:c mtu=1500 flags=11043 xflags=00a0 blade=2 cpblade=1",
    "eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=256 cpblade=1",
    "eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2",
    "eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1 extra",
    "eth1  mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1",
    "waytoolongname16 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1",
    "a/b mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1",
    b"eth1\0mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1",
])
def test_zelvo_add_refuses_lines_that_do_not_parse(blade, line):
    c = Ctl(blade.path)
    try:
        assert c.zelvo_add(line) == errno.EINVAL
    finally:
        c.close()
    assert blade.show() == {}


def test_zelvo_faults(blade):
    c = Ctl(blade.path)
    try:
        blade.ctl("fault", "add", "ENOSPC")
        blade.ctl("fault", "del", "EIO")
        assert c.zelvo_add(EXAMPLE) == errno.ENOSPC
        blade.ctl("fault", "add", "none")
        assert c.zelvo_add(EXAMPLE) == 0
        assert c.zelvo_del("eth1") == errno.EIO
        blade.ctl("fault", "del", "none")
        assert c.zelvo_del("eth1") == 0
    finally:
        c.close()
    assert blade.ctl("zelvo").splitlines()[0] == "add " + EXAMPLE + " -> ENOSPC"


# ---- hostile input ------------------------------------------------------------------------

def test_garbage_on_every_connection_kind_leaves_the_simulator_serving(blade):
    blade.ctl("link", "add", "eth0")
    junk = [b"", b"\0", b"\xff" * 3, b"\xff" * 12, os.urandom(40), b"\x10\0\0\0" * 8,
            struct.pack("=IHHII", 0xFFFFFFF0, RTM_SETLINK, 5, 1, 0) + b"\0" * 16,
            struct.pack("=IHHII", 40, RTM_SETLINK, 5, 1, 0) + ifinfomsg(index=1)
            + struct.pack("=HH", 0xFFFF, 4) + b"\0" * 4,
            struct.pack("=IHHII", 36, RTM_SETLINK, 5, 1, 0) + ifinfomsg(index=1)
            + struct.pack("=HH", 2, 4)]
    for d in junk:
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)  # no hello at all
        raw.connect(blade.path)
        raw.send(d)
        raw.close()
        c, _ = connect(blade.path, HELLO_CTL)
        c.send(d)
        c.close()
        cmd, _ = connect(blade.path, HELLO_COMMAND)
        cmd.send(d)
        cmd.close()
        s = NlSock(blade, groups=1)
        s.send(d)
        s.pending()
        s.close()
    # Unknown hello kinds and protocols are refused.
    with pytest.raises(OSError):
        connect(blade.path, 9)
    with pytest.raises(OSError) as e:
        connect(blade.path, 1, 16)  # NETLINK_GENERIC
    assert e.value.errno == errno.EPROTONOSUPPORT
    assert blade.show("eth0")["eth0"]["index"] == 1
    assert blade.proc.poll() is None


def test_requests_stamped_gives_each_line_its_arrival_time(blade, nl):
    blade.ctl("link", "add", "eth0")
    c = Ctl(blade.path)
    try:
        before = time.clock_gettime(time.CLOCK_MONOTONIC)
        for _ in range(3):
            assert c.ioctl(SIOCGIFFLAGS, "eth0")[0] == 0
        # Netlink requests are logged with their time too, refused ones included.
        assert nl.talk(RTM_DELLINK, ifinfomsg(index=4), flags=NLM_F_ACK)[0]["error"] == -errno.ENODEV
        assert nl.talk(RTM_SETLINK, b"\0" * 4, flags=NLM_F_ACK)[0]["error"] == -errno.EINVAL
        assert c.ioctl(SIOCSIFRUNNING, "eth0", 0)[0] == 0
        after = time.clock_gettime(time.CLOCK_MONOTONIC)
    finally:
        c.close()
    stamped = blade.ctl("requests", "stamped").splitlines()
    assert [line.split(" ", 1)[1] for line in stamped] == blade.requests()
    stamps = [float(line.split(" ", 1)[0]) for line in stamped]
    assert all(re.fullmatch(r"\d+\.\d{9}", line.split(" ", 1)[0]) for line in stamped)
    assert stamps == sorted(stamps)
    assert before <= stamps[0] and stamps[-1] <= after
    blade.ctl("requests", "clear")
    assert blade.ctl("requests", "stamped") == ""
    assert blade.try_ctl("zelvo", "stamped") is None  # only the request log carries times
