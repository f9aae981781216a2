// bladesim_nl: the rtnetlink side of the simulated kernel. Builds link messages with the
// router kernel's attribute numbering, acks and errors as the kernel lays them out, and runs
// the requests a netlink socket sends (RTM_GETLINK dumps and gets, RTM_SETLINK) through the
// kernel model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bladesim_kernel.h"

struct nlmsghdr;

namespace bladesim
{

// Room for any link message this kernel builds.
inline constexpr size_t LINK_MSG_MAX = 512;
// A dump packs messages into datagrams of at most this size, as the kernel fills a page.
inline constexpr size_t DUMP_DATAGRAM = 4096;

// Appends one link message at buf; its aligned length, or 0 when cap is too small.
size_t nl_link_msg(char *buf, size_t cap, const link &l, uint16_t type, uint16_t flags,
                   uint32_t seq, uint32_t pid, uint32_t change);
// NLMSG_DONE of a dump.
size_t nl_done_msg(char *buf, size_t cap, uint32_t seq, uint32_t pid);

// The kernel side of one netlink socket, provided by the server.
class nl_socket
{
  public:
    virtual uint32_t portid() const = 0;
    virtual bool cap_ack() const = 0;
    virtual void unicast(const void *msg, size_t len) = 0;
    // Starts a link dump answering seq; 0, or EBUSY while one still runs.
    virtual int start_dump(uint32_t seq) = 0;

  protected:
    ~nl_socket() = default;
};

// Handles one datagram sent on a netlink socket, message by message, as the kernel does.
void nl_input(kernel &k, nl_socket &s, const char *data, size_t len);

} // namespace bladesim
