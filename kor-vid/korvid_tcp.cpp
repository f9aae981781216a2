#include "korvid_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <vector>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvid_conf.h"
#include "korvid_keyfile.h"
#include "korvid_log.h"
#include "korvid_netlink.h"
#include "korvid_packet.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_stats.h"

int korvid_tcp_socket = -1;
struct event korvid_tcp_event;
korvid_peer *korvid_tcp_server;
size_t korvid_tcp_queue_limit = KORVID_TCP_QUEUE_LIMIT;

namespace
{

// Connect timeout and reconnection delay alike.
constexpr struct timeval retry_delay = {3, 0};

constexpr int one = 1;
constexpr int keepalive_count = 5;
constexpr struct linger reset_on_close = {1, 0};

struct sockopt {
    int level;
    int name;
    const void *value;
    socklen_t size;
    int prio;
    const char *fmt; // "%s: %s: ...: %s\n\n": function twice, then strerror
    bool fatal;
};

// Every socket, in this order. A zero linger makes close() reset the connection and drop
// unsent data; the keepalive values show a silent peer as gone after one idle second and
// five unanswered probes one second apart.
constexpr sockopt common_sockopts[] = {
    {IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one), LOG_ERR,
     "%s: %s: cannot set nodelay tcp option: %s\n\n", true},
    {SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof(reset_on_close), LOG_WARNING,
     "%s: %s: cannot set linger option: %s\n\n", false},
    {SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one), LOG_ERR,
     "%s: %s: cannot set keepalive tcp option: %s\n\n", true},
    {IPPROTO_TCP, TCP_KEEPIDLE, &one, sizeof(one), LOG_ERR,
     "%s: %s: cannot set TCP_KEEPIDLE option: %s\n\n", true},
    {IPPROTO_TCP, TCP_KEEPINTVL, &one, sizeof(one), LOG_ERR,
     "%s: %s: cannot set TCP_KEEPINTVL: %s\n\n", true},
    {IPPROTO_TCP, TCP_KEEPCNT, &keepalive_count, sizeof(keepalive_count), LOG_ERR,
     "%s: %s: cannot set TCP_KEEPCNT option: %s\n\n", true},
};

int set_nonblocking(const char *fn, int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        korvid_log(LOG_ERR, "%s: %s: can't get fcntl flags\n\n", fn, fn);
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        korvid_log(LOG_ERR, "%s: %s: can't set fcntl flags\n\n", fn, fn);
        return -1;
    }
    return 0;
}

struct sockaddr_in6 server_address()
{
    struct sockaddr_in6 sin6 {
    };
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(korvid_cp_port);
    return sin6;
}

// ---- peer_allow refusals: at most one log line per second per address ---------------------

struct refusal {
    struct in6_addr addr;
    struct timespec last;
    bool used;
};
refusal refusals[16];

bool refusal_log_due(const struct in6_addr &addr)
{
    struct timespec now {
    };
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto since = [&now](const refusal &r) {
        return (now.tv_sec - r.last.tv_sec) * 1000000000LL + (now.tv_nsec - r.last.tv_nsec);
    };
    refusal *slot = nullptr;
    for (refusal &r : refusals) {
        if (r.used && memcmp(&r.addr, &addr, sizeof(addr)) == 0) {
            if (since(r) < 1000000000LL)
                return false;
            r.last = now;
            return true;
        }
        // A free slot, else the one that logged longest ago.
        if (slot == nullptr || (slot->used && (!r.used || since(r) > since(*slot))))
            slot = &r;
    }
    slot->addr = addr;
    slot->last = now;
    slot->used = true;
    return true;
}

const char *peer_address_text(const struct in6_addr &addr, char *buf, socklen_t len)
{
    if (IN6_IS_ADDR_V4MAPPED(&addr))
        return inet_ntop(AF_INET, &addr.s6_addr[12], buf, len);
    return inet_ntop(AF_INET6, &addr, buf, len);
}

// Closes an accepted connection that may not stay, and says why (at most once a second for
// one address).
void refuse(const char *fn, int s, const struct in6_addr &addr, const char *why)
{
    close(s);
    if (!refusal_log_due(addr))
        return;
    char text[INET6_ADDRSTRLEN];
    const char *shown = peer_address_text(addr, text, sizeof(text));
    korvid_log(LOG_WARNING, "%s: %s: connection from %s refused: %s\n\n", fn, fn,
               shown != nullptr ? shown : "?", why);
}

// ---- TCP-MD5 signatures (peer_key_file) -----------------------------------------------------

// Server: the lines of the key file, installed on the listening socket. Their keys are
// cleared once installed; the prefixes stay, for the accept check: the kernel takes an
// unsigned connection from an address that has no key, so such an address is refused here.
korvid_keyset listen_keys;

