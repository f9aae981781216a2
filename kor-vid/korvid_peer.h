// korvid_peer: the interface record, the peer record (one per TCP connection, owning its
// socket, events, write queue and interface records), the peer list, the lookups that find a
// record or its owner across every peer and my_interface_list, and the port counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/queue.h>
#include <event.h>

#include "korvid_packet.h"
#include "korvid_stats.h"

// One network port kept in step between the blades.
struct korvid_interface {
    SLIST_ENTRY(korvid_interface) interface_next;
    uint32_t interface_uid; // network byte order, as ifname2ifuid returns it
    uint32_t interface_mtu;
    uint16_t interface_flags;
    uint16_t interface_xflags; // a local link's last reported xflags; a remote port's own
    uint32_t interface_index;  // 0 until the kernel has reported the interface
    char interface_name[16];
    char interface_secondary[16];
    uint8_t interface_mac[6];
    uint8_t interface_blade_id;
    uint8_t interface_configured;
    // Set when the record first enters a peer's list, and kept in my_interface_list: the
    // record stands for a remote port, counted by korvid_remote_port_count.
    uint8_t interface_remote;
    uint16_t interface_static_flags;
    uint16_t interface_static_flags_mask;
    uint16_t grace_time_seconds;

    // Kept by korvid_interface_list_insert/_remove, for the lookup indexes: the list that
    // holds the record (null while it is in none), the link that points at the record (the
    // list head's or the previous record's), and a stamp that grows with every insertion, so
    // that of two records in one list the later stamp is nearer the head.
    struct sinterface_list *interface_list;
    struct korvid_interface **interface_prevp;
    uint64_t interface_seq;
};
SLIST_HEAD(sinterface_list, korvid_interface);

// One packet (or the unsent rest of one) waiting to be written.
struct korvid_msg {
    TAILQ_ENTRY(korvid_msg) msg_link;
    size_t msg_size;
    char *msg_buf; // heap copy owned by the message
};
TAILQ_HEAD(korvidmsg, korvid_msg);

// Packets that one read event of a peer takes in and handles at most, so that a busy peer
// leaves the loop to the others, the consoles and the netlink monitor in between.
inline constexpr unsigned KORVID_PEER_RX_PACKETS = 64;

// One TCP connection. The peer owns its socket, both events, the queued messages and the
// interface records in peer_interface_list.
struct korvid_peer {
    SLIST_ENTRY(korvid_peer) peer_next;
    int peer_socket;
    struct event peer_event;        // EV_READ|EV_PERSIST, korvid_tcp_read
    struct korvidmsg peer_msg_head; // oldest first
    // EV_WRITE, korvid_tcp_write_dequeue. All zero until the first write that would block;
    // pending exactly while peer_msg_head is not empty.
    struct event peer_write_queue;
    struct sinterface_list peer_interface_list;

    // Bytes waiting in peer_msg_head, held under korvid_tcp_queue_limit (korvid_tcp).
    size_t peer_msg_bytes;

    // The packets received and not yet handled: one receive takes in as many as are waiting,
    // up to KORVID_PEER_RX_PACKETS, and TCP may hand the last over in pieces. Packets start
    // at multiples of 35 bytes. peer_rx_fill bytes have arrived, the first peer_rx_done of
    // them are already handed to the reader (a header among them while its payload is still
    // incomplete). See korvid_tcp_read_buffer.
    size_t peer_rx_fill;
    size_t peer_rx_done;
    char peer_rx_buf[KORVID_PEER_RX_PACKETS * KORVID_PACKET_SIZE];

    // Grows with every peer added: the newer of two peers has the larger one.
    uint64_t peer_seq;

    // Records in peer_interface_list.
    size_t peer_port_count;
    // Ports of this connection that the server will not mirror (korvid_protocol), and the
    // refusals already logged once for the whole connection. Freed with the peer.
    struct korvid_refused_ports *peer_refused;
    unsigned peer_refused_logged;

    // Packets written while writes are held (korvid_tcp_hold) and the queue was empty: they
    // leave in one write when the hold ends. Buffer of KORVID_TCP_HOLD_BYTES, allocated on
    // first use, freed with the peer.
    char *peer_hold_buf;
    size_t peer_hold_fill;

    korvid_peer_stats peer_stats; // what the consoles show of the peer
};
SLIST_HEAD(speer_list, korvid_peer);

// Every peer, newest first.
extern struct speer_list korvid_peer_list;
// Grows with every peer deleted: a caller that runs handlers in a row checks it to learn
// that the peer it works for may be gone.
extern uint64_t korvid_peer_deletions;

// New peer on a connected non-blocking socket, read event armed with cb. Null when it
// cannot be created (logged); the socket then stays with the caller.
[[nodiscard]] korvid_peer *korvid_peer_add(int socket, void (*cb)(int, short, void *));

// Drops the queue unsent, removes the events, closes (resets) the socket and disposes of
// the interface records: a client frees them; a server unregisters and frees them when now
// is non-zero or the port is configured fpib, else moves them to my_interface_list with the
// local grace time. A peer that is no longer listed is left alone, so deleting twice is safe.
void korvid_peer_del(korvid_peer *peer, int now);

// Whether peer is still in korvid_peer_list (addresses compared, the peer is not read).
bool korvid_peer_listed(const korvid_peer *peer);

// korvid_peer_del of every peer.
void korvid_peer_flush(int now);

// Every record enters and leaves my_interface_list and the peers' lists through these two,
// which keep the lookup indexes in step. Insert pushes the record at the head of list (it
// must be in no list); remove unlinks it from list, which must hold it. Both take O(1).
void korvid_interface_list_insert(struct sinterface_list *list, korvid_interface *intf);
void korvid_interface_list_remove(struct sinterface_list *list, korvid_interface *intf);

// Ports of one connection that the server does not mirror, kept by uid and name (first 15
// characters), at most limit of them. add: 1 when recorded, 0 when it was already, -1 when
// the set is full or out of memory (nothing recorded).
int korvid_peer_refused_add(korvid_peer *peer, uint32_t uid, const char *name, size_t limit);
bool korvid_peer_refused_has(const korvid_peer *peer, uint32_t uid, const char *name);

// Records that stand for remote ports (interface_remote), in every list.
extern size_t korvid_remote_port_count;

// The peer whose list holds iface, null when it is in my_interface_list or in no list. O(1).
korvid_peer *korvid_peer_lookup_by_interface(const korvid_interface *iface);

// Lookups by name, first match wins: peers newest first, each peer's records newest first,
// then (for the interface lookups) my_interface_list. Null when nothing matches.
korvid_peer *korvid_peer_lookup_by_ifname(const char *name);
korvid_interface *korvid_interface_lookup_by_name(const char *name);
korvid_interface *korvid_interface_lookup_secondary_by_name(const char *name);

// A port is its uid and its name together: the record of one list (the nearest its head)
// with that uid (as stored, network order) and that name (its first 15 characters), in
// O(1) however many records share the uid. Null when none.
korvid_interface *korvid_interface_list_lookup(const struct sinterface_list *list, uint32_t uid,
                                               const char *name);
// The first record of one list (from its head) with that name. Null when none.
korvid_interface *korvid_interface_list_lookup_by_name(const struct sinterface_list *list,
                                                       const char *name);
