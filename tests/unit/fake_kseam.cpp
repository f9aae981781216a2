// Replaces the real kseam archive member: every symbol of kseam.h is defined here, so the
// linker never pulls kseam.o into a test that links this file.
#include "fake_kseam.h"

#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/socket.h>

#include "kseam.h"
#include "libntlnk.h"

namespace fake_kseam
{

// IFF_UP, DEBUG, NOTRAILERS, NOARP, PROMISC, ALLMULTI, MULTICAST, PORTSEL, AUTOMEDIA, DYNAMIC.
constexpr uint16_t changeable_flags = 0xf3a5;

namespace
{
// The whole fake kernel state; reset replaces it, and fake() hands the same object to tests to
// preset replies and inspect calls.
state current;
// Shared counter for fake control sockets and fake files, so their numbers never collide; reset
// leaves it alone, so numbers keep rising across tests and are never passed to close.
int next_fd = 1000;
std::map<int, std::string> file_paths;
// Multicast groups given at bind, per descriptor; getsockname reports them back, or 0 for a
// descriptor never bound.
std::map<int, uint32_t> groups;

// Appends to the descriptor's inbox; recvmsg takes from the front, so replies arrive in the order
// queued.
void queue(int fd, bytes msg)
{
    current.inbox[fd].push_back(std::move(msg));
}

// The nlmsgerr payload holds the errno negated and a copy of the request header, and the reply
// carries the request's sequence number, e.g. error EPERM gives -EPERM, while 0 gives a plain
// acknowledgement.
bytes error_msg(const struct nlmsghdr *req, uint32_t pid, int error)
{
    bytes out(NLMSG_LENGTH(sizeof(struct nlmsgerr)));
    auto *h = reinterpret_cast<struct nlmsghdr *>(out.data());
    h->nlmsg_len = static_cast<uint32_t>(out.size());
    h->nlmsg_type = NLMSG_ERROR;
    h->nlmsg_seq = req->nlmsg_seq;
    h->nlmsg_pid = pid;
    auto *err = static_cast<struct nlmsgerr *>(NLMSG_DATA(h));
    err->error = -error;
    err->msg = *req;
    return out;
}

// Only the first header of the buffer is looked at. A dump request gets every canned dump reply
// and then NLMSG_DONE; a request with only NLM_F_ACK gets an error message; any other request gets
// no reply.
void answer(int fd, const uint8_t *buf, size_t len)
{
    if (len < sizeof(struct nlmsghdr))
        return;
    struct nlmsghdr req;
    memcpy(&req, buf, sizeof(req));
    const uint32_t pid = portid_of(fd);
    if (req.nlmsg_flags & NLM_F_DUMP) {
        // Each canned reply is copied, so retagging its sequence, port and NLM_F_MULTI leaves
        // dump_replies unchanged for the next dump.
        for (bytes reply : current.dump_replies) {
            auto *h = reinterpret_cast<struct nlmsghdr *>(reply.data());
            h->nlmsg_seq = req.nlmsg_seq;
            h->nlmsg_pid = pid;
            h->nlmsg_flags |= NLM_F_MULTI;
            queue(fd, reply);
        }
        bytes done(NLMSG_LENGTH(sizeof(int)));
        auto *h = reinterpret_cast<struct nlmsghdr *>(done.data());
        h->nlmsg_len = static_cast<uint32_t>(done.size());
        h->nlmsg_type = NLMSG_DONE;
        h->nlmsg_flags = NLM_F_MULTI;
        h->nlmsg_seq = req.nlmsg_seq;
        h->nlmsg_pid = pid;
        // The DONE payload is the negated nack, so nack 0 ends the dump cleanly and a nonzero nack
        // reports that error.
        const int status = -current.nack;
        memcpy(NLMSG_DATA(h), &status, sizeof(status));
        queue(fd, done);
    } else if (req.nlmsg_flags & NLM_F_ACK) {
        queue(fd, error_msg(&req, pid, current.nack));
    }
}

link_words *find_link(const struct ifreq *ifr)
{
    // strnlen bounds the name at IFNAMSIZ because ifr_name need not be null-terminated.
    auto it = current.links.find(std::string(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ)));
    return it == current.links.end() ? nullptr : &it->second;
}

} // namespace