bool keys_read(const char *fn, korvid_keyset *keys)
{
    const std::vector<std::string> problems = korvid_keyfile_read(korvid_peer_key_file, keys);
    for (const std::string &p : problems)
        korvid_log(LOG_ERR, "%s: %s: %s\n\n", fn, fn, p.c_str());
    if (problems.empty())
        return true;
    keys->clear();
    return false;
}

int sign_listener(const char *fn, int fd)
{
    if (!keys_read(fn, &listen_keys))
        return -1;
    for (const korvid_key &k : listen_keys) {
        if (korvid_keyfile_install(fd, k, nullptr) == 0)
            continue;
        const int err = errno;
        korvid_log(LOG_ERR, "%s: %s: cannot set the TCP-MD5 key of %s:%u: %s%s\n\n", fn, fn,
                   korvid_peer_key_file, k.key_line, strerror(err),
                   err == ENOMEM ? " (net.core.optmem_max bounds the keys of one socket)" : "");
        listen_keys.clear();
        return -1;
    }
    listen_keys.forget_keys();
    korvid_log(LOG_INFO, "%s: %s: %lu TCP-MD5 keys from %s\n\n", fn, fn,
               static_cast<unsigned long>(listen_keys.size()), korvid_peer_key_file);
    return 0;
}

// Client: the key of the line that covers the server's address, read again for every attempt
// and cleared once the socket has it. Empty when signed, else what went wrong.
std::string sign_connection(int fd, const struct in6_addr &server)
{
    korvid_keyset keys;
    const std::vector<std::string> problems = korvid_keyfile_read(korvid_peer_key_file, &keys);
    if (!problems.empty())
        return problems.front();
    const korvid_key *k = keys.lookup(server);
    if (k == nullptr)
        return std::string(korvid_peer_key_file) + ": no line covers cp_address " +
               korvid_cp_address;
    if (korvid_keyfile_install(fd, *k, &server) < 0)
        return std::string("cannot set the TCP-MD5 key: ") + strerror(errno);
    return {};
}

// A client whose key the server does not share sees its attempts time out in silence (the
// server's kernel drops the SYN), one every 3 seconds for ever. With signatures the failing
// loop says so once a minute: its first failure, then a line a minute; its traces are quiet
// meanwhile. Without signatures every attempt is logged as it always was.
constexpr long long connect_report_ns = 60 * 1000000000LL;
struct {
    bool failing;
    struct timespec last;
    unsigned long failures; // since the last line
} connect_trouble;

bool connect_traced()
{
    return korvid_peer_key_file == nullptr || !connect_trouble.failing;
}

void connect_report(const char *fn, const char *cause)
{
    struct timespec now {
    };
    clock_gettime(CLOCK_MONOTONIC, &now);
    connect_trouble.failures++;
    if (connect_trouble.failing) {
        if ((now.tv_sec - connect_trouble.last.tv_sec) * 1000000000LL +
                (now.tv_nsec - connect_trouble.last.tv_nsec) <
            connect_report_ns)
            return;
        korvid_log(LOG_WARNING,
                   "%s: %s: still no connection to %s:%u: %s (%lu attempts in the last "
                   "minute)\n\n",
                   fn, fn, korvid_cp_address, korvid_cp_port, cause, connect_trouble.failures);
    } else {
        korvid_log(LOG_WARNING,
                   "%s: %s: cannot connect to %s:%u: %s (retrying every 3 s, reported once a "
                   "minute)\n\n",
                   fn, fn, korvid_cp_address, korvid_cp_port, cause);
    }
    connect_trouble.failing = true;
    connect_trouble.last = now;
    connect_trouble.failures = 0;
}

// ---- accept under descriptor exhaustion -----------------------------------------------------

// A listening socket stays readable while its backlog holds connections: when accept fails
// for want of descriptors, the level-triggered event would fire again at once, for ever.
// The event is taken off the loop and put back by a short timer, by which time a peer may
// have gone; the failure is logged at most once a second.
constexpr struct timeval accept_pause = {0, 100000};
struct event accept_resume_ev;
bool accept_paused;
struct timespec accept_last_log;
bool accept_logged;
unsigned long accept_refusals; // failures not logged since the last line

