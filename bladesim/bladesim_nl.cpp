/*
 * Serves the rtnetlink side of the blade. nl_input walks a buffer of netlink messages and rtnl_msg
 * routes each request. Link requests are parsed against an attribute size policy and then become
 * kernel lookups or a setlink_req. Replies are built with writer and sent through
 * nl_socket::unicast, and errors and acks go through send_error. Link dumps are only started here
 * with start_dump, and a started dump suppresses the ack.
 */
#include "bladesim_nl.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "libntlnk.h"

namespace bladesim
{

namespace
{

// rtnetlink types come in groups of four starting at 16 (new, del, get, set); rtnl_msg uses this
// to spot get requests.
constexpr uint16_t RTM_BASE = 16;
constexpr uint16_t RTM_MAX_TYPE = 123; // the highest message type rtnetlink knows of
// Signals that the reply is a dump ending in its own NLMSG_DONE, so nl_input sends no ack.
constexpr int DUMP_STARTED = 1;
constexpr uint16_t NLA_TYPE_MASK_ = 0x3fff; // without NLA_F_NESTED and NLA_F_NET_BYTEORDER
constexpr uint16_t F_CAPPED = 0x100;        // NLM_F_CAPPED: the request is not echoed

enum : uint8_t { OPER_UNKNOWN = 0, OPER_DOWN = 2, OPER_UP = 6 };

// Appends into a caller's buffer of cap bytes. The first write that would overflow clears ok and
// every later write is refused, so builders write freely and check ok once at the end.
struct writer {
    char *buf;
    size_t cap;
    size_t len = 0;
    bool ok = true;

    // Reserves room bytes, copies n of them and zero-fills the rest, which supplies attribute
    // padding.
    void *put(const void *data, size_t n, size_t room)
    {
        if (!ok || len + room > cap) {
            ok = false;
            return nullptr;
        }
        char *p = buf + len;
        if (n)
            memcpy(p, data, n);
        memset(p + n, 0, room - n);
        len += room;
        return p;
    }
    // Example: a u8 attribute gets rta_len 5 but takes 8 bytes, with 4 of header, 1 of data and 3
    // of padding. The returned header lets a nested attribute's length be patched later.
    rtattr *attr(uint16_t type, const void *data, size_t n)
    {
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(n)), type};
        size_t start = len;
        if (!put(&a, sizeof(a), sizeof(a)) || !put(data, n, RTA_ALIGN(n))) {
            ok = false;
            return nullptr;
        }
        return reinterpret_cast<rtattr *>(buf + start);
    }
    void u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof(v)); }
    void u8(uint16_t type, uint8_t v) { attr(type, &v, sizeof(v)); }
};

// Minimum and maximum payload sizes of the attributes the kernel checks before use; a
// shorter or longer one is refused with ERANGE, as the kernel's policy validation does.
struct policy {
    uint16_t min, max;
};
// Example: a 3-byte IFLA_MTU or a 33-byte IFLA_ADDRESS gives ERANGE. The IFLA_IFNAME entry is not
// used, because the parser checks names on its own.
constexpr policy attr_policy(int type)
{
    switch (type) {
    case IFLA_ADDRESS:
    case IFLA_BROADCAST:
        return {0, 32};
    case IFLA_IFNAME:
        return {0, 16};
    case IFLA_MTU:
    case IFLA_LINK:
    case IFLA_MASTER:
    case IFLA_TXQLEN:
    case IFLA_WEIGHT:
    case IFLA_NET_NS_PID:
        return {4, 0xffff};
    case IFLA_OPERSTATE:
    case IFLA_LINKMODE:
        return {1, 0xffff};
    case IFLA_BLADEINFO:
        return {2, 0xffff};
    default:
        return {0, 0xffff};
    }
}

// tb holds the last attribute seen of each type up to IFLA_MAX; ifname is a NUL-terminated copy of
// IFLA_IFNAME.
struct parsed {
    const ifinfomsg *ifi = nullptr;
    const rtattr *tb[__IFLA_MAX] = {};
    char ifname[16] = {};
    bool has_ifname = false;
};

