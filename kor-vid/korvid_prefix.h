// korvid_prefix: an address prefix as the daemon's address lists hold it (peer_allow, the peer
// key file). IPv6 throughout: an IPv4 address is kept in its IPv4-mapped form ::ffff:a.b.c.d,
// the form in which the server's IPv6 socket sees IPv4 clients.
#pragma once

#include <netinet/in.h>

struct korvid_prefix {
    struct in6_addr prefix_addr; // masked to prefix_len bits
    unsigned prefix_len;         // 0 to 128; an IPv4 /24 is 120
};

// "ADDRESS[/PREFIXLEN]", numeric IPv4 or IPv6 (a missing length is the full one): true and
// *out set, or false when the text is not one.
[[nodiscard]] bool korvid_prefix_parse(const char *text, korvid_prefix *out);
// True when addr falls in p.
bool korvid_prefix_match(const korvid_prefix &p, const struct in6_addr &addr);
// True when p lies in ::ffff:0:0/96, the IPv4 addresses.
bool korvid_prefix_is_v4(const korvid_prefix &p);