state &fake()
{
    return current;
}

void reset()
{
    // file_paths and groups live outside state, so they are cleared by hand.
    current = state();
    file_paths.clear();
    groups.clear();
}

uint32_t portid_of(int fd)
{
    // The same value goes into getsockname and into each reply's nlmsg_pid, so the two agree; e.g.
    // fd 5 gives 0x4005.
    return 0x4000u + static_cast<uint32_t>(fd);
}

} // namespace fake_kseam

using fake_kseam::current;
using fake_kseam::groups;

bool kseam_simulated()
{
    return false;
}

// A real descriptor, so that the daemon can put a read event on it.
int kseam_nl_socket(int)
{
    // The eventfd starts at count 0 and queue never writes to it, so it turns readable only if
    // something else writes to it.
    return eventfd(0, EFD_CLOEXEC);
}

int kseam_nl_bind(int fd, const struct sockaddr_nl *addr)
{
    groups[fd] = addr->nl_groups;
    return 0;
}

int kseam_nl_getsockname(int fd, struct sockaddr_nl *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->nl_family = AF_NETLINK;
    addr->nl_pid = fake_kseam::portid_of(fd);
    addr->nl_groups = groups[fd];
    return 0;
}

int kseam_nl_setsockopt(int fd, int, int optname, const void *optval, socklen_t)
{
    int value;
    memcpy(&value, optval, sizeof(value));
    // The FORCE options store under the plain option names without the cap and can be made to fail
    // through force_errno; plain options are capped, e.g. cap 1000 and a request of 4000 store
    // 1000.
    if (optname == SO_RCVBUFFORCE || optname == SO_SNDBUFFORCE) {
        if (current.force_errno != 0) {
            errno = current.force_errno;
            return -1;
        }
        current.sockopts[{fd, optname == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF}] = value;
        return 0;
    }
    current.sockopts[{fd, optname}] = value < current.buffer_cap ? value : current.buffer_cap;
    return 0;
}

int kseam_nl_getsockopt(int fd, int, int optname, void *optval, socklen_t *optlen)
{
    // An option never set reads back as 0.
    const int value = current.sockopts[{fd, optname}];
    memcpy(optval, &value, sizeof(value));
    *optlen = sizeof(value);
    return 0;
}

