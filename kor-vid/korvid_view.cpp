/*
 * Builds the answers of the console's show commands (peers, one port, summary, metrics, ports as
 * JSON) from the daemon's live state: the peer list, the local interface list, the global and
 * per-peer statistics, and the client's connection record. Each command first copies what it needs
 * into a plain facts struct (peer_facts, client_facts, port_facts, port_counts), then renders that
 * struct either as one compact JSON line or as fixed-width text, so both forms show the same
 * numbers. Arguments are split into words by words_of, and most commands accept nothing or the
 * single word json. Every answer goes to the console socket s through command_printf; the metrics
 * command writes the Prometheus text exposition format.
 */
#include "korvid_view.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvid_conf.h"
#include "korvid_main.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_stats.h"
#include "korvid_tcp.h"
#include "korvid_version.h"
#include "libconsole.h"
#include "syslogargs.h"

using json = nlohmann::json;

namespace
{

// ---- formatting helpers ----------------------------------------------------------------------

std::string utc_text(const struct timespec &ts)
{
    // Whole seconds only, the nanoseconds are dropped: tv_sec 0 gives "1970-01-01T00:00:00Z", 20
    // characters, which the 32-byte buffer holds with room to spare.
    struct tm tm {
    };
    time_t t = ts.tv_sec;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Subtracts only the tv_sec fields, so the fraction is ignored: then 10.9 s and now 11.1 s give 1.
// The result is negative when then lies in the future, which client_facts_now uses to count down
// to the next attempt.
int64_t seconds_since_mono(const struct timespec &then)
{
    struct timespec now {
    };
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec - then.tv_sec);
}

// Under a day the text is hh:mm:ss, e.g. 3725 gives "01:02:05"; from a day on it is days, hours
// and minutes, e.g. 90061 gives "1d01h01m" (90061/86400 = 1, 90061/3600 % 24 = 1, 90061/60 % 60 =
// 1).
std::string duration_text(int64_t s)
{
    char buf[32];
    if (s >= 86400)
        snprintf(buf, sizeof(buf), "%" PRId64 "d%02" PRId64 "h%02" PRId64 "m", s / 86400,
                 s / 3600 % 24, s / 60 % 60);
    else
        snprintf(buf, sizeof(buf), "%02" PRId64 ":%02" PRId64 ":%02" PRId64, s / 3600, s / 60 % 60,
                 s % 60);
    return buf;
}

// Pads with zeros to at least digits hex digits after the 0x: hex(0x41, 4) gives "0x0041"; a wider
// value keeps all its digits.
std::string hex(unsigned value, int digits)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%0*x", digits, value);
    return buf;
}

// Six bytes as lowercase, colon-separated pairs; 17 characters plus the terminator fill the
// 18-byte buffer exactly.
std::string mac_text(const uint8_t *mac)
{
    char buf[18];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return buf;
}

struct bit_name {
    unsigned bit;
    const char *name;
};
// Names for the sixteen bits that bit_names scans, one entry per bit.
constexpr bit_name flag_names[] = {
    {0x0001, "UP"},          {0x0002, "BROADCAST"},  {0x0004, "DEBUG"},     {0x0008, "LOOPBACK"},
    {0x0010, "POINTOPOINT"}, {0x0020, "NOTRAILERS"}, {0x0040, "RUNNING"},   {0x0080, "NOARP"},
    {0x0100, "PROMISC"},     {0x0200, "ALLMULTI"},   {0x0400, "MASTER"},    {0x0800, "SLAVE"},
    {0x1000, "MULTICAST"},   {0x2000, "PORTSEL"},    {0x4000, "AUTOMEDIA"}, {0x8000, "DYNAMIC"},
};
// Names for the extended flag bits; bit_names only looks at bits 0x0001 to 0x8000, so only
// constants in that range can be named.
constexpr bit_name xflag_names[] = {
    {ZELVO_LOCAL, "ZELVO_LOCAL"}, {ZELVO_REMOTE, "ZELVO_REMOTE"},
    {ZELVO_PORT, "ZELVO_PORT"},   {INFRA, "INFRA"},
    {FP_OUTPUT, "FP_OUTPUT"},
};

