// kseam_sim: the simulator channel of the kernel seam. The same operations as kseam.h,
// carried to a blade simulator over its unix socket (the path in KORVID_SIMULATOR).
// The wire between the two is declared here; bladesim serves the other end.
#pragma once

#include "kseam.h"

#include <cstdint>
#include <sys/socket.h>

// Each call behaves as its kseam.h namesake; -1 with errno set on failure. An unreachable
// simulator fails with the errno of connect(2) (ENOENT, ECONNREFUSED).
int kseam_sim_nl_socket(int protocol);
int kseam_sim_nl_bind(int fd, const struct sockaddr_nl *addr);
int kseam_sim_nl_getsockname(int fd, struct sockaddr_nl *addr);
int kseam_sim_nl_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen);
int kseam_sim_nl_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen);
ssize_t kseam_sim_nl_sendto(int fd, const void *buf, size_t len, const struct sockaddr_nl *to);
ssize_t kseam_sim_nl_recvmsg(int fd, struct msghdr *msg, int flags);
int kseam_sim_nl_close(int fd);
int kseam_sim_ctl_socket(int family);
int kseam_sim_ioctl(int fd, unsigned long request, struct ifreq *ifr);
int kseam_sim_ctl_close(int fd);
int kseam_sim_file_open(const char *path);
ssize_t kseam_sim_file_write(int fd, const void *buf, size_t len);
int kseam_sim_file_close(int fd);

// ---- the wire ------------------------------------------------------------------------------
// Every connection to the simulator is an AF_UNIX SOCK_SEQPACKET stream of datagrams and
// starts with a hello naming what it carries:
//  - NETLINK: one rtnetlink socket. The hello answer carries (SCM_RIGHTS) a memfd whose first
//    32-bit word is the socket's pending error, as the kernel's sk_err: the simulator stores
//    ENOBUFS there when it dropped a notification for this socket (or was told to fail it),
//    and the receiver takes it (exchanging it with 0) before each datagram, so the error
//    comes first, ahead of the messages still queued, as on Linux. After the hello answer,
//    the datagrams in both directions are exactly the kernel's netlink datagrams, except the
//    4-byte wake mark, sent when an error is raised on an empty queue so that a reader
//    waiting in poll wakes up; a receiver skips it.
//  - CTL: one per process, shared by the seam's control sockets, zelvo files and netlink
//    socket options: fixed requests (kseam_sim_req + payload), each answered by kseam_sim_ans.
//  - COMMAND: one `bladesim ctl` command: its words NUL-separated in one datagram; answered
//    by text datagrams 'O'... and a last datagram 'E', status byte, error text.
namespace kseam_sim_wire
{

inline constexpr uint32_t MAGIC = 0x6b736d31;
inline constexpr uint32_t WAKE_MARK = 0x6b736d45;
inline constexpr size_t ERROR_WORD_MAP = 4096; // the size of the error word's memfd

enum : uint32_t { HELLO_NETLINK = 1, HELLO_CTL = 2, HELLO_COMMAND = 3 };

struct hello {
    uint32_t magic;
    uint32_t kind;
    int32_t arg; // NETLINK: the netlink protocol
};

struct hello_ans {
    uint32_t magic;
    int32_t err;     // 0 or a positive errno
    uint32_t portid; // NETLINK: the socket's port id
};

enum : uint32_t {
    OP_IOCTL = 1,     // request = the ioctl, name = ifr_name, value = ifr_flags
    OP_ZELVO_ADD = 2, // payload = the bytes written
    OP_ZELVO_DEL = 3,
    OP_NL_BIND = 4,       // portid, request = wanted nl_pid (0: keep), value = group mask
    OP_NL_RCVBUF = 5,     // portid, value = receive buffer in bytes (already doubled)
    OP_NL_SYNC = 6,       // portid: answer once every datagram sent on it so far is handled
    OP_NL_CAPACK = 7,     // portid, value = NETLINK_CAP_ACK on or off
    OP_NL_NO_ENOBUFS = 8, // portid, value = NETLINK_NO_ENOBUFS on or off
};

struct req {
    uint32_t op;
    uint32_t portid;
    uint32_t request;
    int32_t value;
    char name[16];
};

struct ans {
    int32_t err; // 0 or a positive errno
    int32_t value;
};

inline constexpr size_t MAX_PAYLOAD = 4096;

// A datagram of one buffer with room for one descriptor: the netlink hello answer.
struct fd_datagram {
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    fd_datagram(void *buf, size_t len) : iov{buf, len}
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }
    fd_datagram(const fd_datagram &) = delete;
    fd_datagram &operator=(const fd_datagram &) = delete;
};

} // namespace kseam_sim_wire
