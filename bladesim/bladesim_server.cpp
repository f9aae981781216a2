/*
 * Runs the simulator's side of the seam over AF_UNIX seqpacket connections. Each connection starts
 * as hello; its first datagram turns it into a netlink socket, a ctl channel or a command channel,
 * and later datagrams are dispatched by that kind. All output goes through send_dgram, which sends
 * directly while nothing is queued and otherwise queues and arms EPOLLOUT; flush empties the queue
 * and resumes a pending link dump. Link notifications go only to monitors and are dropped under
 * the modelled receive-buffer limit. Failing connections are only marked by drop and are closed
 * after each epoll batch.
 */
#include "bladesim_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "bladesim_nl.h"
#include "kseam_sim.h"

namespace bladesim
{

using namespace kseam_sim_wire;

namespace
{

constexpr int SIM_SNDBUF = 64 << 20;    // our end: the model, not AF_UNIX, decides drops
constexpr int RMEM_DEFAULT = 212992;    // net.core.rmem_default
constexpr size_t COMMAND_CHUNK = 60000; // answer text per datagram
// Once queued bytes would pass 256 MiB, send_dgram drops the connection instead of queueing.
constexpr size_t MAX_OUTQ = 256u << 20; // queued beyond the socket buffer, per connection
constexpr int READ_BURST = 64;          // datagrams read from one connection per wakeup
// Shared by every connection: each datagram is handled fully before the next receive overwrites
// it. drain_netlink has its own buffer because it runs while this one still holds the ctl datagram
// that asked for it.
alignas(8) char g_rx[1 << 20];          // one datagram in

// A receive of 0 bytes is an empty datagram or the end of the connection.
bool peer_gone(int fd)
{
    // The zero timeout makes this a check only. An empty datagram from a live peer leaves no
    // hang-up bit, so the connection stays.
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

} // namespace

enum class conn_kind : uint8_t { hello, netlink, ctl, command };

// Each accepted connection. A netlink-kind connection also serves as the nl_socket that nl_input
// answers through.
struct conn final : nl_socket {
    server *srv;
    int fd;
    conn_kind kind = conn_kind::hello;
    pid_t peer_pid = 0;
    uint32_t port = 0;
    uint32_t groups = 0;
    int rcvbuf = RMEM_DEFAULT;
    bool capack = false;
    bool no_enobufs = false; // NETLINK_NO_ENOBUFS: overflows drop silently, no congestion
    // Set by drop; the object stays alive until close_dropped, so handlers check this flag rather
    // than the pointer.
    bool dropped = false;
    // Mirrors whether EPOLLOUT is in the epoll mask, so want_output calls epoll_ctl only on a
    // change.
    bool out_armed = false;
    // An overflow makes the socket congested, as in the kernel: every notification is dropped
    // until the reader has emptied its queue.
    bool congested = false;
    uint32_t *error = nullptr; // the error word shared with the reader (see kseam_sim.h)
    // Datagrams the socket refused with EAGAIN. While any are queued, new output queues behind
    // them, which keeps the order.
    std::deque<std::string> outq;
    size_t outq_bytes = 0;
    bool dumping = false;
    // Next index passed to k_.links.by_index. A dump starts at 1 and ends at k_.links.end().
    int dump_next = 1;
    uint32_t dump_seq = 0;

