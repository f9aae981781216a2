/*
 * Keeps the daemon's global counters, per-peer and per-port history and the client's connection
 * state, and logs connection events. A peer's record is filled in order: korvid_stats_peer_up on
 * connect, korvid_stats_peer_cause when the first error is known, korvid_stats_peer_create on its
 * first create, and korvid_stats_peer_down when it is dropped. Port history lives in a name-keyed
 * map that link events update and that counts carrier changes. The netlink overflow-restart count
 * crosses execve in a memfd, written by korvid_stats_restarts_pass and read back by
 * korvid_stats_restarts_load in the new image. The remaining functions turn records into text for
 * the views.
 */
#include "korvid_stats.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_peer.h"

korvid_counters korvid_stats;
korvid_client_stats korvid_client;

namespace
{

// Only this bit of a port's link flags decides whether it counts as running; it has the same value
// as KORVID_IFF_RUNNING.
constexpr uint16_t iff_running = 0x0040;

// The descriptor that carries the overflow-restart count into the next image is found by
// this name, so that neither the arguments nor the environment that are replayed change.
constexpr char restarts_memfd[] = "korvid-overflow-restarts";

// With is_transparent and std::equal_to<>, ports.find accepts a string_view of a C name without
// building a std::string key.
struct name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Entries are created by the first korvid_stats_link for a name and removed by
// korvid_stats_link_gone.
std::unordered_map<std::string, korvid_port_stats, name_hash, std::equal_to<>> ports;

struct timespec now_wall()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Monotonic time is used for since_mono and retry_at, so a change of the wall clock does not move
// them.
struct timespec now_mono()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// The wire type (1 create, 2 update) as counted.
unsigned packet_kind(uint8_t type)
{
    // Any other type, e.g. 3, is counted as KORVID_PKT_OTHER, so the index stays inside the
    // packets table.
    return type == 1 ? KORVID_PKT_CREATE : type == 2 ? KORVID_PKT_UPDATE : KORVID_PKT_OTHER;
}

bool is_client()
{
    return korvid_mode == 2;
}

// "peer ADDRESS port PORT", or "connection to server ADDRESS port PORT" on a client.
std::string peer_text(const korvid_peer_stats &ps)
{
    char addr[INET6_ADDRSTRLEN];
    return std::string(korvid_stats_peer_address(&ps, addr, sizeof(addr))) + " port " +
           std::to_string(korvid_stats_peer_port(&ps));
}

std::string server_text()
{
    // "?" is shown when no server address is configured.
    return std::string(korvid_cp_address != nullptr ? korvid_cp_address : "?") + " port " +
           std::to_string(korvid_cp_port);
}

// Entry i names drop cause i; korvid_stats_drop_name returns "?" for values past the table.
constexpr const char *drop_names[KORVID_DROP_COUNT] = {
    "closed", "read_error", "write_error", "queue_limit", "protocol", "backplane", "shutdown",
};
constexpr const char *refusal_names[KORVID_REFUSED_COUNT] = {
    "ignored",
    "local_link",
    "peer_limit",
    "max_ports",
};

} // namespace

// ---- peers ---------------------------------------------------------------------------------

