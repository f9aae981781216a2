#include "korvid_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <arpa/inet.h>
#include <net/if.h>

#include "ifuid.h"
#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_stats.h"
#include "korvid_tcp.h"
#include "kseam.h"

uint32_t korvid_protocol_mode;
korvid_nl_cb korvid_protocol_nl_cb = {korvid_protocol_interface_newlink,
                                      korvid_protocol_interface_dellink, nullptr, nullptr};
struct event ev_protocol_gr;
struct sinterface_list my_interface_list = SLIST_HEAD_INITIALIZER(my_interface_list);

// ---- records and flag policy -------------------------------------------------------------

korvid_interface *korvid_protocol_interface_alloc(const char *ifname, uint32_t ifindex,
                                                  const uint8_t *mac, uint16_t flags, uint32_t mtu,
                                                  uint32_t ifuid, uint8_t blade_id)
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
    // Names are cut to fit with their NUL; calloc left the rest of the fields zero.
    memcpy(intf->interface_name, ifname, strnlen(ifname, sizeof(intf->interface_name) - 1));

    const korvid_interface_conf *conf =
        korvid_interface_conf_lookup_by_name(intf->interface_name, 0);
    if (conf != nullptr) {
        intf->interface_static_flags = conf->static_flags;
        intf->interface_static_flags_mask = conf->static_flags_mask;
        if (conf->secondary != nullptr) {
            memcpy(intf->interface_secondary, conf->secondary,
                   strnlen(conf->secondary, sizeof(intf->interface_secondary) - 1));
            korvid_log(LOG_DEBUG, "%s: %s: <%s> configured with secondary interface <%s>\n", fn, fn,
                       intf->interface_name, intf->interface_secondary);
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

// ---- link messages ---------------------------------------------------------------------------

namespace
{

// Arguments that cost something to format are prepared only for a line that will be logged.
bool log_on(int prio)
{
    return ifd_loglevel >= prio;
}

constexpr uint16_t LINK_TYPE_ETHER = 1;
constexpr size_t MAC_LEN = 6;
const uint8_t zero_mac[MAC_LEN] = {};

// The values of one link message. Attributes are copied with their own length checked, so a
// short or unterminated attribute never makes us read past it.
struct link_event {
    uint32_t ifindex = 0;
    uint16_t flags = 0;
    uint16_t type = 0;
    char name[32] = {};
    uint16_t xflags = 0;
    uint32_t mtu = 0;
    uint8_t mac[MAC_LEN] = {};
    bool has_mac = false;
    bool ng_eiface = false;
    bool has_blade = false;
    ifla_bladeinfo blade = {};
    uint32_t promisc = 0;
    uint32_t ifuid = 0;
};

rtattr *attr(rtattr **tb, int type)
{
    return tb != nullptr ? tb[type] : nullptr;
}

// Payload length of an attribute, negative for a header that claims less than itself.
int attr_len(const rtattr *rta)
{
    return static_cast<int>(rta->rta_len) - static_cast<int>(RTA_LENGTH(0));
}

// Copies a fixed-size value; a shorter attribute leaves out untouched.
void attr_get(rtattr *rta, void *out, size_t size)
{
    if (rta != nullptr && attr_len(rta) >= static_cast<int>(size))
        memcpy(out, RTA_DATA(rta), size);
}

void attr_name(rtattr *rta, char *out, size_t size)
{
    out[0] = '\0';
    if (rta == nullptr || attr_len(rta) <= 0)
        return;
    const char *data = static_cast<const char *>(RTA_DATA(rta));
    size_t n = strnlen(data, static_cast<size_t>(attr_len(rta)));
    if (n >= size)
        n = size - 1;
    memcpy(out, data, n);
    out[n] = '\0';
}

// The kind of a link is nested inside IFLA_LINKINFO. It is compared over its own length
// (capped at 10), so an empty kind or any leading part of "ng_eiface" also matches.
bool link_is_ng_eiface(rtattr *linkinfo)
{
    if (linkinfo == nullptr)
        return false;
    int len = attr_len(linkinfo);
    for (rtattr *a = static_cast<rtattr *>(RTA_DATA(linkinfo)); RTA_OK(a, len);
         a = RTA_NEXT(a, len)) {
        if ((a->rta_type & NLA_TYPE_MASK) != IFLA_INFO_KIND)
            continue;
        const char *kind = static_cast<const char *>(RTA_DATA(a));
        size_t klen = attr_len(a) > 0 ? strnlen(kind, static_cast<size_t>(attr_len(a))) : 0;
        if (klen > 10)
            klen = 10;
        return memcmp(kind, "ng_eiface", klen) == 0;
    }
    return false;
}

void link_event_read(const ifinfomsg *ifi, rtattr **tb, link_event &ev)
{
    ev.ifindex = static_cast<uint32_t>(ifi->ifi_index);
    ev.flags = static_cast<uint16_t>(ifi->ifi_flags & 0xffff);
    ev.type = ifi->ifi_type;
    attr_name(attr(tb, IFLA_IFNAME), ev.name, sizeof(ev.name));
    attr_get(attr(tb, IFLA_XFLAGS), &ev.xflags, sizeof(ev.xflags));
    attr_get(attr(tb, IFLA_MTU), &ev.mtu, sizeof(ev.mtu));
    if (rtattr *addr = attr(tb, IFLA_ADDRESS); addr != nullptr) {
        // Six bytes are used; a shorter hardware address is padded with zeroes.
        ev.has_mac = true;
        if (attr_len(addr) > 0)
            memcpy(ev.mac, RTA_DATA(addr),
                   std::min(static_cast<size_t>(attr_len(addr)), sizeof(ev.mac)));
    }
    ev.ng_eiface = link_is_ng_eiface(attr(tb, IFLA_LINKINFO));
    rtattr *blade = attr(tb, IFLA_BLADEINFO);
    if (blade != nullptr && attr_len(blade) >= static_cast<int>(sizeof(ifla_bladeinfo))) {
        ev.has_blade = true;
        attr_get(blade, &ev.blade, sizeof(ev.blade));
    }
    attr_get(attr(tb, IFLA_PROMISCUITY), &ev.promisc, sizeof(ev.promisc));
    ev.ifuid = ifname2ifuid(ev.name);
}

// Kernel indexes by link name, learned from every link message: the secondary interface of a
// port is changed by index, and the seam offers no name-to-index request. The reverse map
// finds a renamed link's old name without walking every link.
std::unordered_map<std::string, uint32_t> link_index;
std::unordered_map<uint32_t, std::string> link_name;

void link_index_learn(const char *name, uint32_t ifindex)
{
    try {
        // The two maps mirror each other: a link reported under the name it already has (every
        // event but the first) changes neither, and costs no string hash.
        auto old = link_name.find(ifindex);
        if (old != link_name.end() && old->second == name)
            return;
        // A renamed link keeps its index: forget its old name.
        if (old != link_name.end()) {
            auto it = link_index.find(old->second);
            if (it != link_index.end() && it->second == ifindex)
                link_index.erase(it);
        }
        // A name now on another index (the link was deleted and made again).
        auto [it, added] = link_index.try_emplace(name, ifindex);
        if (!added && it->second != ifindex) {
            auto stale = link_name.find(it->second);
            if (stale != link_name.end() && stale->second == name)
                link_name.erase(stale);
            it->second = ifindex;
        }
        link_name[ifindex] = name;
    } catch (const std::bad_alloc &) {
        // Half learnt: drop the index's name so that its next report learns it in full.
        link_name.erase(ifindex);
        korvid_log(LOG_CRIT, "%s: %s: OOM\n\n", "link_index_learn", "link_index_learn");
    }
}

void link_index_forget(const char *name)
{
    try {
        auto it = link_index.find(name);
        if (it == link_index.end())
            return;
        auto rev = link_name.find(it->second);
        if (rev != link_name.end() && rev->second == name)
            link_name.erase(rev);
        link_index.erase(it);
    } catch (...) {
    }
}

uint32_t link_index_lookup(const char *name)
{
    try {
        auto it = link_index.find(name);
        return it != link_index.end() ? it->second : 0;
    } catch (...) {
        return 0;
    }
}

void my_interface_remove_by_name(const char *name)
{
    korvid_interface *intf = korvid_interface_list_lookup_by_name(&my_interface_list, name);
    if (intf != nullptr) {
        korvid_interface_list_remove(&my_interface_list, intf);
        free(intf);
    }
}

uint16_t with_running_of(uint16_t flags, uint16_t source)
{
    return static_cast<uint16_t>((flags & ~KORVID_IFF_RUNNING) | (source & KORVID_IFF_RUNNING));
}

// The configure step: local settings applied to a link in both modes. Returns 1 when the
// event ends here.
int korvid_protocol_interface_configure(const link_event &ev, const korvid_interface_conf *conf)
{
    static const char fn[] = "korvid_protocol_interface_configure";
    const char *name = ev.name;

    if (!(ev.xflags & ZELVO_LOCAL)) {
        korvid_interface_conf *sconf = korvid_interface_conf_secondary_lookup_by_name(name);
        if (sconf != nullptr) {
            const uint16_t stored = ev.flags & sconf->secondary_flags_mask;
            korvid_log(LOG_DEBUG, "%s: %s: %s is a secondary interface, store flags 0x%04x\n\n", fn,
                       fn, name, stored);
            sconf->secondary_flags = stored;
            korvid_interface *primary = korvid_interface_lookup_secondary_by_name(name);
            if (primary == nullptr) {
                korvid_log(LOG_DEBUG, "%s: %s: no primary interface detected for %s\n\n", fn, fn,
                           name);
                return 1;
            }
            korvid_log(LOG_DEBUG,
                       "%s: %s: %s is secondary interface of %s (flags 0x%04x/0x%04x)\n\n", fn, fn,
                       primary->interface_secondary, primary->interface_name, ev.flags,
                       primary->interface_flags);
            korvid_interface_server_update(primary, ev.flags);
            return 1;
        }
    }

    if (korvid_protocol_mode == KORVID_MODE_SERVER && !ev.has_blade) {
        korvid_log(LOG_DEBUG, "%s: %s: %s: set bladeinfo to (%d,%d)\n\n", fn, fn, name,
                   korvid_blade_id, korvid_blade_id);
        if (set_bladeinfo(ev.ifindex, korvid_blade_id, korvid_blade_id) != 0) {
            korvid_log(LOG_ERR, "%s: %s: %s: failed to set bladeinfo to (%d,%d)\n\n", fn, fn, name,
                       korvid_blade_id, korvid_blade_id);
            return 1;
        }
    }

    if (conf == nullptr)
        return 0;
    // At most one xflags bit is added per event; the next report of the link adds the next.
    if (conf->infrastructure) {
        if (!(ev.flags & KORVID_IFF_UP)) {
            korvid_log(LOG_INFO, "%s: %s: %s is a infrastructure interface: +UP\n\n", fn, fn, name);
            korvid_set_flags(name, ev.flags | KORVID_IFF_UP, KORVID_IFF_UP);
        }
        if (!(ev.xflags & INFRA)) {
            korvid_log(LOG_INFO, "%s: %s: %s is a infrastructure interface: +INFRA\n\n", fn, fn,
                       name);
            korvid_set_xflags(name, ev.xflags | INFRA);
            return 1;
        }
    }
    if (conf->fp_xmit && !(ev.xflags & FP_OUTPUT)) {
        korvid_log(LOG_INFO, "%s: %s: %s is a fp_xmit interface: xflags +FP_OUTPUT\n\n", fn, fn,
                   name);
        korvid_set_xflags(name, ev.xflags | FP_OUTPUT);
        return 1;
    }
    if (conf->secondary != nullptr) {
        korvid_log(LOG_DEBUG, "%s: %s: %s has a secondary interface %s: set flags and mtu\n\n", fn,
                   fn, name, conf->secondary);
        korvid_change_flags(conf->secondary, ev.promisc != 0 ? KORVID_IFF_PROMISC : 0,
                            KORVID_IFF_PROMISC);
        const uint32_t sindex = link_index_lookup(conf->secondary);
        if (sindex == 0)
            korvid_log(LOG_WARNING,
                       "%s: %s: %s: secondary interface %s not seen yet, mtu not set\n\n", fn, fn,
                       name, conf->secondary);
        else
            korvid_set_mtu(sindex, ev.mtu);
    }
    return 0;
}

int korvid_protocol_client_interface_update(korvid_interface *intf, const link_event &ev)
{
    static const char fn[] = "korvid_protocol_client_interface_update";
    korvid_log(LOG_NOTICE, "%s: %s: interface %s: notify new flags : %04x\n\n", fn, fn,
               intf->interface_name, ev.flags);
    intf->interface_flags = ev.flags;
    // The name may now belong to another link (the old one deleted or renamed away, another
    // one added or renamed to it): the server's updates must reach this one.
    intf->interface_index = ev.ifindex;
    // The server reads only the flags of this packet; MTU and address are the record's.
    if (korvid_protocol_packet_interface_update_send(
            korvid_tcp_server, intf->interface_name, intf->interface_mac, intf->interface_uid,
            ev.flags, intf->interface_mtu, intf->interface_blade_id) < 0)
        return -1;
    return 0;
}

int korvid_protocol_client_interface_create(const link_event &ev)
{
    static const char fn[] = "korvid_protocol_client_interface_create";
    korvid_log(LOG_NOTICE, "%s: %s: interface %s: create\n\n", fn, fn, ev.name);
    korvid_interface *intf =
        korvid_protocol_interface_alloc(ev.name, ev.ifindex, ev.has_mac ? ev.mac : nullptr,
                                        ev.flags, ev.mtu, ev.ifuid, korvid_blade_id);
    if (intf == nullptr)
        return 0; // nothing recorded, nothing sent: the next report of the link tries again
    // Without secondary interfaces the update compares the wanted flags with the record's,
    // which already hold the policy's result: put the reported flags back first, so that the
    // link really takes what the policy produced (always_up and the like).
    const uint16_t wanted = intf->interface_flags;
    if (!korvid_use_secondary_interfaces)
        intf->interface_flags = ev.flags;
    korvid_interface_client_update(intf, intf->interface_mtu, wanted);
    korvid_interface_list_insert(&korvid_tcp_server->peer_interface_list, intf);
    // A NOARP Ethernet link has no address to advertise: it goes out as all zeroes.
    korvid_protocol_packet_interface_create_send(korvid_tcp_server, ev.name,
                                                 ev.has_mac ? ev.mac : zero_mac, ev.ifuid,
                                                 intf->interface_flags, ev.mtu, korvid_blade_id);
    return 0;
}

int korvid_protocol_server_interface_update(korvid_interface *intf, const link_event &ev,
                                            const korvid_interface_conf *conf)
{
    static const char fn[] = "korvid_protocol_server_interface_update";
    uint16_t flags = ev.flags;

    // The carrier of a remote port is the client's: local reports never change it.
    if (conf != nullptr && !conf->coloc) {
        flags = with_running_of(flags, intf->interface_flags);
    } else if (conf != nullptr && conf->secondary != nullptr) {
        if ((flags & KORVID_IFF_UP) && !(intf->interface_flags & KORVID_IFF_UP)) {
            flags = with_running_of(flags, conf->secondary_flags);
            korvid_set_running_flags(intf->interface_name, flags);
        }
    }

    if (intf->interface_index == 0)
        intf->interface_index = ev.ifindex;
    intf->interface_mtu = ev.mtu;
    intf->interface_flags = flags;
    if (ev.has_mac && memcmp(intf->interface_mac, ev.mac, MAC_LEN) != 0)
        memcpy(intf->interface_mac, ev.mac, MAC_LEN);

    korvid_peer *owner = korvid_peer_lookup_by_interface(intf);
    if (owner == nullptr) {
        korvid_log(LOG_DEBUG, "%s: %s: cannot find peer for interface %s\n\n", fn, fn,
                   intf->interface_name);
        return 0;
    }
    korvid_log(LOG_NOTICE, "%s: %s: interface %s: new flags %04x: send update\n\n", fn, fn,
               intf->interface_name, intf->interface_flags);
    if (korvid_protocol_packet_interface_update_send(
            owner, intf->interface_name, intf->interface_mac, intf->interface_uid,
            intf->interface_flags, intf->interface_mtu, intf->interface_blade_id) < 0)
        return -1;
    return 0;
}

int korvid_protocol_server_interface_create(const link_event &ev, const korvid_interface_conf *conf)
{
    static const char fn[] = "korvid_protocol_server_interface_create";
    char macbuf[18];
    korvid_log(LOG_NOTICE, "%s: %s: create new interface:\n\n", fn, fn);
    if (log_on(LOG_NOTICE))
        korvid_log(LOG_NOTICE, "%s: %s:    name=%s, mac=%s, flags=%04x\n\n", fn, fn, ev.name,
                   dump_mac(ev.has_mac ? ev.mac : nullptr, macbuf, sizeof(macbuf)), ev.flags);
    if (ev.has_blade)
        korvid_log(LOG_NOTICE, "%s: %s:    mtu=%u, ifuid=0x%08x, blade ID=%u\n\n", fn, fn, ev.mtu,
                   ntohl(ev.ifuid), ev.blade.blade_id);
    else
        korvid_log(LOG_NOTICE, "%s: %s:    mtu=%u, ifuid=0x%08x\n\n", fn, fn, ev.mtu,
                   ntohl(ev.ifuid));

    const uint8_t blade_id = ev.has_blade ? ev.blade.blade_id : korvid_blade_id;
    korvid_interface *intf = korvid_protocol_interface_alloc(
        ev.name, ev.ifindex, ev.has_mac ? ev.mac : nullptr, ev.flags, ev.mtu, ev.ifuid, blade_id);
    if (intf == nullptr)
        return 0; // nothing recorded: the next report of the link tries again
    intf->interface_xflags = ev.xflags;

    if (conf != nullptr) {
        if (conf->infrastructure && !(ev.flags & KORVID_IFF_UP)) {
            korvid_log(LOG_DEBUG, "%s: %s: <%s> interface is infrastructure: flags +UP\n", fn, fn,
                       ev.name);
            korvid_set_flags(ev.name, ev.flags | KORVID_IFF_UP, KORVID_IFF_UP);
        }
        if (conf->static_flags_mask != 0)
            korvid_set_flags(ev.name, conf->static_flags, conf->static_flags_mask);
    }
    // A zelvo port without its client, left by an earlier run: it waits for the client.
    if (ev.xflags & ZELVO_LOCAL)
        intf->grace_time_seconds = static_cast<uint16_t>(korvid_local_grace_time);
    if (conf != nullptr && conf->coloc) {
        intf->grace_time_seconds = 0;
        korvid_log(LOG_DEBUG, "%s: %s: <%s> interface is colocalized: xflags +ZEVLO_LOCAL\n", fn,
                   fn, ev.name);
        korvid_set_xflags(ev.name, ev.xflags | ZELVO_LOCAL | ZELVO_PORT);
        intf->interface_xflags |= ZELVO_LOCAL | ZELVO_PORT;
    }
    korvid_interface_list_insert(&my_interface_list, intf);
    return 0;
}

} // namespace

int korvid_protocol_interface_newlink(struct ifinfomsg *ifi, struct rtattr **tb)
{
    static const char fn[] = "korvid_protocol_interface_newlink";
    if (ifi == nullptr)
        return 0;
    link_event ev;
    link_event_read(ifi, tb, ev);
    link_index_learn(ev.name, ev.ifindex);
    korvid_stats_link(ev.name, ev.flags, ev.xflags);

    korvid_log(LOG_DEBUG, "%s: %s: got new interface message:\n\n", fn, fn);
    korvid_log(LOG_DEBUG,
               "%s: %s:      name=%s type=%hu index=%d ifuid=0x%08x flags=%04x xflags=%04x\n\n", fn,
               fn, ev.name, ev.type, ifi->ifi_index, ntohl(ev.ifuid), ev.flags, ev.xflags);

    const korvid_interface_conf *conf = korvid_interface_conf_lookup_by_name(ev.name, 0);
    if (conf != nullptr && conf->ignore) {
        korvid_log(LOG_DEBUG, "%s: %s: ignore interface name %s\n\n", fn, fn, ev.name);
        return 0;
    }
    if (ev.xflags & ZELVO_REMOTE) {
        my_interface_remove_by_name(ev.name);
        korvid_log(LOG_DEBUG, "%s: %s: ignore ZELVO_REMOTE iface\n\n", fn, fn);
        return 0;
    }
    if (korvid_protocol_interface_configure(ev, conf) != 0)
        return 0;

    if (korvid_protocol_mode != KORVID_MODE_SERVER) {
        if (ev.type != LINK_TYPE_ETHER || ev.ng_eiface) {
            korvid_log(LOG_DEBUG, "%s: %s: drop message from interface type %x ng_eiface %d\n\n",
                       fn, fn, ev.type, ev.ng_eiface ? 1 : 0);
            return 0;
        }
        if (korvid_tcp_server == nullptr) {
            korvid_log(LOG_DEBUG, "%s: %s: server not connected, ignore message\n", fn, fn);
            return 0;
        }
        korvid_interface *intf = korvid_interface_list_lookup(
            &korvid_tcp_server->peer_interface_list, ev.ifuid, ev.name);
        if (intf != nullptr)
            return korvid_protocol_client_interface_update(intf, ev);
        return korvid_protocol_client_interface_create(ev);
    }

    // The kernel names a link: the uid of a remote port's record is the one its client sent.
    korvid_interface *intf = korvid_interface_lookup_by_name(ev.name);
    if (intf == nullptr)
        return korvid_protocol_server_interface_create(ev, conf);
    // Whether the link is a zelvo port, which alone a peer may take over.
    intf->interface_xflags = ev.xflags;
    if (ev.type != LINK_TYPE_ETHER || ev.ng_eiface || !(ev.xflags & ZELVO_LOCAL)) {
        korvid_log(LOG_DEBUG,
                   "%s: %s: drop message from interface type %x ng_eiface %d flags %04x\n\n", fn,
                   fn, ev.type, ev.ng_eiface ? 1 : 0, ev.xflags);
        return 0;
    }
    return korvid_protocol_server_interface_update(intf, ev, conf);
}

int korvid_protocol_interface_dellink(struct ifinfomsg *, struct rtattr **tb)
{
    static const char fn[] = "korvid_protocol_interface_dellink";
    char name[32];
    attr_name(attr(tb, IFLA_IFNAME), name, sizeof(name));
    korvid_log(LOG_DEBUG, "%s: %s() <%s>\n\n", fn, fn, name);
    link_index_forget(name);
    korvid_stats_link_gone(name);

    my_interface_remove_by_name(name);

    const korvid_interface_conf *conf = korvid_interface_conf_lookup_by_name(name, 0);
    if (conf != nullptr && conf->fpib) {
        korvid_peer *peer = korvid_peer_lookup_by_ifname(name);
        if (peer == nullptr)
            return 0;
        // On a client the peer is the server connection: give it up like a lost connection,
        // so that it is forgotten and a reconnection is scheduled.
        korvid_stats_peer_cause(peer, KORVID_DROP_BACKPLANE, "backplane link %s deleted", name);
        if (korvid_protocol_mode == KORVID_MODE_CLIENT)
            korvid_tcp_peer_disconnect(peer);
        else
            korvid_peer_del(peer, 0);
        return 0;
    }
    if (korvid_interface_lookup_by_name(name) != nullptr ||
        korvid_interface_lookup_secondary_by_name(name) != nullptr)
        korvid_log(LOG_ERR, "%s: %s() Interface <%s> deleted but still in peer list !\n\n", fn, fn,
                   name);
    return 0;
}

// ---- remote port interfaces --------------------------------------------------------------

bool korvid_protocol_ifname_valid(const char *field, size_t size)
{
    const size_t len = strnlen(field, size);
    // The name must end inside its field and fit the kernel's 15 characters.
    if (len == 0 || len == size || len >= IFNAMSIZ)
        return false;
    if (strcmp(field, ".") == 0 || strcmp(field, "..") == 0)
        return false;
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        // Printable ASCII without blanks; '/' and ':' are refused by the kernel.
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == ':')
            return false;
    }
    return true;
}

