"""TCP-MD5 keys on test sockets (setsockopt TCP_MD5SIG), so that a fake peer signs its segments
as a korvid with a peer key file does, with the right key or a wrong one."""

import socket
import struct

TCP_MD5SIG = 14
TCP_MD5SIG_EXT = 32
TCP_MD5SIG_FLAG_PREFIX = 1


def _sockaddr(family, address):
    """The struct sockaddr_storage of the option: an IPv4 peer of an IPv6 socket goes in its
    mapped form ::ffff:a.b.c.d."""
    if family == socket.AF_INET:
        raw = struct.pack("=HH4s", socket.AF_INET, 0, socket.inet_pton(socket.AF_INET, address))
    else:
        if ":" not in address:
            address = "::ffff:" + address
        raw = struct.pack("=HHI16sI", socket.AF_INET6, 0, 0,
                          socket.inet_pton(socket.AF_INET6, address), 0)
    return raw.ljust(128, b"\0")


def sign(sock, peer, key, prefixlen=None):
    """Installs key (str or bytes, at most 80 bytes) on sock for the peer address (or for the
    prefix peer/prefixlen, in the socket's own family's terms)."""
    key = key.encode() if isinstance(key, str) else key
    flags = TCP_MD5SIG_FLAG_PREFIX if prefixlen is not None else 0
    opt = _sockaddr(sock.family, peer) + struct.pack("=BBHI80s", flags, prefixlen or 0, len(key),
                                                     0, key)
    sock.setsockopt(socket.IPPROTO_TCP, TCP_MD5SIG_EXT if flags else TCP_MD5SIG, opt)
