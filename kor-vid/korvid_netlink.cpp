/*
 * Watches the kernel's link notifications, hands each link update to the registered callback sets,
 * and changes links through RTM_SETLINK requests and interface ioctls. korvid_netlink_init opens
 * three rtnetlink handles: a monitor subscribed to link events, a config handle for SETLINK
 * requests, and a dump handle. It learns the link attribute numbering before it arms the monitor's
 * read event. korvid_nl_recv passes each RTM_NEWLINK or RTM_DELLINK to korvid_nl_link, which
 * checks the attributes and calls every entry of nlcb_list in turn. On ENOBUFS or ECONNRESET it
 * restarts the daemon. The flag and xflag helpers open a control socket for each request, and the
 * interface update functions keep the korvid_interface record in step with what they request.
 */
#include "korvid_netlink.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>

#include "kseam.h"
#include "korvid_conf.h"
#include "korvid_linkattr.h"
#include "korvid_log.h"
#include "korvid_main.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"

// The monitor handle, joined to RTMGRP_LINK. An fd of -1 marks it closed, which both handle_open
// and korvid_netlink_close rely on.
struct rtnl_handle korvid_netlink_socket = {-1, {}, {}, 0, 0};
// Carries the RTM_SETLINK requests that set_link sends through rtnl_talk. No buffer sizes are set
// on it.
struct rtnl_handle korvid_netlink_config = {-1, {}, {}, 0, 0};
// Serves the numbering probe in korvid_netlink_init and every korvid_netlink_dump, so dump replies
// never arrive on the monitor's socket.
struct rtnl_handle korvid_netlink_dump_socket = {-1, {}, {}, 0, 0};
struct event korvid_netlink_event;
// Callback sets registered by other modules. Insertion is at the head, so the newest set is called
// first on each link message.
struct snlcb_list nlcb_list = SLIST_HEAD_INITIALIZER(nlcb_list);