// Names of the bits set; a bit without a name shows as its value.
template <size_t N> std::vector<std::string> bit_names(unsigned value, const bit_name (&table)[N])
{
    // Walks the bits from 0x0001 up to 0x8000, lowest first, so bits above 0x8000 are not listed;
    // when several entries share a bit, the last one wins. Example: 0x1043 gives UP, BROADCAST,
    // RUNNING, MULTICAST, and 0x10000 gives nothing.
    std::vector<std::string> names;
    for (unsigned bit = 1; bit <= 0x8000; bit <<= 1) {
        if (!(value & bit))
            continue;
        const char *name = nullptr;
        for (const bit_name &b : table)
            if (b.bit == bit)
                name = b.name;
        names.push_back(name != nullptr ? name : hex(bit, 4));
    }
    return names;
}

// The separator goes only between words: {"a","b"} with "," gives "a,b", and an empty vector gives
// "".
std::string joined(const std::vector<std::string> &words, const char *sep)
{
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : sep) + w;
    return out;
}

// Absent values become JSON null, so the key is still present in the document.
json or_null(const std::optional<std::string> &text)
{
    return text ? json(*text) : json(nullptr);
}

// dump() with no indent gives the whole document on one line, ended here by a newline.
void print_json(int s, const json &doc)
{
    command_printf(s, "%s\n", doc.dump().c_str());
}

// The text is passed as an argument, not as the format, so a % in it is printed as it stands.
void print_lines(int s, const std::string &text)
{
    command_printf(s, "%s", text.c_str());
}

// Words of a show command's arguments.
std::vector<std::string> words_of(const char *args)
{
    // Splits on spaces and tabs only; a null args counts as empty. Example: " json\t" gives the
    // one word "json", and "" gives no words.
    std::vector<std::string> words;
    const char *p = args != nullptr ? args : "";
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t')
            p++;
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            p++;
        if (p > start)
            words.emplace_back(start, static_cast<size_t>(p - start));
    }
    return words;
}

// Answers the Error: line and returns false when args is neither empty nor json alone.

bool is_client()
{
    return korvid_mode == KORVID_MODE_CLIENT;
}

// ---- facts -----------------------------------------------------------------------------------

struct peer_facts {
    // One peer's row, copied out of the peer and its statistics so it can be rendered after the
    // list walk is over.
    std::string address;
    uint16_t port;
    std::optional<unsigned> blade;
    std::string since;
    int64_t uptime_s;
    unsigned ports;
    uint64_t ports_refused, packets_in, packets_out;
    size_t queued_bytes, queued_bytes_peak;
    std::optional<std::string> last_error;
};

// since is wall-clock text, while uptime_s is measured on the monotonic clock from since_mono, so
// a clock step changes the one but not the other. blade is set only when has_blade, and last_error
// only when its first byte is not NUL.
peer_facts peer_facts_of(const korvid_peer *peer)
{
    const korvid_peer_stats &ps = peer->peer_stats;
    char addr[INET6_ADDRSTRLEN];
    peer_facts f;
    f.address = korvid_stats_peer_address(&ps, addr, sizeof(addr));
    f.port = korvid_stats_peer_port(&ps);
    if (ps.has_blade)
        f.blade = ps.blade;
    f.since = utc_text(ps.since);
    f.uptime_s = seconds_since_mono(ps.since_mono);
    f.ports = static_cast<unsigned>(peer->peer_port_count);
    f.ports_refused = ps.ports_refused;
    f.packets_in = ps.packets_in;
    f.packets_out = ps.packets_out;
    f.queued_bytes = peer->peer_msg_bytes;
    f.queued_bytes_peak = ps.queued_bytes_peak;
    if (ps.last_error[0] != '\0')
        f.last_error = ps.last_error;
    return f;
}