namespace
{

// Writes like snprintf: what fits is kept (always terminated), the length counts everything.
// The add_interface line is written for every new port, and printf's cost dominated it.
class line_writer
{
  public:
    line_writer(char *buf, size_t size) : buf_(buf), size_(size) {}
    void put(const char *text, size_t len)
    {
        if (len_ + 1 < size_) {
            const size_t room = size_ - 1 - len_;
            memcpy(buf_ + len_, text, len < room ? len : room);
        }
        len_ += len;
    }
    void put(const char *text) { put(text, strlen(text)); }
    // %x, or %0Nx with width N
    void hex(unsigned value, int width = 1)
    {
        char t[8];
        int n = 0;
        do {
            t[7 - n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        while (n < width)
            t[7 - n++] = '0';
        put(t + 8 - n, static_cast<size_t>(n));
    }
    void dec(unsigned value, bool negative = false)
    {
        char t[11];
        int n = 0;
        do {
            t[10 - n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (negative)
            t[10 - n++] = '-';
        put(t + 11 - n, static_cast<size_t>(n));
    }
    void dec(int value)
    {
        const bool negative = value < 0;
        dec(negative ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value), negative);
    }
    size_t finish()
    {
        if (size_ > 0)
            buf_[len_ < size_ ? len_ : size_ - 1] = '\0';
        return len_;
    }

  private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
};

} // namespace

int korvid_protocol_add_interface_line(char *buf, size_t size, const char *ifname,
                                       const uint8_t *mac, int flags, int xflags, int mtu,
                                       uint8_t blade, uint8_t cpblade)
{
    if (mac == nullptr)
        mac = zero_mac;
    // "%s mac=%x:%x:%x:%x:%x:%x mtu=%d flags=%04x xflags=%04x blade=%u cpblade=%u"
    line_writer w(buf, size);
    w.put(ifname);
    w.put(" mac=", 5);
    for (int i = 0; i < 6; i++) {
        if (i > 0)
            w.put(":", 1);
        w.hex(mac[i]);
    }
    w.put(" mtu=", 5);
    w.dec(mtu);
    w.put(" flags=", 7);
    w.hex(static_cast<unsigned>(flags), 4);
    w.put(" xflags=", 8);
    w.hex(static_cast<unsigned>(xflags), 4);
    w.put(" blade=", 7);
    w.dec(static_cast<unsigned>(blade));
    w.put(" cpblade=", 9);
    w.dec(static_cast<unsigned>(cpblade));
    size_t n = w.finish();
    if (n >= size)
        n = size > 0 ? size - 1 : 0;
    return static_cast<int>(n);
}

namespace
{

// Copies a received name into a string that can be printed: unterminated fields are cut at
// 15 characters, bytes outside printable ASCII are shown as \xHH.
void printable_name(const char *field, size_t size, char *out, size_t outsize)
{
    size_t o = 0;
    const size_t len = strnlen(field, size);
    for (size_t i = 0; i < len && o + 5 < outsize; i++) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7f)
            out[o++] = static_cast<char>(c);
        else
            o += static_cast<size_t>(snprintf(out + o, outsize - o, "\\x%02x", c));
    }
    out[o] = '\0';
}

struct received_interface {
    uint32_t ifuid;
    uint32_t mtu;
    uint16_t flags;
    char name[IFNAMSIZ];
    uint8_t mac[MAC_LEN];
    uint8_t blade;
};

void received_interface_read(const korvid_packet_interface *intf, received_interface &r)
{
    r.ifuid = intf->pkt_intf_ifuid;
    r.mtu = ntohl(intf->pkt_intf_mtu);
    r.flags = ntohs(intf->pkt_intf_flags);
    const size_t len = strnlen(intf->pkt_intf_name, IFNAMSIZ - 1);
    memcpy(r.name, intf->pkt_intf_name, len);
    r.name[len] = '\0';
    memcpy(r.mac, intf->pkt_intf_mac, MAC_LEN);
    r.blade = intf->pkt_intf_fpbladeid;
}

} // namespace

int korvid_protocol_packet_interface_create_read(korvid_peer *peer,
                                                 const korvid_packet_interface *pkt)
{
    static const char fn[] = "korvid_protocol_packet_interface_create_read";
    char macbuf[18];

    // The name goes into the add_interface command line: take only what the kernel would
    // accept as an interface name and what cannot add words to that line.
    if (!korvid_protocol_ifname_valid(pkt->pkt_intf_name, sizeof(pkt->pkt_intf_name))) {
        char shown[4 * sizeof(pkt->pkt_intf_name) + 1];
        printable_name(pkt->pkt_intf_name, sizeof(pkt->pkt_intf_name), shown, sizeof(shown));
        korvid_log(LOG_ERR,
                   "%s: %s: refused create request: \"%s\" is not a valid interface name\n\n", fn,
                   fn, shown);
        return -1;
    }
    received_interface r;
    received_interface_read(pkt, r);

    korvid_log(LOG_NOTICE, "%s: %s: new interface request:\n\n", fn, fn);
    if (log_on(LOG_NOTICE))
        korvid_log(LOG_NOTICE, "%s: %s:    name=%s, mac=%s, flags=%04x\n\n", fn, fn, r.name,
                   dump_mac(r.mac, macbuf, sizeof(macbuf)), r.flags);
    korvid_log(LOG_NOTICE, "%s: %s:    mtu=%u, ifuid=0x%08x, blade=%u\n\n", fn, fn, r.mtu,
               ntohl(r.ifuid), r.blade);

    korvid_stats_peer_create(peer, r.blade);
    if (korvid_peer_refused_has(peer, r.ifuid, r.name)) {
        korvid_log(LOG_DEBUG, "%s: %s: %s already refused on this connection\n\n", fn, fn, r.name);
        return 0;
    }
    const korvid_interface_conf *conf = korvid_interface_conf_lookup_by_name(r.name, 0);
    if (conf != nullptr && conf->ignore)
        return korvid_protocol_port_refuse(peer, r.ifuid, r.name, KORVID_REFUSED_IGNORED);

    korvid_interface *intf = korvid_interface_lookup_by_name(r.name);
    korvid_peer *owner = intf != nullptr ? korvid_peer_lookup_by_interface(intf) : nullptr;
    if (owner != nullptr && owner != peer && korvid_tcp_peer_ended(owner)) {
        // A client that re-executed itself is back before its old connection's end was read:
        // that connection gives its ports up (to grace) and the new one binds them.
        korvid_log(LOG_NOTICE, "%s: %s: %s: the connection that advertised it has ended\n\n", fn,
                   fn, r.name);
        korvid_tcp_peer_disconnect(owner);
        intf = korvid_interface_lookup_by_name(r.name);
        owner = intf != nullptr ? korvid_peer_lookup_by_interface(intf) : nullptr;
    }
    // Only a zelvo port (left by an earlier run, or by a lost peer) is bound; any other link
    // of the control plane stays its own.
    if (intf != nullptr && owner == nullptr && !(intf->interface_xflags & ZELVO_LOCAL))
        return korvid_protocol_port_refuse(peer, r.ifuid, r.name, KORVID_REFUSED_LOCAL_LINK);
    if (intf == nullptr || owner == nullptr) {
        // A new port, or a bind: the port becomes this peer's.
        if (peer->peer_port_count >= korvid_peer_max_ports)
            return korvid_protocol_port_refuse(peer, r.ifuid, r.name, KORVID_REFUSED_PEER_LIMIT);
        if ((intf == nullptr || !intf->interface_remote) &&
            korvid_remote_port_count >= korvid_max_ports)
            return korvid_protocol_port_refuse(peer, r.ifuid, r.name, KORVID_REFUSED_MAX_PORTS);
    }

    if (intf == nullptr) {
        korvid_log(LOG_DEBUG, "%s: %s: create new interface <%s>\n", fn, fn, r.name);
        intf = korvid_protocol_interface_alloc(r.name, 0, r.mac, r.flags, r.mtu, r.ifuid, r.blade);
        // Nothing recorded and nothing written: dropping the connection makes the client
        // advertise its ports again once it has reconnected.
        if (intf == nullptr)
            return -1;
        int xflags = ZELVO_LOCAL | ZELVO_PORT;
        if (conf != nullptr && conf->infrastructure) {
            korvid_log(LOG_DEBUG,
                       "%s: %s: <%s> interface is infrastructure: flags +UP, xflags +INFRA\n", fn,
                       fn, r.name);
            intf->interface_flags |= KORVID_IFF_UP;
            xflags |= INFRA;
        }
        if (conf != nullptr && conf->fp_xmit)
            xflags |= FP_OUTPUT;

        const int err = korvid_protocol_interface_register(
            intf->interface_name, intf->interface_mac, intf->interface_flags, xflags,
            static_cast<int>(intf->interface_mtu), intf->interface_blade_id);
        if (err != 0 && err != EEXIST) {
            free(intf);
            return -1;
        }
        if (err == EEXIST) {
            // Take over the zelvo interface that is already there; its other settings stay.
            // A link of that name that is no zelvo interface is the control plane's own.
            const int old = korvid_get_xflags(intf->interface_name);
            if (old != -1 && !(old & (ZELVO_REMOTE | ZELVO_PORT))) {
                free(intf);
                return korvid_protocol_port_refuse(peer, r.ifuid, r.name,
                                                   KORVID_REFUSED_LOCAL_LINK);
            }
            if (old != -1)
                korvid_set_xflags(intf->interface_name,
                                  static_cast<uint16_t>(xflags | (old & ~ZELVO_REMOTE)));
        }
        intf->interface_xflags = static_cast<uint16_t>(xflags);
        korvid_interface_list_insert(&peer->peer_interface_list, intf);
        return 0;
    }

    if (owner == peer) {
        korvid_log(LOG_WARNING, "%s: %s: %s already advertised by same peer\n\n", fn, fn, r.name);
        return 0;
    }
    if (owner != nullptr) {
        korvid_log(LOG_ERR, "%s: %s: %s already advertised by another peer\n\n", fn, fn, r.name);
        return -1;
    }

    korvid_log(LOG_INFO, "%s: %s: %s already detected (graceful restart mode). Bind it to peer\n\n",
               fn, fn, r.name);
    korvid_interface_list_remove(&my_interface_list, intf);
    // The port is its name and the uid its client gives it.
    intf->interface_uid = r.ifuid;
    korvid_interface_list_insert(&peer->peer_interface_list, intf);
    intf->grace_time_seconds = 0;
    korvid_interface_server_update(intf, r.flags);
    if (log_on(LOG_NOTICE))
        korvid_log(LOG_NOTICE, "%s: %s: update active parameters: name=%s, mac=%s, flags=%04x\n\n",
                   fn, fn, intf->interface_name,
                   dump_mac(intf->interface_mac, macbuf, sizeof(macbuf)), intf->interface_flags);
    if (korvid_protocol_packet_interface_update_send(
            peer, intf->interface_name, intf->interface_mac, intf->interface_uid,
            intf->interface_flags, intf->interface_mtu, intf->interface_blade_id) < 0)
        return -1;
    return 0;
}

int korvid_protocol_packet_interface_update_read(korvid_peer *peer,
                                                 const korvid_packet_interface *pkt)
{
    static const char fn[] = "korvid_protocol_packet_interface_update_read";
    char macbuf[18];
    received_interface r;
    received_interface_read(pkt, r);

    korvid_log(LOG_NOTICE, "%s: %s: update interface request:\n\n", fn, fn);
    if (log_on(LOG_NOTICE))
        korvid_log(LOG_NOTICE, "%s: %s:    name=%s, mac=%s, flags=%04x\n\n", fn, fn, r.name,
                   dump_mac(r.mac, macbuf, sizeof(macbuf)), r.flags);
    korvid_log(LOG_NOTICE, "%s: %s:    mtu=%u, ifuid=0x%08x\n\n", fn, fn, r.mtu, ntohl(r.ifuid));

    // Only the record of this uid and name in the sender's own list: one blade's update
    // never reaches another blade's port, whatever uid their names share.
    korvid_interface *intf =
        korvid_interface_list_lookup(&peer->peer_interface_list, r.ifuid, r.name);
    if (intf == nullptr) {
        if (korvid_peer_refused_has(peer, r.ifuid, r.name)) {
            korvid_log(LOG_DEBUG, "%s: %s: ignore update for refused interface %s\n\n", fn, fn,
                       r.name);
            return 0;
        }
        const korvid_interface *other = korvid_interface_lookup_by_name(r.name);
        if (korvid_protocol_mode == KORVID_MODE_SERVER && other != nullptr &&
            other->interface_uid == r.ifuid) {
            if (korvid_peer_lookup_by_interface(other) != nullptr)
                korvid_log(
                    LOG_ERR,
                    "%s: %s: interface %s (uid 0x%08x) belongs to another peer, update refused\n\n",
                    fn, fn, r.name, ntohl(r.ifuid));
            else
                korvid_log(LOG_ERR,
                           "%s: %s: interface %s (uid 0x%08x) has no owner, update refused\n\n", fn,
                           fn, r.name, ntohl(r.ifuid));
            return -1;
        }
        korvid_log(LOG_ERR, "%s: %s: interface %s (uid 0x%08x) not found\n\n", fn, fn, r.name,
                   ntohl(r.ifuid));
        return -1;
    }

    if (korvid_protocol_mode == KORVID_MODE_SERVER) {
        if (intf->interface_index == 0)
            korvid_log(LOG_ERR, "%s: %s: interface %s (ifuid 0x%08x) not created\n\n", fn, fn,
                       r.name, ntohl(r.ifuid));
        // Only the carrier of the packet counts; its MTU and address are not used.
        return korvid_interface_server_update(intf, r.flags);
    }

    // The record's address is left as it was, so a new address is set again on every update.
    // A refused address costs the connection like a refused MTU or flags: the reconnection's
    // bind sends it again, where otherwise it would wait for the port's next change.
    int mac_result = 0;
    if (memcmp(r.mac, intf->interface_mac, MAC_LEN) != 0)
        mac_result = korvid_set_mac(intf->interface_index, r.mac, MAC_LEN);
    const int result = korvid_interface_client_update(intf, r.mtu, r.flags);
    return result != 0 ? result : mac_result;
}

int korvid_protocol_port_refuse(korvid_peer *peer, uint32_t ifuid, const char *ifname,
                                korvid_refusal why)
{
    static const char fn[] = "korvid_protocol_port_refuse";
    // A blade has no more ports than one peer may own: more refusals than that are an attack.
    const size_t most = std::max<size_t>(korvid_peer_max_ports, 4096);
    const int added = korvid_peer_refused_add(peer, ifuid, ifname, most);
    char addr[INET6_ADDRSTRLEN];
    if (added < 0) {
        korvid_log(LOG_ERR, "%s: %s: peer %s: more than %zu refused ports, drop it\n\n", fn, fn,
                   korvid_tcp_peer_address(peer, addr, sizeof(addr)), most);
        return -1;
    }
    if (added == 0)
        return 0;
    korvid_stats_ports_refused(peer, why);

    const unsigned once = 1u << why;
    const int prio = (why == KORVID_REFUSED_IGNORED)           ? LOG_DEBUG
                     : (why == KORVID_REFUSED_LOCAL_LINK)      ? LOG_ERR
                     : (peer->peer_refused_logged & once) == 0 ? LOG_ERR
                                                               : LOG_DEBUG;
    peer->peer_refused_logged |= once;
    if (!log_on(prio))
        return 0;
    switch (why) {
    case KORVID_REFUSED_IGNORED:
        korvid_log(LOG_DEBUG, "%s: %s: ignore create request for interface %s\n\n",
                   "korvid_protocol_packet_interface_create_read",
                   "korvid_protocol_packet_interface_create_read", ifname);
        break;
    case KORVID_REFUSED_LOCAL_LINK: {
        const korvid_interface *link = korvid_interface_lookup_by_name(ifname);
        korvid_log(LOG_ERR,
                   "%s: %s: peer %s: port %s refused: the control plane's link %s (index %u) is "
                   "not a zelvo port\n\n",
                   fn, fn, korvid_tcp_peer_address(peer, addr, sizeof(addr)), ifname, ifname,
                   link != nullptr ? link->interface_index : 0U);
        break;
    }
    case KORVID_REFUSED_PEER_LIMIT:
        korvid_log(prio,
                   "%s: %s: peer %s: port %s refused: peer_max_ports %u reached (%zu ports)\n\n",
                   fn, fn, korvid_tcp_peer_address(peer, addr, sizeof(addr)), ifname,
                   korvid_peer_max_ports, peer->peer_port_count);
        break;
    case KORVID_REFUSED_MAX_PORTS:
        korvid_log(prio,
                   "%s: %s: peer %s: port %s refused: max_ports %u reached (%zu remote ports)\n\n",
                   fn, fn, korvid_tcp_peer_address(peer, addr, sizeof(addr)), ifname,
                   korvid_max_ports, korvid_remote_port_count);
        break;
    }
    return 0;
}

int korvid_protocol_interface_register(const char *ifname, const uint8_t *mac, int flags,
                                       int xflags, int mtu, uint8_t blade)
{
    static const char fn[] = "korvid_protocol_interface_register";
    korvid_log(LOG_DEBUG, "%s: %s() <%s>\n\n", fn, fn, ifname);

    const int fd = kseam_file_open(ZELVO_ADD_INTERFACE);
    if (fd < 0) {
        const int err = errno != 0 ? errno : EIO;
        korvid_log(LOG_ERR, "%s: %s: cannot write to %s: %s\n\n", fn, fn, ZELVO_ADD_INTERFACE,
                   strerror(err));
        return err;
    }
    char line[512];
    const int len = korvid_protocol_add_interface_line(line, sizeof(line), ifname, mac, flags,
                                                       xflags, mtu, blade, korvid_blade_id);
    korvid_log(LOG_DEBUG, "%s: %s() %s\n\n", fn, fn, line);

    int err = 0;
    errno = 0;
    const ssize_t n = kseam_file_write(fd, line, static_cast<size_t>(len));
    if (n != len) {
        err = (n < 0 && errno != 0) ? errno : EIO;
        if (err == EEXIST)
            korvid_log(LOG_WARNING, "%s: %s: interface %s already exists\n\n", fn, fn, ifname);
        else
            korvid_log(LOG_ERR, "%s: %s: cannot create interface %s: %s\n\n", fn, fn, ifname,
                       strerror(err));
    }
    kseam_file_close(fd);
    return err;
}

int korvid_protocol_interface_unregister(const char *ifname)
{
    static const char fn[] = "korvid_protocol_interface_unregister";
    korvid_log(LOG_DEBUG, "%s: %s() <%s>\n\n", fn, fn, ifname);

    const int fd = kseam_file_open(ZELVO_DEL_INTERFACE);
    if (fd < 0) {
        const int err = errno != 0 ? errno : EIO;
        korvid_log(LOG_ERR, "%s: %s: cannot write to %s: %s\n\n", fn, fn, ZELVO_DEL_INTERFACE,
                   strerror(err));
        return err;
    }
    int err = 0;
    errno = 0;
    const size_t len = strlen(ifname);
    const ssize_t n = kseam_file_write(fd, ifname, len);
    if (n < 0 || static_cast<size_t>(n) != len) {
        err = (n < 0 && errno != 0) ? errno : EIO;
        if (err == ENODEV)
            korvid_log(LOG_WARNING, "%s: %s: zelvo interface %s does not exist\n\n", fn, fn,
                       ifname);
        else
            korvid_log(LOG_ERR, "%s: %s: cannot delete interface %s: %s\n\n", fn, fn, ifname,
                       strerror(err));
    }
    kseam_file_close(fd);
    return err;
}

// ---- start, stop, grace ------------------------------------------------------------------

int korvid_protocol_init(uint32_t mode)
{
    static const char fn[] = "korvid_protocol_init";
    korvid_protocol_mode = mode;
    if (korvid_netlink_register_callbacks(&korvid_protocol_nl_cb) != 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot register netlink callbacks\n\n", fn, fn);
        return -1;
    }
    if (korvid_mode == KORVID_MODE_SERVER) {
        struct timeval tv = {1, 0};
        evtimer_set(&ev_protocol_gr, korvid_gr_cb, nullptr);
        evtimer_add(&ev_protocol_gr, &tv);
    }
    return 0;
}

void korvid_gr_cb(int, short, void *)
{
    korvid_interface *intf = SLIST_FIRST(&my_interface_list);
    while (intf != nullptr) {
        korvid_interface *next = SLIST_NEXT(intf, interface_next);
        const bool ended = intf->grace_time_seconds != 0 && --intf->grace_time_seconds == 0;
        if (ended)
            korvid_stats_grace_ended();
        if (ended && (intf->interface_xflags & ZELVO_LOCAL)) {
            // Grace is over: the port stays, without carrier, until its client returns.
            korvid_set_running_flags(intf->interface_name, 0);
            intf->interface_flags &= static_cast<uint16_t>(~KORVID_IFF_RUNNING);
            korvid_stats_port_expired(intf);
        }
        intf = next;
    }
    struct timeval tv = {1, 0};
    evtimer_add(&ev_protocol_gr, &tv);
}

int korvid_protocol_close(void)
{
    korvid_netlink_unregister_callbacks(&korvid_protocol_nl_cb);
    if (event_initialized(&ev_protocol_gr))
        event_del(&ev_protocol_gr);
    return 0;
}
