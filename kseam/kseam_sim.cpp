/*
 * Emulates the kernel's netlink sockets, interface ioctls and zelvo control files by talking to a
 * simulator over Unix seqpacket sockets at the path in KORVID_SIMULATOR. Each netlink socket is
 * its own connection, opened with a hello whose answer gives a port id and a descriptor for a
 * shared error word. Ioctls and control-file writes travel as req/ans pairs over one process-wide
 * CTL connection. Every descriptor handed out is recorded in g_fds with its kind, so each call can
 * reject a descriptor of the wrong kind with EBADF. The netlink state the kernel would keep is
 * mirrored per descriptor, and changes that affect delivery reach the simulator before the local
 * copy changes.
 */
#include "kseam_sim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kseam_sim_wire;

namespace
{

// none marks a free slot; state_of demands the exact kind, so a ctl descriptor passed to a netlink
// call fails.
enum class fd_kind : uint8_t { none, netlink, ctl, zelvo_add, zelvo_del };

// What a real netlink socket keeps in the kernel and the seam must keep here.
struct fd_state {
    fd_kind kind = fd_kind::none;
    // Set through NETLINK_NO_ENOBUFS; when true, recvmsg clears the error word without reporting
    // ENOBUFS.
    bool no_enobufs = false;
    uint32_t *error = nullptr; // the pending error the simulator raises, shared with it
    // Starts as the port id from the hello answer and is replaced by the one the simulator returns
    // on bind.
    uint32_t portid = 0;
    // Bit n-1 stands for group n, as in sockaddr_nl.nl_groups.
    uint32_t groups = 0;
    int rcvbuf = 212992; // net.core.rmem_default
    int sndbuf = 212992;
    // Indexed by optname 1 to 15 (see nl_opt_index) and holds 0 or 1, not the raw value given.
    int opts[16] = {}; // SOL_NETLINK options as set
};

// Indexed by descriptor number; it grows in claim and never shrinks, so a slot counts only while
// its kind is not none.
std::vector<fd_state> g_fds;
int g_ctl = -1;       // the process's shared CTL connection
pid_t g_ctl_pid = -1; // a forked child must not share its parent's request stream

fd_state *state_of(int fd, fd_kind kind)
{
    // Null for a negative number, one beyond the table, or a slot of another kind.
    if (fd < 0 || static_cast<size_t>(fd) >= g_fds.size() || g_fds[fd].kind != kind)
        return nullptr;
    return &g_fds[fd];
}

fd_state &claim(int fd, fd_kind kind)
{
    // Leaves 16 spare slots beyond fd so a run of new descriptors does not resize each time; e.g.
    // fd 3 on an empty table gives size 19.
    if (static_cast<size_t>(fd) >= g_fds.size())
        g_fds.resize(fd + 16);
    // Wipes whatever a closed descriptor with the same number left behind.
    g_fds[fd] = fd_state{};
    g_fds[fd].kind = kind;
    return g_fds[fd];
}

void release(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= g_fds.size())
        return;
    // Only netlink slots hold a mapped error word; other kinds keep it null.
    if (g_fds[fd].error)
        munmap(g_fds[fd].error, ERROR_WORD_MAP);
    g_fds[fd] = fd_state{};
}

// The hello answer, and the descriptor that came with it (or -1).
bool recv_answer(int fd, hello_ans &a, int &passed)
{
    fd_datagram d(&a, sizeof(a));
    passed = -1;
    // MSG_CMSG_CLOEXEC makes a descriptor received by SCM_RIGHTS close-on-exec from the moment it
    // arrives.
    ssize_t n = recvmsg(fd, &d.msg, MSG_CMSG_CLOEXEC);
    // Only a control message holding exactly one int is taken, and a failed receive (n < 0) skips
    // the loop.
    for (cmsghdr *cm = CMSG_FIRSTHDR(&d.msg); n >= 0 && cm; cm = CMSG_NXTHDR(&d.msg, cm))
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS &&
            cm->cmsg_len == CMSG_LEN(sizeof(int)))
            memcpy(&passed, CMSG_DATA(cm), sizeof(int));
    // A failed, short or overlong read, or a wrong magic, is not an answer; passed may still hold
    // a descriptor, which the caller closes.
    return n == sizeof(a) && a.magic == MAGIC;
}