bool descriptors_exhausted(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool accept_log_due()
{
    struct timespec now {
    };
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (accept_logged && (now.tv_sec - accept_last_log.tv_sec) * 1000000000LL +
                                 (now.tv_nsec - accept_last_log.tv_nsec) <
                             1000000000LL)
        return false;
    accept_logged = true;
    accept_last_log = now;
    return true;
}

void accept_resume_cb(int, short, void *)
{
    static const char fn[] = "korvid_tcp_accept";
    accept_paused = false;
    if (korvid_tcp_socket < 0)
        return;
    if (event_add(&korvid_tcp_event, nullptr) < 0)
        korvid_log(LOG_ERR, "%s: %s: event_add: %s\n\n", fn, fn, strerror(errno));
}

void accept_pause_now()
{
    static const char fn[] = "korvid_tcp_accept";
    if (accept_paused)
        return;
    event_del(&korvid_tcp_event);
    evtimer_set(&accept_resume_ev, accept_resume_cb, nullptr);
    struct timeval delay = accept_pause;
    if (evtimer_add(&accept_resume_ev, &delay) < 0) {
        // Without the timer nothing would listen again: keep listening, spin or not.
        korvid_log(LOG_ERR, "%s: %s: event_add: %s\n\n", fn, fn, strerror(errno));
        event_add(&korvid_tcp_event, nullptr);
        return;
    }
    accept_paused = true;
}

// ---- data path helpers ---------------------------------------------------------------------

// A peer's write event has no base until the first write that would block sets it up.
bool write_event_pending(korvid_peer *peer)
{
    return peer->peer_write_queue.ev_base != nullptr &&
           event_pending(&peer->peer_write_queue, EV_WRITE, nullptr) != 0;
}

int arm_write_event(korvid_peer *peer)
{
    if (!write_event_pending(peer))
        event_set(&peer->peer_write_queue, peer->peer_socket, EV_WRITE, korvid_tcp_write_dequeue,
                  peer);
    return event_add(&peer->peer_write_queue, nullptr);
}

// A peer that resets the connection must cost its connection only: EPIPE is handled like
// any hard write error, without raising SIGPIPE in the daemon.
ssize_t peer_write(int fd, const char *buf, size_t size)
{
    return send(fd, buf, size, MSG_NOSIGNAL);
}

void log_queue(const char *fn, const char *what, korvid_peer *peer, const korvid_msg *msg)
{
    korvid_log(LOG_DEBUG, "%s: %s: msg %s: buf %p: size %lu: fd %d: ev_events %d: ev_flags %d \n\n",
               fn, fn, what, static_cast<const void *>(msg->msg_buf),
               static_cast<unsigned long>(msg->msg_size), peer->peer_socket,
               peer->peer_write_queue.ev_events, peer->peer_write_queue.ev_evcallback.evcb_flags);
}

// ---- server and client start ---------------------------------------------------------------

int tcp_listen()
{
    static const char fn[] = "korvid_tcp_init";

    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot create tcp socket: %s\n\n", fn, fn, strerror(errno));
        return -1;
    }
    if (korvid_tcp_common_setsockopt(fd) < 0)
        return -1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot set reuseaddr option: %s\n\n", fn, fn, strerror(errno));
        close(fd);
        return -1;
    }
    // Lets the server bind an address that is not configured yet.
    if (setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof(one)) < 0)
        korvid_log(LOG_ERR, "%s: %s: cannot set ip_freebind option: %s\n\n", fn, fn,
                   strerror(errno));

    struct sockaddr_in6 sin6 = server_address();
    if (korvid_cp_address != nullptr && korvid_parse_address(korvid_cp_address, &sin6) == 0) {
        korvid_log(LOG_ERR, "%s: %s: wrong ip address %s\n\n", fn, fn, korvid_cp_address);
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)) < 0) {
        korvid_log(LOG_ERR, "%s: %s: bind: %s\n\n", fn, fn, strerror(errno));
        close(fd);
        return -1;
    }
    if (korvid_peer_key_file != nullptr && sign_listener(fn, fd) < 0) {
        close(fd);
        return -1;
    }
    // The whole chassis reconnects at once after a server restart, while the new server is
    // still busy with its first link dump: a short accept queue drops their SYNs and the
    // kernel's retransmission back-off (1, 2, 4, 8 s...) then keeps blades away for tens of
    // seconds. SOMAXCONN lets every blade's connection wait in the queue instead.
    if (listen(fd, SOMAXCONN) < 0) {
        korvid_log(LOG_ERR, "%s: %s: listen: %s\n\n", fn, fn, strerror(errno));
        close(fd);
        return -1;
    }
    event_set(&korvid_tcp_event, fd, EV_READ | EV_PERSIST, korvid_tcp_accept, nullptr);
    if (event_add(&korvid_tcp_event, nullptr) < 0) {
        korvid_log(LOG_ERR, "%s: %s: event_add: %s\n\n", fn, fn, strerror(errno));
        close(fd);
        return -1;
    }
    korvid_tcp_socket = fd;
    korvid_log(LOG_INFO, "%s: %s: listen to port %u\n\n", fn, fn, korvid_cp_port);
    if (korvid_conf_peer_allow_empty())
        korvid_log(LOG_WARNING,
                   "%s: %s: no peer_allow configured: any host that reaches port %u may "
                   "connect\n\n",
                   fn, fn, korvid_cp_port);
    return 0;
}

int client_start()
{
    static const char fn[] = "korvid_tcp_init";

    if (korvid_cp_address == nullptr) {
        korvid_log(LOG_ERR, "%s: %s: client mode needs the server address (cp_address)\n\n", fn,
                   fn);
        return -1;
    }
    struct sockaddr_in6 sin6 = server_address();
    if (korvid_parse_address(korvid_cp_address, &sin6) == 0) {
        korvid_log(LOG_ERR, "%s: %s: wrong ip address %s\n\n", fn, fn, korvid_cp_address);
        return -1;
    }
    // A server that is not reachable yet is no reason to stop: a failed first attempt has
    // armed the 3-second retry.
    korvid_tcp_connect();
    return 0;
}