namespace
{

// Attributes start after the 16-byte nlmsghdr and the 16-byte ifinfomsg.
constexpr int link_msg_hdrlen = 32;
// A link with this bit set is dispatched even when it reports no IFLA_ADDRESS.
constexpr uint32_t link_flag_noarp = 0x80;
constexpr uint16_t link_flag_running = 0x40;

// ---- message-type names -------------------------------------------------------------------

constexpr uint32_t type_names_first = 16;
// Types outside 16..97 never index the table; rtm_type2str checks the range first.
constexpr uint32_t type_names_last = 97;

// Built at compile time by an immediately invoked lambda. Every slot starts as "unknown", so gaps
// such as type 19 (index 3) stay "unknown".
constexpr auto type_names = [] {
    std::array<const char *, type_names_last - type_names_first + 1> names{};
    for (auto &name : names)
        name = "unknown";
    names[16 - type_names_first] = "RTM_NEWLINK";
    names[17 - type_names_first] = "RTM_DELLINK";
    names[18 - type_names_first] = "RTM_GETLINK";
    names[20 - type_names_first] = "RTM_NEWADDR";
    names[21 - type_names_first] = "RTM_DELADDR";
    names[22 - type_names_first] = "RTM_GETADDR";
    names[24 - type_names_first] = "RTM_NEWROUTE";
    names[25 - type_names_first] = "RTM_DELROUTE";
    names[26 - type_names_first] = "RTM_GETROUTE";
    names[96 - type_names_first] = "RTM_NEWBPF";
    names[97 - type_names_first] = "RTM_DELBPF";
    return names;
}();
// 97 - 16 + 1 = 82 slots.
static_assert(type_names.size() == 82);

// ---- link attribute policy ------------------------------------------------------------------

// What the daemon reads of an attribute; one that is too short counts as absent.
struct attr_policy {
    // Index into the tb array that apply_link_policy filters.
    int type;
    int min_len;  // payload bytes read
    bool cstring; // payload must hold its NUL
};

// IFLA_LINKINFO has a minimum of 0 and no string rule, so it always passes. It is listed only to
// document that it is read.
constexpr attr_policy link_policy[] = {
    {IFLA_ADDRESS, 6, false},  {IFLA_IFNAME, 1, true},     {IFLA_MTU, 4, false},
    {IFLA_XFLAGS, 2, false},   {IFLA_BLADEINFO, 2, false}, {IFLA_PROMISCUITY, 4, false},
    {IFLA_LINKINFO, 0, false},
};

// Example: an IFLA_IFNAME whose 4-byte payload is "eth0" with no NUL fails the memchr test and is
// dropped, so later strcmp and %s uses cannot run past it.
bool attr_usable(const struct rtattr *rta, const attr_policy &policy)
{
    const int len = RTA_PAYLOAD(rta);
    if (len < policy.min_len)
        return false;
    if (policy.cstring && memchr(RTA_DATA(const_cast<struct rtattr *>(rta)), '\0', len) == nullptr)
        return false;
    return true;
}

// Nulls rejected entries in place, so later nullptr checks treat them exactly like missing
// attributes. tb must have room for every type in link_policy.
void apply_link_policy(struct rtattr *tb[])
{
    for (const attr_policy &policy : link_policy) {
        if (tb[policy.type] != nullptr && !attr_usable(tb[policy.type], policy))
            tb[policy.type] = nullptr;
    }
}

// ---- socket buffers -------------------------------------------------------------------------

struct buffer_option {
    // The FORCE variant is tried first; the plain one is the fallback.
    int force; // root only, past net.core.[rw]mem_max
    int plain;
    const char *refused; // the message of a refused size
    const char *below;   // the message of a size the system capped
};

constexpr buffer_option recv_buffer = {SO_RCVBUFFORCE, SO_RCVBUF,
                                       "%s: Could not set recv buffer size to %d\n\n",
                                       "%s: %s: recv buffer size is %d, below the %d asked\n\n"};
constexpr buffer_option send_buffer = {SO_SNDBUFFORCE, SO_SNDBUF,
                                       "%s: Could not set snd buffer size to %d\n\n",
                                       "%s: %s: snd buffer size is %d, below the %d asked\n\n"};

// A refused size is only logged and init carries on, so a small buffer never stops the daemon.
void set_buffer_size(const char *fn, int fd, const buffer_option &opt, int size)
{
    if (kseam_nl_setsockopt(fd, SOL_SOCKET, opt.force, &size, sizeof(size)) < 0 &&
        kseam_nl_setsockopt(fd, SOL_SOCKET, opt.plain, &size, sizeof(size)) < 0) {
        korvid_log(LOG_INFO, opt.refused, fn, size);
        return;
    }
    // The system may cap a plain request silently; Linux reads back twice the size it keeps.
    int effective = 0;
    socklen_t len = sizeof(effective);
    // Linux reports double what it keeps. A request for 1 MiB capped at 512 KiB therefore reads
    // back 1 MiB and is not logged; one capped at 256 KiB reads back 512 KiB and is logged.
    if (kseam_nl_getsockopt(fd, SOL_SOCKET, opt.plain, &effective, &len) == 0 && effective < size)
        korvid_log(LOG_INFO, opt.below, fn, fn, effective, size);
}

// fd 0 is also treated as not open.
bool handle_open(const struct rtnl_handle &h)
{
    return h.fd > 0;
}

// Dump callback for the numbering probe. It only records evidence and never dispatches.
int observe_link(struct sockaddr_nl *, struct nlmsghdr *h, void *arg)
{
    korvid_linkattr_observe(static_cast<korvid_linkattr_evidence *>(arg), h);
    return 0;
}

// Which link attribute numbering the kernel uses: forced by the keyword, or read off the links
// of one dump before any message is dispatched.
int learn_numbering(const char *fn)
{
    korvid_linkattr_forget();
    korvid_linkattr_evidence evidence = {};
    // With a forced keyword no dump is made, and korvid_linkattr_learn receives empty evidence.
    if (korvid_linkattr_keyword() == KORVID_NUMBERING_AUTO) {
        if (rtnl_wilddump_request(&korvid_netlink_dump_socket, AF_UNSPEC, RTM_GETLINK) < 0 ||
            rtnl_dump_filter(&korvid_netlink_dump_socket, observe_link, &evidence, nullptr,
                             nullptr) < 0) {
            korvid_log(LOG_ERR, "%s: %s: link dump for the attribute numbering: %s\n\n", fn, fn,
                       strerror(errno));
            return -1;
        }
    }
    return korvid_linkattr_learn(fn, evidence);
}

} // namespace

// Returns a name for log lines; any out-of-range type yields "unknown".
const char *rtm_type2str(uint32_t type)
{
    if (type < type_names_first || type > type_names_last)
        return "unknown";
    return type_names[type - type_names_first];
}

// Parses the nested IFLA_LINKINFO payload and returns its IFLA_INFO_KIND attribute. It returns
// nullptr when either attribute is absent. The info array holds __IFLA_INFO_MAX slots, so the
// highest index passed is one less.
const struct rtattr *korvid_nl_linkinfo_kind(const struct rtattr *linkinfo)
{
    if (linkinfo == nullptr)
        return nullptr;
    struct rtattr *info[__IFLA_INFO_MAX] = {};
    auto *nested = const_cast<struct rtattr *>(linkinfo);
    parse_rtattr(info, __IFLA_INFO_MAX - 1, static_cast<struct rtattr *>(RTA_DATA(nested)),
                 RTA_PAYLOAD(nested));
    return info[IFLA_INFO_KIND];
}

// ---- monitor, dump and dispatch ------------------------------------------------------------