// Connects to the simulator and says hello; the connection fd, or -1 with errno. The
// descriptor the answer carries goes to *passed (closed when not asked for).
int sim_connect(uint32_t kind, int32_t arg, hello_ans *answer, int *passed = nullptr)
{
    const char *path = getenv("KORVID_SIMULATOR");
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, hence >=.
    if (strlen(path) >= sizeof(sun.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sun.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0) {
        // close may overwrite errno, so the connect error is saved and put back.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    hello h{MAGIC, kind, arg};
    hello_ans a{};
    int extra = -1;
    // MSG_NOSIGNAL turns a peer that has gone into EPIPE instead of SIGPIPE.
    bool ok = send(fd, &h, sizeof(h), MSG_NOSIGNAL) == sizeof(h) && recv_answer(fd, a, extra);
    // The received descriptor goes to the caller only on a good, error-free answer; in every other
    // case it is closed just below.
    if (passed && ok && !a.err) {
        *passed = extra;
        extra = -1;
    }
    if (extra >= 0)
        close(extra);
    // Any transport failure or bad answer is reported as ECONNREFUSED, whatever errno the failing
    // call set.
    if (!ok) {
        close(fd);
        errno = ECONNREFUSED;
        return -1;
    }
    // a.err carries the simulator's errno when it refuses the hello.
    if (a.err) {
        close(fd);
        errno = a.err;
        return -1;
    }
    if (answer)
        *answer = a;
    return fd;
}

int ctl_conn()
{
    // Reused only in the process that opened it, and only if a zero-timeout poll reports no event:
    // no hang-up, error or read shutdown.
    if (g_ctl >= 0 && g_ctl_pid == getpid()) {
        pollfd p{g_ctl, POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 0)
            return g_ctl;
    }
    // Gone (the simulator ended), or our parent's, which keeps its own copy.
    if (g_ctl >= 0)
        close(g_ctl);
    // A failed connect leaves g_ctl at -1, so the next call tries again.
    g_ctl = sim_connect(HELLO_CTL, 0, nullptr);
    g_ctl_pid = getpid();
    return g_ctl;
}

// One request/answer on the CTL connection; the answer's value, or -1 with errno set.
int ctl_call(const req &r, const void *payload, size_t len, int32_t *value)
{
    // Sized for the header plus the largest payload; len is checked before anything is copied in.
    char buf[sizeof(req) + MAX_PAYLOAD];
    if (len > MAX_PAYLOAD) {
        errno = EINVAL;
        return -1;
    }
    memcpy(buf, &r, sizeof(r));
    if (len)
        memcpy(buf + sizeof(r), payload, len);
    // Two attempts: a stale connection costs one reconnect before the call gives up.
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = ctl_conn();
        if (fd < 0)
            return -1;
        ans a{};
        // A partial send or a short answer is treated as a lost connection.
        if (send(fd, buf, sizeof(r) + len, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(r) + len) &&
            recv(fd, &a, sizeof(a), 0) == sizeof(a)) {
            // An error answer arrived over a working connection, so it is returned and not
            // retried.
            if (a.err) {
                errno = a.err;
                return -1;
            }
            if (value)
                *value = a.value;
            return 0;
        }
        // The simulator went away (or restarted): one fresh connection, then give up.
        close(g_ctl);
        g_ctl = -1;
    }
    errno = ECONNREFUSED;
    return -1;
}

int nl_opt_index(int optname)
{
    // Options 1 to 15 map directly onto opts; e.g. 0 or 16 gives -1.
    return optname > 0 && optname < 16 ? optname : -1;
}

// The first bytes of a received datagram, gathered from the caller's iovecs.
size_t peek_head(const msghdr *msg, size_t got, void *out, size_t want)
{
    // Copies at most the smaller of want and got, walking the iovecs in order; e.g. iovecs of 8
    // and 100 bytes with got 40 and want 16 give 8 bytes from each.
    size_t n = 0;
    for (size_t i = 0; i < msg->msg_iovlen && n < want && n < got; i++) {
        size_t take = msg->msg_iov[i].iov_len;
        if (take > want - n)
            take = want - n;
        if (take > got - n)
            take = got - n;
        memcpy(static_cast<char *>(out) + n, msg->msg_iov[i].iov_base, take);
        n += take;
    }
    return n;
}

// A descriptor of its own for the caller to close, of the given kind; the requests made
// through it use the shared control connection.
int claim_ctl_dup(fd_kind kind)
{
    // A duplicate gives each caller its own number for recording the kind and for close; the
    // requests themselves still go through g_ctl in ctl_call.
    int shared = ctl_conn();
    if (shared < 0)
        return -1;
    // F_DUPFD_CLOEXEC sets close-on-exec on the copy, because a duplicate does not inherit that
    // flag.
    int fd = fcntl(shared, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    claim(fd, kind);
    return fd;
}

} // namespace

int kseam_sim_nl_socket(int protocol)
{
    hello_ans a{};
    int word = -1;
    // This connection is the socket: recvmsg later reads its datagrams from the same descriptor.
    int fd = sim_connect(HELLO_NETLINK, protocol, &a, &word);
    if (fd < 0)
        return -1;
    // The error word is mapped shared so the simulator can set it without sending anything; the
    // mapping stays valid after the descriptor is closed.
    void *error = word < 0
                      ? MAP_FAILED
                      : mmap(nullptr, ERROR_WORD_MAP, PROT_READ | PROT_WRITE, MAP_SHARED, word, 0);
    if (word >= 0)
        close(word);
    // A missing descriptor and a failed map are both reported as ENOMEM.
    if (error == MAP_FAILED) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    fd_state &s = claim(fd, fd_kind::netlink);
    s.portid = a.portid;
    s.error = static_cast<uint32_t *>(error);
    return fd;
}

int kseam_sim_nl_bind(int fd, const struct sockaddr_nl *addr)
{
    fd_state *s = state_of(fd, fd_kind::netlink);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    if (!addr || addr->nl_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    // The simulator answers with the port id to use, which replaces the one from the hello; local
    // state changes only once it accepts.
    req r{OP_NL_BIND, s->portid, addr->nl_pid, static_cast<int32_t>(addr->nl_groups), {}};
    int32_t portid = 0;
    if (ctl_call(r, nullptr, 0, &portid) < 0)
        return -1;
    s->portid = static_cast<uint32_t>(portid);
    s->groups = addr->nl_groups;
    return 0;
}

int kseam_sim_nl_getsockname(int fd, struct sockaddr_nl *addr)
{
    fd_state *s = state_of(fd, fd_kind::netlink);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    *addr = sockaddr_nl{};
    addr->nl_family = AF_NETLINK;
    addr->nl_pid = s->portid;
    addr->nl_groups = s->groups;
    return 0;
}

int kseam_sim_nl_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen)
{
    fd_state *s = state_of(fd, fd_kind::netlink);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    if (level == SOL_SOCKET && (optname == SO_RCVBUF || optname == SO_RCVBUFFORCE ||
                                optname == SO_SNDBUF || optname == SO_SNDBUFFORCE)) {
        if (!optval || optlen < sizeof(int)) {
            errno = EINVAL;
            return -1;
        }
        int v;
        memcpy(&v, optval, sizeof(v));
        // Linux doubles the value for its bookkeeping overhead and keeps a floor.
        long doubled = 2L * (v < 0 ? 0 : v);
        // e.g. 1000 becomes 2304 through the floor, 200000 becomes 400000, anything above
        // 1073741823 is capped at INT_MAX, and a negative value counts as 0.
        int size = doubled < 2304 ? 2304 : doubled > 0x7fffffff ? 0x7fffffff : int(doubled);
        // The send size is kept only here, for sendto's length check; only the receive size is
        // passed to the simulator.
        if (optname == SO_SNDBUF || optname == SO_SNDBUFFORCE) {
            s->sndbuf = size;
            return 0;
        }
        req r{OP_NL_RCVBUF, s->portid, 0, size, {}};
        if (ctl_call(r, nullptr, 0, nullptr) < 0)
            return -1;
        s->rcvbuf = size;
        return 0;
    }
    // Other socket-level options act on the Unix socket underneath.
    if (level == SOL_SOCKET)
        return setsockopt(fd, level, optname, optval, optlen);
    if (level != SOL_NETLINK) {
        errno = ENOPROTOOPT;
        return -1;
    }
    int idx = nl_opt_index(optname);
    if (idx < 0) {
        errno = ENOPROTOOPT;
        return -1;
    }
    if (!optval || optlen < sizeof(int)) {
        errno = EINVAL;
        return -1;
    }
    int v;
    memcpy(&v, optval, sizeof(v));
    // Groups above 32 pass the check but leave the mask as it was, because nl_groups has 32 bits;
    // e.g. adding group 3 sets bit 2 (value 4).
    if (optname == NETLINK_ADD_MEMBERSHIP || optname == NETLINK_DROP_MEMBERSHIP) {
        if (v <= 0) {
            errno = EINVAL;
            return -1;
        }
        uint32_t groups = s->groups;
        if (v <= 32) {
            uint32_t bit = 1U << (v - 1);
            groups = optname == NETLINK_ADD_MEMBERSHIP ? groups | bit : groups & ~bit;
        }
        // The whole new mask is sent as a bind, and the local copy follows only once the simulator
        // accepts it.
        req r{OP_NL_BIND, s->portid, 0, static_cast<int32_t>(groups), {}};
        if (ctl_call(r, nullptr, 0, nullptr) < 0)
            return -1;
        s->groups = groups;
        return 0;
    }
    if (optname == NETLINK_CAP_ACK) {
        req r{OP_NL_CAPACK, s->portid, 0, v != 0, {}};
        if (ctl_call(r, nullptr, 0, nullptr) < 0)
            return -1;
    }
    if (optname == NETLINK_NO_ENOBUFS) {
        req r{OP_NL_NO_ENOBUFS, s->portid, 0, v != 0, {}};
        if (ctl_call(r, nullptr, 0, nullptr) < 0)
            return -1;
        s->no_enobufs = v != 0;
    }
    // Every accepted option, whether forwarded or not, is recorded as 0 or 1 so getsockopt can
    // report it.
    s->opts[idx] = v != 0;
    return 0;
}

int kseam_sim_nl_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen)
{
    fd_state *s = state_of(fd, fd_kind::netlink);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    int v;
    // These are answered as a netlink route socket would answer them; any other socket-level
    // option falls through to the Unix socket.
    if (level == SOL_SOCKET) {
        switch (optname) {
        case SO_RCVBUF:
            v = s->rcvbuf;
            break;
        case SO_SNDBUF:
            v = s->sndbuf;
            break;
        case SO_TYPE:
            v = SOCK_RAW;
            break;
        case SO_PROTOCOL:
            v = NETLINK_ROUTE;
            break;
        case SO_DOMAIN:
            v = AF_NETLINK;
            break;
        default:
            return getsockopt(fd, level, optname, optval, optlen);
        }
    } else if (level == SOL_NETLINK && nl_opt_index(optname) >= 0) {
        // Options never set read as 0.
        v = s->opts[optname];
    } else {
        errno = ENOPROTOOPT;
        return -1;
    }
    // Checked after the option lookup, so an unknown option reports ENOPROTOOPT ahead of a bad
    // buffer.
    if (!optval || !optlen || *optlen < sizeof(int)) {
        errno = EINVAL;
        return -1;
    }
    memcpy(optval, &v, sizeof(v));
    *optlen = sizeof(int);
    return 0;
}