    conn(server *s, int f) : srv(s), fd(f) {}
    ~conn()
    {
        // Only the mapping is released here; the memfd descriptor was closed once it had been
        // passed to the peer.
        if (error)
            munmap(error, ERROR_WORD_MAP);
    }
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;
    uint32_t portid() const override { return port; }
    bool cap_ack() const override { return capack; }
    void unicast(const void *msg, size_t len) override { srv->send_dgram(*this, msg, len); }
    // The first datagrams of the dump are sent at once. When the socket fills, flush continues the
    // dump as the queue drains.
    int start_dump(uint32_t seq) override
    {
        if (dumping)
            return EBUSY;
        dumping = true;
        dump_next = 1;
        dump_seq = seq;
        srv->pump_dump(*this);
        return 0;
    }
};

server::server(kernel &k) : k_(k)
{
    // Link changes in the kernel model reach link_event through this pointer; the destructor
    // clears it.
    k_.notify = this;
}

server::~server()
{
    for (auto &c : conns_)
        if (c)
            close(c->fd);
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (sig_fd_ >= 0)
        close(sig_fd_);
    if (epfd_ >= 0)
        close(epfd_);
    k_.notify = nullptr;
}

int server::listen_on(const char *path)
{
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating NUL, so a path exactly sizeof(sun_path) long is
    // refused.
    if (strlen(path) >= sizeof(sun.sun_path)) {
        fprintf(stderr, "bladesim: socket path too long: %s\n", path);
        return -1;
    }
    strcpy(sun.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fprintf(stderr, "bladesim: socket: %s\n", strerror(errno));
        return -1;
    }
    // A live simulator keeps its socket; a file left by a dead one is replaced.
    struct stat st;
    // A successful connect means another simulator is listening. A socket file nobody accepts on
    // is stale.
    if (lstat(path, &st) == 0) {
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        bool live =
            probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) == 0;
        if (probe >= 0)
            close(probe);
        if (live || !S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "bladesim: %s: %s\n", path,
                    live ? "a simulator already serves this socket" : "exists and is not a socket");
            close(fd);
            return -1;
        }
        unlink(path);
    }
    // With umask 077 the bound socket file gets mode 0700, so only the owner can connect.
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
    umask(old);
    if (rc < 0 || listen(fd, SOMAXCONN) < 0) {
        fprintf(stderr, "bladesim: %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    listen_fd_ = fd;
    path_ = path;
    return 0;
}

int server::run()
{
    // Every daemon holds a few sockets here; take all the descriptors we may.
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // The signals must be blocked before signalfd, so they stay pending and show up on sig_fd_
    // instead of killing the process. Writes also pass MSG_NOSIGNAL.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sig_fd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (sig_fd_ < 0 || epfd_ < 0) {
        fprintf(stderr, "bladesim: epoll: %s\n", strerror(errno));
        return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Epoll tags: -1 is the listener, -2 the signalfd, anything else a connection's fd.
    // Descriptors are non-negative, so they never collide with these.
    ev.data.u64 = static_cast<uint64_t>(-1);
    epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.u64 = static_cast<uint64_t>(-2);
    epoll_ctl(epfd_, EPOLL_CTL_ADD, sig_fd_, &ev);

    epoll_event events[128];
    bool running = true;
    while (running) {
        int n = epoll_wait(epfd_, events, 128, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "bladesim: epoll_wait: %s\n", strerror(errno));
            break;
        }
        for (int i = 0; i < n; i++) {
            uint64_t tag = events[i].data.u64;
            if (tag == static_cast<uint64_t>(-1)) {
                accept_all();
                continue;
            }
            if (tag == static_cast<uint64_t>(-2)) {
                running = false;
                continue;
            }
            int fd = static_cast<int>(tag);
            // conns_ is indexed by fd. An event for a connection dropped earlier in this batch is
            // skipped, and its object still exists until close_dropped.
            conn *c = static_cast<size_t>(fd) < conns_.size() ? conns_[fd].get() : nullptr;
            if (!c || c->dropped)
                continue;
            // Output is flushed first, which can also resume a dump, before new input adds more to
            // send.
            if (events[i].events & EPOLLOUT)
                flush(*c);
            if (!c->dropped && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                handle_input(*c);
        }
        // Closing only after the whole batch means no event left in it can name a descriptor that
        // was closed and reused.
        close_dropped();
    }
    unlink(path_.c_str());
    return 0;
}

void server::accept_all()
{
    for (;;) {
        // Non-blocking, so the loop ends when the backlog is empty (EAGAIN) or accept4 fails.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        int big = SIM_SNDBUF;
        // SO_SNDBUFFORCE ignores net.core.wmem_max but needs CAP_NET_ADMIN. The fallback SO_SNDBUF
        // is capped by wmem_max.
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)) < 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        auto c = std::make_unique<conn>(this, fd);
        ucred cred{};
        socklen_t len = sizeof(cred);
        // The peer's pid is kept as the preferred port id for new_portid.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
            c->peer_pid = cred.pid;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(fd);
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
            close(fd);
            continue;
        }
        // The table grows with 64 spare slots: fd 10 on an empty table makes the size 74, so
        // nearby descriptors need no further resize.
        if (static_cast<size_t>(fd) >= conns_.size())
            conns_.resize(fd + 64);
        conns_[fd] = std::move(c);
        connections_++;
    }
}

