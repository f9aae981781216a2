// fake_kseam: an in-memory kernel behind the seam, for unit tests. It records what the daemon
// would send (netlink datagrams, interface requests, control-file writes), answers netlink
// requests with acks or a chosen error, answers dumps from a list of link messages, and keeps
// the flag and xflag words of named links for the interface requests. As Linux, it reports a
// link that is administratively down as not running, whatever its carrier, a flag write
// changes only the bits user space may change, and an unknown request fails with ENOTTY.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace fake_kseam
{

using bytes = std::vector<uint8_t>;

struct ioctl_call {
    unsigned long request;
    std::string name;
    uint16_t word; // ifr_flags as the daemon passed it
};

struct link_words {
    uint16_t flags;
    uint16_t xflags;
};

struct state {
    // ---- netlink ----
    std::vector<bytes> sent;                     // every datagram sent, in order
    std::map<int, std::deque<bytes>> inbox;      // datagrams waiting, per socket
    std::map<int, int> recv_errno;               // next receive on the socket fails once
    int nack = 0;                                // error code that requests are refused with
    int send_errno = 0;                          // sending fails with this
    std::vector<bytes> dump_replies;             // link messages a dump answers with
    std::map<std::pair<int, int>, int> sockopts; // (fd, option) -> value set
    int force_errno = 0;                         // SO_*BUFFORCE refused with this
    int buffer_cap = 1 << 30;                    // plain SO_*BUF values are capped here
    // ---- interface requests ----
    std::map<std::string, link_words> links;
    std::vector<ioctl_call> ioctls;
    std::map<unsigned long, int> ioctl_errno; // request -> errno it fails with
    std::map<int, int> ctl_socket_errno;      // family -> errno its socket fails with
    std::vector<int> ctl_families;            // families of sockets obtained
    int ctl_open = 0;                         // control sockets not yet closed
    // ---- control files ----
    std::map<std::string, std::vector<std::string>> writes; // what was written, per path
    std::map<std::string, int> write_errno; // path -> errno its writes fail with (nothing kept)
};

state &fake();
void reset();
// The portid the fake gives a bound netlink socket.
uint32_t portid_of(int fd);

} // namespace fake_kseam