int korvid_netlink_init(void)
{
    static const char fn[] = "korvid_netlink_init";
    korvid_log(LOG_DEBUG, "%s: %s()\n\n", fn, fn);

    // A failed open returns at once and leaves the earlier handles open. korvid_netlink_close then
    // closes whichever ones have a valid fd.
    if (rtnl_open(&korvid_netlink_socket, RTMGRP_LINK) != 0)
        return -1;
    if (rtnl_open(&korvid_netlink_config, 0) != 0)
        return -1;
    if (rtnl_open(&korvid_netlink_dump_socket, 0) != 0)
        return -1;

    // Only the monitor and dump sockets get large buffers, because they receive bursts; the config
    // socket keeps the defaults.
    set_buffer_size(fn, korvid_netlink_socket.fd, recv_buffer, KORVID_NETLINK_BUFSIZE);
    set_buffer_size(fn, korvid_netlink_socket.fd, send_buffer, KORVID_NETLINK_BUFSIZE);
    set_buffer_size(fn, korvid_netlink_dump_socket.fd, recv_buffer, KORVID_NETLINK_BUFSIZE);
    set_buffer_size(fn, korvid_netlink_dump_socket.fd, send_buffer, KORVID_NETLINK_BUFSIZE);
    // The monitor's read event is added only after this, so no notification is parsed before the
    // numbering is known.
    if (learn_numbering(fn) != 0)
        return -1;

    // EV_PERSIST keeps the event armed after each callback. The handle is passed as the argument
    // that korvid_nl_recv casts back.
    event_set(&korvid_netlink_event, korvid_netlink_socket.fd, EV_READ | EV_PERSIST, korvid_nl_recv,
              &korvid_netlink_socket);
    if (event_add(&korvid_netlink_event, nullptr) != 0) {
        korvid_log(LOG_ERR, "%s: %s: event_add: %s\n\n", fn, fn, strerror(errno));
        return -1;
    }
    return 0;
}

int korvid_netlink_register_callbacks(korvid_nl_cb *cb)
{
    static const char fn[] = "korvid_netlink_register_callbacks";
    // The callback set is copied by value into a zeroed entry, so the caller's struct need not
    // outlive the registration.
    auto *entry =
        static_cast<korvid_netlink_callback *>(calloc(1, sizeof(korvid_netlink_callback)));
    korvid_log(LOG_DEBUG, "%s: %s()\n\n", fn, fn);
    if (entry == nullptr) {
        korvid_log(LOG_CRIT, "%s: Not enough memory\n\n", fn);
        return -1;
    }
    entry->cb = *cb;
    SLIST_INSERT_HEAD(&nlcb_list, entry, next);
    return 0;
}

int korvid_netlink_unregister_callbacks(korvid_nl_cb *cb)
{
    static const char fn[] = "korvid_netlink_unregister_callbacks";
    korvid_log(LOG_DEBUG, "%s: %s()\n\n", fn, fn);
    korvid_netlink_callback *entry;
    SLIST_FOREACH(entry, &nlcb_list, next)
    {
        // An entry matches when all four pointers are equal. Only the first match is removed, so a
        // set registered twice needs two unregister calls. The function returns -1 when nothing
        // matches.
        if (entry->cb.newlink == cb->newlink && entry->cb.dellink == cb->dellink &&
            entry->cb.newblade == cb->newblade && entry->cb.delblade == cb->delblade) {
            SLIST_REMOVE(&nlcb_list, entry, korvid_netlink_callback, next);
            free(entry);
            return 0;
        }
    }
    return -1;
}

int korvid_netlink_dump(void)
{
    static const char fn[] = "korvid_netlink_dump";
    if (rtnl_wilddump_request(&korvid_netlink_dump_socket, AF_UNSPEC, RTM_GETLINK) < 0) {
        korvid_log(LOG_ERR, "%s: %s: send RTM_GETLINK dump request\n\n", fn, fn);
        return -1;
    }
    // A null argument means no name filter, so every link in the reply reaches the callbacks just
    // as live notifications do.
    if (rtnl_dump_filter(&korvid_netlink_dump_socket, korvid_nl_link, nullptr, korvid_nl_link,
                         nullptr) < 0) {
        korvid_log(LOG_ERR, "%s: %s: error when parsing RTM_GETLINK dump response\n\n", fn, fn);
        return -1;
    }
    return 0;
}

int korvid_netlink_close(void)
{
    static const char fn[] = "korvid_netlink_close";
    korvid_log(LOG_DEBUG, "%s: %s()\n\n", fn, fn);
    // The monitor's event is deleted before its socket closes, so libevent never watches a closed
    // descriptor.
    if (handle_open(korvid_netlink_socket)) {
        // An init that failed before setting the event leaves nothing to delete.
        if (event_initialized(&korvid_netlink_event) && event_del(&korvid_netlink_event) != 0)
            korvid_log(LOG_DEBUG, "%s: %s: event_del failed to delete korvid_netlink_event\n\n", fn,
                       fn);
        rtnl_close(&korvid_netlink_socket);
    }
    if (handle_open(korvid_netlink_config))
        rtnl_close(&korvid_netlink_config);
    if (handle_open(korvid_netlink_dump_socket))
        rtnl_close(&korvid_netlink_dump_socket);
    // All three handles are reset unconditionally, so a second close does nothing and a later init
    // can reopen them.
    korvid_netlink_socket.fd = -1;
    korvid_netlink_config.fd = -1;
    korvid_netlink_dump_socket.fd = -1;
    return 0;
}

