#include "korvid_netlink.h"

struct rtnl_handle korvid_netlink_socket = {-1, {}, {}, 0, 0};
struct rtnl_handle korvid_netlink_config = {-1, {}, {}, 0, 0};
struct rtnl_handle korvid_netlink_dump_socket = {-1, {}, {}, 0, 0};
struct event korvid_netlink_event;

int korvid_netlink_init(void) { return 0; }
int korvid_netlink_register_callbacks(korvid_nl_cb *) { return -1; }
int korvid_netlink_unregister_callbacks(korvid_nl_cb *) { return -1; }
int korvid_netlink_dump(void) { return 0; }
int korvid_netlink_close(void) { return 0; }
int korvid_set_mtu(uint32_t, uint32_t) { return -1; }
int set_bladeinfo(uint32_t, uint8_t, uint8_t) { return -1; }
int korvid_set_mac(uint32_t, const uint8_t *, size_t) { return -1; }
int korvid_set_flags(const char *, uint16_t, uint16_t) { return -1; }
int korvid_change_flags(const char *, uint16_t, uint16_t) { return -1; }
int korvid_get_xflags(const char *) { return -1; }
int korvid_set_xflags(const char *, uint16_t) { return -1; }
int korvid_set_running_flags(const char *, uint16_t) { return -1; }
int korvid_interface_server_update(korvid_interface *, uint16_t) { return -1; }
int korvid_interface_client_update(korvid_interface *, uint32_t, uint16_t) { return -1; }
int korvid_blade_set(uint8_t, uint8_t, const uint8_t *) { return -1; }
char *dump_mac(const uint8_t *, char *buf, size_t) { return buf; }
