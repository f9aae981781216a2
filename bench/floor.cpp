// The floor of the end-to-end benchmarks: the least system work that keeps ports in step
// between a fast-path blade and the control plane over the same wire, against the same blade
// simulator (KORVID_SIMULATOR), with nothing else: no records policy, no logging.
//
//   korvid_floor server PORT          listen on 127.0.0.1:PORT; per create packet one zelvo
//                                     add_interface write; per update packet one
//                                     running-state ioctl; per report of a zelvo link one
//                                     35-byte update to the client that advertised it.
//   korvid_floor client PORT BLADE    one link dump, one create packet per Ethernet link; per
//                                     link notification one 35-byte update; updates from the
//                                     server are read (two receives each) and change nothing.
//
// Every packet is read with two receives (header, payload) and written with one write, as
// the daemon did; a write the socket refuses waits in a buffer for EPOLLOUT.
//
// With `batched` after the arguments, the least system work for the same job: one receive
// takes in every packet waiting (a 64 KiB buffer), and the packets made while handling one
// readiness (the creates of the dump, the updates of a burst of notifications) go out in one
// write per connection.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ifuid.h"
#include "korvid_packet.h"
#include "kseam.h"

namespace
{

constexpr int NETLINK_RCVBUF = 2097152; // what the daemon asks for its monitor
constexpr uint16_t IFLA_XFLAGS_ATTR = 26;
constexpr uint16_t ZELVO_LOCAL = 0x0020, ZELVO_PORT = 0x0080;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "korvid_floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

struct link_msg {
    int index = 0;
    uint16_t type = 0;
    uint32_t flags = 0;
    uint32_t mtu = 0;
    uint16_t xflags = 0;
    std::string name;
    uint8_t mac[6] = {};
};

bool parse_link(const nlmsghdr *h, link_msg &l)
{
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return false;
    auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    l.index = ifi->ifi_index;
    l.type = ifi->ifi_type;
    l.flags = ifi->ifi_flags;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*ifi)));
    for (auto *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        const size_t alen = RTA_PAYLOAD(a);
        const char *d = static_cast<const char *>(RTA_DATA(a));
        switch (a->rta_type) {
        case IFLA_IFNAME:
            l.name.assign(d, strnlen(d, alen));
            break;
        case IFLA_MTU:
            if (alen >= 4)
                memcpy(&l.mtu, d, 4);
            break;
        case IFLA_ADDRESS:
            memcpy(l.mac, d, alen < 6 ? alen : 6);
            break;
        case IFLA_XFLAGS_ATTR:
            if (alen >= 2)
                memcpy(&l.xflags, d, 2);
            break;
        }
    }
    return !l.name.empty();
}

void make_packet(char out[KORVID_PACKET_SIZE], uint8_t type, const link_msg &l, uint8_t blade)
{
    korvid_packet_header h{type, KORVID_PACKET_SIZE};
    korvid_packet_interface p{};
    p.pkt_intf_ifuid = ifname2ifuid(l.name.c_str());
    p.pkt_intf_mtu = htonl(l.mtu);
    p.pkt_intf_flags = htons(static_cast<uint16_t>(l.flags));
    snprintf(p.pkt_intf_name, sizeof(p.pkt_intf_name), "%s", l.name.c_str());
    memcpy(p.pkt_intf_mac, l.mac, 6);
    p.pkt_intf_fpbladeid = blade;
    memcpy(out, &h, sizeof(h));
    memcpy(out + sizeof(h), &p, sizeof(p));
}

// One TCP connection: writes go straight out unless earlier bytes still wait.
struct conn {
    int fd = -1;
    std::string out;
    bool polling_out = false; // EPOLLOUT asked for: the socket refused a write
    bool held = false;        // batched: packets wait in out for the end of the readiness
    std::vector<char> rx = std::vector<char>(KORVID_PACKET_SIZE);
    size_t fill = 0;
};

int epfd = -1;
bool batched = false;
constexpr size_t BATCH_BYTES = (65536 / KORVID_PACKET_SIZE) * KORVID_PACKET_SIZE;
std::vector<conn *> held; // batched: connections with packets to write

void want(int fd, uint32_t events, bool add = false)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epfd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) < 0)
        die("epoll_ctl");
}

void send_packet(conn &c, const char *pkt)
{
    if (batched) {
        c.out.append(pkt, KORVID_PACKET_SIZE);
        if (!c.held && !c.polling_out) {
            c.held = true;
            held.push_back(&c);
        }
        return;
    }
    if (c.out.empty()) {
        ssize_t n = send(c.fd, pkt, KORVID_PACKET_SIZE, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(KORVID_PACKET_SIZE))
            return;
        if (n < 0 && errno != EAGAIN)
            die("send");
        c.out.append(pkt + (n > 0 ? n : 0), KORVID_PACKET_SIZE - (n > 0 ? n : 0));
        c.polling_out = true;
        want(c.fd, EPOLLIN | EPOLLOUT);
        return;
    }
    c.out.append(pkt, KORVID_PACKET_SIZE);
}