void korvid_nl_recv(int, short, void *data)
{
    static const char fn[] = "korvid_nl_recv";
    auto *rth = static_cast<struct rtnl_handle *>(data);
    int received;
    int err;
    {
        // The updates that a burst of notifications makes leave in one write per peer.
        korvid_tcp_held held;
        received = rtnl_recv_msg(rth, korvid_accept_nl_msg, nullptr);
        err = errno;
    }
    // Any non-negative count means the messages were handled and nothing more is done.
    if (received >= 0)
        return;
    korvid_log(LOG_ERR, "%s: %s: %s\n", fn, fn, strerror(err));
    // ECONNRESET: the monitor's channel itself is gone (only a simulator that went away does
    // that; a kernel socket never ends). Its read event would fire for ever: start over, as
    // after an overflow.
    if (err == ENOBUFS || err == ECONNRESET) {
        korvid_log(LOG_CRIT, "%s: %s: we lost netlink synchronization\n", fn, fn);
        korvid_restart();
    }
}

// Every other message type on the monitor is ignored, and 0 lets rtnl_recv_msg go on to the next
// message.
int korvid_accept_nl_msg(struct sockaddr_nl *s, struct nlmsghdr *h, void *)
{
    if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK)
        korvid_nl_link(s, h, nullptr);
    return 0;
}

// arg is an optional interface name; only that link is dispatched. Example: an nlmsg_len of 20
// gives a len of -12, and -1 is returned. Links missing a needed attribute return 0 and are
// skipped without an error.
int korvid_nl_link(struct sockaddr_nl *, struct nlmsghdr *h, void *arg)
{
    static const char fn[] = "korvid_nl_link";
    const char *filter_name = static_cast<const char *>(arg);
    const int len = static_cast<int>(h->nlmsg_len) - link_msg_hdrlen;
    if (len < 0) {
        korvid_log(LOG_DEBUG, "%s: %s: %s bad length %d\n\n", fn, fn, rtm_type2str(h->nlmsg_type),
                   len);
        return -1;
    }
    auto *ifi = static_cast<struct ifinfomsg *>(NLMSG_DATA(h));
    struct rtattr *tb[__IFLA_MAX] = {};
    korvid_linkattr_parse(tb, IFLA_RTA(ifi), len);
    apply_link_policy(tb);

    // The name and MTU are required for both new and deleted links; without them no callback runs.
    if (tb[IFLA_IFNAME] == nullptr) {
        korvid_log(LOG_DEBUG, "%s: %s: %s no IFLA_IFNAME attribute\n\n", fn, fn,
                   rtm_type2str(h->nlmsg_type));
        return 0;
    }
    const char *name = static_cast<const char *>(RTA_DATA(tb[IFLA_IFNAME]));
    if (tb[IFLA_MTU] == nullptr) {
        korvid_log(LOG_DEBUG, "%s: %s: %s no IFLA_MTU attribute for %s\n\n", fn, fn,
                   rtm_type2str(h->nlmsg_type), name);
        return 0;
    }
    // strcmp is safe here because the policy has already ensured the name holds its NUL.
    if (filter_name != nullptr && strcmp(filter_name, name) != 0)
        return 0;
    korvid_log(LOG_DEBUG, "%s: %s: filter in interface %s\n\n", fn, fn, name);
    // A missing address is tolerated only for a NOARP link. Its callbacks then see
    // tb[IFLA_ADDRESS] as nullptr.
    if (tb[IFLA_ADDRESS] == nullptr && !(ifi->ifi_flags & link_flag_noarp)) {
        korvid_log(LOG_DEBUG, "%s: %s: %s no IFLA_ADDRESS attribute for %s\n\n", fn, fn,
                   rtm_type2str(h->nlmsg_type), name);
        return 0;
    }

    // Every registered set sees the message. A set without the matching handler is passed over.
    // The tb pointers point into h and are valid only during the call.
    korvid_netlink_callback *entry = SLIST_FIRST(&nlcb_list);
    while (entry != nullptr) {
        if (entry->cb.newlink != nullptr && h->nlmsg_type == RTM_NEWLINK)
            entry->cb.newlink(ifi, tb);
        else if (entry->cb.dellink != nullptr && h->nlmsg_type == RTM_DELLINK)
            entry->cb.dellink(ifi, tb);
        entry = SLIST_NEXT(entry, next);
    }
    return 0;
}

// ---- link control ------------------------------------------------------------------------

