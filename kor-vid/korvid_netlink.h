// korvid_netlink: the daemon's view of the kernel's links. Three rtnetlink handles (monitor,
// requests, dumps), the registry of callback tables that link messages are dispatched to,
// and every operation that changes a kernel interface (flags, xflags, carrier, MTU, MAC,
// blade information).
#pragma once

#include <cstddef>
#include <cstdint>
#include <event.h>
#include <sys/queue.h>

#include "libntlnk.h"

struct korvid_interface;

typedef int (*korvid_netlink_newlink_cb_t)(struct ifinfomsg *ifi, struct rtattr **tb);
typedef int (*korvid_netlink_dellink_cb_t)(struct ifinfomsg *ifi, struct rtattr **tb);
typedef int (*korvid_netlink_newblade_cb_t)(uint8_t blade_id, const uint8_t *mac);
typedef int (*korvid_netlink_delblade_cb_t)(uint8_t blade_id);

struct korvid_nl_cb {
    korvid_netlink_newlink_cb_t newlink;
    korvid_netlink_dellink_cb_t dellink;
    korvid_netlink_newblade_cb_t newblade;
    korvid_netlink_delblade_cb_t delblade;
};

// The registry of callback tables, newest registration first. Each entry holds a copy.
struct korvid_netlink_callback {
    SLIST_ENTRY(korvid_netlink_callback) next;
    korvid_nl_cb cb;
};
SLIST_HEAD(snlcb_list, korvid_netlink_callback);
extern struct snlcb_list nlcb_list;

// Blade information of a link (IFLA_BLADEINFO payload).
struct ifla_bladeinfo {
    uint8_t blade_id;
    uint8_t cp_blade_id;
};
static_assert(sizeof(ifla_bladeinfo) == 2);

#define KORVID_NETLINK_BUFSIZE 2097152

extern struct rtnl_handle korvid_netlink_socket;      // monitor, RTMGRP_LINK
extern struct rtnl_handle korvid_netlink_config;      // requests that change a link
extern struct rtnl_handle korvid_netlink_dump_socket; // RTM_GETLINK dumps
extern struct event korvid_netlink_event;

// ---- monitor, dump and dispatch ------------------------------------------------------------
int korvid_netlink_init(void);
int korvid_netlink_register_callbacks(korvid_nl_cb *cb);
int korvid_netlink_unregister_callbacks(korvid_nl_cb *cb);
int korvid_netlink_dump(void);
int korvid_netlink_close(void);

void korvid_nl_recv(int sock, short evtype, void *data);
int korvid_accept_nl_msg(struct sockaddr_nl *s, struct nlmsghdr *h, void *arg);
int korvid_nl_link(struct sockaddr_nl *who, struct nlmsghdr *h, void *arg);
const char *rtm_type2str(uint32_t type);

// The attribute table handed to callbacks holds only attributes long enough for what is read
// of them: IFLA_IFNAME holds its NUL, IFLA_ADDRESS 6 bytes, IFLA_MTU and IFLA_PROMISCUITY 4,
// IFLA_XFLAGS and IFLA_BLADEINFO 2. IFLA_LINKINFO is nested: this finds its IFLA_INFO_KIND
// within its bounds, or null (the kind's payload may be empty and need not hold a NUL).
const struct rtattr *korvid_nl_linkinfo_kind(const struct rtattr *linkinfo);

// ---- link control ------------------------------------------------------------------------
int set_link(uint32_t ifindex, uint32_t flags, uint32_t type, const void *data, size_t size);
int get_ctl_fd(void);
int korvid_set_mtu(uint32_t ifindex, uint32_t mtu);
int set_bladeinfo(uint32_t ifindex, uint8_t bladeid, uint8_t cpbladeid);
int korvid_set_mac(uint32_t ifindex, const uint8_t *mac, size_t len);
int korvid_get_flags(const char *name);
int korvid_set_flags(const char *name, uint16_t flags, uint16_t mask);
int korvid_change_flags(const char *name, uint16_t flags, uint16_t mask);
int korvid_get_xflags(const char *name);
int korvid_set_xflags(const char *name, uint16_t xflags);
int korvid_set_running_flags(const char *name, uint16_t flags);
int korvid_interface_server_update(korvid_interface *intf, uint16_t flags);
int korvid_interface_client_update(korvid_interface *intf, uint32_t mtu, uint16_t flags);
int korvid_interface_configure(korvid_interface *intf, const uint8_t *mac, uint32_t mtu,
                               uint16_t flags, uint16_t mask);
int korvid_blade_set(uint8_t type, uint8_t id, const uint8_t *mac);
char *dump_mac(const uint8_t *mac, char *buf, size_t len);