int connect_failed(int fd)
{
    if (fd >= 0)
        close(fd);
    korvid_tcp_reconnect();
    return -1;
}

} // namespace

// ---- connections -----------------------------------------------------------------------------

int korvid_tcp_common_setsockopt(int fd)
{
    static const char fn[] = "korvid_tcp_common_setsockopt";

    for (const sockopt &opt : common_sockopts) {
        if (setsockopt(fd, opt.level, opt.name, opt.value, opt.size) == 0)
            continue;
        korvid_log(opt.prio, opt.fmt, fn, fn, strerror(errno));
        if (opt.fatal) {
            close(fd);
            return -1;
        }
    }
    return 0;
}

int korvid_parse_address(const char *addr, struct sockaddr_in6 *sin6)
{
    if (inet_pton(AF_INET6, addr, &sin6->sin6_addr) == 1)
        return AF_INET6;
    // An IPv4 address becomes ::ffff:a.b.c.d and the socket stays an IPv6 one.
    sin6->sin6_addr.s6_addr[8] = 0x00;
    sin6->sin6_addr.s6_addr[9] = 0x00;
    sin6->sin6_addr.s6_addr[10] = 0xff;
    sin6->sin6_addr.s6_addr[11] = 0xff;
    if (inet_pton(AF_INET, addr, &sin6->sin6_addr.s6_addr[12]) == 1)
        return AF_INET;
    return 0;
}

int korvid_tcp_init(void)
{
    if (korvid_mode == KORVID_MODE_CLIENT)
        return client_start();
    return tcp_listen();
}

int korvid_tcp_close(void)
{
    static const char fn[] = "korvid_tcp_close";

    if (korvid_protocol_mode == KORVID_MODE_CLIENT)
        korvid_tcp_server = nullptr;
    if (accept_paused) {
        event_del(&accept_resume_ev);
        accept_paused = false;
    }
    if (korvid_tcp_socket >= 0) {
        if (event_del(&korvid_tcp_event) < 0)
            korvid_log(LOG_DEBUG, "%s: %s: event_del failed to delete korvid_tcp_event\n\n", fn,
                       fn);
        close(korvid_tcp_socket);
        korvid_tcp_socket = -1;
        listen_keys.clear();
        korvid_log(LOG_DEBUG, "%s: %s\n\n", fn, fn);
    }
    return 0;
}

const char *korvid_tcp_peer_address(const korvid_peer *peer, char *buf, size_t len)
{
    // Held since the connection was made: still known once the peer has reset it.
    return korvid_stats_peer_address(&peer->peer_stats, buf, len);
}

void korvid_tcp_peer_disconnect(korvid_peer *peer)
{
    korvid_peer_del(peer, 0);
    if (korvid_protocol_mode == KORVID_MODE_CLIENT) {
        korvid_tcp_server = nullptr;
        korvid_tcp_reconnect();
    }
}