namespace
{

// These are the router kernel's private ioctls, refused on a stock-numbered kernel.
bool router_only_request(unsigned long req)
{
    return req == SIOCGIFXFLAGS || req == SIOCSIFXFLAGS || req == SIOCSIFRUNNING;
}

// A control socket for one interface request, closed on every path.
class ctl_socket
{
  public:
    // fd_ is -1 when get_ctl_fd fails. Callers test ok() and return -1 without sending anything.
    ctl_socket() : fd_(get_ctl_fd()) {}
    ~ctl_socket()
    {
        if (fd_ >= 0)
            kseam_ctl_close(fd_);
    }
    // Not copyable, so the descriptor is closed exactly once.
    ctl_socket(const ctl_socket &) = delete;
    ctl_socket &operator=(const ctl_socket &) = delete;
    bool ok() const { return fd_ >= 0; }
    // The router kernel's private requests are never sent to a stock kernel, which may give
    // their numbers another meaning.
    int request(unsigned long req, struct ifreq *ifr) const
    {
        // errno is set to EOPNOTSUPP, so callers that log strerror(errno) report the refusal like
        // a failed ioctl.
        if (router_only_request(req) && korvid_linkattr_numbering() == KORVID_NUMBERING_STOCK) {
            korvid_log(LOG_ERR,
                       "korvid_netlink: %s: xflags and the running state need the router kernel; "
                       "this kernel has stock link numbering\n\n",
                       ifr->ifr_name);
            errno = EOPNOTSUPP;
            return -1;
        }
        return kseam_ioctl(fd_, req, ifr);
    }

  private:
    int fd_;
};

// The struct is zeroed and at most IFNAMSIZ - 1 bytes are copied, so ifr_name stays terminated
// even for a longer name, which is truncated.
struct ifreq make_ifreq(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return ifr;
}

uint16_t word_of(const struct ifreq &ifr)
{
    return static_cast<uint16_t>(ifr.ifr_flags);
}
// The words travel signed in ifr_flags; bit 15 makes them negative.
int signed_word(const struct ifreq &ifr)
{
    // Example: a word of 0x8000 comes back as -32768, not 32768.
    return static_cast<int16_t>(ifr.ifr_flags);
}
void set_word(struct ifreq &ifr, uint16_t word)
{
    ifr.ifr_flags = static_cast<short>(word);
}

// The bits that an RTM_SETLINK with ifi_change 0 replaces: UP, DEBUG, NOTRAILERS, NOARP,
// PROMISC, ALLMULTI, MULTICAST, PORTSEL, AUTOMEDIA, DYNAMIC. The others (the carrier above
// all) are the kernel's own and a request carrying them changes nothing.
constexpr uint16_t link_flags_writable = 0xf3a5;

// Example: a record of 0x1043 and flags of 0x1003 differ only in 0x40, which is outside 0xf3a5.
// Only the record changes. With flags of 0x1042, bit 0 is writable, so a SETLINK is sent. The
// record is updated before the request is made.
int set_static_flags(korvid_interface *intf, uint16_t flags)
{
    static const char fn[] = "set_static_flags";
    if (intf->interface_flags == flags)
        return 0;
    // The record holds what the link last reported. A word that differs from it only in bits
    // the request cannot write (an update from the server that still carries the carrier
    // before the one just reported) would be a blocking round trip that changes nothing.
    if (((intf->interface_flags ^ flags) & link_flags_writable) == 0) {
        intf->interface_flags = flags;
        return 0;
    }
    korvid_log(LOG_DEBUG, "%s: %s: ifindex %u: set flags %04x\n\n", fn, fn, intf->interface_index,
               flags);
    intf->interface_flags = flags;
    // Sends flags only: data is nullptr, so no attribute and no numbering lookup are involved.
    return set_link(intf->interface_index, flags, 0, nullptr, 0);
}

} // namespace

// Sends one RTM_SETLINK on the config handle, with at most one attribute. The payload may be up to
// 128 - RTA_LENGTH(0) = 124 bytes; larger data returns -12, and so does an addattr_l failure. An
// attribute the kernel's numbering cannot express, and a failed rtnl_talk, return -1.
int set_link(uint32_t ifindex, uint32_t flags, uint32_t type, const void *data, size_t size)
{
    static const char fn[] = "set_link";
    struct {
        struct nlmsghdr n;
        struct ifinfomsg i;
        char buf[128];
    } req;
    memset(&req, 0, sizeof(req));
    static_assert(sizeof(req) == 160);
    if (size > sizeof(req.buf) - RTA_LENGTH(0))
        return -12;

    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    req.n.nlmsg_type = RTM_SETLINK;
    req.n.nlmsg_flags = NLM_F_REQUEST;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_index = static_cast<int>(ifindex);
    req.i.ifi_flags = flags;
    // type is translated only when there is data; a flags-only request sends no attribute.
    const int kernel_type = data != nullptr ? korvid_linkattr_out(static_cast<int>(type)) : 0;
    if (kernel_type < 0) {
        korvid_log(LOG_ERR,
                   "%s: %s(ifindex %d, type %x): the attribute needs the router kernel; this "
                   "kernel has stock link numbering\n\n",
                   fn, fn, static_cast<int>(ifindex), type);
        errno = EOPNOTSUPP;
        return -1;
    }
    if (data != nullptr &&
        addattr_l(&req.n, sizeof(req), kernel_type, data, static_cast<int>(size)) < 0)
        return -12;
    if (rtnl_talk(&korvid_netlink_config, &req.n, 0, 0, nullptr, nullptr, nullptr) < 0) {
        korvid_log(LOG_ERR, "%s: %s(ifindex %d, flags %04x, type %x): failed\n\n", fn, fn,
                   static_cast<int>(ifindex), flags, type);
        return -1;
    }
    return 0;
}

