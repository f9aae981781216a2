#include "libntlnk.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <libmnl/libmnl.h>

#include "kseam.h"

namespace
{

// The kernel sizes a dump datagram after the reader's buffer, up to 32 KiB.
constexpr size_t recv_buf_size = 64 * 1024;
// A request handle only ever reads acks; anything larger is not ours.
constexpr size_t ack_buf_size = 8 * 1024;
// Datagrams read by one rtnl_recv_msg call before the event loop gets its turn back: enough
// to empty a monitor's full 4 MiB buffer of link notifications (about 5,400) in one turn, so
// that a storm is drained before the next blocking request waits on the kernel.
constexpr int recv_batch = 8192;

// Notifications carry sequence 0, so ours start at 1 and skip 0 on wrap-around.
uint32_t next_seq(struct rtnl_handle *rth)
{
    if (++rth->seq == 0)
        ++rth->seq;
    return rth->seq;
}

// One datagram. -1 with errno on failure; a cut datagram is EMSGSIZE.
ssize_t recv_datagram(int fd, void *buf, size_t size, int flags, struct sockaddr_nl *from)
{
    for (;;) {
        struct iovec iov = {buf, size};
        struct msghdr msg = {};
        *from = {};
        msg.msg_name = from;
        msg.msg_namelen = sizeof(*from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = kseam_nl_recvmsg(fd, &msg, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (msg.msg_flags & MSG_TRUNC) {
            errno = EMSGSIZE;
            return -1;
        }
        // The kernel never sends an empty datagram; a simulator that went away does.
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        return n;
    }
}

int send_request(struct rtnl_handle *rth, const struct nlmsghdr *n, uint32_t pid, uint32_t groups)
{
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = pid;
    to.nl_groups = groups;
    for (;;) {
        const ssize_t sent = kseam_nl_sendto(rth->fd, n, n->nlmsg_len, &to);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return -1;
        if (static_cast<size_t>(sent) != n->nlmsg_len) {
            errno = EMSGSIZE;
            return -1;
        }
        return 0;
    }
}

// mnl_nlmsg_ok compares the header's length as an int: a length of 2 GiB or more passes
// as negative, and mnl_nlmsg_next then leaves the datagram. Compared unsigned here.
bool nlmsg_ok(const struct nlmsghdr *h, int len)
{
    return len >= static_cast<int>(sizeof(struct nlmsghdr)) &&
           h->nlmsg_len >= sizeof(struct nlmsghdr) && h->nlmsg_len <= static_cast<unsigned>(len);
}

bool is_reply_to(const struct rtnl_handle *rth, const struct nlmsghdr *h, uint32_t seq)
{
    return h->nlmsg_pid == rth->local.nl_pid && h->nlmsg_seq == seq;
}

// The error code of an NLMSG_ERROR message: 0 for an ack, else a positive errno.
int error_of(const struct nlmsghdr *h)
{
    if (mnl_nlmsg_get_payload_len(h) < sizeof(struct nlmsgerr))
        return EBADMSG;
    const auto *err = static_cast<const struct nlmsgerr *>(mnl_nlmsg_get_payload(h));
    if (err->error == 0)
        return 0;
    // INT_MIN has no positive counterpart (and is no errno).
    return err->error < 0 && err->error != INT_MIN ? -err->error : EPROTO;
}

} // namespace

int rtnl_open(struct rtnl_handle *rth, unsigned subscriptions)
{
    memset(rth, 0, sizeof(*rth));
    rth->fd = kseam_nl_socket(NETLINK_ROUTE);
    if (rth->fd < 0)
        return -1;
    rth->local.nl_family = AF_NETLINK;
    rth->local.nl_groups = subscriptions;
    if (kseam_nl_bind(rth->fd, &rth->local) < 0 || kseam_nl_getsockname(rth->fd, &rth->local) < 0) {
        const int saved = errno;
        kseam_nl_close(rth->fd);
        rth->fd = -1;
        errno = saved;
        return -1;
    }
    rth->peer.nl_family = AF_NETLINK;
    return 0;
}

void rtnl_close(struct rtnl_handle *rth)
{
    if (rth->fd >= 0)
        kseam_nl_close(rth->fd);
    rth->fd = -1;
}

int rtnl_recv_msg(struct rtnl_handle *rth, rtnl_filter_t filter, void *arg)
{
    alignas(struct nlmsghdr) static char buf[recv_buf_size];
    int count = 0;
    for (int i = 0; i < recv_batch; i++) {
        struct sockaddr_nl from;
        const ssize_t n = recv_datagram(rth->fd, buf, sizeof(buf), MSG_DONTWAIT, &from);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return -1;
        }
        int len = static_cast<int>(n);
        for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); nlmsg_ok(h, len);
             h = mnl_nlmsg_next(h, &len)) {
            filter(&from, h, arg);
            count++;
        }
    }
    return count;
}

int rtnl_wilddump_request(struct rtnl_handle *rth, int family, int type)
{
    alignas(struct nlmsghdr) char buf[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct ifinfomsg))];
    struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = static_cast<uint16_t>(type);
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = rth->dump = next_seq(rth);
    auto *ifi =
        static_cast<struct ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct ifinfomsg)));
    ifi->ifi_family = static_cast<unsigned char>(family);
    return send_request(rth, nlh, 0, 0);
}

