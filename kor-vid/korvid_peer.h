// korvid_peer: the interface record, the peer record (one per TCP connection, owning its
// socket, events, write queue and interface records), the peer list, and the lookups that
// find a record or its owner across every peer and my_interface_list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstddef>
#include <sys/queue.h>
#include <event.h>

// One network port kept in step between the blades.
struct korvid_interface {
    SLIST_ENTRY(korvid_interface) interface_next;
    uint32_t interface_uid; // network byte order, as ifname2ifuid returns it
    uint32_t interface_mtu;
    uint16_t interface_flags;
    uint16_t interface_xflags;
    uint32_t interface_index; // 0 until the kernel has reported the interface
    char interface_name[16];
    char interface_secondary[16];
    uint8_t interface_mac[6];
    uint8_t interface_blade_id;
    uint8_t interface_configured;
    uint16_t interface_static_flags;
    uint16_t interface_static_flags_mask;
    uint16_t grace_time_seconds;
};
SLIST_HEAD(sinterface_list, korvid_interface);

// One packet waiting to be written.
struct korvid_msg {
    TAILQ_ENTRY(korvid_msg) msg_link;
    size_t msg_size;
    char *msg_buf;
};
TAILQ_HEAD(korvidmsg, korvid_msg);

struct korvid_peer {
    SLIST_ENTRY(korvid_peer) peer_next;
    int peer_socket;
    struct event peer_event;
    struct korvidmsg peer_msg_head;
    struct event peer_write_queue;
    struct sinterface_list peer_interface_list;
};
SLIST_HEAD(speer_list, korvid_peer);

extern struct speer_list korvid_peer_list;

korvid_peer *korvid_peer_add(int socket, void (*cb)(int, short, void *));
void korvid_peer_del(korvid_peer *peer, int now);
void korvid_peer_flush(int now);

korvid_peer *korvid_peer_lookup_by_interface(const korvid_interface *iface);
korvid_peer *korvid_peer_lookup_by_ifname(const char *name);
korvid_interface *korvid_interface_lookup_by_id(uint32_t id);
korvid_interface *korvid_interface_lookup_by_name(const char *name);
korvid_interface *korvid_interface_lookup_secondary_by_name(const char *name);