// Tries AF_INET, then AF_PACKET, then AF_INET6, and returns the first socket opened. If all three
// fail, errno and the log report the first failure, not the last.
int get_ctl_fd(void)
{
    static const char fn[] = "get_ctl_fd";
    constexpr int families[] = {AF_INET, AF_PACKET, AF_INET6};
    int first_errno = 0;
    for (const int family : families) {
        const int fd = kseam_ctl_socket(family);
        if (fd >= 0)
            return fd;
        if (first_errno == 0)
            first_errno = errno;
    }
    errno = first_errno;
    korvid_log(LOG_ERR, "%s: %s: Cannot create control socket: %s\n\n", fn, fn,
               strerror(first_errno));
    return -1;
}

int korvid_set_mtu(uint32_t ifindex, uint32_t mtu)
{
    static const char fn[] = "korvid_set_mtu";
    korvid_log(LOG_DEBUG, "%s: %s: ifindex %u: set mtu %u bytes\n\n", fn, fn, ifindex, mtu);
    // The 4-byte value is sent in host byte order, as rtnetlink expects.
    return set_link(ifindex, 0, IFLA_MTU, &mtu, sizeof(mtu));
}

int set_bladeinfo(uint32_t ifindex, uint8_t bladeid, uint8_t cpbladeid)
{
    static const char fn[] = "set_bladeinfo";
    korvid_log(LOG_DEBUG, "%s: %s: ifindex %u: set blade ID %u cpblade ID %u\n\n", fn, fn, ifindex,
               bladeid, cpbladeid);
    const ifla_bladeinfo info = {bladeid, cpbladeid};
    // A two-byte attribute holding the blade and cpblade IDs, in that order.
    return set_link(ifindex, 0, IFLA_BLADEINFO, &info, sizeof(info));
}

// The size argument is ignored: exactly 6 bytes are always sent.
int korvid_set_mac(uint32_t ifindex, const uint8_t *mac, size_t)
{
    static const char fn[] = "korvid_set_mac";
    char text[18];
    // Formatting is skipped unless debug logging is on.
    if (ifd_loglevel >= LOG_DEBUG)
        korvid_log(LOG_DEBUG, "%s: %s: ifindex %u: set mac %s\n\n", fn, fn, ifindex,
                   dump_mac(mac, text, sizeof(text)));
    return set_link(ifindex, 0, IFLA_ADDRESS, mac, 6);
}

// Returns the interface's flag word sign-extended, or -1 when no socket could be opened or the
// ioctl failed.
int korvid_get_flags(const char *name)
{
    static const char fn[] = "korvid_get_flags";
    const ctl_socket ctl;
    korvid_log(LOG_DEBUG, "%s: %s(%s, %04x)\n\n", fn, fn, name, 0);
    if (!ctl.ok())
        return -1;
    struct ifreq ifr = make_ifreq(name);
    if (ctl.request(SIOCGIFFLAGS, &ifr) < 0) {
        korvid_log(LOG_ERR, "%s: %s(%s): get flags failed: %s\n\n", fn, fn, name, strerror(errno));
        return -1;
    }
    return signed_word(ifr);
}

