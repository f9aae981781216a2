// bladesim_server: the simulator's one epoll loop. Owns the listening socket and every
// connection of the seam (netlink sockets, the per-process CTL connection, ctl commands),
// delivers notifications to the sockets subscribed to RTMGRP_LINK and drives dumps.
//
// Receive buffers are modelled as the kernel does: before a notification is queued on a
// monitor, the bytes still unread there (SIOCOUTQ on our end of the AF_UNIX pair, in skb
// truesize like the kernel's own accounting) are compared with the receive buffer the socket
// asked for (doubled, as Linux does; 212992 by default). A notification that does not fit is
// dropped, counted, and the socket becomes congested: its error word is set, so that its next
// receive fails with ENOBUFS before the messages still queued, and every notification is
// dropped until the reader has emptied the queue. Our end has a large send buffer so that the
// AF_UNIX layer never pushes back first; a dump that still meets a full socket waits for it to
// drain and carries on, like a kernel dump driven by the reader.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bladesim_ctl.h"
#include "bladesim_kernel.h"

namespace bladesim
{

struct conn;

class server final : public notifier, public ctl_host
{
  public:
    explicit server(kernel &k);
    ~server();
    // Creates the socket at path (replacing a stale one); 0, or -1 with a message on stderr.
    int listen_on(const char *path);
    // Runs until SIGINT or SIGTERM, then removes the socket file. Returns the exit status.
    int run();

    void link_event(uint16_t type, const link &l, uint32_t change) override;
    void fault_enobufs() override;
    void append_stats(std::string &out) override;
    bool stop_requested() override;

    // Used by the connections.
    void send_dgram(conn &c, const void *buf, size_t len);
    void pump_dump(conn &c);

  private:
    void accept_all();
    ssize_t recv_dgram(conn &c, char *buf, size_t size);
    void handle_input(conn &c);
    void handle_datagram(conn &c, const char *buf, size_t len);
    void handle_hello(conn &c, const char *buf, size_t len);
    void handle_ctl(conn &c, const char *buf, size_t len);
    void handle_command(conn &c, const char *buf, size_t len);
    void drain_netlink(conn &c);
    void flush(conn &c);
    void set_monitor(conn &c, uint32_t groups);
    void raise_enobufs(conn &c);
    int make_error_word(conn &c);
    void send_with_fd(conn &c, const void *buf, size_t len, int fd);
    void drop(conn &c);
    void close_dropped();
    void want_output(conn &c, bool on);
    uint32_t new_portid(pid_t pid);

    kernel &k_;
    int epfd_ = -1, listen_fd_ = -1, sig_fd_ = -1;
    std::string path_;
    std::vector<std::unique_ptr<conn>> conns_; // by fd
    std::vector<conn *> monitors_;
    std::unordered_map<uint32_t, conn *> ports_;
    std::vector<int> dropped_;
    uint32_t rover_ = 0xfffff000; // like the kernel, autobound ports after the first are negative
    uint64_t connections_ = 0;
};

} // namespace bladesim