bool korvid_tcp_peer_ended(const korvid_peer *peer)
{
    char byte;
    if (recv(peer->peer_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
        return true;
    // The far end's FIN or RST shows in the state even behind unread data.
    struct tcp_info info {
    };
    socklen_t len = sizeof(info);
    return getsockopt(peer->peer_socket, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE);
}

void korvid_tcp_accept(int fd, short, void *)
{
    static const char fn[] = "korvid_tcp_accept";

    struct sockaddr_in6 from {
    };
    socklen_t fromlen = sizeof(from);
    int s = accept(fd, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
    if (s < 0) {
        const int err = errno;
        if (!descriptors_exhausted(err)) {
            korvid_log(LOG_ERR, "%s: %s: accept: %s\n\n", fn, fn, strerror(err));
            return;
        }
        accept_pause_now();
        if (!accept_log_due()) {
            accept_refusals++;
        } else if (accept_refusals == 0) {
            korvid_log(LOG_ERR, "%s: %s: accept: %s\n\n", fn, fn, strerror(err));
        } else {
            korvid_log(LOG_ERR, "%s: %s: accept: %s (%lu more in the last second)\n\n", fn, fn,
                       strerror(err), accept_refusals);
            accept_refusals = 0;
        }
        return;
    }
    // The listening socket is AF_INET6: IPv4 clients arrive as mapped addresses.
    if (!korvid_conf_peer_allow_empty() &&
        (from.sin6_family != AF_INET6 || !korvid_conf_peer_allowed(&from.sin6_addr))) {
        refuse(fn, s, from.sin6_addr, "not in peer_allow");
        return;
    }
    if (korvid_peer_key_file != nullptr &&
        (from.sin6_family != AF_INET6 || listen_keys.lookup(from.sin6_addr) == nullptr)) {
        refuse(fn, s, from.sin6_addr, "not in peer_key_file");
        return;
    }
    if (set_nonblocking(fn, s) < 0) {
        close(s);
        return;
    }
    if (korvid_peer_add(s, korvid_tcp_read) == nullptr) {
        close(s);
        return;
    }
    korvid_log(LOG_INFO, "%s: %s: new peer\n\n", fn, fn);
}

int korvid_tcp_connect(void)
{
    static const char fn[] = "korvid_tcp_connect";

    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (connect_traced())
        korvid_log(LOG_DEBUG, "%s: %s()\n\n", fn, fn);
    korvid_stats_client_connecting();
    if (fd < 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot create tcp socket: %s\n\n", fn, fn, strerror(errno));
        return connect_failed(-1);
    }
    struct sockaddr_in6 sin6 = server_address();
    if (korvid_tcp_common_setsockopt(fd) < 0)
        return connect_failed(-1);
    if (korvid_cp_address == nullptr || korvid_parse_address(korvid_cp_address, &sin6) == 0) {
        korvid_log(LOG_ERR, "%s: %s: wrong ip address %s\n\n", fn, fn,
                   korvid_cp_address != nullptr ? korvid_cp_address : "(none)");
        return connect_failed(fd);
    }
    if (set_nonblocking(fn, fd) < 0)
        return connect_failed(fd);
    if (korvid_peer_key_file != nullptr) {
        const std::string trouble = sign_connection(fd, sin6.sin6_addr);
        if (!trouble.empty()) {
            connect_report(fn, trouble.c_str());
            return connect_failed(fd);
        }
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)) < 0 &&
        errno != EINPROGRESS) {
        korvid_stats_client_failed(strerror(errno));
        if (korvid_peer_key_file != nullptr)
            connect_report(fn, strerror(errno));
        else
            korvid_log(LOG_ERR, "%s: %s: can't connect (%s)\n\n", fn, fn, strerror(errno));
        return connect_failed(fd);
    }
    auto *ev = static_cast<struct event *>(calloc(1, sizeof(struct event)));
    if (ev == nullptr) {
        korvid_log(LOG_CRIT, "%s: %s(): OOM\n\n", fn, fn);
        return connect_failed(fd);
    }
    event_set(ev, fd, EV_WRITE, korvid_tcp_connect_cb, ev);
    struct timeval timeout = retry_delay;
    if (event_add(ev, &timeout) < 0) {
        free(ev);
        korvid_log(LOG_ERR, "%s: %s: event_add: %s\n\n", fn, fn, strerror(errno));
        return connect_failed(fd);
    }
    return 0;
}

void korvid_tcp_reconnect(void)
{
    static const char fn[] = "korvid_tcp_reconnect";

    if (connect_traced())
        korvid_log(LOG_DEBUG, "%s: %s()\n\n", fn, fn);
    korvid_stats_client_waiting(static_cast<int>(retry_delay.tv_sec));
    auto *ev = static_cast<struct event *>(calloc(1, sizeof(struct event)));
    if (ev == nullptr) {
        korvid_log(LOG_CRIT, "%s: %s(): OOM\n\n", fn, fn);
        return;
    }
    event_set(ev, -1, 0, korvid_tcp_reconnect_cb, ev);
    struct timeval delay = retry_delay;
    if (event_add(ev, &delay) < 0) {
        // Nothing would ever retry: say so loudly.
        korvid_log(LOG_CRIT, "%s: %s: event_add: %s\n\n", fn, fn, strerror(errno));
        free(ev);
    }
}

void korvid_tcp_reconnect_cb(int, short, void *arg)
{
    free(arg);
    korvid_tcp_connect();
}

void korvid_tcp_connect_cb(int fd, short ev_type, void *arg)
{
    static const char fn[] = "korvid_tcp_connect_cb";

    if (connect_traced())
        korvid_log(LOG_DEBUG, "%s: %s()\n\n", fn, fn);
    free(arg);

    if (!(ev_type & EV_WRITE)) {
        korvid_stats_client_failed("timed out");
        if (korvid_peer_key_file != nullptr)
            connect_report(fn, "no answer within 3 s");
        close(fd);
        korvid_tcp_connect();
        return;
    }
    int pending = 0;
    socklen_t len = sizeof(pending);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) {
        korvid_log(LOG_INFO, "%s: %s: getsockopt SO_ERROR %s\n\n", fn, fn, strerror(errno));
        korvid_stats_client_failed(strerror(errno));
    } else if (pending != 0) {
        korvid_stats_client_failed(strerror(pending));
        if (korvid_peer_key_file != nullptr)
            connect_report(fn, strerror(pending));
        else
            korvid_log(LOG_INFO, "%s: %s: connect %s\n\n", fn, fn, strerror(pending));
    } else {
        connect_trouble = {};
        korvid_log(LOG_INFO, "%s: %s(): connection success to %s:%u\n\n", fn, fn, korvid_cp_address,
                   korvid_cp_port);
        korvid_tcp_server = korvid_peer_add(fd, korvid_tcp_read);
        if (korvid_tcp_server == nullptr) {
            close(fd);
            korvid_tcp_reconnect();
            return;
        }
        // Advertise every local port again on the new connection: all creates in few writes.
        korvid_tcp_held held;
        korvid_netlink_dump();
        return;
    }
    close(fd);
    if (ev_type & EV_TIMEOUT)
        korvid_tcp_connect();
    else
        korvid_tcp_reconnect();
}