// Parses an ifinfomsg request; 0 or a positive errno.
int parse_link_request(const nlmsghdr *h, parsed &p)
{
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return EINVAL;
    p.ifi = reinterpret_cast<const ifinfomsg *>(NLMSG_DATA(h));
    const char *a =
        reinterpret_cast<const char *>(h) + NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifinfomsg)));
    // rem is signed so that an aligned step past the end makes it negative and ends the loop.
    int rem = static_cast<int>(h->nlmsg_len) -
              static_cast<int>(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifinfomsg))));
    // Attributes end at the first one whose header does not fit, as in the kernel.
    while (rem >= static_cast<int>(sizeof(rtattr))) {
        const rtattr *rta = reinterpret_cast<const rtattr *>(a);
        if (rta->rta_len < sizeof(rtattr) || rta->rta_len > rem)
            break;
        int type = rta->rta_type & NLA_TYPE_MASK_;
        int plen = rta->rta_len - RTA_LENGTH(0);
        // Types above IFLA_MAX are skipped unchecked; a repeated type replaces the earlier one.
        if (type <= IFLA_MAX) {
            policy pol = attr_policy(type);
            const char *payload = reinterpret_cast<const char *>(RTA_DATA(rta));
            int slen = plen;
            // Example: "eth0" with its NUL gives plen 5 and slen 4; 16 name bytes without a NUL
            // give slen 16 and ERANGE.
            if (type == IFLA_IFNAME && slen > 0 && payload[slen - 1] == '\0')
                slen--;
            if (type == IFLA_IFNAME ? slen > 15 : (plen < pol.min || plen > pol.max))
                return ERANGE;
            p.tb[type] = rta;
        }
        int step = RTA_ALIGN(rta->rta_len);
        rem -= step;
        a += step;
    }
    if (const rtattr *n = p.tb[IFLA_IFNAME]) {
        size_t plen = n->rta_len - RTA_LENGTH(0);
        // Copies up to the first NUL; the check above keeps this within 15 bytes, so ifname stays
        // terminated.
        memcpy(p.ifname, RTA_DATA(n), strnlen(static_cast<const char *>(RTA_DATA(n)), plen));
        p.has_ifname = true;
    }
    return 0;
}

// Sends an NLMSG_ERROR holding the negated errno (0 for an ack), followed by the request. An error
// echoes the whole request unless the socket asked for capped acks; otherwise only the header is
// echoed and NLM_F_CAPPED is set. Example: an ack is NLMSG_LENGTH(4 + 16) = 36 bytes.
void send_error(nl_socket &s, const nlmsghdr *req, int err)
{
    // Kept between calls and only ever grown, so it fits the largest echoed request so far.
    static std::vector<char> buf;
    bool echo = err != 0 && !s.cap_ack();
    size_t echo_len = echo ? req->nlmsg_len : sizeof(nlmsghdr);
    size_t total = NLMSG_LENGTH(sizeof(int) + echo_len);
    if (buf.size() < NLMSG_ALIGN(total))
        buf.resize(NLMSG_ALIGN(total));
    memset(buf.data(), 0, NLMSG_ALIGN(total));
    auto *h = reinterpret_cast<nlmsghdr *>(buf.data());
    h->nlmsg_len = static_cast<uint32_t>(total);
    h->nlmsg_type = NLMSG_ERROR;
    h->nlmsg_flags = echo ? 0 : F_CAPPED;
    h->nlmsg_seq = req->nlmsg_seq;
    h->nlmsg_pid = s.portid();
    int e = -err;
    memcpy(NLMSG_DATA(h), &e, sizeof(e));
    memcpy(static_cast<char *>(NLMSG_DATA(h)) + sizeof(int), req, echo_len);
    s.unicast(buf.data(), NLMSG_ALIGN(total));
}

int do_getlink(kernel &k, nl_socket &s, const nlmsghdr *h)
{
    parsed p;
    // A malformed request never reaches kernel::getlink, so it is counted and logged here.
    if (int err = parse_link_request(h, p)) {
        k.stats.getlink++;
        k.log_request("GETLINK malformed");
        return err;
    }
    int err = 0;
    const link *l = k.getlink(p.ifi->ifi_index, p.has_ifname ? p.ifname : nullptr, &err);
    if (!l)
        return err;
    char msg[LINK_MSG_MAX];
    size_t n = nl_link_msg(msg, sizeof(msg), *l, RTM_NEWLINK, 0, h->nlmsg_seq, s.portid(), 0);
    s.unicast(msg, n);
    return 0;
}

