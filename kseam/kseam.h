// kseam: the kernel seam. The only three channels by which the daemon reaches the kernel:
// rtnetlink sockets, interface ioctls on a control socket, and writes to the zelvo control
// files. They go to the real kernel, or to a blade simulator when KORVID_SIMULATOR names a
// simulator socket; the choice is made once, here, and no caller tests for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/socket.h>
#include <net/if.h>
#include <linux/netlink.h>

// The router kernel's private interface requests (struct ifreq, ifr_flags carries the word).
enum : unsigned long {
    SIOCGIFXFLAGS = 0x8996,  // read the 16-bit extended flags
    SIOCSIFXFLAGS = 0x8997,  // write the extended flags
    SIOCSIFRUNNING = 0x8998, // set the carrier: IFF_RUNNING in ifr_flags means running
};

// The zelvo module's control files.
inline constexpr const char ZELVO_ADD_INTERFACE[] = "/proc/sys/zelvo/add_interface";
inline constexpr const char ZELVO_DEL_INTERFACE[] = "/proc/sys/zelvo/del_interface";

// True when the seam talks to a simulator (decided once from KORVID_SIMULATOR).
bool kseam_simulated();

// ---- rtnetlink sockets: each behaves as its POSIX namesake on an AF_NETLINK socket --------
// Every call returns -1 with errno set on failure. kseam_nl_recvmsg honours MSG_DONTWAIT
// (EAGAIN when nothing waits), reports a cut datagram with MSG_TRUNC in msg_flags, and fails
// with ENOBUFS once after notifications were dropped for the socket.
int kseam_nl_socket(int protocol);
int kseam_nl_bind(int fd, const struct sockaddr_nl *addr);
int kseam_nl_getsockname(int fd, struct sockaddr_nl *addr);
int kseam_nl_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen);
int kseam_nl_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen);
ssize_t kseam_nl_sendto(int fd, const void *buf, size_t len, const struct sockaddr_nl *to);
ssize_t kseam_nl_recvmsg(int fd, struct msghdr *msg, int flags);
int kseam_nl_close(int fd);

// ---- interface requests -------------------------------------------------------------------
// A datagram control socket of the family (AF_INET, AF_PACKET, AF_INET6); -1 with errno.
int kseam_ctl_socket(int family);
// One interface request on a control socket; -1 with errno on failure.
int kseam_ioctl(int fd, unsigned long request, struct ifreq *ifr);
int kseam_ctl_close(int fd);

// ---- zelvo control files --------------------------------------------------------------------
// open(path, O_WRONLY), write(fd, ...) in one call, close: each as its POSIX namesake.
int kseam_file_open(const char *path);
ssize_t kseam_file_write(int fd, const void *buf, size_t len);
int kseam_file_close(int fd);
