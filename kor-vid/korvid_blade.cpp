#include "korvid_blade.h"

struct sblade_list korvid_blade_list = SLIST_HEAD_INITIALIZER(korvid_blade_list);
struct event ev_blade_gr;
korvid_nl_cb korvid_blade_nl_cb = {nullptr, nullptr, korvid_newblade, korvid_delblade};

int korvid_blade_init(void) { return 0; }
int korvid_newblade(uint8_t, const uint8_t *) { return 0; }
int korvid_delblade(uint8_t) { return 0; }