// One datagram of the connection: its size, 0 for an empty datagram, -1 when nothing more
// can be read now or the peer is gone (then the connection is dropped).
ssize_t server::recv_dgram(conn &c, char *buf, size_t size)
{
    // EAGAIN and EINTR return -1 without dropping; any other error drops the connection.
    ssize_t n = recv(c.fd, buf, size, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            drop(c);
        return -1;
    }
    if (n == 0 && peer_gone(c.fd)) {
        drop(c);
        return -1;
    }
    return n;
}

void server::handle_input(conn &c)
{
    // READ_BURST stops one busy connection from starving the others. Epoll is level-triggered, so
    // unread datagrams bring this connection back on the next wait.
    for (int i = 0; i < READ_BURST && !c.dropped; i++) {
        ssize_t n = recv_dgram(c, g_rx, sizeof(g_rx));
        if (n < 0)
            return;
        if (n == 0)
            continue; // an empty datagram
        handle_datagram(c, g_rx, static_cast<size_t>(n));
    }
}

void server::handle_datagram(conn &c, const char *buf, size_t len)
{
    switch (c.kind) {
    case conn_kind::hello:
        handle_hello(c, buf, len);
        break;
    case conn_kind::netlink:
        nl_input(k_, c, buf, len);
        break;
    case conn_kind::ctl:
        handle_ctl(c, buf, len);
        break;
    case conn_kind::command:
        handle_command(c, buf, len);
        break;
    }
}

uint32_t server::new_portid(pid_t pid)
{
    // The peer's pid is used when it is non-zero and free. Otherwise the rover counts down from
    // 0xfffff000 and wraps back there after passing 0x80000000. Example: pid 1234 taken, fresh
    // rover, returns 0xfffff000 and leaves the rover at 0xffffefff.
    uint32_t p = static_cast<uint32_t>(pid);
    if (p != 0 && !ports_.count(p))
        return p;
    while (ports_.count(rover_) || rover_ == 0)
        rover_ = rover_ > 0x80000000u ? rover_ - 1 : 0xfffff000;
    return rover_--;
}

void server::handle_hello(conn &c, const char *buf, size_t len)
{
    hello h;
    // A wrong size or magic drops the connection without an answer. The other errors below are
    // answered first, then dropped.
    if (len != sizeof(h)) {
        drop(c);
        return;
    }
    memcpy(&h, buf, sizeof(h));
    hello_ans a{MAGIC, 0, 0};
    if (h.magic != MAGIC) {
        drop(c);
        return;
    }
    switch (h.kind) {
    case HELLO_NETLINK:
        if (h.arg != NETLINK_ROUTE) {
            a.err = EPROTONOSUPPORT;
            break;
        }
        // SCM_RIGHTS gives the peer its own descriptor for the memfd, so ours is closed after
        // sending. The mapping in c.error stays shared with the peer.
        if (int word = make_error_word(c); word >= 0) {
            c.kind = conn_kind::netlink;
            c.port = new_portid(c.peer_pid);
            // ctl requests find this socket by port id through ports_.
            ports_[c.port] = &c;
            a.portid = c.port;
            send_with_fd(c, &a, sizeof(a), word);
            close(word);
            return;
        }
        a.err = ENOMEM;
        break;
    case HELLO_CTL:
        c.kind = conn_kind::ctl;
        break;
    case HELLO_COMMAND:
        c.kind = conn_kind::command;
        break;
    default:
        a.err = EINVAL;
        break;
    }
    send_dgram(c, &a, sizeof(a));
    if (a.err)
        drop(c);
}