// The client's one connection to its server, shown in place of a peer list.
struct client_facts {
    std::string address;
    uint16_t port;
    std::string state;
    std::optional<int64_t> retry_in_s;
    std::string since;
    uint64_t reconnects;
    unsigned ports;
    uint64_t packets_in, packets_out;
    size_t queued_bytes;
    std::optional<std::string> last_error;
};

client_facts client_facts_now()
{
    // Value-initialised, so ports, packets and queued bytes stay 0 when there is no server
    // connection.
    client_facts f{};
    f.address = korvid_cp_address != nullptr ? korvid_cp_address : "";
    f.port = korvid_cp_port;
    f.state = korvid_stats_client_state_name(korvid_client.state);
    if (korvid_client.state == KORVID_CLIENT_WAITING) {
        // retry_at is a monotonic time ahead of now, so negating the elapsed seconds gives the
        // seconds left: 3 s ahead gives -(-3) = 3. Once it has passed the value is clamped to 0.
        const int64_t left = -seconds_since_mono(korvid_client.retry_at);
        f.retry_in_s = left > 0 ? left : 0;
    }
    f.since = utc_text(korvid_client.since);
    // The first connection is not a reconnect: 3 connections show 2 reconnects, and 0 connections
    // stays 0 instead of wrapping.
    f.reconnects = korvid_client.connections > 0 ? korvid_client.connections - 1 : 0;
    // Traffic figures come from the live connection only; while none exists they keep their zero
    // values.
    if (const korvid_peer *server = korvid_tcp_server) {
        f.ports = static_cast<unsigned>(server->peer_port_count);
        f.packets_in = server->peer_stats.packets_in;
        f.packets_out = server->peer_stats.packets_out;
        f.queued_bytes = server->peer_msg_bytes;
    }
    if (korvid_client.last_error[0] != '\0')
        f.last_error = korvid_client.last_error;
    return f;
}

// The state of a record, as shown.
const char *port_state(const korvid_interface *intf)
{
    // A record on any other list belongs to a peer: on a server the peer owns it, on a client the
    // record is one of the client's own ports as sent to the server. Local records are checked in
    // order: grace while grace_time_seconds is set, then expired when the port's statistics hold a
    // non-zero expired_seq equal to this record's interface_seq, else local.
    if (intf->interface_list != &my_interface_list)
        return is_client() ? "advertised" : "owned";
    if (intf->grace_time_seconds != 0)
        return "grace";
    const korvid_port_stats *p = korvid_stats_port(intf->interface_name);
    if (p != nullptr && p->expired_seq != 0 && p->expired_seq == intf->interface_seq)
        return "expired";
    return "local";
}

struct port_counts {
    unsigned owned, grace, expired, local, advertised;
};

// Peer-held ports are counted from each peer's peer_port_count, under owned on a server and
// advertised on a client; local records are classified one by one through port_state.
port_counts port_counts_now()
{
    port_counts c{};
    const korvid_peer *peer;
    SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
    {
        (is_client() ? c.advertised : c.owned) += static_cast<unsigned>(peer->peer_port_count);
    }
    const korvid_interface *intf;
    SLIST_FOREACH(intf, &my_interface_list, interface_next)
    {
        const std::string state = port_state(intf);
        (state == "grace" ? c.grace : state == "expired" ? c.expired : c.local)++;
    }
    return c;
}

unsigned peer_count()
{
    unsigned n = 0;
    const korvid_peer *peer;
    SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
    {
        n++;
    }
    return n;
}

// Sums the refusals of every reason into one total.
uint64_t refused_total()
{
    uint64_t n = 0;
    for (uint64_t r : korvid_stats.ports_refused)
        n += r;
    return n;
}

// Bytes waiting in the write queues of every peer in the list.
size_t queued_total()
{
    size_t n = 0;
    const korvid_peer *peer;
    SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
    {
        n += peer->peer_msg_bytes;
    }
    return n;
}

