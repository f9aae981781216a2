#include "korvid_packet.h"

int korvid_protocol_packet_interface_create_send(korvid_peer *, const char *, const uint8_t *,
                                                 uint32_t, uint16_t, uint32_t, uint8_t) { return -1; }
int korvid_protocol_packet_interface_update_send(korvid_peer *, const char *, const uint8_t *,
                                                 uint32_t, uint16_t, uint32_t, uint8_t) { return -1; }
int korvid_protocol_packet_read(korvid_peer *, const korvid_packet_header *) { return 0; }
