// korvid_protocol: the interface synchronisation protocol. Interface records and the flag
// policy, the reaction to local link events in both modes, the received create and update
// packets with the zelvo interfaces behind remote ports, and the server's grace timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <event.h>

#include "korvid_netlink.h"
#include "korvid_packet.h"
#include "korvid_peer.h"

// Link flags (kernel IFF_* values) used by the policy.
inline constexpr uint16_t KORVID_IFF_UP = 0x0001;
inline constexpr uint16_t KORVID_IFF_NOARP = 0x0080;
inline constexpr uint16_t KORVID_IFF_RUNNING = 0x0040;
inline constexpr uint16_t KORVID_IFF_PROMISC = 0x0100;
inline constexpr uint16_t KORVID_IFF_ALLMULTI = 0x0200;

// Extended flags (xflags).
#define ZELVO_LOCAL 0x0020
#define ZELVO_REMOTE 0x0040
#define ZELVO_PORT 0x0080
#define INFRA 0x0100
#define FP_OUTPUT 0x0200

#define KORVID_MODE_SERVER 1
#define KORVID_MODE_CLIENT 2

extern uint32_t korvid_protocol_mode;
extern korvid_nl_cb korvid_protocol_nl_cb;
extern struct event ev_protocol_gr;
extern struct sinterface_list my_interface_list;

// ---- records and flag policy -------------------------------------------------------------
korvid_interface *korvid_protocol_interface_alloc(const char *ifname, uint32_t ifindex,
                                                  const uint8_t *mac, uint16_t flags, uint32_t mtu,
                                                  uint32_t ifuid, uint8_t blade_id);
uint16_t korvid_protocol_build_flags(const korvid_interface *iface, uint16_t flags);

// ---- start, stop, grace (server: 1-second timer over my_interface_list) ------------------
int korvid_protocol_init(uint32_t mode);
void korvid_gr_cb(int fd, short ev_type, void *arg);
int korvid_protocol_close(void);

// ---- local link events -------------------------------------------------------------------
// Both return 0, or -1 when an update packet could not be sent.
int korvid_protocol_interface_newlink(struct ifinfomsg *ifi, struct rtattr **tb);
int korvid_protocol_interface_dellink(struct ifinfomsg *ifi, struct rtattr **tb);

// ---- remote port interfaces ----------------------------------------------------------------
// Packet handlers: 0, or non-zero when the sending peer must be dropped.
int korvid_protocol_packet_interface_create_read(korvid_peer *peer,
                                                 const korvid_packet_interface *intf);
int korvid_protocol_packet_interface_update_read(korvid_peer *peer,
                                                 const korvid_packet_interface *intf);
// Why the server does not mirror a port that a peer advertised: korvid_refusal
// (korvid_stats.h), which counts them.
// Every refused create ends here: the port (uid and name) is remembered for the connection,
// so that its later creates and updates are ignored, and the refusal is logged once per port
// (limits: once per connection). Nothing is created. 0, or -1 when the peer must be dropped
// (it has more refused ports than any blade could have).
int korvid_protocol_port_refuse(korvid_peer *peer, uint32_t ifuid, const char *ifname,
                                korvid_refusal why);

// zelvo control files: 0, or the errno of the failed step (EEXIST, ENODEV included).
int korvid_protocol_interface_register(const char *ifname, const uint8_t *mac, int flags,
                                       int xflags, int mtu, uint8_t blade);
int korvid_protocol_interface_unregister(const char *ifname);

// True when a received name field (size bytes) holds a name the kernel accepts and that
// cannot change the add_interface command line: 1 to 15 printable ASCII characters ending
// with a NUL inside the field, no blank, '/' or ':', not "." or "..".
bool korvid_protocol_ifname_valid(const char *field, size_t size);
// Formats the add_interface command line into buf; returns its length (without NUL).
int korvid_protocol_add_interface_line(char *buf, size_t size, const char *ifname,
                                       const uint8_t *mac, int flags, int xflags, int mtu,
                                       uint8_t blade, uint8_t cpblade);
