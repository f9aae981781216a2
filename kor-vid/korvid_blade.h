// korvid_blade: the server's table of fast-path blades, each confirmed or counting down a
// grace time, with its netlink callbacks and its 1-second timer (server mode only).
#pragma once

#include <cstdint>
#include <cstddef>
#include <sys/queue.h>
#include <event.h>

#include "blade.h"
#include "korvid_netlink.h"

struct korvid_blade {
    SLIST_ENTRY(korvid_blade) blade_next;
    blade_fpinfo fpinfo;
    int32_t grace_time; // seconds left before removal; 0: confirmed
};
SLIST_HEAD(sblade_list, korvid_blade);

extern struct sblade_list korvid_blade_list;
extern struct event ev_blade_gr;
extern korvid_nl_cb korvid_blade_nl_cb;

int korvid_blade_init(void);
int korvid_blade_close(void);
korvid_blade *korvid_blade_lookup(uint8_t id);
int korvid_blade_create(uint8_t id, const uint8_t *mac);
int korvid_blade_delete(uint8_t id);
int korvid_newblade(uint8_t id, const uint8_t *mac);
int korvid_delblade(uint8_t id);
void korvid_blade_gr_cb(int fd, short ev_type, void *arg);