void korvid_stats_peer_up(korvid_peer *peer)
{
    static const char fn[] = "korvid_stats_peer_up";
    korvid_peer_stats &ps = peer->peer_stats;
    ps.since = now_wall();
    ps.since_mono = now_mono();
    struct sockaddr_storage ss {
    };
    socklen_t len = sizeof(ss);
    // When getpeername fails, address_known is not set here and the views show "?" and port 0.
    if (getpeername(peer->peer_socket, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET6) {
            memcpy(&ps.address, &ss, sizeof(ps.address));
            ps.address_known = true;
        } else if (ss.ss_family == AF_INET) {
            // Kept as the IPv4-mapped address an IPv6 socket would have reported.
            const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
            ps.address.sin6_family = AF_INET6;
            ps.address.sin6_port = sin->sin_port;
            // Bytes 10 and 11 set to 0xff give the ::ffff:a.b.c.d layout that
            // korvid_stats_peer_address tests with IN6_IS_ADDR_V4MAPPED to print dotted IPv4.
            ps.address.sin6_addr.s6_addr[10] = 0xff;
            ps.address.sin6_addr.s6_addr[11] = 0xff;
            memcpy(&ps.address.sin6_addr.s6_addr[12], &sin->sin_addr, 4);
            ps.address_known = true;
        }
    }
    // On a client the only peer is the server connection; clearing failing lets the next connect
    // failure be logged again.
    if (is_client()) {
        korvid_client.state = KORVID_CLIENT_CONNECTED;
        korvid_client.since = ps.since;
        korvid_client.connections++;
        korvid_client.failing = false;
        korvid_log(LOG_NOTICE, "%s: %s: connected to server %s\n\n", fn, fn, server_text().c_str());
        return;
    }
    korvid_log(LOG_NOTICE, "%s: %s: peer %s connected\n\n", fn, fn, peer_text(ps).c_str());
}

void korvid_stats_peer_cause(korvid_peer *peer, korvid_drop cause, const char *fmt, ...)
{
    korvid_peer_stats &ps = peer->peer_stats;
    // The first cause wins, so the default CLOSED that korvid_stats_peer_down supplies never
    // overwrites the reason recorded where the error occurred.
    if (ps.cause_set)
        return;
    ps.cause_set = true;
    ps.cause = cause;
    va_list ap;
    va_start(ap, fmt);
    // The formatted reason is cut to the size of last_error.
    vsnprintf(ps.last_error, sizeof(ps.last_error), fmt, ap);
    va_end(ap);
}

void korvid_stats_peer_down(korvid_peer *peer, unsigned graced)
{
    static const char fn[] = "korvid_stats_peer_down";
    korvid_peer_stats &ps = peer->peer_stats;
    if (!ps.cause_set)
        korvid_stats_peer_cause(peer, KORVID_DROP_CLOSED, "connection closed");
    // Each drop is counted once, under its recorded cause.
    korvid_stats.peer_drops[ps.cause]++;
    if (is_client()) {
        korvid_client.state = KORVID_CLIENT_WAITING;
        korvid_client.since = now_wall();
        // The reason is copied into the client record so that it stays visible after the peer is
        // gone.
        snprintf(korvid_client.last_error, sizeof(korvid_client.last_error), "%s", ps.last_error);
        korvid_log(LOG_NOTICE, "%s: %s: connection to server %s lost: %s\n\n", fn, fn,
                   server_text().c_str(), ps.last_error);
        return;
    }
    // Stays "none" for a peer that never sent a create; eight bytes hold any uint8_t blade, at
    // most "255".
    char blade[8] = "none";
    if (ps.has_blade)
        snprintf(blade, sizeof(blade), "%u", ps.blade);
    korvid_log(LOG_NOTICE, "%s: %s: peer %s blade %s lost, %u ports put into grace: %s\n\n", fn, fn,
               peer_text(ps).c_str(), blade, graced, ps.last_error);
}

void korvid_stats_peer_create(korvid_peer *peer, uint8_t blade)
{
    static const char fn[] = "korvid_stats_peer_create";
    korvid_peer_stats &ps = peer->peer_stats;
    // Only the blade of the first create is recorded and logged.
    if (ps.has_blade)
        return;
    ps.has_blade = true;
    ps.blade = blade;
    korvid_log(LOG_NOTICE, "%s: %s: peer %s: first create, blade %u\n\n", fn, fn,
               peer_text(ps).c_str(), blade);
}

void korvid_stats_ports_refused(korvid_peer *peer, korvid_refusal reason)
{
    // Out-of-range reasons are counted as ignored, e.g. a reason equal to KORVID_REFUSED_COUNT
    // lands in ports_refused[KORVID_REFUSED_IGNORED]; a null peer counts only the global total.
    korvid_stats.ports_refused[reason < KORVID_REFUSED_COUNT ? reason : KORVID_REFUSED_IGNORED]++;
    if (peer != nullptr)
        peer->peer_stats.ports_refused++;
}

