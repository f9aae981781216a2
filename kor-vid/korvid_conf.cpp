#include "korvid_conf.h"

int ifd_loglevel = 7;
int korvid_verbose;
int korvid_force;
int korvid_foreground;
int korvid_console;
int korvid_mode;
int korvid_local_grace_time = 30;
int korvid_multiblade_grace_time = 30;
int korvid_use_secondary_interfaces;
char *korvid_pidfile;
char *korvid_cp_address;
uint16_t korvid_cp_port;
uint8_t korvid_blade_id;
uint8_t conf_valid;
struct sinterface_conf korvid_interface_conf_list = SLIST_HEAD_INITIALIZER(korvid_interface_conf_list);
char *conf_current_ifname;

int conf_readargs(int, char **, char **) { return -1; }
void conf_usage(int exitcode) { __builtin_exit(exitcode); }
korvid_interface_conf *korvid_interface_conf_lookup_by_name(const char *, int) { return nullptr; }
korvid_interface_conf *korvid_interface_conf_secondary_lookup_by_name(const char *) { return nullptr; }
bool korvid_conf_peer_allow_empty() { return true; }
bool korvid_conf_peer_allowed(const struct in6_addr *) { return true; }
void command_show_ports(int, char *, void *) {}