// ---- data path -------------------------------------------------------------------------------

// A peer whose kernel still answers keepalives but whose program stopped reading would make
// its queue grow without end: past the mark it is given up like a broken connection.
static bool queue_over_mark(const char *fn, korvid_peer *peer, size_t size)
{
    if (peer->peer_msg_bytes + size <= korvid_tcp_queue_limit)
        return false;
    korvid_log(LOG_ERR,
               "%s: %s: peer on socket %d does not read: %lu bytes queued, limit %lu, "
               "dropping peer\n\n",
               fn, fn, peer->peer_socket, static_cast<unsigned long>(peer->peer_msg_bytes),
               static_cast<unsigned long>(korvid_tcp_queue_limit));
    korvid_stats_peer_cause(peer, KORVID_DROP_QUEUE_LIMIT, "peer does not read: %lu bytes queued",
                            static_cast<unsigned long>(peer->peer_msg_bytes));
    korvid_tcp_peer_disconnect(peer);
    return true;
}

namespace
{

int hold_depth;
std::vector<korvid_peer *> held_peers; // peers with bytes in their hold buffer, maybe gone

// A write to a peer whose queue is empty: as much as the socket takes, the rest queued.
ssize_t write_now(const char *fn, korvid_peer *peer, const char *out, size_t size)
{
    ssize_t n = peer_write(peer->peer_socket, out, size);
    if (n == static_cast<ssize_t>(size))
        return n;
    size_t sent = 0;
    if (n < 0) {
        const int err = errno;
        korvid_log(LOG_ERR, "%s: %s: write: %s\n\n", fn, fn, strerror(err));
        if (err != EAGAIN && err != EINTR) {
            korvid_stats_peer_cause(peer, KORVID_DROP_WRITE_ERROR, "write: %s", strerror(err));
            korvid_tcp_peer_disconnect(peer);
            return -1;
        }
    } else {
        // The rest goes out from the queue: the packet must reach the peer whole.
        sent = static_cast<size_t>(n);
        korvid_log(LOG_DEBUG, "%s: %s: short packet\n\n", fn, fn);
    }
    if (queue_over_mark(fn, peer, size - sent))
        return -1;
    if (korvid_tcp_write_enqueue(peer, size - sent, out + sent) < 0) {
        korvid_log(LOG_ERR, "%s: %s: write enqueue error! \n\n", fn, fn);
        korvid_stats_peer_cause(peer, KORVID_DROP_WRITE_ERROR, "write queue error");
        korvid_tcp_peer_disconnect(peer);
        return -1;
    }
    return static_cast<ssize_t>(size);
}

// Writes out what the peer's hold buffer has gathered; -1 when that dropped the peer.
int write_held(korvid_peer *peer)
{
    static const char fn[] = "korvid_tcp_write_buffer";
    const size_t fill = peer->peer_hold_fill;
    peer->peer_hold_fill = 0;
    if (fill == 0)
        return 0;
    return write_now(fn, peer, peer->peer_hold_buf, fill) < 0 ? -1 : 0;
}

} // namespace

void korvid_tcp_hold(void)
{
    hold_depth++;
}

void korvid_tcp_release(void)
{
    if (hold_depth == 0 || --hold_depth > 0)
        return;
    // A peer may have been deleted since its bytes were held (its buffer went with it), and
    // a write here may delete one: each is looked up before it is written.
    std::vector<korvid_peer *> peers;
    peers.swap(held_peers);
    for (korvid_peer *peer : peers)
        if (korvid_peer_listed(peer))
            (void)write_held(peer);
}