// Reads the flag word, then sets only the bits under mask. Example: old 0x1043, flags 0x0001, mask
// 0x0041. old & mask is 0x0041 and wanted is 0x0001, so the word sent is 0x0001 | 0x1002 = 0x1003.
// RUNNING was 0x40 in old and 0 in wanted, so SIOCSIFRUNNING follows.
int korvid_set_flags(const char *name, uint16_t flags, uint16_t mask)
{
    static const char fn[] = "korvid_set_flags";
    const ctl_socket ctl;
    const auto wanted = static_cast<uint16_t>(flags & mask);
    korvid_log(LOG_DEBUG, "%s: %s(%s, %04x)\n\n", fn, fn, name, wanted);
    if (!ctl.ok())
        return -1;
    struct ifreq ifr = make_ifreq(name);
    if (ctl.request(SIOCGIFFLAGS, &ifr) < 0) {
        korvid_log(LOG_ERR, "%s: %s(%s): get flags failed: %s\n\n", fn, fn, name, strerror(errno));
        return -1;
    }
    const uint16_t old = word_of(ifr);
    korvid_log(LOG_DEBUG, "%s: %s(%s): active flags: %04x\n\n", fn, fn, name, old);
    if ((old & mask) == wanted)
        return 0;

    set_word(ifr, static_cast<uint16_t>(wanted | (old & ~mask)));
    korvid_log(LOG_DEBUG, "%s: %s(%s): ioctl set flags %04x\n\n", fn, fn, name, wanted);
    if (ctl.request(SIOCSIFFLAGS, &ifr) < 0) {
        korvid_log(LOG_ERR, "%s: %s(%s): set flags failed: %s\n\n", fn, fn, name, strerror(errno));
        return -1;
    }
    korvid_log(LOG_DEBUG, "%s: %s(%s): test running: %04x != %04x\n\n", fn, fn, name,
               old & link_flag_running, wanted & link_flag_running);
    // When mask excludes RUNNING, both sides are 0 and no running request is sent.
    if ((old & mask & link_flag_running) == (wanted & link_flag_running))
        return 0;
    // The carrier is not a changeable flag: the router kernel takes it by its own request.
    korvid_log(LOG_DEBUG, "%s: %s(%s): set running flag: %s\n\n", fn, fn, name,
               (wanted & link_flag_running) ? "running" : "no carrier");
    // ifr still holds the merged word written by SIOCSIFFLAGS, and that word carries the wanted
    // RUNNING bit.
    if (ctl.request(SIOCSIFRUNNING, &ifr) < 0) {
        korvid_log(LOG_ERR, "%s: %s(%s): set running flag failed: %s\n\n", fn, fn, name,
                   strerror(errno));
        return -1;
    }
    return 0;
}

// The socket is closed at the end of this block, before korvid_set_flags opens its own, so two
// sockets are never open at once. An unchanged masked word returns 0 without a second read.
int korvid_change_flags(const char *name, uint16_t flags, uint16_t mask)
{
    static const char fn[] = "korvid_change_flags";
    uint16_t current;
    {
        const ctl_socket ctl;
        korvid_log(LOG_DEBUG, "%s: %s(%s, %04x)\n\n", fn, fn, name, flags);
        if (!ctl.ok())
            return -1;
        struct ifreq ifr = make_ifreq(name);
        if (ctl.request(SIOCGIFFLAGS, &ifr) < 0) {
            korvid_log(LOG_ERR, "%s: %s(%s): get flags failed: %s\n\n", fn, fn, name,
                       strerror(errno));
            return -1;
        }
        current = word_of(ifr);
    }
    if ((current & mask) == (flags & mask)) {
        korvid_log(LOG_DEBUG, "%s: %s(%s): active flags: %04x no changes\n\n", fn, fn, name,
                   current);
        return 0;
    }
    return korvid_set_flags(name, flags, mask);
}

int korvid_get_xflags(const char *name)
{
    static const char fn[] = "korvid_get_xflags";
    const ctl_socket ctl;
    if (!ctl.ok())
        return -1;
    korvid_log(LOG_DEBUG, "%s: %s(%s): get xflags\n\n", fn, fn, name);
    struct ifreq ifr = make_ifreq(name);
    if (ctl.request(SIOCGIFXFLAGS, &ifr) < 0) {
        korvid_log(LOG_ERR, "%s: %s(%s): get xflags failed: %s\n\n", fn, fn, name, strerror(errno));
        return -1;
    }
    return signed_word(ifr);
}

// Replaces the whole xflags word, with no mask. An equal word sends no set request.
int korvid_set_xflags(const char *name, uint16_t xflags)
{
    static const char fn[] = "korvid_set_xflags";
    const ctl_socket ctl;
    if (!ctl.ok())
        return -1;
    korvid_log(LOG_DEBUG, "%s: %s(%s): set xflags %04x\n\n", fn, fn, name, xflags);
    struct ifreq ifr = make_ifreq(name);
    if (ctl.request(SIOCGIFXFLAGS, &ifr) < 0) {
        korvid_log(LOG_ERR, "%s: %s(%s): get xflags failed: %s\n\n", fn, fn, name, strerror(errno));
        return -1;
    }
    const uint16_t active = word_of(ifr);
    korvid_log(LOG_DEBUG, "%s: %s(%s): active xflags %04x\n\n", fn, fn, name, active);
    if (active == xflags)
        return 0;
    korvid_log(LOG_DEBUG, "%s: %s(%s): ioctl set xflags %04x\n\n", fn, fn, name, xflags);
    set_word(ifr, xflags);
    if (ctl.request(SIOCSIFXFLAGS, &ifr) < 0) {
        korvid_log(LOG_ERR, "%s: %s(%s): set xflags failed: %s\n\n", fn, fn, name, strerror(errno));
        return -1;
    }
    return 0;
}