void korvid_stats_packet_in(korvid_peer *peer, uint8_t type)
{
    korvid_stats.packets[KORVID_DIR_IN][packet_kind(type)]++;
    peer->peer_stats.packets_in++;
}

void korvid_stats_packet_out(korvid_peer *peer, uint8_t type)
{
    korvid_stats.packets[KORVID_DIR_OUT][packet_kind(type)]++;
    peer->peer_stats.packets_out++;
}

void korvid_stats_queued(korvid_peer *peer)
{
    // Keeps the high-water mark of the peer's queued bytes.
    if (peer->peer_msg_bytes > peer->peer_stats.queued_bytes_peak)
        peer->peer_stats.queued_bytes_peak = peer->peer_msg_bytes;
}

// ---- client connection ---------------------------------------------------------------------

void korvid_stats_client_connecting(void)
{
    // since is reset only when the state is entered, so repeated calls keep the time of the first
    // attempt.
    if (korvid_client.state != KORVID_CLIENT_CONNECTING)
        korvid_client.since = now_wall();
    korvid_client.state = KORVID_CLIENT_CONNECTING;
}

void korvid_stats_client_failed(const char *why)
{
    static const char fn[] = "korvid_stats_client_failed";
    // last_error is updated on every failure, but the log line appears only for the first failure
    // until korvid_stats_peer_up clears failing.
    snprintf(korvid_client.last_error, sizeof(korvid_client.last_error), "connect: %s", why);
    if (korvid_client.failing)
        return;
    korvid_client.failing = true;
    korvid_log(LOG_NOTICE,
               "%s: %s: cannot connect to server %s: %s (retrying every 3 s; quiet until "
               "connected)\n\n",
               fn, fn, server_text().c_str(), why);
}

void korvid_stats_client_waiting(int seconds)
{
    if (korvid_client.state != KORVID_CLIENT_WAITING)
        korvid_client.since = now_wall();
    korvid_client.state = KORVID_CLIENT_WAITING;
    // retry_at is monotonic now plus the delay, e.g. 100 s plus 3 gives 103 s.
    korvid_client.retry_at = now_mono();
    korvid_client.retry_at.tv_sec += seconds;
}

// ---- ports ---------------------------------------------------------------------------------

void korvid_stats_link(const char *name, uint16_t flags, uint16_t xflags)
{
    const bool running = (flags & iff_running) != 0;
    auto it = ports.find(std::string_view(name));
    // A port seen for the first time records its state without counting a carrier change.
    if (it == ports.end()) {
        // emplace can throw bad_alloc while allocating the key or node.
        try {
            korvid_port_stats fresh{};
            fresh.running = running;
            fresh.xflags = xflags;
            ports.emplace(name, fresh);
        } catch (const std::bad_alloc &) {
            // Only the port's history is missing; the port itself is unaffected.
        }
        return;
    }
    korvid_port_stats &p = it->second;
    p.xflags = xflags;
    // Only transitions count: running, then down, then running again adds 2.
    if (p.running != running) {
        p.running = running;
        p.carrier_changes++;
        p.last_carrier_change = now_wall();
        korvid_stats.carrier_changes++;
    }
}

void korvid_stats_link_gone(const char *name)
{
    auto it = ports.find(std::string_view(name));
    if (it != ports.end())
        ports.erase(it);
}

void korvid_stats_port_expired(const korvid_interface *intf)
{
    // Remembers the sequence number the port had when its record expired.
    auto it = ports.find(std::string_view(intf->interface_name));
    if (it != ports.end())
        it->second.expired_seq = intf->interface_seq;
}

void korvid_stats_grace_started(void)
{
    korvid_stats.ports_in_grace++;
}

void korvid_stats_grace_ended(void)
{
    // The count never goes below zero if an end is reported without a start.
    if (korvid_stats.ports_in_grace > 0)
        korvid_stats.ports_in_grace--;
}