// On the image's clock, which a wall-clock step does not move.
int64_t uptime_s()
{
    return static_cast<int64_t>(korvid_image_age());
}

json port_counts_json(const port_counts &c)
{
    return {{"owned", c.owned},
            {"grace", c.grace},
            {"expired", c.expired},
            {"local", c.local},
            {"advertised", c.advertised}};
}

// ---- peers -----------------------------------------------------------------------------------

json peer_json(const peer_facts &f)
{
    // Every key is always present; blade and last_error are null when unknown.
    return {{"address", f.address},
            {"port", f.port},
            {"blade", f.blade ? json(*f.blade) : json(nullptr)},
            {"since", f.since},
            {"uptime_s", f.uptime_s},
            {"ports", f.ports},
            {"ports_refused", f.ports_refused},
            {"packets_in", f.packets_in},
            {"packets_out", f.packets_out},
            {"queued_bytes", f.queued_bytes},
            {"queued_bytes_peak", f.queued_bytes_peak},
            {"last_error", or_null(f.last_error)}};
}

// Unlike the other keys, retry_in_s is left out entirely unless the client is waiting to retry.
json client_json(const client_facts &f)
{
    json server = {{"address", f.address},
                   {"port", f.port},
                   {"state", f.state},
                   {"since", f.since},
                   {"reconnects", f.reconnects},
                   {"ports", f.ports},
                   {"packets_in", f.packets_in},
                   {"packets_out", f.packets_out},
                   {"queued_bytes", f.queued_bytes},
                   {"last_error", or_null(f.last_error)}};
    if (f.retry_in_s)
        server["retry_in_s"] = *f.retry_in_s;
    return server;
}

// A header row, one row per peer in list order, then a count line ("1 peer", "2 peers"). Field
// widths pad but do not cut, so a long address pushes the later columns right; a row longer than
// the 512-byte line is cut short by snprintf.
std::string peers_table(const std::vector<peer_facts> &peers)
{
    char line[512];
    std::string out;
    snprintf(line, sizeof(line), "%-24s %5s %5s %-20s %8s %5s %7s %8s %8s %6s  %s\n", "Peer",
             "Port", "Blade", "Since", "Up", "Ports", "Refused", "PktIn", "PktOut", "Queued",
             "Last error");
    out += line;
    for (const peer_facts &f : peers) {
        snprintf(line, sizeof(line),
                 "%-24s %5u %5s %-20s %8s %5u %7" PRIu64 " %8" PRIu64 " %8" PRIu64 " %6zu  %s\n",
                 f.address.c_str(), f.port, f.blade ? std::to_string(*f.blade).c_str() : "-",
                 f.since.c_str(), duration_text(f.uptime_s).c_str(), f.ports, f.ports_refused,
                 f.packets_in, f.packets_out, f.queued_bytes,
                 f.last_error ? f.last_error->c_str() : "-");
        out += line;
    }
    snprintf(line, sizeof(line), "%zu peer%s\n", peers.size(), peers.size() == 1 ? "" : "s");
    return out + line;
}

// The retry countdown is folded into the state text, e.g. "waiting (next attempt in 2 s)" when the
// state name is waiting.
std::string client_table(const client_facts &f)
{
    std::string state = f.state;
    if (f.retry_in_s)
        state += " (next attempt in " + std::to_string(*f.retry_in_s) + " s)";
    char line[512];
    std::string out;
    snprintf(line, sizeof(line), "Server %s port %u: %s since %s, %" PRIu64 " reconnect%s\n",
             f.address.c_str(), f.port, state.c_str(), f.since.c_str(), f.reconnects,
             f.reconnects == 1 ? "" : "s");
    out += line;
    snprintf(line, sizeof(line),
             "  Ports advertised %u, packets in %" PRIu64 ", out %" PRIu64 ", queued %zu bytes\n",
             f.ports, f.packets_in, f.packets_out, f.queued_bytes);
    out += line;
    snprintf(line, sizeof(line), "  Last error: %s\n", f.last_error ? f.last_error->c_str() : "-");
    return out + line;
}