// The word goes to SIOCSIFRUNNING exactly as given; only its RUNNING bit is logged. The ioctl's
// result is returned.
int korvid_set_running_flags(const char *name, uint16_t flags)
{
    static const char fn[] = "korvid_set_running_flags";
    const ctl_socket ctl;
    if (!ctl.ok())
        return -1;
    korvid_log(LOG_DEBUG, "%s: %s: set running flags %04x\n\n", fn, fn, flags & link_flag_running);
    struct ifreq ifr = make_ifreq(name);
    set_word(ifr, flags);
    const int result = ctl.request(SIOCSIFRUNNING, &ifr);
    if (result < 0)
        korvid_log(LOG_ERR, "%s: %s: set running flag failed: %s\n\n", fn, fn, strerror(errno));
    return result;
}

// The record's RUNNING bit follows wanted whatever the request returned. Its other bits are left
// unchanged.
int korvid_interface_server_update(korvid_interface *intf, uint16_t flags)
{
    const uint16_t wanted = korvid_protocol_build_flags(intf, flags);
    const int result = korvid_set_running_flags(intf->interface_name, wanted);
    intf->interface_flags = static_cast<uint16_t>((intf->interface_flags & ~link_flag_running) |
                                                  (wanted & link_flag_running));
    return result;
}

// The MTU is recorded before it is set. A failed MTU request returns at once and no flags are
// sent.
int korvid_interface_client_update(korvid_interface *intf, uint32_t mtu, uint16_t flags)
{
    static const char fn[] = "korvid_interface_client_update";
    if (intf->interface_mtu != mtu) {
        intf->interface_mtu = mtu;
        const int result = korvid_set_mtu(intf->interface_index, mtu);
        if (result != 0)
            return result;
    }

    int result;
    uint16_t wanted;
    if (korvid_use_secondary_interfaces) {
        // The mask equals the word: bits are only ever set on this path.
        wanted = korvid_protocol_build_flags(intf, flags);
        // Example: if wanted is 0x1001, only UP and 0x1000 are forced on, and bits clear in wanted
        // keep their current value.
        result = korvid_set_flags(intf->interface_name, wanted, wanted);
    } else {
        wanted = flags;
        const uint16_t mask = intf->interface_static_flags_mask;
        if (mask != 0) {
            // Example: flags 0x1043, mask 0x0001, static flags 0x0000 give 0x1042, which keeps the
            // link down whatever the peer sent.
            wanted = static_cast<uint16_t>((flags & ~mask) | (intf->interface_static_flags & mask));
            korvid_log(LOG_DEBUG, "%s: %s: <%s> force static flags: %04x -> %04x\n\n", fn, fn,
                       intf->interface_name, flags, wanted);
        }
        result = set_static_flags(intf, wanted);
    }
    // The record takes wanted whatever result comes back.
    intf->interface_flags = wanted;
    return result;
}

// mac, mtu and flags are what the link reported; the record's values are pushed back to the link
// where they differ. The function stops at the first failure, so later fields are left as they
// were.
int korvid_interface_configure(korvid_interface *intf, const uint8_t *mac, uint32_t mtu,
                               uint16_t flags, uint16_t mask)
{
    // A link without an address differs from any address the record holds.
    if ((mac == nullptr || memcmp(intf->interface_mac, mac, sizeof(intf->interface_mac)) != 0) &&
        korvid_set_mac(intf->interface_index, intf->interface_mac, sizeof(intf->interface_mac)) !=
            0)
        return -1;
    if (intf->interface_mtu != mtu &&
        korvid_set_mtu(intf->interface_index, intf->interface_mtu) != 0)
        return -1;
    if (intf->interface_flags != flags &&
        korvid_set_flags(intf->interface_name, intf->interface_flags, mask) != 0)
        return -1;
    return 0;
}

int korvid_blade_set(uint8_t, uint8_t, const uint8_t *)
{
    // Always returns -1 and touches nothing.
    return -1;
}

// Example: bytes 00 1A 2B 3C 4D 5E give "00:1A:2B:3C:4D:5E". The loop writes a sixth ':' at index
// 17, and n = 17 leaves it out. With len 8 the result is "00:1A:2".
char *dump_mac(const uint8_t *mac, char *buf, size_t len)
{
    // Formatted by hand: it is on the path of every packet and link event. A short buffer
    // gets what fits, always terminated, as with snprintf.
    static constexpr char null_mac[] = "(Null MAC)";
    static constexpr char hex[] = "0123456789ABCDEF";
    char text[18];
    const char *src = null_mac;
    size_t n = sizeof(null_mac) - 1;
    if (mac != nullptr) {
        for (size_t i = 0; i < 6; i++) {
            text[3 * i] = hex[mac[i] >> 4];
            text[3 * i + 1] = hex[mac[i] & 0x0f];
            text[3 * i + 2] = ':';
        }
        src = text;
        n = 17;
    }
    // A zero-length buffer cannot hold even the terminator, so it is returned untouched.
    if (len == 0)
        return buf;
    if (n > len - 1)
        n = len - 1;
    memcpy(buf, src, n);
    buf[n] = '\0';
    return buf;
}
