// Helpers shared by the transport tests: captured log lines (log_capture.h), the event loop driven
// until a condition holds, loopback TCP pairs, and a clean slate of peers and interface records.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"
#include "log_capture.h"

namespace transport_test
{

using namespace log_capture;

inline std::string unregistered(const char *name)
{
    return std::string("korvid_protocol_interface_unregister: "
                       "korvid_protocol_interface_unregister() <") +
           name + ">\n\n";
}

inline event_base *loop_base()
{
    static event_base *base = static_cast<event_base *>(event_init());
    return base;
}

// Runs the event loop until cond holds or the deadline passes; returns cond().
inline bool pump_until(const std::function<bool()> &cond,
                       std::chrono::milliseconds deadline = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        event_base_loop(loop_base(), EVLOOP_NONBLOCK);
        if (cond())
            break;
        poll(nullptr, 0, 1);
    }
    return true;
}

inline int peer_count()
{
    int n = 0;
    korvid_peer *p;
    SLIST_FOREACH(p, &korvid_peer_list, peer_next)
    ++n;
    return n;
}

inline bool listed(const korvid_peer *peer)
{
    return korvid_peer_listed(peer);
}

inline void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A listening IPv4 loopback socket on a free port; its port in host order.
inline int listen_loopback(uint16_t *port, const char *addr = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(*port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 || listen(fd, 5) < 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

// A connected TCP pair on loopback, both ends non-blocking. Small buffers when asked
// (set before connecting, so the window follows).
inline bool tcp_pair(int fds[2], int bufsize = 0)
{
    uint16_t port = 0;
    int lfd = listen_loopback(&port);
    if (lfd < 0)
        return false;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (bufsize > 0) {
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize));
        setsockopt(lfd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
        setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize));
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    if (connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        close(c);
        close(lfd);
        return false;
    }
    int a = accept(lfd, nullptr, nullptr);
    close(lfd);
    if (a < 0) {
        close(c);
        return false;
    }
    set_nonblocking(a);
    set_nonblocking(c);
    fds[0] = a;
    fds[1] = c;
    return true;
}

// Reads what is there now (non-blocking) and appends it to out; false at end of stream.
inline bool drain(int fd, std::string &out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        return n != 0;
    }
}

inline korvid_interface *make_interface(const char *name, uint32_t uid, const char *secondary = "")
{
    auto *intf = static_cast<korvid_interface *>(calloc(1, sizeof(korvid_interface)));
    snprintf(intf->interface_name, sizeof(intf->interface_name), "%s", name);
    snprintf(intf->interface_secondary, sizeof(intf->interface_secondary), "%s", secondary);
    intf->interface_uid = uid;
    return intf;
}

inline void free_my_interfaces()
{
    while (korvid_interface *intf = SLIST_FIRST(&my_interface_list)) {
        korvid_interface_list_remove(&my_interface_list, intf);
        free(intf);
    }
}

inline int count(const sinterface_list &list)
{
    int n = 0;
    const korvid_interface *i;
    SLIST_FOREACH(i, &list, interface_next)
    ++n;
    return n;
}

// Every test starts and ends with no peer, no record, the server role and captured logs.
class TransportTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        loop_base();
        log_lines().clear();
        korvid_log_set_sink(capture);
        ifd_loglevel = 7;
        korvid_mode = KORVID_MODE_SERVER;
        korvid_protocol_mode = KORVID_MODE_SERVER;
        korvid_local_grace_time = 30;
    }
    void TearDown() override
    {
        korvid_mode = KORVID_MODE_CLIENT; // frees records without touching the kernel
        korvid_peer_flush(0);
        korvid_protocol_mode = KORVID_MODE_SERVER;
        korvid_tcp_close();
        korvid_tcp_server = nullptr;
        free_my_interfaces();
        korvid_log_set_sink(nullptr);
        // Nothing of this test may stay armed in the loop for the next one.
        EXPECT_EQ(event_base_get_num_events(loop_base(), EVENT_BASE_COUNT_ADDED), 0) << all_logs();
    }
};

} // namespace transport_test
