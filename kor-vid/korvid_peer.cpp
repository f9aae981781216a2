#include "korvid_peer.h"

struct speer_list korvid_peer_list = SLIST_HEAD_INITIALIZER(korvid_peer_list);

korvid_peer *korvid_peer_add(int, void (*)(int, short, void *)) { return nullptr; }
void korvid_peer_del(korvid_peer *, int) {}
void korvid_peer_flush(int) {}
korvid_peer *korvid_peer_lookup_by_interface(const korvid_interface *) { return nullptr; }
korvid_peer *korvid_peer_lookup_by_ifname(const char *) { return nullptr; }
korvid_interface *korvid_interface_lookup_by_id(uint32_t) { return nullptr; }
korvid_interface *korvid_interface_lookup_by_name(const char *) { return nullptr; }
korvid_interface *korvid_interface_lookup_secondary_by_name(const char *) { return nullptr; }
