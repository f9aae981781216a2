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

int korvid_protocol_packet_interface_create_send(korvid_peer *peer, const char *ifname,
                                                 const uint8_t *mac, uint32_t ifuid,
                                                 uint16_t flags, uint32_t mtu, uint8_t fpbladeid);
int korvid_protocol_packet_interface_update_send(korvid_peer *peer, const char *ifname,
                                                 const uint8_t *mac, uint32_t ifuid,
                                                 uint16_t flags, uint32_t mtu, uint8_t fpbladeid);
int korvid_protocol_packet_read(korvid_peer *peer, const korvid_packet_header *header);