int do_setlink(kernel &k, const nlmsghdr *h)
{
    parsed p;
    if (int err = parse_link_request(h, p)) {
        k.stats.setlink++;
        k.log_request("SETLINK malformed");
        return err;
    }
    setlink_req r;
    r.index = p.ifi->ifi_index;
    r.ifi_flags = p.ifi->ifi_flags;
    r.ifi_change = p.ifi->ifi_change;
    if (p.has_ifname)
        r.ifname = p.ifname;
    // These point into the message, so they are only used during the k.setlink call below.
    if (const rtattr *a = p.tb[IFLA_MTU])
        r.mtu = static_cast<const uint8_t *>(RTA_DATA(a));
    if (const rtattr *a = p.tb[IFLA_ADDRESS]) {
        r.address = static_cast<const uint8_t *>(RTA_DATA(a));
        r.address_len = RTA_PAYLOAD(a);
    }
    if (const rtattr *a = p.tb[IFLA_BLADEINFO])
        r.bladeinfo = static_cast<const uint8_t *>(RTA_DATA(a));
    return k.setlink(r);
}

// Returns 0, a positive errno, or DUMP_STARTED.
int rtnl_msg(kernel &k, nl_socket &s, const nlmsghdr *h)
{
    uint16_t type = h->nlmsg_type;
    // Unknown types are refused before the length check.
    if (type > RTM_MAX_TYPE)
        return EOPNOTSUPP;
    // Shorter than a struct rtgenmsg: the kernel drops it without an error.
    if (h->nlmsg_len < NLMSG_LENGTH(1))
        return 0;
    // Example: type 18 gives 2, and so does 22; types below 16 never arrive here, because nl_input
    // filters them out.
    int kind = (type - RTM_BASE) & 3;
    if (kind == 2 && (h->nlmsg_flags & NLM_F_DUMP)) {
        if (type != RTM_GETLINK) {
            // Nothing but links lives on this blade: every other table dumps empty.
            char done[32];
            s.unicast(done, nl_done_msg(done, sizeof(done), h->nlmsg_seq, s.portid()));
            return DUMP_STARTED;
        }
        // A failed start is returned as an errno and reported by send_error.
        if (int err = s.start_dump(h->nlmsg_seq))
            return err;
        k.stats.dumps++;
        return DUMP_STARTED;
    }
    switch (type) {
    case RTM_GETLINK:
        return do_getlink(k, s, h);
    case RTM_SETLINK:
        return do_setlink(k, h);
    case RTM_NEWLINK: {
        // An existing link is changed as by RTM_SETLINK; this kernel creates none.
        parsed p;
        // Counted here before parsing; do_setlink later counts and logs the same message again as
        // a SETLINK.
        k.stats.newlink++;
        if (int err = parse_link_request(h, p))
            return err;
        const link *l = p.ifi->ifi_index > 0 ? k.links.by_index(p.ifi->ifi_index)
                        : p.has_ifname       ? k.links.by_name(p.ifname)
                                             : nullptr;
        // A missing link with NLM_F_CREATE asks for creation, which this kernel refuses; without
        // that flag it is ENODEV.
        if (!l)
            return (h->nlmsg_flags & NLM_F_CREATE) ? EOPNOTSUPP : ENODEV;
        if (h->nlmsg_flags & NLM_F_EXCL)
            return EEXIST;
        return do_setlink(k, h);
    }
    case RTM_DELLINK: {
        parsed p;
        k.stats.dellink++;
        if (int err = parse_link_request(h, p))
            return err;
        k.log_request("DELLINK index=%d", p.ifi->ifi_index);
        const link *l = p.ifi->ifi_index > 0 ? k.links.by_index(p.ifi->ifi_index)
                        : p.has_ifname       ? k.links.by_name(p.ifname)
                                             : nullptr;
        // ENODEV when an index or name was given but matches nothing; EINVAL when neither was
        // given.
        if (!l)
            return p.ifi->ifi_index > 0 || p.has_ifname ? ENODEV : EINVAL;
        return EOPNOTSUPP; // physical ports and zelvo interfaces have no rtnl delete
    }
    default:
        return EOPNOTSUPP;
    }
}

} // namespace