int rtnl_dump_filter(struct rtnl_handle *rth, rtnl_filter_t filter, void *arg1, rtnl_filter_t junk,
                     void *arg2)
{
    alignas(struct nlmsghdr) static char buf[recv_buf_size];
    int failure = 0;
    for (;;) {
        struct sockaddr_nl from;
        const ssize_t n = recv_datagram(rth->fd, buf, sizeof(buf), 0, &from);
        if (n < 0)
            return -1;
        int len = static_cast<int>(n);
        for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); nlmsg_ok(h, len);
             h = mnl_nlmsg_next(h, &len)) {
            if (!is_reply_to(rth, h, rth->dump)) {
                if (junk != nullptr)
                    junk(&from, h, arg2);
                continue;
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                // NLMSG_DONE carries the dump's own error code, when it broke off.
                if (failure == 0 && mnl_nlmsg_get_payload_len(h) >= sizeof(int)) {
                    int err;
                    memcpy(&err, mnl_nlmsg_get_payload(h), sizeof(err));
                    if (err < 0)
                        failure = err != INT_MIN ? -err : EPROTO;
                }
                if (failure != 0) {
                    errno = failure;
                    return -1;
                }
                return 0;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                // A dump the kernel refuses ends with this instead of NLMSG_DONE.
                const int err = error_of(h);
                if (err != 0 || failure != 0) {
                    errno = failure != 0 ? failure : err;
                    return -1;
                }
                return 0;
            }
            if (h->nlmsg_type == NLMSG_NOOP || h->nlmsg_type == NLMSG_OVERRUN)
                continue;
            // A handler's refusal drops that message only: the dump is read to its end so
            // that no stale reply is left for the next one.
            filter(&from, h, arg1);
        }
    }
}

int parse_rtattr(struct rtattr *tb[], int max, struct rtattr *rta, int len)
{
    // libmnl's attribute checks, inline: this runs over every attribute of every link event.
    // An attribute must hold its header and fit in what is left of the message.
    auto *attr = reinterpret_cast<const struct nlattr *>(rta);
    while (len >= static_cast<int>(sizeof(struct nlattr)) &&
           attr->nla_len >= sizeof(struct nlattr) && static_cast<int>(attr->nla_len) <= len) {
        const int type = attr->nla_type & NLA_TYPE_MASK;
        if (type <= max)
            tb[type] = reinterpret_cast<struct rtattr *>(const_cast<struct nlattr *>(attr));
        const int step = static_cast<int>(MNL_ALIGN(attr->nla_len));
        len -= step;
        attr = reinterpret_cast<const struct nlattr *>(reinterpret_cast<const char *>(attr) + step);
    }
    return 0;
}

int addattr_l(struct nlmsghdr *n, int maxlen, int type, const void *data, int alen)
{
    if (alen < 0 || maxlen < 0) {
        errno = EINVAL;
        return -1;
    }
    const unsigned len = RTA_LENGTH(static_cast<unsigned>(alen));
    const unsigned start = NLMSG_ALIGN(n->nlmsg_len);
    if (len > 0xFFFF || start + RTA_ALIGN(len) > static_cast<unsigned>(maxlen)) {
        errno = EMSGSIZE;
        return -1;
    }
    char *base = reinterpret_cast<char *>(n);
    memset(base + n->nlmsg_len, 0, start + RTA_ALIGN(len) - n->nlmsg_len);
    auto *rta = reinterpret_cast<struct rtattr *>(base + start);
    rta->rta_type = static_cast<unsigned short>(type);
    rta->rta_len = static_cast<unsigned short>(len);
    if (alen > 0)
        memcpy(RTA_DATA(rta), data, static_cast<size_t>(alen));
    n->nlmsg_len = start + RTA_ALIGN(len);
    return 0;
}

int rtnl_talk(struct rtnl_handle *rtnl, struct nlmsghdr *n, pid_t peer, unsigned groups,
              struct nlmsghdr *answer, rtnl_filter_t junk, void *jarg)
{
    if (answer != nullptr) {
        errno = EINVAL;
        return -1;
    }
    const uint32_t seq = next_seq(rtnl);
    n->nlmsg_seq = seq;
    n->nlmsg_flags |= NLM_F_ACK;
    if (send_request(rtnl, n, static_cast<uint32_t>(peer), groups) < 0)
        return -1;

    alignas(struct nlmsghdr) char buf[ack_buf_size];
    for (;;) {
        struct sockaddr_nl from;
        const ssize_t got = recv_datagram(rtnl->fd, buf, sizeof(buf), 0, &from);
        if (got < 0) {
            // Too big to be an ack: someone else's message, skipped.
            if (errno == EMSGSIZE)
                continue;
            return -1;
        }
        int len = static_cast<int>(got);
        for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); nlmsg_ok(h, len);
             h = mnl_nlmsg_next(h, &len)) {
            if (!is_reply_to(rtnl, h, seq) || h->nlmsg_type != NLMSG_ERROR) {
                if (junk != nullptr)
                    junk(&from, h, jarg);
                continue;
            }
            const int err = error_of(h);
            if (err == 0)
                return 0;
            errno = err;
            return -1;
        }
    }
}
