#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/seed-*.

The seeds are valid traffic and a few near misses, laid out as each target's header comment
says (a control byte, then the bytes). Files named regress-* are kept findings and are left
alone. Run again after changing a seed: ./make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "doc", "examples")


def ifuid(name):
    """The interface uid as sent on the wire (network order), as libifuid computes it."""
    raw = name.encode()[:16]
    if len(raw) > 4 and raw.startswith(b"svti") and raw[4:].isdigit():
        value = int(raw[4:])
        if 0 < value <= 0xFFFF:
            return struct.pack(">I", value)
    if not raw:
        return struct.pack(">I", 0x9E370001)
    h = 0
    for c in raw:
        h = ((h + 16 * c + c // 16) * 11) & 0xFFFFFFFF
    if h == 0:
        return struct.pack(">I", 0x9E370001)
    while True:
        h = (h * 0x9E370001) & 0xFFFFFFFF
        if h > 0xFFFF:
            return struct.pack(">I", h)


def packet(ptype, name, mtu=1500, flags=0x1043, mac=b"\x02\x00\x00\x00\x00\x01", blade=3,
           uid=None, raw_name=None):
    field = raw_name if raw_name is not None else name.encode()[:15].ljust(16, b"\0")
    return (bytes([ptype, 35]) + (uid if uid is not None else ifuid(name)) +
            struct.pack(">IH", mtu, flags) + field + mac + bytes([blade]))


CREATE, UPDATE = 1, 2


def attr(atype, payload):
    rta = struct.pack("<HH", 4 + len(payload), atype) + payload
    return rta + b"\0" * (-len(rta) % 4)


IFLA_ADDRESS, IFLA_IFNAME, IFLA_MTU, IFLA_LINKINFO = 1, 3, 4, 18
IFLA_XFLAGS, IFLA_BLADEINFO, IFLA_PROMISCUITY = 26, 30, 42
IFLA_INFO_KIND = 1
NEWLINK, DELLINK = 16, 17
ZELVO_LOCAL, ZELVO_REMOTE, ZELVO_PORT, INFRA = 0x20, 0x40, 0x80, 0x100


def link(mtype, index, name, flags=0x1043, mtu=1500, mac=b"\x02\x00\x00\x00\x00\x01",
         xflags=None, extra=b"", ltype=1, seq=0, pid=0):
    body = struct.pack("<BBHiII", 0, 0, ltype, index, flags, 0)
    body += attr(IFLA_IFNAME, name.encode() + b"\0")
    if mtu is not None:
        body += attr(IFLA_MTU, struct.pack("<I", mtu))
    if mac is not None:
        body += attr(IFLA_ADDRESS, mac)
    if xflags is not None:
        body += attr(IFLA_XFLAGS, struct.pack("<H", xflags))
    body += extra
    return struct.pack("<IHHII", 16 + len(body), mtype, 0, seq, pid) + body


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def peer_stream():
    server, client, two = 0, 1, 2

    def ctl(mode, slice_=0, both=0):
        return bytes([mode | both | (slice_ << 2)])

    t = "fuzz_peer_stream"
    write(t, "server-create", ctl(server) + packet(CREATE, "eth0"))
    write(t, "server-create-update", ctl(server) + packet(CREATE, "eth0") +
          packet(UPDATE, "eth0", flags=0x1003))
    write(t, "server-create-many", ctl(server) + b"".join(
        packet(CREATE, "eth%d" % i, mtu=1500 + i) for i in range(6)))
    write(t, "server-create-fpib", ctl(server) + packet(CREATE, "fpib0") +
          packet(CREATE, "infra0") + packet(CREATE, "coloc0"))
    write(t, "server-update-unknown", ctl(server) + packet(UPDATE, "eth9"))
    write(t, "server-create-twice", ctl(server) + packet(CREATE, "eth0") + packet(CREATE, "eth0"))
    write(t, "server-bad-type", ctl(server) + bytes([7, 35]) + packet(CREATE, "eth0")[2:] +
          packet(CREATE, "eth1"))
    write(t, "server-short", ctl(server) + packet(CREATE, "eth0")[:20])
    write(t, "server-unterminated-name", ctl(server) +
          packet(CREATE, "x", raw_name=b"abcdefghijklmnop"))
    write(t, "server-odd-names", ctl(server) + packet(CREATE, "", raw_name=b"\0" * 16) +
          packet(CREATE, "a b", raw_name=b"a b mtu=1\0".ljust(16, b"\0")) +
          packet(CREATE, "..", raw_name=b"..".ljust(16, b"\0")))
    write(t, "server-slices-1", ctl(server, 1) + packet(CREATE, "eth0") + packet(UPDATE, "eth0"))
    write(t, "server-slices-17", ctl(server, 17) + packet(CREATE, "eth0") +
          packet(UPDATE, "eth0", flags=0x1002) + packet(CREATE, "eth1"))
    write(t, "server-two-clients-same-port", ctl(server, 0, two) + packet(CREATE, "eth0") +
          packet(CREATE, "eth0", blade=4) + packet(UPDATE, "eth0") + packet(CREATE, "eth1"))
    # ethal and ethba share one uid: on one client, then one on each; a forged uid.
    write(t, "server-shared-uid", ctl(server, 0, two) + packet(CREATE, "ethal") +
          packet(CREATE, "ethba", blade=4) + packet(UPDATE, "ethal", flags=0x1003) +
          packet(UPDATE, "ethba", flags=0x1003) + packet(CREATE, "evil0", uid=ifuid("ethal")) +
          packet(UPDATE, "ethal"))
    write(t, "client-update", ctl(client) + packet(UPDATE, "eth0", flags=0x1002, mtu=9000))
    write(t, "client-update-mac", ctl(client) +
          packet(UPDATE, "eth1", mac=b"\x02\x00\x00\x00\x00\x22", flags=0x1003))
    write(t, "client-create", ctl(client) + packet(CREATE, "eth0") + packet(UPDATE, "eth2"))
    write(t, "client-update-unknown", ctl(client) + packet(UPDATE, "eth7"))
    write(t, "client-slices-3", ctl(client, 3) + packet(UPDATE, "eth0", flags=0x1003) +
          packet(UPDATE, "eth2", mtu=1400))


def netlink():
    server, client, dump = 0, 1, 2
    t = "fuzz_netlink"
    mac2 = b"\x02\x00\x00\x00\x01\x01"
    for mode, tag in ((server, "server"), (client, "client")):
        c = bytes([mode])
        write(t, tag + "-newlink-eth0", c + link(NEWLINK, 2, "eth0"))
        write(t, tag + "-dellink-eth0", c + link(DELLINK, 2, "eth0"))
        write(t, tag + "-newlink-lo", c + link(NEWLINK, 1, "lo", flags=0x49, mac=None, ltype=772))
        write(t, tag + "-newlink-secondary", c + link(NEWLINK, 2, "eth1") +
              link(NEWLINK, 9, "sec0", flags=0x1003) + link(NEWLINK, 10, "coloc0"))
        write(t, tag + "-newlink-infra", c + link(NEWLINK, 5, "infra0", flags=0x1002) +
              link(DELLINK, 6, "fpib0"))
        write(t, tag + "-dump", bytes([mode | dump]) + link(NEWLINK, 2, "eth0") +
              link(NEWLINK, 3, "eth1", seq=1, pid=0x4000) + link(NEWLINK, 4, "eth2"))
        write(t, tag + "-newlink-details", c + link(
            NEWLINK, 3, "eth1", xflags=0,
            extra=attr(IFLA_LINKINFO, attr(IFLA_INFO_KIND, b"ng_eiface\0")) +
            attr(IFLA_BLADEINFO, b"\x03\x01") + attr(IFLA_PROMISCUITY, struct.pack("<I", 1))))
    c = bytes([server])
    write(t, "server-zelvo-port", c + link(NEWLINK, 20, "eth0", mac=mac2,
                                           xflags=ZELVO_REMOTE | ZELVO_PORT))
    write(t, "server-zelvo-port-down", c + link(NEWLINK, 20, "eth0", flags=0x1002, mtu=9000,
                                                mac=mac2, xflags=ZELVO_REMOTE | ZELVO_PORT) +
          link(DELLINK, 20, "eth0", mac=mac2, xflags=ZELVO_REMOTE | ZELVO_PORT))
    write(t, "server-zelvo-leftover", c + link(NEWLINK, 21, "eth5", mac=mac2,
                                               xflags=ZELVO_REMOTE | ZELVO_PORT))
    write(t, "server-zelvo-local", c + link(NEWLINK, 22, "coloc0", xflags=ZELVO_LOCAL | ZELVO_PORT))
    write(t, "no-mtu", c + link(NEWLINK, 2, "eth0", mtu=None))
    write(t, "no-address", c + link(NEWLINK, 2, "eth0", mac=None))
    write(t, "bad-length", c + struct.pack("<IHHII", 20, NEWLINK, 0, 0, 0) + b"\0" * 4)
    write(t, "short-attributes", c + struct.pack("<IHHII", 44, NEWLINK, 0, 0, 0) +
          struct.pack("<BBHiII", 0, 0, 1, 2, 0x1043, 0) + struct.pack("<HH", 5, IFLA_IFNAME) +
          b"abcd" + struct.pack("<HH", 6, IFLA_MTU) + b"\x05\xdc" + b"\0\0")


def conf():
    t = "fuzz_conf"
    for name in ("control-plane.conf", "fast-path.conf"):
        with open(os.path.join(EXAMPLES, name), "rb") as f:
            write(t, name, f.read())
    write(t, "every-keyword", b"""verbose
mode server
foreground
pidfile /tmp/korvid-fuzz.pid
force
cp_address ::1
cp_port 0x1b58
local_grace_time 010
multiblade_grace_time 5
use_secondary_interfaces
blade_id 300
blade_id 2
interface eth1
secondary_interface eth1.100
coloc
nomultiblade
infrastructure infra*
fp_xmit eth*
local_cp *
fpib fpib0
ignore_interface lo
always_up
always_promisc eth2
always_allmulti eth 2
peer_allow 10.0.0.0/8
peer_allow fd00::/128
peer_max_ports 0x10
max_ports 4294967296
peer_key_file /etc/korvid/peer.keys
console_idle_timeout 0x258
console_idle_timeout 10m
interface
""")
    write(t, "edges", b"  \t mode\tclient # trailing comment\r\n#only a comment\n\n"
          b"interface eth#0\nmode Server\ncp_port 65536\nsecondary_interface sec0\n"
          b"peer_allow 1.2.3.4/33\npeer_allow ::/\npeer_allow zzz\nunknown_keyword x\n"
          b"local_grace_time 0\ncoloc\nalways_up\ncp_address")
    write(t, "long-line", b"interface " + b"e" * 9000 + b"\nalways_up\n" + b"x" * 10000)
    write(t, "nul-byte", b"mode ser\0ver\ninterface eth\0zero\nfpib\n")


def console():
    t = "fuzz_console"
    daemon, port = 0, 1

    def ctl(tree, slice_=0):
        return bytes([tree | (slice_ << 1)])

    write(t, "daemon-show", ctl(daemon) + b"show daemon log\nshow daemon stats\nshow daemon pid\n"
          b"show daemon ports\n")
    write(t, "daemon-set-log", ctl(daemon) + b"set daemon log 0\nshow daemon log\n"
          b"set daemon log WARNING\nset daemon log alert\nset daemon log 12\nshow daemon log\n"
          b"set daemon log -1\nset daemon log loud\nset daemon log\nset daemon log 99999999999\n")
    write(t, "daemon-help", ctl(daemon) + b"?\nshow ?\nshow daemon ?\nset daemon log ?\nhelp\n"
          b"sh da po\ns daemon log\nshow\nshow daemon\nbogus words\nquit\nshow daemon log\n")
    write(t, "daemon-slices", ctl(daemon, 3) + b"show daemon log\r\n\tset  daemon   log  info  \n"
          b"exit")
    write(t, "port", ctl(port) + b"set\nset anything at all\nshow ports\nshow pid\nshow\n"
          b"show ports extra\n?\nshow ?\nset ?\n")
    write(t, "port-no-newline", ctl(port) + b"show pid")
    write(t, "binary", ctl(daemon) + b"show\0daemon log\n\xff\xfe\x01\x02\nshow daemon log\n")
    write(t, "long-line", ctl(port, 64) + b"set " + b"A" * 5000 + b"\nshow pid\n")


def keyfile():
    t = "fuzz_keyfile"
    with open(os.path.join(EXAMPLES, "peer.keys"), "rb") as f:
        write(t, "example", f.read())
    write(t, "every-form", b"# blades\n\n10.0.0.1 k1\n  10.0.0.0/8\tk#2   # comment\r\n"
          b"::1 k3\n2001:db8::/32 " + b"K" * 80 + b"\n::ffff:10.1.0.0/112 k4\n::/0 k5\n"
          b"0.0.0.0/0 k6")
    write(t, "bad-lines", b"10.0.0.1\n10.0.0.1 #k\n10.0.0.1 a b\nk 10.0.0.1\n10.0.0.0/33 k\n"
          b"::/129 k\n10.0.0.0/ k\n10.0.0.1 " + b"K" * 81 + b"\n10.0.0.1 k\x7f\n"
          b"10.0.0.1\0x k\n10.0.0.1 k\xc3\xa9\n10.0.0.1/32 again\n")
    write(t, "comments-only", b"# nothing\n\n   \t\n")


if __name__ == "__main__":
    peer_stream()
    netlink()
    conf()
    console()
    keyfile()