void flush(conn &c)
{
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN)
                die("send");
            if (!c.polling_out) {
                c.polling_out = true;
                want(c.fd, EPOLLIN | EPOLLOUT);
            }
            return;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
    if (c.polling_out) {
        c.polling_out = false;
        want(c.fd, EPOLLIN);
    }
}

// Batched: the packets of one readiness go out together.
void flush_held()
{
    for (conn *c : held) {
        c->held = false;
        if (c->fd >= 0)
            flush(*c);
    }
    held.clear();
}

// Reads up to a burst of the packets waiting on c, two receives each (header, payload), so
// that the monitor is read in between; a packet that has not fully arrived is kept for the
// next readiness. Batched: one receive of everything waiting, as far as the buffer holds.
// False at end of stream.
template <typename Handle> bool read_packets(conn &c, Handle handle)
{
    constexpr size_t head = sizeof(korvid_packet_header);
    auto one = [&](const char *at) {
        korvid_packet_interface p;
        memcpy(&p, at + head, sizeof(p));
        p.pkt_intf_name[sizeof(p.pkt_intf_name) - 1] = '\0';
        handle(static_cast<uint8_t>(at[0]), p);
    };
    // Up to want bytes into rx: the count, 0 when nothing waits, -1 at end of stream.
    auto receive = [&c](size_t want) -> ssize_t {
        ssize_t n = recv(c.fd, c.rx.data() + c.fill, want - c.fill, MSG_DONTWAIT);
        if (n == 0)
            return -1;
        if (n < 0) {
            if (errno != EAGAIN)
                die("recv");
            return 0;
        }
        c.fill += static_cast<size_t>(n);
        return n;
    };
    if (batched) {
        if (c.rx.size() < BATCH_BYTES)
            c.rx.resize(BATCH_BYTES);
        const ssize_t n = receive(BATCH_BYTES);
        if (n <= 0)
            return n == 0;
        size_t at = 0;
        for (; c.fill - at >= KORVID_PACKET_SIZE; at += KORVID_PACKET_SIZE)
            one(c.rx.data() + at);
        memmove(c.rx.data(), c.rx.data() + at, c.fill - at);
        c.fill -= at;
        return true;
    }
    for (int packets = 0; packets < 16;) {
        const ssize_t n = receive(c.fill < head ? head : KORVID_PACKET_SIZE);
        if (n <= 0)
            return n == 0;
        if (c.fill < KORVID_PACKET_SIZE)
            continue;
        c.fill = 0;
        packets++;
        one(c.rx.data());
    }
    return true;
}

int nl_open(uint32_t groups)
{
    int fd = kseam_nl_socket(NETLINK_ROUTE);
    if (fd < 0)
        die("netlink socket");
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (kseam_nl_bind(fd, &sa) < 0)
        die("netlink bind");
    int size = NETLINK_RCVBUF;
    if (kseam_nl_setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) < 0)
        kseam_nl_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

// Every link message waiting on a netlink socket; with wait, blocks for the first datagram.
// Returns false once NLMSG_DONE was met.
template <typename Handle> bool nl_read(int fd, bool wait, Handle handle)
{
    alignas(nlmsghdr) static char buf[1 << 16];
    for (bool first = true;; first = false) {
        iovec iov{buf, sizeof(buf)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = kseam_nl_recvmsg(fd, &msg, wait && first ? 0 : MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN)
                return true;
            if (errno == ENOBUFS) {
                // Notifications were lost; the benchmark counts them in the blade's stats.
                fprintf(stderr, "korvid_floor: netlink overflow\n");
                continue;
            }
            die("netlink recvmsg");
        }
        int len = static_cast<int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return false;
            link_msg l;
            if (parse_link(h, l))
                handle(l);
        }
    }
}

int tcp_socket()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0)
        die("socket");
    return fd;
}