size_t nl_link_msg(char *buf, size_t cap, const link &l, uint16_t type, uint16_t flags,
                   uint32_t seq, uint32_t pid, uint32_t change)
{
    writer w{buf, cap};
    // nlmsg_len starts at 0 and is set once the full length is known.
    nlmsghdr h{0, type, flags, seq, pid};
    w.put(&h, sizeof(h), sizeof(h));
    ifinfomsg ifi{};
    ifi.ifi_family = 0;
    ifi.ifi_type = l.type;
    ifi.ifi_index = l.index;
    ifi.ifi_flags = l.reported_flags();
    ifi.ifi_change = change;
    w.put(&ifi, sizeof(ifi), sizeof(ifi));
    w.attr(IFLA_IFNAME, l.name, strlen(l.name) + 1);
    w.u32(IFLA_TXQLEN, 1000);
    // Down when not up; loopback reports unknown while up; for other links the carrier decides.
    uint8_t oper = !(l.flags & F_UP)         ? OPER_DOWN
                   : l.type == TYPE_LOOPBACK ? OPER_UNKNOWN
                   : l.carrier               ? OPER_UP
                                             : OPER_DOWN;
    w.u8(IFLA_OPERSTATE, oper);
    w.u8(IFLA_LINKMODE, 0);
    w.u32(IFLA_MTU, l.mtu);
    w.u32(IFLA_PROMISCUITY, l.promiscuity());
    if (l.has_mac) {
        static const uint8_t bcast_ether[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        static const uint8_t bcast_none[6] = {};
        w.attr(IFLA_ADDRESS, l.mac, 6);
        w.attr(IFLA_BROADCAST, l.type == TYPE_LOOPBACK ? bcast_none : bcast_ether, 6);
    }
    w.u32(IFLA_XFLAGS, l.xflags);
    if (l.has_bladeinfo) {
        const uint8_t bi[2] = {l.blade, l.cpblade};
        w.attr(IFLA_BLADEINFO, bi, sizeof(bi));
    }
    if (!l.kind.empty()) {
        size_t start = w.len;
        // The nested header is written with an empty payload and widened afterwards to cover
        // IFLA_INFO_KIND. Example: a 5-byte kind makes an inner attribute of 12 bytes, so the
        // outer rta_len is 16.
        rtattr *info = w.attr(IFLA_LINKINFO, nullptr, 0);
        w.attr(IFLA_INFO_KIND, l.kind.data(), l.kind.size());
        if (info)
            info->rta_len = static_cast<unsigned short>(w.len - start);
    }
    // Any overflow gives 0 rather than a partial message.
    if (!w.ok)
        return 0;
    reinterpret_cast<nlmsghdr *>(buf)->nlmsg_len = static_cast<uint32_t>(w.len);
    return w.len;
}

size_t nl_done_msg(char *buf, size_t cap, uint32_t seq, uint32_t pid)
{
    if (cap < NLMSG_LENGTH(sizeof(int)))
        return 0;
    // NLM_F_MULTI marks this as the end of a multipart reply; the payload is a single zero int.
    nlmsghdr h{NLMSG_LENGTH(sizeof(int)), NLMSG_DONE, NLM_F_MULTI, seq, pid};
    int zero = 0;
    memcpy(buf, &h, sizeof(h));
    memcpy(buf + sizeof(h), &zero, sizeof(zero));
    return NLMSG_LENGTH(sizeof(int));
}

void nl_input(kernel &k, nl_socket &s, const char *data, size_t len)
{
    while (len >= NLMSG_HDRLEN) {
        const auto *h = reinterpret_cast<const nlmsghdr *>(data);
        // A length shorter than a header or longer than the remaining data ends the walk silently;
        // earlier messages have already been answered.
        if (h->nlmsg_len < NLMSG_HDRLEN || len < h->nlmsg_len)
            return;
        int err = 0;
        // Only requests are handled, and control messages are skipped (acked on demand).
        if ((h->nlmsg_flags & NLM_F_REQUEST) && h->nlmsg_type >= NLMSG_MIN_TYPE)
            err = rtnl_msg(k, s, h);
        // Dumps end with their own NLMSG_DONE; any other message is acked on NLM_F_ACK, and an
        // error is reported even without that flag.
        if (err != DUMP_STARTED && ((h->nlmsg_flags & NLM_F_ACK) || err))
            send_error(s, h, err);
        size_t step = NLMSG_ALIGN(h->nlmsg_len);
        // The last message's padding may lie past the buffer, so the step is clamped to what
        // remains.
        if (step > len)
            step = len;
        data += step;
        len -= step;
    }
}

} // namespace bladesim