ssize_t korvid_tcp_write_buffer(korvid_peer *peer, const char *out, size_t size)
{
    static const char fn[] = "korvid_tcp_write_buffer";

    if (write_event_pending(peer)) {
        korvid_log(LOG_DEBUG, "%s: %s: Queue not empty, enqueue the new message.\n\n", fn, fn);
        if (queue_over_mark(fn, peer, size))
            return -1;
        return korvid_tcp_write_enqueue(peer, size, out) == 0 ? static_cast<ssize_t>(size) : -1;
    }
    if (hold_depth == 0 || size > KORVID_TCP_HOLD_BYTES)
        return write_now(fn, peer, out, size);

    if (peer->peer_hold_fill + size > KORVID_TCP_HOLD_BYTES) {
        const uint64_t deletions = korvid_peer_deletions;
        if (write_held(peer) < 0 ||
            (korvid_peer_deletions != deletions && !korvid_peer_listed(peer)))
            return -1;
        if (write_event_pending(peer))
            return korvid_tcp_write_buffer(peer, out, size);
    }
    if (peer->peer_hold_buf == nullptr) {
        peer->peer_hold_buf = static_cast<char *>(malloc(KORVID_TCP_HOLD_BYTES));
        if (peer->peer_hold_buf == nullptr)
            return write_now(fn, peer, out, size);
    }
    if (peer->peer_hold_fill == 0)
        held_peers.push_back(peer);
    memcpy(peer->peer_hold_buf + peer->peer_hold_fill, out, size);
    peer->peer_hold_fill += size;
    return static_cast<ssize_t>(size);
}

int korvid_tcp_write_enqueue(korvid_peer *peer, size_t size, const char *buf)
{
    static const char fn[] = "korvid_tcp_write_enqueue";

    if (buf == nullptr || size == 0) {
        korvid_log(LOG_ERR, "%s: %s: write buffer error! bufferpoint :%p :buffersize :%lu \n\n", fn,
                   fn, static_cast<const void *>(buf), static_cast<unsigned long>(size));
        return -1;
    }
    auto *msg = static_cast<korvid_msg *>(calloc(1, sizeof(korvid_msg)));
    if (msg == nullptr) {
        korvid_log(LOG_ERR, "%s: %s: msg malloc error! \n\n", fn, fn);
        return -1;
    }
    msg->msg_buf = static_cast<char *>(malloc(size));
    if (msg->msg_buf == nullptr) {
        free(msg);
        korvid_log(LOG_ERR, "%s: %s: msg_buf  malloc error! \n\n", fn, fn);
        return -1;
    }
    msg->msg_size = size;
    if (arm_write_event(peer) < 0) {
        free(msg->msg_buf);
        free(msg);
        korvid_log(LOG_ERR, "%s: %s: event_add: %s\n\n", fn, fn, strerror(errno));
        return -1;
    }
    memcpy(msg->msg_buf, buf, size);
    TAILQ_INSERT_TAIL(&peer->peer_msg_head, msg, msg_link);
    peer->peer_msg_bytes += size;
    korvid_stats_queued(peer);
    log_queue(fn, "enqueue", peer, msg);
    return 0;
}

void korvid_tcp_write_dequeue(int fd, short, void *args)
{
    static const char fn[] = "korvid_tcp_write_dequeue";
    auto *peer = static_cast<korvid_peer *>(args);

    while (korvid_msg *msg = TAILQ_FIRST(&peer->peer_msg_head)) {
        ssize_t n = peer_write(fd, msg->msg_buf, msg->msg_size);
        if (n < 0) {
            const int err = errno;
            korvid_log(LOG_ERR, "%s: %s: write: %s\n\n", fn, fn, strerror(err));
            if (err == EAGAIN || err == EINTR) {
                if (arm_write_event(peer) < 0) {
                    korvid_log(LOG_ERR, "%s: %s: add_event failed, dropping peer: %s\n\n", fn, fn,
                               strerror(errno));
                    korvid_stats_peer_cause(peer, KORVID_DROP_WRITE_ERROR, "event_add: %s",
                                            strerror(errno));
                    korvid_tcp_peer_disconnect(peer);
                }
                return;
            }
            korvid_log(LOG_ERR, "%s: %s: socket %d error, dropping peer! \n\n", fn, fn, fd);
            korvid_stats_peer_cause(peer, KORVID_DROP_WRITE_ERROR, "write: %s", strerror(err));
            korvid_tcp_peer_disconnect(peer);
            return;
        }
        const size_t sent = static_cast<size_t>(n);
        peer->peer_msg_bytes -= sent;
        if (sent < msg->msg_size) {
            // The socket is full: the unsent rest stays first in line.
            memmove(msg->msg_buf, msg->msg_buf + sent, msg->msg_size - sent);
            msg->msg_size -= sent;
            korvid_log(LOG_DEBUG, "%s: %s: short packet\n\n", fn, fn);
            if (arm_write_event(peer) < 0) {
                korvid_log(LOG_ERR, "%s: %s: add_event failed, dropping peer: %s\n\n", fn, fn,
                           strerror(errno));
                korvid_stats_peer_cause(peer, KORVID_DROP_WRITE_ERROR, "event_add: %s",
                                        strerror(errno));
                korvid_tcp_peer_disconnect(peer);
            }
            return;
        }
        log_queue(fn, "dequeue", peer, msg);
        TAILQ_REMOVE(&peer->peer_msg_head, msg, msg_link);
        free(msg->msg_buf);
        free(msg);
    }
}

// The peer whose socket the current read event has emptied: its bytes still missing come
// with a later readiness, and a second receive would only fail with EAGAIN.
static const korvid_peer *rx_drained;