// The fixed req header may be followed by a payload. Every request, including a short one, gets
// exactly one ans.
void server::handle_ctl(conn &c, const char *buf, size_t len)
{
    req r;
    ans a{0, 0};
    if (len < sizeof(r)) {
        a.err = EINVAL;
        send_dgram(c, &a, sizeof(a));
        return;
    }
    memcpy(&r, buf, sizeof(r));
    // Terminates the name so k_.ioctl gets a C string even when the sender filled the field.
    r.name[sizeof(r.name) - 1] = '\0';
    std::string_view payload(buf + sizeof(r), len - sizeof(r));
    // A dropped socket counts as absent here, so requests for it fail with EBADF.
    auto port = [&]() -> conn * {
        auto it = ports_.find(r.portid);
        return it == ports_.end() || it->second->dropped ? nullptr : it->second;
    };
    switch (r.op) {
    case OP_IOCTL: {
        // Only the low 16 bits of value reach the ioctl; the value it leaves is returned in
        // a.value.
        int16_t v = static_cast<int16_t>(r.value);
        a.err = k_.ioctl(r.request, r.name, &v);
        a.value = v;
        break;
    }
    case OP_ZELVO_ADD:
        a.err = k_.zelvo_add(payload);
        break;
    case OP_ZELVO_DEL:
        a.err = k_.zelvo_del(payload);
        break;
    case OP_NL_BIND: {
        conn *s = port();
        if (!s) {
            a.err = EBADF;
            break;
        }
        // A request of 0 or of the current port keeps the port. Another free port moves the ports_
        // entry. A port held by another socket fails with EADDRINUSE and leaves the groups
        // unchanged.
        if (r.request != 0 && r.request != s->port) {
            if (ports_.count(r.request)) {
                a.err = EADDRINUSE;
                break;
            }
            ports_.erase(s->port);
            s->port = r.request;
            ports_[s->port] = s;
        }
        // Only bit 0 of the groups (RTMGRP_LINK) decides whether the socket is a monitor.
        set_monitor(*s, static_cast<uint32_t>(r.value));
        a.value = static_cast<int32_t>(s->port);
        break;
    }
    case OP_NL_RCVBUF:
        if (conn *s = port())
            s->rcvbuf = r.value > 0 ? r.value : RMEM_DEFAULT;
        else
            a.err = EBADF;
        break;
    case OP_NL_CAPACK:
        if (conn *s = port())
            s->capack = r.value != 0;
        else
            a.err = EBADF;
        break;
    case OP_NL_NO_ENOBUFS:
        if (conn *s = port()) {
            s->no_enobufs = r.value != 0;
            // Turning NO_ENOBUFS on ends any congestion; turning it off leaves congested false.
            s->congested = s->congested && !s->no_enobufs;
        } else {
            a.err = EBADF;
        }
        break;
    case OP_NL_SYNC:
        if (conn *s = port())
            drain_netlink(*s);
        else
            a.err = EBADF;
        break;
    default:
        a.err = EINVAL;
        break;
    }
    send_dgram(c, &a, sizeof(a));
}

// Handles every datagram already sent on a netlink socket, so that a sender that waits for
// this sees its answers queued, as after a kernel sendmsg.
void server::drain_netlink(conn &c)
{
    alignas(8) static char buf[1 << 20];
    // Unlike handle_input, there is no burst limit: it reads until nothing is left or the socket
    // is dropped.
    while (!c.dropped) {
        ssize_t n = recv_dgram(c, buf, sizeof(buf));
        if (n < 0)
            return;
        if (n == 0)
            continue;
        nl_input(k_, c, buf, static_cast<size_t>(n));
    }
}

void server::handle_command(conn &c, const char *buf, size_t len)
{
    std::vector<std::string_view> args;
    size_t start = 0;
    // Splits on NUL bytes. "a\0b" gives "a","b" and "a\0\0b" gives "a","","b", but a trailing NUL
    // adds no empty argument: "a\0" gives only "a".
    for (size_t i = 0; i <= len; i++) {
        if (i == len || buf[i] == '\0') {
            if (i > start || i < len)
                args.emplace_back(buf + start, i - start);
            start = i + 1;
        }
    }
    ctl_result r = ctl_run(k_, *this, args);
    std::string chunk;
    // The output goes in 'O' datagrams of up to COMMAND_CHUNK bytes, then one 'E' with the status
    // byte and error text. Example: 130000 bytes gives 'O' datagrams of 60000, 60000 and 10000,
    // then 'E'. Empty output gives only 'E'.
    for (size_t off = 0; off < r.out.size(); off += COMMAND_CHUNK) {
        chunk.assign(1, 'O').append(r.out, off, COMMAND_CHUNK);
        send_dgram(c, chunk.data(), chunk.size());
    }
    chunk.assign(1, 'E');
    chunk.push_back(static_cast<char>(r.status));
    chunk.append(r.err);
    send_dgram(c, chunk.data(), chunk.size());
}

