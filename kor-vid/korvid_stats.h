// korvid_stats: what the consoles show of the synchronisation. The daemon-wide counters, the
// per-peer record kept in every peer, the client's view of its server connection, the
// per-port carrier history, the session lines logged at NOTICE, and the overflow-restart
// count handed from one process image to the next. The other modules call in where the event
// already happens; nothing here calls back into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>

struct korvid_peer;
struct korvid_interface;

// Why the server does not mirror a port that a peer advertised (korvid_stats_ports_refused).
enum korvid_refusal : uint8_t {
    KORVID_REFUSED_IGNORED,    // ignore_interface names it
    KORVID_REFUSED_LOCAL_LINK, // it names a control-plane link that is not a zelvo port
    KORVID_REFUSED_PEER_LIMIT, // the peer owns peer_max_ports ports already
    KORVID_REFUSED_MAX_PORTS,  // the server holds max_ports remote ports already
};
inline constexpr unsigned KORVID_REFUSED_COUNT = KORVID_REFUSED_MAX_PORTS + 1;

// Why a peer was given up (korvid_stats_peer_cause).
enum korvid_drop : uint8_t {
    KORVID_DROP_CLOSED,      // end of stream from the peer
    KORVID_DROP_READ_ERROR,  // a receive failed
    KORVID_DROP_WRITE_ERROR, // a send failed
    KORVID_DROP_QUEUE_LIMIT, // its write queue passed the high-water mark
    KORVID_DROP_PROTOCOL,    // a packet it sent was refused
    KORVID_DROP_BACKPLANE,   // its backplane (fpib) link was deleted
    KORVID_DROP_SHUTDOWN,    // this daemon stops
    KORVID_DROP_COUNT,
};

enum korvid_direction : uint8_t { KORVID_DIR_IN, KORVID_DIR_OUT, KORVID_DIR_COUNT };
// Packet types as counted: create, update, anything else.
enum : uint8_t { KORVID_PKT_CREATE, KORVID_PKT_UPDATE, KORVID_PKT_OTHER, KORVID_PKT_COUNT };

// Part of every peer record, zeroed with it.
struct korvid_peer_stats {
    struct timespec since;      // wall clock, when the connection was made
    struct timespec since_mono; // the same instant, for the uptime
    struct sockaddr_in6 address;
    bool address_known;
    bool has_blade; // a create was received; blade is the blade id it carried
    uint8_t blade;
    bool cause_set; // cause and last_error say why the peer is being given up
    uint8_t cause;
    uint64_t packets_in;
    uint64_t packets_out;
    uint64_t ports_refused;
    size_t queued_bytes_peak;
    char last_error[96]; // empty: none
};

struct korvid_counters {
    uint64_t packets[KORVID_DIR_COUNT][KORVID_PKT_COUNT];
    uint64_t peer_drops[KORVID_DROP_COUNT];
    uint64_t ports_refused[KORVID_REFUSED_COUNT];
    uint64_t carrier_changes;
    uint64_t netlink_overflow_restarts; // re-executions after an overflow, this one included
    unsigned ports_in_grace;            // records of my_interface_list with grace time left
};
extern korvid_counters korvid_stats;

// A client's connection to its server.
enum korvid_client_state : uint8_t {
    KORVID_CLIENT_CONNECTING, // an attempt is under way
    KORVID_CLIENT_WAITING,    // for the next attempt, at retry_at
    KORVID_CLIENT_CONNECTED,
};
struct korvid_client_stats {
    korvid_client_state state;
    struct timespec since;    // wall clock, when state was entered
    struct timespec retry_at; // monotonic
    uint64_t connections;     // connections made so far
    bool failing;             // attempts failed since the last connection (first one logged)
    char last_error[96];
};
extern korvid_client_stats korvid_client;

// What is known of one port (kernel link) by name.
struct korvid_port_stats {
    uint64_t carrier_changes;
    struct timespec last_carrier_change; // wall clock; tv_sec 0: never
    uint16_t xflags;                     // as the kernel last reported them
    bool running;                        // carrier as last reported
    uint64_t expired_seq;                // interface_seq of the record whose grace ran out, else 0
};
// Null when the kernel never reported the link.
const korvid_port_stats *korvid_stats_port(const char *name);

// ---- peers -------------------------------------------------------------------------------
// A new connection (both modes): its address, its start time; the NOTICE line.
void korvid_stats_peer_up(korvid_peer *peer);
// The cause of the loss about to come; the first one given stands. fmt: the text shown as
// last_error and in the NOTICE line.
void korvid_stats_peer_cause(korvid_peer *peer, korvid_drop cause, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The peer is being deleted: counts the drop and logs the NOTICE line. graced: its ports
// put into grace.
void korvid_stats_peer_down(korvid_peer *peer, unsigned graced);
// A create from the peer: the first one logs its address and blade.
void korvid_stats_peer_create(korvid_peer *peer, uint8_t blade);
// A port of the peer refused; peer may be null.
void korvid_stats_ports_refused(korvid_peer *peer, korvid_refusal reason);
// A whole packet of this wire type received from, or written or queued to, the peer.
void korvid_stats_packet_in(korvid_peer *peer, uint8_t type);
void korvid_stats_packet_out(korvid_peer *peer, uint8_t type);
// After bytes were queued: keeps the peak.
void korvid_stats_queued(korvid_peer *peer);

// ---- client connection -------------------------------------------------------------------
void korvid_stats_client_connecting(void);
// An attempt failed: the first failure of a run is logged at NOTICE.
void korvid_stats_client_failed(const char *why);
// The next attempt is due in seconds.
void korvid_stats_client_waiting(int seconds);

// ---- ports -------------------------------------------------------------------------------
// The kernel reported link name with these flags and xflags: a change of IFF_RUNNING is a
// carrier change.
void korvid_stats_link(const char *name, uint16_t flags, uint16_t xflags);
void korvid_stats_link_gone(const char *name);
// The grace time of a record of my_interface_list ran out.
void korvid_stats_port_expired(const korvid_interface *intf);
// A record with grace time left entered my_interface_list; one in grace left it, or its grace
// time ran out (korvid_stats.ports_in_grace).
void korvid_stats_grace_started(void);
void korvid_stats_grace_ended(void);

// ---- overflow restarts across re-execution ----------------------------------------------
// At start: takes over the count a previous image left (descriptor inherited through
// execve) and closes that descriptor.
void korvid_stats_restarts_load(void);
// Just before execve: leaves the count on an inheritable descriptor, this restart included when
// an overflow caused it (an operator's reload is not one).
void korvid_stats_restarts_pass(bool overflow);

// ---- for the views -----------------------------------------------------------------------
// The peer's address as text (IPv4-mapped shown as IPv4) and port; "?" and 0 when unknown.
const char *korvid_stats_peer_address(const korvid_peer_stats *ps, char *buf, size_t len);
uint16_t korvid_stats_peer_port(const korvid_peer_stats *ps);
const char *korvid_stats_drop_name(unsigned cause);
const char *korvid_stats_refusal_name(unsigned reason);
const char *korvid_stats_client_state_name(korvid_client_state state);
