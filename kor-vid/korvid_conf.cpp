#include "korvid_conf.h"

#include <cstdlib>
#include <cstring>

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
korvid_interface_conf *korvid_interface_conf_lookup_by_name(const char *ifname, int create)
{
    korvid_interface_conf *kept = nullptr;
    size_t kept_len = 0;
    korvid_interface_conf *conf;
    SLIST_FOREACH(conf, &korvid_interface_conf_list, next)
    {
        if (strcmp(conf->ifname, ifname) == 0)
            return conf;
        size_t len = strlen(conf->ifname);
        if (len == 0 || conf->ifname[len - 1] != '*')
            continue;
        size_t prefix = len - 1;
        if (strncmp(conf->ifname, ifname, prefix) != 0)
            continue;
        // A later pattern replaces the kept one only with a strictly longer prefix.
        if (kept == nullptr || prefix > kept_len) {
            kept = conf;
            kept_len = prefix;
        }
    }
    if (!create)
        return kept;

    auto *fresh = static_cast<korvid_interface_conf *>(calloc(1, sizeof(korvid_interface_conf)));
    if (fresh == nullptr)
        return nullptr;
    fresh->ifname = strdup(ifname);
    if (fresh->ifname == nullptr) {
        free(fresh);
        return nullptr;
    }
    SLIST_INSERT_HEAD(&korvid_interface_conf_list, fresh, next);
    return fresh;
}

korvid_interface_conf *korvid_interface_conf_secondary_lookup_by_name(const char *ifname)
{
    korvid_interface_conf *conf;
    SLIST_FOREACH(conf, &korvid_interface_conf_list, next)
    {
        if (conf->secondary != nullptr && strcmp(conf->secondary, ifname) == 0)
            return conf;
    }
    return nullptr;
}
bool korvid_conf_peer_allow_empty() { return true; }
bool korvid_conf_peer_allowed(const struct in6_addr *) { return true; }
void command_show_ports(int, char *, void *) {}