// A client always shows its single server record, connected or not; a server lists every peer. The
// facts are all gathered before anything is written.
void show_peers(int s, bool as_json)
{
    if (is_client()) {
        const client_facts f = client_facts_now();
        if (as_json)
            print_json(s, {{"mode", "client"}, {"server", client_json(f)}});
        else
            print_lines(s, client_table(f));
        return;
    }
    std::vector<peer_facts> peers;
    const korvid_peer *peer;
    SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
    {
        peers.push_back(peer_facts_of(peer));
    }
    if (!as_json) {
        print_lines(s, peers_table(peers));
        return;
    }
    json list = json::array();
    for (const peer_facts &f : peers)
        list.push_back(peer_json(f));
    print_json(s, {{"mode", "server"}, {"peers", list}});
}

// ---- one port --------------------------------------------------------------------------------

struct port_facts {
    // One local or peer port record with its owner and its statistics, ready for either rendering.
    std::string name, uid, state;
    std::optional<peer_facts> owner;
    unsigned grace_s;
    unsigned flags, xflags;
    uint32_t mtu;
    std::string mac;
    uint64_t carrier_changes;
    std::optional<std::string> last_carrier_change;
};

port_facts port_facts_of(const korvid_interface *intf)
{
    // Zero-filled, so carrier_changes is 0 and last_carrier_change absent when the port has no
    // statistics record.
    port_facts f{};
    f.name = intf->interface_name;
    // The uid is kept in network byte order; ntohl puts it in host order so the printed hex reads
    // the same on every host.
    f.uid = hex(ntohl(intf->interface_uid), 8);
    f.state = port_state(intf);
    // A client's ports are its own: the connection that carries them owns nothing.
    if (const korvid_peer *owner = korvid_peer_lookup_by_interface(intf);
        owner != nullptr && !is_client())
        f.owner = peer_facts_of(owner);
    f.grace_s = intf->grace_time_seconds;
    f.flags = intf->interface_flags;
    f.xflags = intf->interface_xflags;
    f.mtu = intf->interface_mtu;
    f.mac = mac_text(intf->interface_mac);
    // When a statistics record exists, its xflags replace the ones read from the interface.
    if (const korvid_port_stats *p = korvid_stats_port(intf->interface_name)) {
        f.xflags = p->xflags;
        f.carrier_changes = p->carrier_changes;
        // A tv_sec of 0 means no carrier change was seen, shown as null or "never".
        if (p->last_carrier_change.tv_sec != 0)
            f.last_carrier_change = utc_text(p->last_carrier_change);
    }
    return f;
}

// The owner is cut down to address, port and blade; null when no owner is shown, which is always
// so on a client.
json port_json(const port_facts &f)
{
    json owner = nullptr;
    if (f.owner)
        owner = {{"address", f.owner->address},
                 {"port", f.owner->port},
                 {"blade", f.owner->blade ? json(*f.owner->blade) : json(nullptr)}};
    return {{"name", f.name},
            {"uid", f.uid},
            {"state", f.state},
            {"owner", owner},
            {"grace_s", f.grace_s},
            {"flags", hex(f.flags, 4)},
            {"flags_names", bit_names(f.flags, flag_names)},
            {"xflags", hex(f.xflags, 4)},
            {"xflags_names", bit_names(f.xflags, xflag_names)},
            {"mtu", f.mtu},
            {"mac", f.mac},
            {"carrier_changes", f.carrier_changes},
            {"last_carrier_change", or_null(f.last_carrier_change)}};
}

