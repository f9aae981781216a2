#!/usr/bin/python3
# Prints the link messages of the running kernel as tests/unit/data/stock_links.txt holds
# them. Run it as root inside a private namespace:
#   ip netns add cap && ip netns exec cap python3 capture_stock_links.py; ip netns del cap
import socket, struct, subprocess, sys
def nl(groups=0):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
    s.bind((0, groups))
    return s
out = []
mon = nl(1)
def ip(*a): subprocess.run(["ip", *a], check=True)
ip("link", "add", "ge0", "type", "veth", "peer", "name", "ge0p")
ip("link", "set", "ge0", "address", "02:00:00:00:00:07", "mtu", "1400")
ip("link", "set", "ge0", "up")
ip("link", "del", "ge0")
mon.settimeout(0.5)
notes = []
try:
    while True:
        notes.append(mon.recv(65536))
except socket.timeout:
    pass
ip("link", "add", "ge1", "type", "veth", "peer", "name", "ge1p")
d = nl()
req = struct.pack("=LHHLL", 32, 18, 0x301, 1, 0) + struct.pack("=BxHiII", 0, 0, 0, 0, 0)
d.send(req)
dump = []
done = False
while not done:
    data = d.recv(65536)
    off = 0
    while off < len(data):
        ln, typ = struct.unpack_from("=LH", data, off)
        if typ == 3: done = True; break
        dump.append(data[off:off+ln])
        off += (ln + 3) & ~3
for kind, msgs in (("dump", dump), ("note", notes)):
    for m in msgs:
        off = 0
        while off < len(m):
            ln, typ = struct.unpack_from("=LH", m, off)
            if typ in (16, 17):
                print(kind, m[off:off+ln].hex())
            off += (ln + 3) & ~3