ssize_t korvid_tcp_read_buffer(korvid_peer *peer, char *out, size_t size)
{
    static const char fn[] = "korvid_tcp_read_buffer";

    // The bytes asked for lie within the packet being received.
    const size_t in_packet = peer->peer_rx_done % KORVID_PACKET_SIZE;
    if (size == 0 || in_packet + size > KORVID_PACKET_SIZE) {
        korvid_log(LOG_ERR, "%s: %s: read buffer error! size %lu after %lu\n\n", fn, fn,
                   static_cast<unsigned long>(size), static_cast<unsigned long>(in_packet));
        return -1;
    }
    if (peer->peer_rx_fill < peer->peer_rx_done + size && rx_drained == peer) {
        korvid_log(LOG_DEBUG, "%s: %s: short packet\n\n", fn, fn);
        return 0;
    }
    if (peer->peer_rx_fill < peer->peer_rx_done + size) {
        // The packets before this one are handled: it moves to the front, and one receive
        // takes in what is waiting, as far as the buffer holds.
        const size_t start = peer->peer_rx_done - in_packet;
        if (start != 0) {
            memmove(peer->peer_rx_buf, peer->peer_rx_buf + start, peer->peer_rx_fill - start);
            peer->peer_rx_fill -= start;
            peer->peer_rx_done = in_packet;
        }
        ssize_t n = recv(peer->peer_socket, peer->peer_rx_buf + peer->peer_rx_fill,
                         sizeof(peer->peer_rx_buf) - peer->peer_rx_fill, 0);
        if (n < 0) {
            const int err = errno;
            korvid_log(LOG_ERR, "%s: %s: read: %s\n\n", fn, fn, strerror(err));
            // The end of stream that follows a reset says less than the reset itself.
            if (err != EAGAIN && err != EINTR)
                korvid_stats_peer_cause(peer, KORVID_DROP_READ_ERROR, "read: %s", strerror(err));
            return -1;
        }
        if (n == 0) {
            korvid_log(LOG_INFO, "%s: %s: peer closed\n\n", fn, fn);
            korvid_stats_peer_cause(peer, KORVID_DROP_CLOSED, "connection closed by peer");
            korvid_tcp_peer_disconnect(peer);
            return 0;
        }
        if (peer->peer_rx_fill + static_cast<size_t>(n) < sizeof(peer->peer_rx_buf))
            rx_drained = peer;
        peer->peer_rx_fill += static_cast<size_t>(n);
        if (peer->peer_rx_fill < peer->peer_rx_done + size) {
            // Part of a header or payload: kept, the next readiness completes it.
            korvid_log(LOG_DEBUG, "%s: %s: short packet\n\n", fn, fn);
            return 0;
        }
    }
    memcpy(out, peer->peer_rx_buf + peer->peer_rx_done, size);
    peer->peer_rx_done += size;
    if (peer->peer_rx_done == peer->peer_rx_fill && in_packet + size == KORVID_PACKET_SIZE)
        peer->peer_rx_done = peer->peer_rx_fill = 0;
    return static_cast<ssize_t>(size);
}

void korvid_tcp_read(int, short, void *arg)
{
    static const char fn[] = "korvid_tcp_read";
    auto *peer = static_cast<korvid_peer *>(arg);
    rx_drained = nullptr;
    // What the batch's handlers send leaves once the batch is done.
    korvid_tcp_held held;

    // The first packet may need a receive, which takes in every whole packet waiting (up to
    // the buffer's KORVID_PEER_RX_PACKETS); those are handled one at a time, in order, with
    // no receive more. What is left (part of a packet, or packets that came later) waits for
    // the next readiness, so the loop runs other events in between.
    do {
        korvid_packet_header header;
        const size_t in_packet = peer->peer_rx_done % KORVID_PACKET_SIZE;
        if (in_packet >= sizeof(header)) {
            // Handed over by an earlier call whose payload was still on its way.
            memcpy(&header, peer->peer_rx_buf + peer->peer_rx_done - in_packet, sizeof(header));
        } else if (korvid_tcp_read_buffer(peer, reinterpret_cast<char *>(&header),
                                          sizeof(header)) != static_cast<ssize_t>(sizeof(header))) {
            return;
        }
        const uint64_t deletions = korvid_peer_deletions;
        if (korvid_protocol_packet_read(peer, &header) != 0) {
            korvid_log(LOG_INFO, "%s: %s: drop peer\n\n", fn, fn);
            korvid_stats_peer_cause(peer, KORVID_DROP_PROTOCOL, "packet refused (type %u)",
                                    header.pkt_type);
            korvid_tcp_peer_disconnect(peer);
            return;
        }
        // A handler, or the end of the stream, deleted a peer: if it was this one, nothing of
        // it may be read any more.
        if (korvid_peer_deletions != deletions && !korvid_peer_listed(peer))
            return;
    } while (peer->peer_rx_fill - peer->peer_rx_done >= KORVID_PACKET_SIZE);
}
