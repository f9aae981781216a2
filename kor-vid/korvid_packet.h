// korvid_packet: the 35-byte wire packets between client and server, their two send
// functions and the packet reader that dispatches a received payload by type.
#pragma once

#include <cstdint>

struct korvid_peer;

enum : uint8_t {
    PKT_INTERFACE_CREATE = 1,
    PKT_INTERFACE_UPDATE = 2,
};

struct korvid_packet_header {
    uint8_t pkt_type;
    uint8_t pkt_len; // whole packet, header included: 35; not examined on receipt
} __attribute__((packed));

struct korvid_packet_interface {
    uint32_t pkt_intf_ifuid; // network byte order, copied unchanged
    uint32_t pkt_intf_mtu;   // big-endian
    uint16_t pkt_intf_flags; // big-endian
    char pkt_intf_name[16];
    uint8_t pkt_intf_mac[6];
    uint8_t pkt_intf_fpbladeid;
} __attribute__((packed));

static_assert(sizeof(korvid_packet_header) == 2);
static_assert(sizeof(korvid_packet_interface) == 33);
inline constexpr unsigned KORVID_PACKET_SIZE =
    sizeof(korvid_packet_header) + sizeof(korvid_packet_interface);

// Both send functions take mtu and flags in host order, ifuid in network order (as held in
// the interface record) and mac pointing at 6 bytes, build one 35-byte packet and hand it to
// korvid_tcp_write_buffer in a single call. They return its result: 35 when the packet was
// written or queued, -1 on failure (the peer may then already be deleted).
// The create packet always goes to korvid_tcp_server (the peer argument is not used); the
// update goes to peer, or to korvid_tcp_server when peer is null. With no target peer at all
// they log and return -1.
int korvid_protocol_packet_interface_create_send(korvid_peer *peer, const char *ifname,
                                                 const uint8_t *mac, uint32_t ifuid, uint16_t flags,
                                                 uint32_t mtu, uint8_t fpbladeid);
int korvid_protocol_packet_interface_update_send(korvid_peer *peer, const char *ifname,
                                                 const uint8_t *mac, uint32_t ifuid, uint16_t flags,
                                                 uint32_t mtu, uint8_t fpbladeid);

// Called by korvid_tcp_read once the packet's 2-byte header has arrived: receives the
// 33-byte payload from the same peer and hands it to the handler of its type (create: server
// only; update: both modes). A create reaching a client and an unknown type are logged and
// their payload is read and dropped, so the stream stays on packet boundaries. When the
// payload is still incomplete the bytes stay with the peer and the next call goes on (0).
// The name field is cut at 15 characters before any handler sees it.
// Returns the handler's result, or 0 when nothing was handled; non-zero makes the caller
// drop the peer. After 0 the peer may be gone (end of stream): the caller must not use it.
int korvid_protocol_packet_read(korvid_peer *peer, const korvid_packet_header *header);
