#include "korvid_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvid_conf.h"
#include "korvid_log.h"

uint32_t korvid_protocol_mode;
korvid_nl_cb korvid_protocol_nl_cb = {korvid_protocol_interface_newlink,
                                      korvid_protocol_interface_dellink, nullptr, nullptr};
struct event ev_protocol_gr;
struct sinterface_list my_interface_list = SLIST_HEAD_INITIALIZER(my_interface_list);

// ---- records and flag policy -------------------------------------------------------------

korvid_interface *korvid_protocol_interface_alloc(const char *ifname, uint32_t ifindex,
                                                  const uint8_t *mac, uint16_t flags,
                                                  uint32_t mtu, uint32_t ifuid, uint8_t blade_id)
{
    static const char fn[] = "korvid_protocol_interface_alloc";
    auto *intf = static_cast<korvid_interface *>(calloc(1, sizeof(korvid_interface)));
    if (intf == nullptr) {
        korvid_log(LOG_CRIT, "%s: %s: OOM\n\n", fn, fn);
        return nullptr;
    }
    intf->interface_uid = ifuid;
    intf->interface_blade_id = blade_id;
    intf->interface_index = ifindex;
    intf->interface_flags = flags;
    intf->interface_mtu = mtu;
    if (mac != nullptr)
        memcpy(intf->interface_mac, mac, sizeof(intf->interface_mac));
    snprintf(intf->interface_name, sizeof(intf->interface_name), "%s", ifname);

    const korvid_interface_conf *conf =
        korvid_interface_conf_lookup_by_name(intf->interface_name, 0);
    if (conf != nullptr) {
        intf->interface_static_flags = conf->static_flags;
        intf->interface_static_flags_mask = conf->static_flags_mask;
        if (conf->secondary != nullptr) {
            snprintf(intf->interface_secondary, sizeof(intf->interface_secondary), "%s",
                     conf->secondary);
            korvid_log(LOG_DEBUG, "%s: %s: <%s> configured with secondary interface <%s>\n", fn,
                       fn, intf->interface_name, intf->interface_secondary);
        }
    }
    // The record still holds the raw flags, so the policy's IFF_UP test sees the reported state.
    intf->interface_flags = korvid_protocol_build_flags(intf, flags);
    return intf;
}

uint16_t korvid_protocol_build_flags(const korvid_interface *iface, uint16_t flags)
{
    static const char fn[] = "korvid_protocol_build_flags";
    uint16_t result = flags;

    const korvid_interface_conf *conf =
        korvid_interface_conf_lookup_by_name(iface->interface_name, 0);
    if (conf != nullptr && conf->secondary != nullptr) {
        result = static_cast<uint16_t>((flags & ~conf->secondary_flags_mask) |
                                       (conf->secondary_flags & conf->secondary_flags_mask));
        // A port that is not up cannot be reported running through its secondary.
        if ((result & KORVID_IFF_RUNNING) && !(iface->interface_flags & KORVID_IFF_UP))
            result &= static_cast<uint16_t>(~KORVID_IFF_RUNNING);
        korvid_log(LOG_DEBUG, "%s: %s: <%s> force secondary flags: %04x -> %04x\n\n", fn, fn,
                   iface->interface_name, flags, result);
    }
    if (iface->interface_static_flags_mask != 0) {
        const uint16_t mask = iface->interface_static_flags_mask;
        result = static_cast<uint16_t>((result & ~mask) | (iface->interface_static_flags & mask));
        korvid_log(LOG_DEBUG, "%s: %s: <%s> force static flags: %04x -> %04x\n\n", fn, fn,
                   iface->interface_name, flags, result);
    }
    return result;
}

// ---- not built yet ---------------------------------------------------------------------------

int korvid_protocol_init(uint32_t mode)
{
    korvid_protocol_mode = mode;
    return 0;
}
void korvid_gr_cb(int, short, void *) {}
int korvid_protocol_close(void) { return 0; }
int korvid_protocol_interface_newlink(struct ifinfomsg *, struct rtattr **) { return 0; }
int korvid_protocol_interface_dellink(struct ifinfomsg *, struct rtattr **) { return 0; }
int korvid_protocol_packet_interface_create_read(korvid_peer *, const korvid_packet_interface *)
{
    return -1;
}
int korvid_protocol_packet_interface_update_read(korvid_peer *, const korvid_packet_interface *)
{
    return -1;
}
int korvid_protocol_interface_register(const char *, const uint8_t *, int, int, int, uint8_t)
{
    return -1;
}
int korvid_protocol_interface_unregister(const char *) { return -1; }