ssize_t kseam_nl_sendto(int fd, const void *buf, size_t len, const struct sockaddr_nl *)
{
    if (current.send_errno != 0) {
        errno = current.send_errno;
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(buf);
    // Recorded before answering, so tests see every sent datagram; an injected send error stops it
    // before it is recorded.
    current.sent.emplace_back(p, p + len);
    fake_kseam::answer(fd, p, len);
    return static_cast<ssize_t>(len);
}

ssize_t kseam_nl_recvmsg(int fd, struct msghdr *msg, int)
{
    auto err = current.recv_errno.find(fd);
    if (err != current.recv_errno.end()) {
        errno = err->second;
        // A receive error fires once and is then erased.
        current.recv_errno.erase(err);
        return -1;
    }
    auto &box = current.inbox[fd];
    if (box.empty()) {
        errno = EAGAIN;
        return -1;
    }
    const fake_kseam::bytes dgram = box.front();
    box.pop_front();
    msg->msg_flags = 0;
    size_t len = dgram.size();
    // Only the first iovec is filled; e.g. a 100-byte datagram into a 64-byte buffer returns 64
    // with MSG_TRUNC, and the rest is lost.
    if (len > msg->msg_iov[0].iov_len) {
        len = msg->msg_iov[0].iov_len;
        msg->msg_flags |= MSG_TRUNC;
    }
    if (len > 0) // an empty datagram has no data to copy from
        memcpy(msg->msg_iov[0].iov_base, dgram.data(), len);
    // The sender address is zeroed apart from its family, so nl_pid reads 0.
    if (msg->msg_name != nullptr) {
        auto *from = static_cast<struct sockaddr_nl *>(msg->msg_name);
        memset(from, 0, sizeof(*from));
        from->nl_family = AF_NETLINK;
    }
    return static_cast<ssize_t>(len);
}

int kseam_nl_close(int fd)
{
    // Unread replies are dropped so that a later descriptor with the same number starts with an
    // empty inbox.
    current.inbox.erase(fd);
    return close(fd);
}

int kseam_ctl_socket(int family)
{
    // Unlike the receive error, this injected error is not erased and keeps failing every socket
    // of that family.
    auto err = current.ctl_socket_errno.find(family);
    if (err != current.ctl_socket_errno.end()) {
        errno = err->second;
        return -1;
    }
    current.ctl_families.push_back(family);
    current.ctl_open++;
    return fake_kseam::next_fd++;
}

int kseam_ioctl(int, unsigned long request, struct ifreq *ifr)
{
    // Each request is logged before error injection, so failed calls appear in ioctls too.
    current.ioctls.push_back({request, std::string(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ)),
                              static_cast<uint16_t>(ifr->ifr_flags)});
    auto err = current.ioctl_errno.find(request);
    if (err != current.ioctl_errno.end()) {
        errno = err->second;
        return -1;
    }
    fake_kseam::link_words *link = fake_kseam::find_link(ifr);
    if (link == nullptr) {
        errno = ENODEV;
        return -1;
    }
    const auto word = static_cast<uint16_t>(ifr->ifr_flags);
    switch (request) {
    case SIOCGIFFLAGS:
        // IFF_RUNNING follows the carrier only while the link is up.
        ifr->ifr_flags =
            static_cast<short>((link->flags & IFF_UP) ? link->flags : link->flags & ~IFF_RUNNING);
        return 0;
    case SIOCSIFFLAGS:
        // Only the bits user space may change are taken; IFF_RUNNING, IFF_BROADCAST and the
        // other driver bits stay as they are.
        link->flags = static_cast<uint16_t>((link->flags & ~fake_kseam::changeable_flags) |
                                            (word & fake_kseam::changeable_flags));
        return 0;
    case SIOCGIFXFLAGS:
        ifr->ifr_flags = static_cast<short>(link->xflags);
        return 0;
    case SIOCSIFXFLAGS:
        link->xflags = word;
        return 0;
    case SIOCSIFRUNNING:
        // Only the 0x40 bit is taken from the caller's word; every other bit stays as stored.
        link->flags = static_cast<uint16_t>((link->flags & ~0x40) | (word & 0x40));
        return 0;
    default:
        errno = ENOTTY; // as the kernel answers a request it does not know
        return -1;
    }
}

int kseam_ctl_close(int)
{
    // ctl_open counts sockets opened minus sockets closed; the descriptor itself is not checked.
    current.ctl_open--;
    return 0;
}

int kseam_file_open(const char *path)
{
    const int fd = fake_kseam::next_fd++;
    // No file is opened; the path is remembered so that writes can be recorded and failed per
    // path.
    fake_kseam::file_paths[fd] = path;
    return fd;
}

ssize_t kseam_file_write(int fd, const void *buf, size_t len)
{
    auto it = fake_kseam::file_paths.find(fd);
    if (it == fake_kseam::file_paths.end()) {
        errno = EBADF;
        return -1;
    }
    // Write errors are keyed by path and stay in place until the test removes them.
    auto err = current.write_errno.find(it->second);
    if (err != current.write_errno.end()) {
        errno = err->second;
        return -1;
    }
    // Each call is kept as its own entry, in call order.
    current.writes[it->second].emplace_back(static_cast<const char *>(buf), len);
    return static_cast<ssize_t>(len);
}

int kseam_file_close(int fd)
{
    // After close, writes to this descriptor fail with EBADF.
    fake_kseam::file_paths.erase(fd);
    return 0;
}