// Owner shows as "-" when absent, else e.g. "fd00::1 port 4000 blade -" when the peer has no
// blade.
std::string port_table(const port_facts &f)
{
    std::string owner = "-";
    if (f.owner)
        owner = f.owner->address + " port " + std::to_string(f.owner->port) + " blade " +
                (f.owner->blade ? std::to_string(*f.owner->blade) : "-");
    char line[512];
    std::string out;
    snprintf(line, sizeof(line), "Port %s (uid %s): %s, owner %s, grace %u s\n", f.name.c_str(),
             f.uid.c_str(), f.state.c_str(), owner.c_str(), f.grace_s);
    out += line;
    snprintf(line, sizeof(line), "  flags  %s <%s>\n  xflags %s <%s>\n", hex(f.flags, 4).c_str(),
             joined(bit_names(f.flags, flag_names), ",").c_str(), hex(f.xflags, 4).c_str(),
             joined(bit_names(f.xflags, xflag_names), ",").c_str());
    out += line;
    snprintf(line, sizeof(line), "  mtu %u, mac %s\n  carrier changes %" PRIu64 ", last %s\n",
             f.mtu, f.mac.c_str(), f.carrier_changes,
             f.last_carrier_change ? f.last_carrier_change->c_str() : "never");
    return out + line;
}

// ---- metrics ---------------------------------------------------------------------------------

struct metric_text {
    // Accumulates exposition text; family writes the HELP and TYPE lines, which must come before
    // that family's samples, and sample appends one value line.
    std::string out;

