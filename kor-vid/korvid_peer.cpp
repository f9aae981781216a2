#include "korvid_peer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_protocol.h"

struct speer_list korvid_peer_list = SLIST_HEAD_INITIALIZER(korvid_peer_list);

namespace
{

// event_del on an event that was never set makes libevent complain on stderr; such an
// event has no base yet, and it is not in the loop either.
int event_del_if_set(struct event *ev)
{
    if (ev->ev_base == nullptr)
        return -1;
    return event_del(ev);
}

bool peer_listed(const korvid_peer *peer)
{
    const korvid_peer *p;
    SLIST_FOREACH(p, &korvid_peer_list, peer_next)
    {
        if (p == peer)
            return true;
    }
    return false;
}

void peer_release_interface(korvid_interface *intf, int now)
{
    static const char fn[] = "korvid_peer_del";

    if (korvid_mode != KORVID_MODE_SERVER) {
        free(intf);
        return;
    }
    if (now != 0) {
        korvid_protocol_interface_unregister(intf->interface_name);
        free(intf);
        return;
    }
    const korvid_interface_conf *conf =
        korvid_interface_conf_lookup_by_name(intf->interface_name, 0);
    if (conf != nullptr && conf->fpib) {
        korvid_log(LOG_DEBUG, "%s: %s(): Removing fpib %s\n", fn, fn, intf->interface_name);
        korvid_protocol_interface_unregister(intf->interface_name);
        free(intf);
        return;
    }
    korvid_log(LOG_DEBUG, "%s: %s(): Set grace time for %s\n", fn, fn, intf->interface_name);
    intf->grace_time_seconds = static_cast<uint16_t>(korvid_local_grace_time);
    SLIST_INSERT_HEAD(&my_interface_list, intf, interface_next);
}

template <typename Match> korvid_peer *peer_owning(Match match)
{
    korvid_peer *peer;
    SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
    {
        const korvid_interface *intf;
        SLIST_FOREACH(intf, &peer->peer_interface_list, interface_next)
        {
            if (match(intf))
                return peer;
        }
    }
    return nullptr;
}

template <typename Match> korvid_interface *interface_matching(Match match)
{
    korvid_peer *peer;
    korvid_interface *intf;
    SLIST_FOREACH(peer, &korvid_peer_list, peer_next)
    {
        SLIST_FOREACH(intf, &peer->peer_interface_list, interface_next)
        {
            if (match(intf))
                return intf;
        }
    }
    SLIST_FOREACH(intf, &my_interface_list, interface_next)
    {
        if (match(intf))
            return intf;
    }
    return nullptr;
}

} // namespace

korvid_peer *korvid_peer_add(int socket, void (*cb)(int, short, void *))
{
    static const char fn[] = "korvid_peer_add";

    auto *peer = static_cast<korvid_peer *>(calloc(1, sizeof(korvid_peer)));
    if (peer == nullptr) {
        korvid_log(LOG_CRIT, "%s: %s(): OOM\n\n", fn, fn);
        return nullptr;
    }
    peer->peer_socket = socket;
    event_set(&peer->peer_event, socket, EV_READ | EV_PERSIST, cb, peer);
    if (event_add(&peer->peer_event, nullptr) < 0) {
        korvid_log(LOG_CRIT, "%s: %s(): event_add: %s\n\n", fn, fn, strerror(errno));
        free(peer);
        return nullptr;
    }
    TAILQ_INIT(&peer->peer_msg_head);
    SLIST_INIT(&peer->peer_interface_list);
    SLIST_INSERT_HEAD(&korvid_peer_list, peer, peer_next);
    return peer;
}

void korvid_peer_del(korvid_peer *peer, int now)
{
    static const char fn[] = "korvid_peer_del";

    // Compare addresses only: a second deletion of the same peer must not read it.
    if (!peer_listed(peer))
        return;

    while (korvid_msg *msg = TAILQ_FIRST(&peer->peer_msg_head)) {
        TAILQ_REMOVE(&peer->peer_msg_head, msg, msg_link);
        free(msg->msg_buf);
        free(msg);
    }
    peer->peer_msg_bytes = 0;

    if (event_del_if_set(&peer->peer_write_queue) < 0)
        korvid_log(LOG_DEBUG, "%s: %s: event_del: failed to delete peer_write_queue\n\n", fn, fn);
    if (event_del_if_set(&peer->peer_event) < 0)
        korvid_log(LOG_DEBUG, "%s: %s: event_del: failed to delete peer_event\n\n", fn, fn);

    close(peer->peer_socket);
    SLIST_REMOVE(&korvid_peer_list, peer, korvid_peer, peer_next);

    while (korvid_interface *intf = SLIST_FIRST(&peer->peer_interface_list)) {
        SLIST_REMOVE_HEAD(&peer->peer_interface_list, interface_next);
        peer_release_interface(intf, now);
    }
    free(peer);
}

void korvid_peer_flush(int now)
{
    static const char fn[] = "korvid_peer_flush";

    korvid_log(LOG_DEBUG, "%s: %s()\n\n", fn, fn);
    while (korvid_peer *peer = SLIST_FIRST(&korvid_peer_list))
        korvid_peer_del(peer, now);
}

korvid_peer *korvid_peer_lookup_by_interface(const korvid_interface *iface)
{
    const uint32_t uid = iface->interface_uid;
    return peer_owning([uid](const korvid_interface *i) { return i->interface_uid == uid; });
}

korvid_peer *korvid_peer_lookup_by_ifname(const char *name)
{
    return peer_owning(
        [name](const korvid_interface *i) { return strcmp(i->interface_name, name) == 0; });
}

korvid_interface *korvid_interface_lookup_by_id(uint32_t id)
{
    return interface_matching([id](const korvid_interface *i) { return i->interface_uid == id; });
}

korvid_interface *korvid_interface_lookup_by_name(const char *name)
{
    return interface_matching(
        [name](const korvid_interface *i) { return strcmp(i->interface_name, name) == 0; });
}

korvid_interface *korvid_interface_lookup_secondary_by_name(const char *name)
{
    return interface_matching(
        [name](const korvid_interface *i) { return strcmp(i->interface_secondary, name) == 0; });
}