void server::set_monitor(conn &c, uint32_t groups)
{
    // Only bit 0 moves a connection in or out of monitors_. An unchanged bit is a no-op, so a
    // connection appears there at most once.
    bool was = c.groups & 1, is = groups & 1;
    c.groups = groups;
    if (was == is)
        return;
    if (is)
        monitors_.push_back(&c);
    else
        monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), &c), monitors_.end());
}

void server::want_output(conn &c, bool on)
{
    if (c.out_armed == on)
        return;
    epoll_event ev{};
    ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(c.fd);
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
    c.out_armed = on;
}

void server::send_dgram(conn &c, const void *buf, size_t len)
{
    if (c.dropped)
        return;
    // A direct send is tried only while nothing is queued, so a new datagram never overtakes
    // queued ones. EAGAIN falls through to queueing; any other error drops.
    if (c.outq.empty()) {
        ssize_t n = send(c.fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return;
        if (errno != EAGAIN) {
            drop(c);
            return;
        }
    }
    // A reader that never reads does not get to eat the simulator's memory.
    if (c.outq_bytes + len > MAX_OUTQ) {
        drop(c);
        return;
    }
    c.outq.emplace_back(static_cast<const char *>(buf), len);
    c.outq_bytes += len;
    want_output(c, true);
}

void server::flush(conn &c)
{
    // On EAGAIN the rest stays queued and EPOLLOUT stays armed for the next try. Once the queue is
    // empty, EPOLLOUT is disarmed and a pending dump resumes.
    while (!c.outq.empty()) {
        const std::string &d = c.outq.front();
        ssize_t n = send(c.fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN)
                drop(c);
            return;
        }
        c.outq_bytes -= d.size();
        c.outq.pop_front();
    }
    want_output(c, false);
    if (c.dumping)
        pump_dump(c);
}

void server::pump_dump(conn &c)
{
    alignas(8) char dg[DUMP_DATAGRAM];
    // Each turn fills one DUMP_DATAGRAM with as many link messages as fit and sends it. Turns
    // repeat only while sends go straight out; once one is queued, flush takes over.
    while (c.dumping && c.outq.empty() && !c.dropped) {
        size_t len = 0;
        while (c.dump_next < k_.links.end()) {
            const link *l = k_.links.by_index(c.dump_next);
            // Indexes with no link are skipped.
            if (!l) {
                c.dump_next++;
                continue;
            }
            size_t n =
                nl_link_msg(dg + len, sizeof(dg) - len, *l, 16, NLM_F_MULTI, c.dump_seq, c.port, 0);
            // 0 means this datagram is full. The same link starts the next datagram, because
            // dump_next was not advanced.
            if (n == 0)
                break;
            len += n;
            c.dump_next++;
        }
        if (c.dump_next >= k_.links.end()) {
            // The kernel puts NLMSG_DONE after the last links when it still fits.
            size_t n = nl_done_msg(dg + len, sizeof(dg) - len, c.dump_seq, c.port);
            // When NLMSG_DONE no longer fits, dumping stays set and the next turn sends it alone.
            if (n) {
                len += n;
                c.dumping = false;
            }
        }
        if (len)
            send_dgram(c, dg, len);
    }
}

// The kernel sets the socket's error and wakes its reader: the next receive fails with
// ENOBUFS at once, ahead of the messages still queued. The error word is read by the receiver
// before each datagram; the wake-up datagram is only needed when nothing else would wake it.
void server::raise_enobufs(conn &c)
{
    k_.stats.enobufs_reported++;
    __atomic_store_n(c.error, static_cast<uint32_t>(ENOBUFS), __ATOMIC_RELEASE);
    int unread = 0;
    // A failed SIOCOUTQ counts as nothing unread, so then a wake-up datagram is sent.
    if (!c.outq.empty() || (ioctl(c.fd, SIOCOUTQ, &unread) == 0 && unread > 0))
        return;
    const uint32_t wake = WAKE_MARK;
    send_dgram(c, &wake, sizeof(wake));
}