const korvid_port_stats *korvid_stats_port(const char *name)
{
    auto it = ports.find(std::string_view(name));
    return it != ports.end() ? &it->second : nullptr;
}

// ---- overflow restarts ---------------------------------------------------------------------

void korvid_stats_restarts_load(void)
{
    // Scans the process's own descriptors for the memfd left by korvid_stats_restarts_pass.
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    const std::string wanted = std::string("/memfd:") + restarts_memfd;
    while (struct dirent *entry = readdir(dir)) {
        char *end;
        errno = 0;
        long fd = strtol(entry->d_name, &end, 10);
        // Skips "." and "..", descriptors 0 to 2, and the descriptor of the directory being read.
        if (errno != 0 || *end != '\0' || fd < 3 || fd == dirfd(dir))
            continue;
        char path[64], target[128];
        snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
        // readlink does not add a NUL, so one byte is kept back for it.
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        // A prefix comparison, because the link target can carry text after the memfd name, such
        // as " (deleted)".
        if (std::string_view(target).substr(0, wanted.size()) != wanted)
            continue;
        char text[32] = {};
        // pread reads from offset 0 whatever the file position; strtoull stops at the trailing
        // newline.
        if (pread(static_cast<int>(fd), text, sizeof(text) - 1, 0) > 0)
            korvid_stats.netlink_overflow_restarts = strtoull(text, nullptr, 10);
        // Closing it here keeps the descriptor from being handed to yet another image.
        close(static_cast<int>(fd));
    }
    closedir(dir);
}

void korvid_stats_restarts_pass(bool overflow)
{
    static const char fn[] = "korvid_stats_restarts_pass";
    // Without MFD_CLOEXEC: execve hands it to the new image.
    int fd = memfd_create(restarts_memfd, 0);
    if (fd < 0) {
        korvid_log(LOG_ERR, "%s: %s: memfd_create: %s\n\n", fn, fn, strerror(errno));
        return;
    }
    char text[32];
    // Writes the current count, plus one when this restart is caused by an overflow.
    int len = snprintf(text, sizeof(text), "%llu\n",
                       static_cast<unsigned long long>(korvid_stats.netlink_overflow_restarts +
                                                       (overflow ? 1 : 0)));
    if (write(fd, text, static_cast<size_t>(len)) != len) {
        korvid_log(LOG_ERR, "%s: %s: write: %s\n\n", fn, fn, strerror(errno));
        close(fd);
    }
}

// ---- for the views -------------------------------------------------------------------------

const char *korvid_stats_peer_address(const korvid_peer_stats *ps, char *buf, size_t len)
{
    const char *shown = nullptr;
    if (ps->address_known) {
        const struct in6_addr &a = ps->address.sin6_addr;
        // Mapped IPv4 addresses are printed in dotted form from the last four bytes.
        shown = IN6_IS_ADDR_V4MAPPED(&a)
                    ? inet_ntop(AF_INET, &a.s6_addr[12], buf, static_cast<socklen_t>(len))
                    : inet_ntop(AF_INET6, &a, buf, static_cast<socklen_t>(len));
    }
    // "?" also covers inet_ntop failing, e.g. when buf is too short.
    return shown != nullptr ? shown : "?";
}

uint16_t korvid_stats_peer_port(const korvid_peer_stats *ps)
{
    // The port is kept in network byte order and converted for display.
    return ps->address_known ? ntohs(ps->address.sin6_port) : 0;
}

const char *korvid_stats_drop_name(unsigned cause)
{
    return cause < KORVID_DROP_COUNT ? drop_names[cause] : "?";
}

const char *korvid_stats_refusal_name(unsigned reason)
{
    return reason < KORVID_REFUSED_COUNT ? refusal_names[reason] : "?";
}

const char *korvid_stats_client_state_name(korvid_client_state state)
{
    switch (state) {
    case KORVID_CLIENT_CONNECTED:
        return "connected";
    case KORVID_CLIENT_WAITING:
        return "waiting";
    // Any value other than connected or waiting is reported as "connecting".
    default:
        return "connecting";
    }
}
