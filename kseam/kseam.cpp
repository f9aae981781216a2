/*
 * Routes each kernel call either to the real system call or to its kseam_sim_ counterpart. Every
 * wrapper asks kseam_simulated first, and that answer is computed on the first call and cached for
 * the life of the process, so all descriptors in one process come from the same side and never
 * mix. The real paths add little to the plain POSIX call: netlink and control sockets are created
 * close-on-exec, bind and sendto supply the sockaddr_nl length, and getsockname checks the address
 * it gets back.
 */
#include "kseam.h"
#include "kseam_sim.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool kseam_simulated()
{
    // Read once: a re-executed daemon inherits its environment and so its simulator.
    static const bool simulated = [] {
        // An unset and an empty KORVID_SIMULATOR both select the real kernel; the lambda runs
        // once, on the first call.
        const char *path = getenv("KORVID_SIMULATOR");
        return path != nullptr && path[0] != '\0';
    }();
    return simulated;
}

// ---- rtnetlink sockets ----------------------------------------------------------------------

int kseam_nl_socket(int protocol)
{
    if (kseam_simulated())
        return kseam_sim_nl_socket(protocol);
    // SOCK_CLOEXEC keeps the socket from passing into a re-executed daemon or any other exec'd
    // program.
    return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
}

int kseam_nl_bind(int fd, const struct sockaddr_nl *addr)
{
    if (kseam_simulated())
        return kseam_sim_nl_bind(fd, addr);
    // bind takes the generic sockaddr, so the netlink address is cast and its own size passed as
    // the length.
    return bind(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr));
}

int kseam_nl_getsockname(int fd, struct sockaddr_nl *addr)
{
    if (kseam_simulated())
        return kseam_sim_nl_getsockname(fd, addr);
    // len is in and out: getsockname overwrites it with the size of the address it actually
    // stored.
    socklen_t len = sizeof(*addr);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(addr), &len) < 0)
        return -1;
    // A different length or family means fd is not a netlink socket; EINVAL stops the caller from
    // reading a half-filled address.
    if (len != sizeof(*addr) || addr->nl_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int kseam_nl_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen)
{
    if (kseam_simulated())
        return kseam_sim_nl_setsockopt(fd, level, optname, optval, optlen);
    return setsockopt(fd, level, optname, optval, optlen);
}

int kseam_nl_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen)
{
    if (kseam_simulated())
        return kseam_sim_nl_getsockopt(fd, level, optname, optval, optlen);
    return getsockopt(fd, level, optname, optval, optlen);
}

ssize_t kseam_nl_sendto(int fd, const void *buf, size_t len, const struct sockaddr_nl *to)
{
    if (kseam_simulated())
        return kseam_sim_nl_sendto(fd, buf, len, to);
    // Flags are 0, so whether the send blocks depends only on the socket's own mode.
    return sendto(fd, buf, len, 0, reinterpret_cast<const struct sockaddr *>(to), sizeof(*to));
}

ssize_t kseam_nl_recvmsg(int fd, struct msghdr *msg, int flags)
{
    if (kseam_simulated())
        return kseam_sim_nl_recvmsg(fd, msg, flags);
    return recvmsg(fd, msg, flags);
}

int kseam_nl_close(int fd)
{
    if (kseam_simulated())
        return kseam_sim_nl_close(fd);
    return close(fd);
}

// ---- interface requests ---------------------------------------------------------------------

int kseam_ctl_socket(int family)
{
    if (kseam_simulated())
        return kseam_sim_ctl_socket(family);
    // The datagram socket is only a handle for interface ioctls; nothing is sent on it.
    return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int kseam_ioctl(int fd, unsigned long request, struct ifreq *ifr)
{
    if (kseam_simulated())
        return kseam_sim_ioctl(fd, request, ifr);
    return ioctl(fd, request, ifr);
}

int kseam_ctl_close(int fd)
{
    if (kseam_simulated())
        return kseam_sim_ctl_close(fd);
    return close(fd);
}

// ---- zelvo control files --------------------------------------------------------------------

int kseam_file_open(const char *path)
{
    if (kseam_simulated())
        return kseam_sim_file_open(path);
    // Opened write-only and without O_CREAT, so a path that does not exist fails instead of being
    // created.
    return open(path, O_WRONLY | O_CLOEXEC);
}

ssize_t kseam_file_write(int fd, const void *buf, size_t len)
{
    if (kseam_simulated())
        return kseam_sim_file_write(fd, buf, len);
    // A single write; a short count goes back to the caller as it is and is not retried.
    return write(fd, buf, len);
}

int kseam_file_close(int fd)
{
    if (kseam_simulated())
        return kseam_sim_file_close(fd);
    return close(fd);
}