void server::link_event(uint16_t type, const link &l, uint32_t change)
{
    if (monitors_.empty())
        return;
    alignas(8) char msg[LINK_MSG_MAX];
    // Built once for every monitor, with no flags, sequence 0 and port 0, as kernel notifications
    // are.
    size_t len = nl_link_msg(msg, sizeof(msg), l, type, 0, 0, 0, change);
    for (conn *c : monitors_) {
        if (c->dropped)
            continue;
        int unread = 0;
        if (ioctl(c->fd, SIOCOUTQ, &unread) < 0)
            unread = 0;
        // The reader emptied its queue: the congestion is over.
        if (c->congested && unread == 0 && c->outq.empty())
            c->congested = false;
        // Notifications never go into outq. They are dropped while congested, when the unread
        // bytes exceed rcvbuf, while replies are queued, or when the send fails.
        if (c->congested || unread > c->rcvbuf || !c->outq.empty() ||
            send(c->fd, msg, len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            k_.stats.notifications_dropped++;
            // Only the first drop of a congestion sets the error word. A NO_ENOBUFS socket never
            // becomes congested, so it gets notifications again as soon as there is room.
            if (!c->congested && !c->no_enobufs) {
                c->congested = true;
                raise_enobufs(*c);
            }
            continue;
        }
        k_.stats.notifications_sent++;
    }
}

void server::fault_enobufs()
{
    // Sets the error on every live monitor without marking any of them congested, so later
    // notifications still follow the buffer check.
    for (conn *c : monitors_)
        if (!c->dropped)
            raise_enobufs(*c);
}

int server::make_error_word(conn &c)
{
    int fd = memfd_create("bladesim-nlerr", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    void *p = MAP_FAILED;
    // The shared mapping is what lets the peer's mapping of the same memfd see the stores made
    // through c.error. On failure nothing stays mapped and -1 is returned.
    if (ftruncate(fd, ERROR_WORD_MAP) == 0)
        p = mmap(nullptr, ERROR_WORD_MAP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return -1;
    }
    c.error = static_cast<uint32_t *>(p);
    return fd;
}

// The first datagram of a connection, with a descriptor for the peer.
void server::send_with_fd(conn &c, const void *buf, size_t len, int fd)
{
    fd_datagram d(const_cast<void *>(buf), len);
    cmsghdr *cm = CMSG_FIRSTHDR(&d.msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof(fd));
    // Any short or failed send, EAGAIN included, drops the connection; this datagram is never
    // queued.
    if (sendmsg(c.fd, &d.msg, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(len))
        drop(c);
}

void server::append_stats(std::string &out)
{
    size_t nl = 0, ctl = 0;
    // Only live connections are counted; connections_total counts every accept since start.
    for (auto &c : conns_) {
        if (!c || c->dropped)
            continue;
        nl += c->kind == conn_kind::netlink;
        ctl += c->kind == conn_kind::ctl;
    }
    out += "netlink_sockets=" + std::to_string(nl) + "\n";
    out += "monitors=" + std::to_string(monitors_.size()) + "\n";
    out += "ctl_connections=" + std::to_string(ctl) + "\n";
    out += "connections_total=" + std::to_string(connections_) + "\n";
}

// SIGINT and SIGTERM are blocked and read from the signalfd: until the loop reads one, it
// stays pending.
bool server::stop_requested()
{
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

void server::drop(conn &c)
{
    // Idempotent, so each fd enters dropped_ once; the close is deferred to close_dropped.
    if (c.dropped)
        return;
    c.dropped = true;
    dropped_.push_back(c.fd);
}

void server::close_dropped()
{
    for (int fd : dropped_) {
        // Taking the pointer out of conns_ frees the conn at the end of this iteration, which also
        // unmaps its error word.
        std::unique_ptr<conn> c = std::move(conns_[fd]);
        if (!c)
            continue;
        if (c->kind == conn_kind::netlink) {
            auto it = ports_.find(c->port);
            // The entry is erased only if it still names this connection.
            if (it != ports_.end() && it->second == c.get())
                ports_.erase(it);
            // Clearing the groups takes the connection out of monitors_, so link_event never
            // reaches a freed conn.
            set_monitor(*c, 0);
        }
        // Removed from epoll before close.
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
    }
    dropped_.clear();
}

} // namespace bladesim