sockaddr_in loopback(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

int run_server(int port)
{
    int mon = nl_open(RTMGRP_LINK);
    int lfd = tcp_socket();
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sin = loopback(port);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 || listen(lfd, 128) < 0)
        die("listen");
    want(lfd, EPOLLIN, true);
    want(mon, EPOLLIN, true);

    // Never resized: held points into it.
    std::vector<conn> conns(4096);
    std::unordered_map<std::string, int> owner; // zelvo name -> client socket
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(epfd, events, 64, -1);
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        for (int i = 0; i < n; i++) {
            const int fd = events[i].data.fd;
            if (fd == lfd) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                if (c < 0)
                    continue;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                if (static_cast<size_t>(c) >= conns.size())
                    die("too many connections");
                conns[c] = conn{};
                conns[c].fd = c;
                want(c, EPOLLIN, true);
            } else if (fd == mon) {
                nl_read(mon, false, [&](const link_msg &l) {
                    if (!(l.xflags & ZELVO_LOCAL))
                        return;
                    auto it = owner.find(l.name);
                    if (it == owner.end())
                        return;
                    char pkt[KORVID_PACKET_SIZE];
                    make_packet(pkt, PKT_INTERFACE_UPDATE, l, 0);
                    send_packet(conns[it->second], pkt);
                });
            } else {
                conn &c = conns[fd];
                if (events[i].events & EPOLLOUT)
                    flush(c);
                if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                    continue;
                const bool open =
                    read_packets(c, [&](uint8_t type, const korvid_packet_interface &p) {
                        if (type == PKT_INTERFACE_CREATE) {
                            owner[p.pkt_intf_name] = fd;
                            const uint8_t *m = p.pkt_intf_mac;
                            char line[160];
                            int len = snprintf(
                                line, sizeof(line),
                                "%s mac=%x:%x:%x:%x:%x:%x mtu=%u flags=%04x xflags=%04x blade=%u "
                                "cpblade=1",
                                p.pkt_intf_name, m[0], m[1], m[2], m[3], m[4], m[5],
                                ntohl(p.pkt_intf_mtu), ntohs(p.pkt_intf_flags),
                                ZELVO_LOCAL | ZELVO_PORT, p.pkt_intf_fpbladeid);
                            int zf = kseam_file_open(ZELVO_ADD_INTERFACE);
                            if (zf < 0 || kseam_file_write(zf, line, static_cast<size_t>(len)) < 0)
                                die("add_interface");
                            kseam_file_close(zf);
                        } else {
                            int cs = kseam_ctl_socket(AF_INET);
                            ifreq ifr{};
                            snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", p.pkt_intf_name);
                            ifr.ifr_flags = static_cast<short>(ntohs(p.pkt_intf_flags));
                            if (cs < 0 || kseam_ioctl(cs, SIOCSIFRUNNING, &ifr) < 0)
                                die("running-state ioctl");
                            kseam_ctl_close(cs);
                        }
                    });
                if (!open) {
                    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    c = conn{};
                }
            }
        }
        flush_held();
    }
}

int run_client(int port, uint8_t blade)
{
    int mon = nl_open(RTMGRP_LINK);
    int dump = nl_open(0);
    conn srv;
    srv.fd = tcp_socket();
    sockaddr_in sin = loopback(port);
    if (connect(srv.fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 &&
        errno != EINPROGRESS)
        die("connect");
    want(srv.fd, EPOLLOUT, true);
    epoll_event ev;
    while (epoll_wait(epfd, &ev, 1, -1) < 1) {
    }
    int err = 0;
    socklen_t elen = sizeof(err);
    getsockopt(srv.fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) {
        errno = err;
        die("connect");
    }
    want(srv.fd, EPOLLIN);
    want(mon, EPOLLIN, true);

    std::unordered_map<int, bool> ports; // advertised Ethernet links by index
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req{};
    req.h = {sizeof(req), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0};
    if (kseam_nl_sendto(dump, &req, sizeof(req), nullptr) < 0)
        die("dump request");
    while (nl_read(dump, true, [&](const link_msg &l) {
        if (l.type != 1)
            return;
        ports[l.index] = true;
        char pkt[KORVID_PACKET_SIZE];
        make_packet(pkt, PKT_INTERFACE_CREATE, l, blade);
        send_packet(srv, pkt);
    })) {
    }
    flush_held();

    epoll_event events[8];
    for (;;) {
        int n = epoll_wait(epfd, events, 8, -1);
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        for (int i = 0; i < n; i++) {
            if (events[i].data.fd == mon) {
                nl_read(mon, false, [&](const link_msg &l) {
                    if (!ports.count(l.index))
                        return;
                    char pkt[KORVID_PACKET_SIZE];
                    make_packet(pkt, PKT_INTERFACE_UPDATE, l, blade);
                    send_packet(srv, pkt);
                });
                continue;
            }
            if (events[i].events & EPOLLOUT)
                flush(srv);
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) &&
                !read_packets(srv, [](uint8_t, const korvid_packet_interface &) {}))
                return 0;
        }
        flush_held();
    }
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    epfd = epoll_create1(0);
    if (epfd < 0)
        die("epoll_create1");
    const int args = argc > 1 && strcmp(argv[argc - 1], "batched") == 0 ? argc - 1 : argc;
    batched = args != argc;
    if (args == 3 && strcmp(argv[1], "server") == 0)
        return run_server(atoi(argv[2]));
    if (args == 4 && strcmp(argv[1], "client") == 0)
        return run_client(atoi(argv[2]), static_cast<uint8_t>(atoi(argv[3])));
    fprintf(stderr, "usage: korvid_floor server PORT [batched] | client PORT BLADE [batched]\n");
    return 2;
}