ssize_t kseam_sim_nl_sendto(int fd, const void *buf, size_t len, const struct sockaddr_nl *to)
{
    fd_state *s = state_of(fd, fd_kind::netlink);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    if (to && to->nl_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    if (to && to->nl_pid != 0) {
        errno = ECONNREFUSED; // only the kernel listens on this blade
        return -1;
    }
    // A message must fit in sndbuf less 32 bytes; with the default 212992 the largest is 212960.
    // sndbuf is never below 2304, so the subtraction cannot wrap.
    if (len > static_cast<size_t>(s->sndbuf) - 32) {
        errno = EMSGSIZE;
        return -1;
    }
    // An empty send succeeds without contacting the simulator.
    if (len == 0)
        return 0;
    // The whole message goes as one seqpacket record.
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n < 0)
        return -1;
    // The kernel handles a request inside sendmsg: its answer and the notifications it
    // causes are queued before sendto returns. Wait until the simulator has done the same.
    req r{OP_NL_SYNC, s->portid, 0, 0, {}};
    if (ctl_call(r, nullptr, 0, nullptr) < 0)
        return -1;
    return n;
}

ssize_t kseam_sim_nl_recvmsg(int fd, struct msghdr *msg, int flags)
{
    fd_state *s = state_of(fd, fd_kind::netlink);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    // The caller's address buffer is hidden during the call so the Unix peer address is not
    // written into it; a netlink address is filled in afterwards.
    void *name = msg->msg_name;
    socklen_t namelen = msg->msg_namelen;
    for (;;) {
        // A pending error is reported first, once, even to a peek, as the kernel's sk_err.
        if (__atomic_exchange_n(s->error, 0u, __ATOMIC_ACQ_REL) != 0 && !s->no_enobufs) {
            errno = ENOBUFS;
            return -1;
        }
        msg->msg_name = nullptr;
        msg->msg_namelen = 0;
        // No ancillary data is received, so msg_controllen is 0 on return.
        msg->msg_controllen = 0;
        ssize_t n = recvmsg(fd, msg, flags & ~MSG_CMSG_CLOEXEC);
        msg->msg_name = name;
        msg->msg_namelen = namelen;
        if (n < 0)
            return -1;
        if (n == 0) {
            // The simulator never sends an empty datagram: it is gone, and a netlink socket
            // never sees end of file.
            errno = ECONNRESET;
            return -1;
        }
        uint32_t head[4] = {};
        size_t have = peek_head(msg, static_cast<size_t>(n), head, sizeof(head));
        // A four-byte WAKE_MARK record only wakes a blocked reader so it checks the error word
        // again; it is never returned to the caller.
        if (n == sizeof(uint32_t) && have == sizeof(uint32_t) && head[0] == WAKE_MARK) {
            // A peek leaves the record queued, so it is removed here; otherwise the loop would
            // peek at it forever.
            if (flags & MSG_PEEK)
                recv(fd, head, sizeof(head), MSG_DONTWAIT);
            continue; // the error word says what woke us
        }
        // The address is written only when the caller's buffer holds a sockaddr_nl; otherwise
        // msg_namelen stays as the caller gave it.
        if (name && namelen >= sizeof(sockaddr_nl)) {
            sockaddr_nl from{};
            from.nl_family = AF_NETLINK;
            // Notifications come from the link group; answers are unicast from the kernel.
            auto *h = reinterpret_cast<const nlmsghdr *>(head);
            // e.g. a message from pid 0 of type 16 or 17 without NLM_F_MULTI reports group 1,
            // while a multipart dump reply reports none; fewer than 16 bytes received reports
            // none.
            if (have >= sizeof(nlmsghdr) && h->nlmsg_pid == 0 && !(h->nlmsg_flags & NLM_F_MULTI) &&
                (h->nlmsg_type == 16 || h->nlmsg_type == 17))
                from.nl_groups = 1;
            memcpy(name, &from, sizeof(from));
            msg->msg_namelen = sizeof(from);
        }
        return n;
    }
}

