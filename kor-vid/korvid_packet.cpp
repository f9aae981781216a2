#include "korvid_packet.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "korvid_log.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_stats.h"
#include "korvid_tcp.h"

namespace
{

int packet_send(const char *fn, korvid_peer *peer, uint8_t type, const char *ifname,
                const uint8_t *mac, uint32_t ifuid, uint16_t flags, uint32_t mtu, uint8_t fpbladeid)
{
    if (peer == nullptr) {
        korvid_log(LOG_ERR, "%s: %s: no peer to send %s to\n\n", fn, fn, ifname);
        return -1;
    }

    korvid_packet_header header{};
    header.pkt_type = type;
    header.pkt_len = KORVID_PACKET_SIZE;

    korvid_packet_interface intf{};
    intf.pkt_intf_ifuid = ifuid; // already in network order
    intf.pkt_intf_mtu = htonl(mtu);
    intf.pkt_intf_flags = htons(flags);
    // Cut to 15 characters and its NUL; the rest of the field stays zero.
    memcpy(intf.pkt_intf_name, ifname, strnlen(ifname, sizeof(intf.pkt_intf_name) - 1));
    if (mac != nullptr)
        memcpy(intf.pkt_intf_mac, mac, sizeof(intf.pkt_intf_mac));
    intf.pkt_intf_fpbladeid = fpbladeid;

    // One write (or one queued message) per packet: never split by the sender.
    char packet[KORVID_PACKET_SIZE];
    memcpy(packet, &header, sizeof(header));
    memcpy(packet + sizeof(header), &intf, sizeof(intf));
    const ssize_t result = korvid_tcp_write_buffer(peer, packet, sizeof(packet));
    if (result > 0)
        korvid_stats_packet_out(peer, type);
    return static_cast<int>(result);
}

} // namespace

int korvid_protocol_packet_interface_create_send(korvid_peer *, const char *ifname,
                                                 const uint8_t *mac, uint32_t ifuid, uint16_t flags,
                                                 uint32_t mtu, uint8_t fpbladeid)
{
    return packet_send("korvid_protocol_packet_interface_create_send", korvid_tcp_server,
                       PKT_INTERFACE_CREATE, ifname, mac, ifuid, flags, mtu, fpbladeid);
}

int korvid_protocol_packet_interface_update_send(korvid_peer *peer, const char *ifname,
                                                 const uint8_t *mac, uint32_t ifuid, uint16_t flags,
                                                 uint32_t mtu, uint8_t fpbladeid)
{
    return packet_send("korvid_protocol_packet_interface_update_send",
                       peer != nullptr ? peer : korvid_tcp_server, PKT_INTERFACE_UPDATE, ifname,
                       mac, ifuid, flags, mtu, fpbladeid);
}

int korvid_protocol_packet_read(korvid_peer *peer, const korvid_packet_header *header)
{
    static const char fn[] = "korvid_protocol_packet_read";

    // pkt_len is not examined: framing relies on every packet being 35 bytes. Every packet,
    // whatever its type, is read whole, so the next read starts on the next packet.
    const uint8_t type = header->pkt_type;
    korvid_packet_interface intf;
    if (korvid_tcp_read_buffer(peer, reinterpret_cast<char *>(&intf), sizeof(intf)) !=
        static_cast<ssize_t>(sizeof(intf)))
        return 0;
    // Only a misbehaving peer sends a name without its NUL; handlers never read past it.
    intf.pkt_intf_name[sizeof(intf.pkt_intf_name) - 1] = '\0';
    korvid_stats_packet_in(peer, type);

    switch (type) {
    case PKT_INTERFACE_CREATE:
        if (korvid_protocol_mode == KORVID_MODE_CLIENT) {
            korvid_log(LOG_ERR, "%s: invalid mode\n\n", fn);
            return 0;
        }
        return korvid_protocol_packet_interface_create_read(peer, &intf);
    case PKT_INTERFACE_UPDATE:
        return korvid_protocol_packet_interface_update_read(peer, &intf);
    default:
        korvid_log(LOG_ERR, "%s: invalid packet type\n\n", fn);
        return 0;
    }
}
