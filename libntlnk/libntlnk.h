// libntlnk: the rtnetlink library the daemon links against. Opens NETLINK_ROUTE handles,
// sends requests with sequence numbers and waits for acks, runs dumps to their end, and
// parses link attributes. All socket I/O goes through the kernel seam (kseam.h).
//
// This header also carries the router kernel's link uapi: its rtnetlink records and its
// IFLA_* numbering, which differs from the stock kernel's (never include <linux/if_link.h>
// or <linux/rtnetlink.h> next to it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/socket.h>
#include <linux/netlink.h>

// ---- router kernel rtnetlink records ----------------------------------------------------

struct rtattr {
    unsigned short rta_len;
    unsigned short rta_type;
};

#define RTA_ALIGNTO 4U
#define RTA_ALIGN(len) (((len) + RTA_ALIGNTO - 1) & ~(RTA_ALIGNTO - 1))
#define RTA_OK(rta, len)                                                                           \
    ((len) >= (int)sizeof(struct rtattr) && (rta)->rta_len >= sizeof(struct rtattr) &&             \
     (rta)->rta_len <= (len))
#define RTA_NEXT(rta, attrlen)                                                                     \
    ((attrlen) -= RTA_ALIGN((rta)->rta_len),                                                       \
     (struct rtattr *)(((char *)(rta)) + RTA_ALIGN((rta)->rta_len)))
#define RTA_LENGTH(len) (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_SPACE(len) RTA_ALIGN(RTA_LENGTH(len))
#define RTA_DATA(rta) ((void *)(((char *)(rta)) + RTA_LENGTH(0)))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - RTA_LENGTH(0))

struct ifinfomsg {
    unsigned char ifi_family;
    unsigned char __ifi_pad;
    unsigned short ifi_type;
    int ifi_index;
    unsigned ifi_flags;
    unsigned ifi_change;
};
static_assert(sizeof(struct ifinfomsg) == 16);

#define IFLA_RTA(r) ((struct rtattr *)(((char *)(r)) + NLMSG_ALIGN(sizeof(struct ifinfomsg))))
#define IFLA_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct ifinfomsg))

enum {
    RTM_NEWLINK = 16,
    RTM_DELLINK = 17,
    RTM_GETLINK = 18,
    RTM_SETLINK = 19,
};

#define RTMGRP_LINK 1

// The router kernel's link attribute numbering.
enum {
    IFLA_UNSPEC = 0,
    IFLA_ADDRESS = 1,
    IFLA_BROADCAST = 2,
    IFLA_IFNAME = 3,
    IFLA_MTU = 4,
    IFLA_LINK = 5,
    IFLA_QDISC = 6,
    IFLA_STATS = 7,
    IFLA_COST = 8,
    IFLA_PRIORITY = 9,
    IFLA_MASTER = 10,
    IFLA_WIRELESS = 11,
    IFLA_PROTINFO = 12,
    IFLA_TXQLEN = 13,
    IFLA_MAP = 14,
    IFLA_WEIGHT = 15,
    IFLA_OPERSTATE = 16,
    IFLA_LINKMODE = 17,
    IFLA_LINKINFO = 18,
    IFLA_NET_NS_PID = 19,
    IFLA_IFALIAS = 20,
    IFLA_NUM_VF = 21,
    IFLA_VFINFO_LIST = 22,
    IFLA_AF_SPEC = 23,
    IFLA_TTL = 24,
    IFLA_TOS = 25,
    IFLA_XFLAGS = 26,
    IFLA_OPAQUE = 27,
    IFLA_VRFID = 28,
    IFLA_LINKVRFID = 29,
    IFLA_BLADEINFO = 30,
    IFLA_IPV4_FORWARD = 31,
    IFLA_IPV6_FORWARD = 32,
    IFLA_RUNNING = 33,
    IFLA_IPV4_FORCE_REASSEMBLY = 34,
    IFLA_IPV6_FORCE_REASSEMBLY = 35,
    IFLA_IPV4_RPF = 36,
    IFLA_IPV6_RPF = 37,
    IFLA_TCP4MSS = 38,
    IFLA_TCP6MSS = 39,
    IFLA_STATS64 = 40,
    IFLA_SVTI_IKE_ID = 41,
    IFLA_PROMISCUITY = 42,
    IFLA_XFLAGS_CHANGE = 43,
    __IFLA_MAX = 44,
};
#define IFLA_MAX (__IFLA_MAX - 1)

// Nested inside IFLA_LINKINFO.
enum {
    IFLA_INFO_UNSPEC = 0,
    IFLA_INFO_KIND = 1,
    IFLA_INFO_DATA = 2,
    IFLA_INFO_XSTATS = 3,
    __IFLA_INFO_MAX = 4,
};

// ---- library ----------------------------------------------------------------------------

struct rtnl_handle {
    int fd;
    struct sockaddr_nl local;
    struct sockaddr_nl peer;
    uint32_t seq;
    uint32_t dump;
};

typedef int (*rtnl_filter_t)(struct sockaddr_nl *who, struct nlmsghdr *n, void *arg);

// Opens a NETLINK_ROUTE socket bound to the multicast group mask. 0, or -1 with errno set.
[[nodiscard]] int rtnl_open(struct rtnl_handle *rth, unsigned subscriptions);
void rtnl_close(struct rtnl_handle *rth);

// Reads the datagrams waiting on the socket without blocking (at most 256 per call; the rest
// keep the socket readable) and calls filter once per netlink message. Returns the number of
// messages handed to filter (0 when nothing waited), or -1 with errno set on a receive failure
// (ENOBUFS: the kernel dropped messages for us; EMSGSIZE: a datagram too big was dropped).
int rtnl_recv_msg(struct rtnl_handle *rth, rtnl_filter_t filter, void *arg);

// Asks for a dump of every object of type for the family. 0, or -1 with errno set.
[[nodiscard]] int rtnl_wilddump_request(struct rtnl_handle *rth, int family, int type);

// Reads the replies of the last dump request until its NLMSG_DONE, calling filter for each
// reply of the dump and junk (when not null) for any other message. A handler's result is
// ignored: the dump is always read to its end. 0, or -1 with errno set (a kernel error
// answer sets errno to its code).
[[nodiscard]] int rtnl_dump_filter(struct rtnl_handle *rth, rtnl_filter_t filter, void *arg1,
                                   rtnl_filter_t junk, void *arg2);

// Fills tb[type] for every attribute of type 0..max found in len bytes from rta; other
// entries are left as they were. Stops at the first attribute whose header does not fit.
int parse_rtattr(struct rtattr *tb[], int max, struct rtattr *rta, int len);

// Appends one attribute; -1 (nothing appended) when it would exceed maxlen.
[[nodiscard]] int addattr_l(struct nlmsghdr *n, int maxlen, int type, const void *data, int alen);

// Gives the request the next sequence number, sends it with NLM_F_ACK and waits for the
// NLMSG_ERROR answer of that number; other messages read meanwhile go to junk (when not null).
// 0 on an ack; -1 with errno set when sending fails or the kernel refuses (errno = the
// kernel's error code). Replies are not returned: answer must be null (EINVAL otherwise).
[[nodiscard]] int rtnl_talk(struct rtnl_handle *rtnl, struct nlmsghdr *n, pid_t peer,
                            unsigned groups, struct nlmsghdr *answer, rtnl_filter_t junk,
                            void *jarg);