int kseam_sim_nl_close(int fd)
{
    // release drops the slot and any error word mapping; close then ends the connection the
    // simulator sees.
    release(fd);
    return close(fd);
}

int kseam_sim_ctl_socket(int family)
{
    // Only the three families listed in kseam.h are accepted.
    if (family != AF_INET && family != AF_PACKET && family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return claim_ctl_dup(fd_kind::ctl);
}

int kseam_sim_ioctl(int fd, unsigned long request, struct ifreq *ifr)
{
    if (!state_of(fd, fd_kind::ctl)) {
        errno = EBADF;
        return -1;
    }
    // Only the flag requests are emulated; any other request fails with ENOTTY.
    switch (request) {
    case SIOCGIFFLAGS:
    case SIOCSIFFLAGS:
    case SIOCGIFXFLAGS:
    case SIOCSIFXFLAGS:
    case SIOCSIFRUNNING:
        break;
    default:
        errno = ENOTTY;
        return -1;
    }
    if (!ifr) {
        errno = EFAULT;
        return -1;
    }
    // The request code and ifr_flags travel in the header and the name in r.name, cut to fit and
    // always NUL-terminated.
    req r{OP_IOCTL, 0, static_cast<uint32_t>(request), ifr->ifr_flags, {}};
    memcpy(r.name, ifr->ifr_name, sizeof(r.name));
    r.name[sizeof(r.name) - 1] = '\0';
    int32_t value = 0;
    if (ctl_call(r, nullptr, 0, &value) < 0)
        return -1;
    // Only the get requests write a result back, narrowed to short to match ifr_flags.
    if (request == SIOCGIFFLAGS || request == SIOCGIFXFLAGS)
        ifr->ifr_flags = static_cast<short>(value);
    return 0;
}

int kseam_sim_ctl_close(int fd)
{
    release(fd);
    return close(fd);
}

int kseam_sim_file_open(const char *path)
{
    fd_kind kind;
    // Only the two zelvo paths exist here; any other path, or null, gives ENOENT.
    if (path && strcmp(path, ZELVO_ADD_INTERFACE) == 0) {
        kind = fd_kind::zelvo_add;
    } else if (path && strcmp(path, ZELVO_DEL_INTERFACE) == 0) {
        kind = fd_kind::zelvo_del;
    } else {
        errno = ENOENT;
        return -1;
    }
    // The writes carry no path, so the descriptor's kind records which file it stands for.
    return claim_ctl_dup(kind);
}

ssize_t kseam_sim_file_write(int fd, const void *buf, size_t len)
{
    uint32_t op;
    if (state_of(fd, fd_kind::zelvo_add)) {
        op = OP_ZELVO_ADD;
    } else if (state_of(fd, fd_kind::zelvo_del)) {
        op = OP_ZELVO_DEL;
    } else {
        errno = EBADF;
        return -1;
    }
    req r{op, 0, 0, 0, {}};
    // The whole buffer is the payload: more than MAX_PAYLOAD fails with EINVAL in ctl_call, and
    // success reports every byte as written.
    if (ctl_call(r, buf, len, nullptr) < 0)
        return -1;
    return static_cast<ssize_t>(len);
}

int kseam_sim_file_close(int fd)
{
    release(fd);
    return close(fd);
}
