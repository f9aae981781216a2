// korvid_linkattr: the link attribute numbering of the kernel the daemon talks to. The router
// kernel (and the simulator) numbers its link attributes as libntlnk.h does; a stock Linux
// kernel numbers the shared ones differently and lacks the router's own (xflags, blade
// information, the running state). This module learns which numbering is in use, once at
// start, from the shape of the links' attributes or from the kernel_numbering keyword, and
// turns a stock link message into the router numbering, so that nothing above the netlink
// layer sees the difference.
#pragma once

#include "libntlnk.h"

enum korvid_numbering {
    KORVID_NUMBERING_AUTO = 0, // learnt from the start-up dump
    KORVID_NUMBERING_ROUTER,
    KORVID_NUMBERING_STOCK,
};

// The kernel_numbering keyword: "auto", "router" or "stock". -1 for any other word.
int korvid_linkattr_set_keyword(const char *word);
// The keyword's setting (KORVID_NUMBERING_AUTO unless forced).
korvid_numbering korvid_linkattr_keyword(void);

// The numbering in use: the keyword's, or what korvid_linkattr_learn settled.
korvid_numbering korvid_linkattr_numbering(void);
const char *korvid_linkattr_name(korvid_numbering numbering);

// What the start-up dump shows of the numbering: attribute 26 is a 16-bit value (xflags, in 2
// or 4 bytes) on the router kernel and a nested block of per-family settings, longer than 4
// bytes, on stock Linux; attribute 30 is
// a 2-byte blade information on the router kernel and a 32-bit promiscuity count on stock
// Linux. A message that shows neither shape counts for nothing.
struct korvid_linkattr_evidence {
    int links;  // link messages looked at
    int router; // messages whose attributes have the router's shape
    int stock;  // messages whose attributes have stock Linux's shape
};
void korvid_linkattr_observe(korvid_linkattr_evidence *ev, const struct nlmsghdr *h);

// Settles the numbering from the keyword, or else from the evidence, and logs which and why.
// 0, or -1 (logged) when the links contradict each other and no keyword decides.
int korvid_linkattr_learn(const char *fn, const korvid_linkattr_evidence &ev);
// Forgets what was learnt (the keyword stays): for a daemon that starts over.
void korvid_linkattr_forget(void);

// Fills tb[0..IFLA_MAX] in the router numbering from a link message's attributes. On stock
// Linux the shared attributes are renumbered and the router's own are absent.
void korvid_linkattr_parse(struct rtattr *tb[], struct rtattr *rta, int len);
// The number under which the kernel in use takes a router-numbered attribute in a request,
// or -1 when it has no such attribute.
int korvid_linkattr_out(int type);