    void family(const char *name, const char *type, const char *help)
    {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void sample(const char *name, const std::string &labels, const std::string &value)
    {
        // Empty labels give no braces at all: "korvid_peers 3".
        out += std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    }
};

// A label value with the exposition format's three escapes.
std::string label_value(const std::string &text)
{
    // Backslash and double quote get a backslash in front, newline becomes the two characters \n,
    // and the whole is quoted: a"b gives "a\"b".
    std::string out;
    for (char ch : text) {
        if (ch == '\\' || ch == '"')
            out += '\\';
        // A newline never matches the test above, so it gets exactly one escape here and is not
        // copied raw.
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return "\"" + out + "\"";
}

std::string metrics_text()
{
    // The loops below index these by d < KORVID_DIR_COUNT and t < KORVID_PKT_COUNT, so those
    // counts must not exceed the 2 and 3 names held here.
    static const char *const directions[] = {"in", "out"};
    static const char *const types[] = {"create", "update", "other"};
    metric_text m;
    m.family("korvid_info", "gauge", "Version and mode of the daemon (always 1).");
    // The version is free text, so it goes through label_value; the state, direction and reason
    // labels below are written between quotes without escaping.
    m.sample("korvid_info",
             "version=" + label_value(KORVID_VERSION) +
                 ",mode=" + label_value(is_client() ? "client" : "server"),
             "1");
    // The sample is the length of the peer list.
    m.family("korvid_peers", "gauge", "Peers connected (a client: 1 while its server is).");
    m.sample("korvid_peers", "", std::to_string(peer_count()));

    const port_counts c = port_counts_now();
    const std::pair<const char *, unsigned> states[] = {{"owned", c.owned},
                                                        {"grace", c.grace},
                                                        {"expired", c.expired},
                                                        {"local", c.local},
                                                        {"advertised", c.advertised}};
    m.family("korvid_ports", "gauge", "Ports by state.");
    for (const auto &[state, n] : states)
        m.sample("korvid_ports", std::string("state=\"") + state + "\"", std::to_string(n));

    m.family("korvid_packets_total", "counter", "Packets received and sent, by type.");
    for (unsigned d = 0; d < KORVID_DIR_COUNT; d++)
        for (unsigned t = 0; t < KORVID_PKT_COUNT; t++)
            m.sample("korvid_packets_total",
                     std::string("direction=\"") + directions[d] + "\",type=\"" + types[t] + "\"",
                     std::to_string(korvid_stats.packets[d][t]));

    m.family("korvid_peer_drops_total", "counter", "Peers given up, by cause.");
    for (unsigned r = 0; r < KORVID_DROP_COUNT; r++)
        m.sample("korvid_peer_drops_total",
                 std::string("reason=\"") + korvid_stats_drop_name(r) + "\"",
                 std::to_string(korvid_stats.peer_drops[r]));

    m.family("korvid_ports_refused_total", "counter", "Ports of peers refused, by reason.");
    for (unsigned r = 0; r < KORVID_REFUSED_COUNT; r++)
        m.sample("korvid_ports_refused_total",
                 std::string("reason=\"") + korvid_stats_refusal_name(r) + "\"",
                 std::to_string(korvid_stats.ports_refused[r]));

    m.family("korvid_carrier_changes_total", "counter", "Carrier changes of the links seen.");
    m.sample("korvid_carrier_changes_total", "", std::to_string(korvid_stats.carrier_changes));
    m.family("korvid_queued_bytes", "gauge", "Bytes waiting in the peers' write queues.");
    m.sample("korvid_queued_bytes", "", std::to_string(queued_total()));
    m.family("korvid_netlink_overflow_restarts_total", "counter",
             "Re-executions after the kernel's link notifications overflowed.");
    m.sample("korvid_netlink_overflow_restarts_total", "",
             std::to_string(korvid_stats.netlink_overflow_restarts));
    m.family("korvid_start_time_seconds", "gauge",
             "Start of this process image, seconds since the epoch.");
    char start[48];
    // The start time as seconds and six-digit microseconds: 1 s and 500000 µs give "1.500000".
    snprintf(start, sizeof(start), "%lld.%06ld", static_cast<long long>(start_time.tv_sec),
             static_cast<long>(start_time.tv_usec));
    m.sample("korvid_start_time_seconds", "", start);
    return m.out;
}

} // namespace

// True only for exactly one word, json: "json json" and "" both give false.
bool korvid_view_wants_json(const char *args)
{
    std::vector<std::string> words = words_of(args);
    return words.size() == 1 && words[0] == "json";
}

// as_json is set in every case. For any other words the Error: line is written, with the words
// joined by single spaces, and false tells the caller to answer nothing more.
bool korvid_view_json_or_table(int s, const char *args, bool *as_json)
{
    std::vector<std::string> words = words_of(args);
    *as_json = words.size() == 1 && words[0] == "json";
    if (words.empty() || *as_json)
        return true;
    command_printf(s, "Error: invalid argument %s.\n", joined(words, " ").c_str());
    return false;
}

// ports counts only the ports held by peers, not local ones, and the grace figure is read from the
// running counter instead of walking the local list.
std::string korvid_view_status_line(void)
{
    unsigned ports = 0;
    const korvid_peer *peer;
    SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
    {
        ports += static_cast<unsigned>(peer->peer_port_count);
    }
    const unsigned grace = korvid_stats.ports_in_grace;
    const unsigned peers = peer_count();
    char text[96];
    snprintf(text, sizeof(text), "%u peer%s, %u port%s, %u in grace", peers, peers == 1 ? "" : "s",
             ports, ports == 1 ? "" : "s", grace);
    return text;
}

std::vector<std::string> korvid_view_flag_names(unsigned flags)
{
    return bit_names(flags, flag_names);
}

// Answers nothing beyond the Error: line when the arguments are refused.
void command_show_peers(int s, char *args, void *)
{
    bool as_json;
    if (korvid_view_json_or_table(s, args, &as_json))
        show_peers(s, as_json);
}

// Ignores its arguments and always answers with the table.
void command_show_peers_table(int s, char *, void *)
{
    show_peers(s, false);
}

// The port name comes first and json may follow: "eth0 json" gives JSON, "eth0" the text form,
// while no words, "eth0 x" or three words give an Error: line.
void command_show_port(int s, char *args, void *)
{
    std::vector<std::string> words = words_of(args);
    const bool as_json = words.size() == 2 && words[1] == "json";
    if (words.empty()) {
        command_printf(s, "Error: missing port name.\n");
        return;
    }
    if (words.size() > 2 || (words.size() == 2 && !as_json)) {
        command_printf(s, "Error: invalid argument %s.\n", joined(words, " ").c_str());
        return;
    }
    const korvid_interface *intf = korvid_interface_lookup_by_name(words[0].c_str());
    if (intf == nullptr) {
        command_printf(s, "Error: no port %s.\n", words[0].c_str());
        return;
    }
    const port_facts f = port_facts_of(intf);
    if (as_json)
        print_json(s, port_json(f));
    else
        print_lines(s, port_table(f));
}

// The counts are taken once, before the format is chosen, so both forms show the same snapshot.
void command_show_summary(int s, char *args, void *)
{
    bool as_json;
    if (!korvid_view_json_or_table(s, args, &as_json))
        return;
    const port_counts c = port_counts_now();
    const char *mode = is_client() ? "client" : "server";
    const unsigned peers = peer_count();
    const uint64_t refused = refused_total();
    if (as_json) {
        print_json(s, {{"version", KORVID_VERSION},
                       {"mode", mode},
                       {"pid", getpid()},
                       {"blade_id", korvid_blade_id},
                       {"uptime_s", uptime_s()},
                       {"peers", peers},
                       {"ports", port_counts_json(c)},
                       {"ports_refused", refused},
                       {"log_level", syslog_level2name(ifd_loglevel)},
                       {"netlink_overflow_restarts", korvid_stats.netlink_overflow_restarts}});
        return;
    }
    command_printf(s, "korvid %s, %s mode, pid %d, blade %u, up %s\n", KORVID_VERSION, mode,
                   getpid(), korvid_blade_id, duration_text(uptime_s()).c_str());
    command_printf(s, "Peers: %u connected\n", peers);
    command_printf(s, "Ports: %u owned, %u in grace, %u expired, %u local, %u advertised\n",
                   c.owned, c.grace, c.expired, c.local, c.advertised);
    command_printf(
        s, "Ports refused: %" PRIu64 ", log level: %s, netlink overflow restarts: %" PRIu64 "\n",
        refused, syslog_level2name(ifd_loglevel), korvid_stats.netlink_overflow_restarts);
}

// Takes no arguments at all; words_of runs again only to quote them in the Error: line.
void command_show_metrics(int s, char *args, void *)
{
    if (!words_of(args).empty()) {
        command_printf(s, "Error: invalid argument %s.\n", joined(words_of(args), " ").c_str());
        return;
    }
    print_lines(s, metrics_text());
}

// Remote ports are grouped under the peer that holds them, in list order; local ports add grace_s.
// No state is computed here, unlike show port.
void korvid_view_ports_json(int s)
{
    // The fields shared by remote and local entries: name, uid in host order as 8 hex digits, and
    // flags as 4 hex digits.
    auto port = [](const korvid_interface *intf) {
        return json{{"name", intf->interface_name},
                    {"uid", hex(ntohl(intf->interface_uid), 8)},
                    {"flags", hex(intf->interface_flags, 4)}};
    };
    json remote = json::array();
    const korvid_peer *peer;
    SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
    {
        char addr[INET6_ADDRSTRLEN];
        json ports = json::array();
        const korvid_interface *intf;
        SLIST_FOREACH(intf, &peer->peer_interface_list, interface_next)
        {
            ports.push_back(port(intf));
        }
        remote.push_back(
            {{"address", korvid_stats_peer_address(&peer->peer_stats, addr, sizeof(addr))},
             {"port", korvid_stats_peer_port(&peer->peer_stats)},
             {"ports", ports}});
    }
    json local = json::array();
    const korvid_interface *intf;
    SLIST_FOREACH(intf, &my_interface_list, interface_next)
    {
        json p = port(intf);
        p["grace_s"] = intf->grace_time_seconds;
        local.push_back(p);
    }
    print_json(s, {{"remote", remote}, {"local", local}});
}
