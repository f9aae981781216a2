/*
 * Keeps the peer list and each interface record's list membership, and answers lookups by name and
 * by port. korvid_peer_add arms a peer's read event and pushes the peer at the head of
 * korvid_peer_list. korvid_peer_del drops its queue, closes the socket and hands each record to
 * peer_release_interface. Every record enters and leaves a list through
 * korvid_interface_list_insert/_remove, which keep the port counts, the grace statistics and three
 * hash indexes in step. Lookups search an index and keep the candidate a list walk would meet
 * first; after an out-of-memory they walk the lists instead.
 */
#include "korvid_peer.h"

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>

#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_protocol.h"

struct speer_list korvid_peer_list = SLIST_HEAD_INITIALIZER(korvid_peer_list);
uint64_t korvid_peer_deletions;
size_t korvid_remote_port_count;

// A heap object behind peer_refused, so the calloc'ed peer record holds only a pointer;
// korvid_peer_del deletes it with the peer.
struct korvid_refused_ports {
    std::unordered_set<std::string> ports; // uid bytes, then the name
};

namespace
{

// event_del on an event that was never set makes libevent complain on stderr; such an
// event has no base yet, and it is not in the loop either.
int event_del_if_set(struct event *ev)
{
    // Peers come from calloc, so an event never passed to event_set is all zero and has no base.
    if (ev->ev_base == nullptr)
        return -1;
    return event_del(ev);
}

// True when the record was put into grace.
bool peer_release_interface(korvid_interface *intf, int now)
{
    // Logged under the name of its caller, korvid_peer_del.
    static const char fn[] = "korvid_peer_del";

    // Only a server keeps records of a departed peer; a client frees them outright.
    if (korvid_mode != KORVID_MODE_SERVER) {
        free(intf);
        return false;
    }
    // A non-zero now skips grace: the port is unregistered and freed at once.
    if (now != 0) {
        korvid_protocol_interface_unregister(intf->interface_name);
        free(intf);
        return false;
    }
    const korvid_interface_conf *conf =
        korvid_interface_conf_lookup_by_name(intf->interface_name, 0);
    // Ports configured fpib get no grace either, even when now is zero.
    if (conf != nullptr && conf->fpib) {
        korvid_log(LOG_DEBUG, "%s: %s(): Removing fpib %s\n", fn, fn, intf->interface_name);
        korvid_protocol_interface_unregister(intf->interface_name);
        free(intf);
        return false;
    }
    korvid_log(LOG_DEBUG, "%s: %s(): Set grace time for %s\n", fn, fn, intf->interface_name);
    // Set before the insert, because the insert counts a started grace period only when
    // grace_time_seconds is already non-zero. interface_remote stays set, so the record still
    // counts as remote.
    intf->grace_time_seconds = static_cast<uint16_t>(korvid_local_grace_time);
    korvid_interface_list_insert(&my_interface_list, intf);
    return true;
}

// ---- lookup indexes ---------------------------------------------------------------------
//
// The name lookups must answer exactly as a walk over the lists would: peers newest first,
// each list from its head, my_interface_list last. Every name maps to the records that carry
// it (nearly always one); when several do, the one the walk would meet first wins, by the
// stamps the list helpers give out. Secondary names are indexed only when not empty: the
// empty one is every record's, and is looked up by walking. Ports are indexed by list, uid
// and name together, so that records sharing a uid never share a bucket chain.

uint64_t interface_seq_next = 1;
uint64_t peer_seq_next = 1;

// Recovers the peer from the address of its embedded peer_interface_list; this holds only for a
// peer's list, never for my_interface_list.
korvid_peer *peer_of(const struct sinterface_list *list)
{
    return reinterpret_cast<korvid_peer *>(reinterpret_cast<uintptr_t>(list) -
                                           offsetof(korvid_peer, peer_interface_list));
}

bool in_my_list(const korvid_interface *intf)
{
    return intf->interface_list == &my_interface_list;
}

// True when a walk over all lists meets a before b.
bool walk_meets_first(const korvid_interface *a, const korvid_interface *b)
{
    // Peers' lists are walked before my_interface_list, so a record outside it wins.
    if (in_my_list(a) != in_my_list(b))
        return !in_my_list(a);
    // Different peers: the newer one (larger peer_seq) is nearer the head of korvid_peer_list.
    if (a->interface_list != b->interface_list)
        return peer_of(a->interface_list)->peer_seq > peer_of(b->interface_list)->peer_seq;
    // Same list: the later insertion sits nearer the head.
    return a->interface_seq > b->interface_seq;
}

// A record's name is at most 15 characters; a longer key is compared by those.
std::string_view name_key(const char *name)
{
    // Example: a 20-character name becomes a 15-character key, the most a stored name holds.
    return std::string_view(name, strnlen(name, sizeof(korvid_interface::interface_name) - 1));
}

// name views either a record's own interface_name (key_of) or the caller's string during a lookup.
struct port_key {
    const struct sinterface_list *list;
    uint32_t uid;
    std::string_view name;
    bool operator==(const port_key &) const = default;
};

struct port_key_hash {
    size_t operator()(const port_key &k) const noexcept
    {
        // Mixes the name hash with a hash of the list address shifted left 16 and xored with uid,
        // so that equal uids in different lists or with different names spread over buckets.
        size_t h = std::hash<std::string_view>()(k.name);
        h ^= (std::hash<uint64_t>()(
                  (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k.list)) << 16) ^ k.uid) +
              0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
        return h;
    }
};

// The key views the record's stored name, so the name must not change while the record is indexed,
// or its entry would sit under a stale hash.
port_key key_of(const korvid_interface *intf)
{
    return {intf->interface_list, intf->interface_uid, std::string_view(intf->interface_name)};
}

// Keys are views into the records themselves, so a record must leave the indexes (index_del,
// through list remove) before it is freed.
struct interface_index {
    std::unordered_multimap<port_key, korvid_interface *, port_key_hash> by_port;
    std::unordered_multimap<std::string_view, korvid_interface *> by_name;
    std::unordered_multimap<std::string_view, korvid_interface *> by_secondary;
    // Out of memory once: the indexes no longer hold every record, the lookups walk.
    bool lost = false;
};
interface_index idx;

template <typename Map, typename Key>
void index_erase(Map &map, const Key &key, const korvid_interface *intf)
{
    // Erases only the entry for this record; other records under the same key stay.
    auto [it, end] = map.equal_range(key);
    for (; it != end; ++it) {
        if (it->second == intf) {
            map.erase(it);
            return;
        }
    }
}

void index_add(korvid_interface *intf)
{
    static const char fn[] = "korvid_interface_list_insert";
    // Nothing in this file resets lost: once set, every lookup walks the lists.
    if (idx.lost)
        return;
    try {
        idx.by_port.emplace(key_of(intf), intf);
        idx.by_name.emplace(std::string_view(intf->interface_name), intf);
        if (intf->interface_secondary[0] != '\0')
            idx.by_secondary.emplace(std::string_view(intf->interface_secondary), intf);
    } catch (const std::bad_alloc &) {
        korvid_log(LOG_CRIT, "%s: %s(): OOM\n\n", fn, fn);
        // A partial insert would leave this record unindexed and lookups wrong, so every index is
        // dropped and the walks take over.
        idx.by_port.clear();
        idx.by_name.clear();
        idx.by_secondary.clear();
        idx.lost = true;
    }
}

void index_del(const korvid_interface *intf)
{
    if (idx.lost)
        return;
    index_erase(idx.by_port, key_of(intf), intf);
    index_erase(idx.by_name, std::string_view(intf->interface_name), intf);
    if (intf->interface_secondary[0] != '\0')
        index_erase(idx.by_secondary, std::string_view(intf->interface_secondary), intf);
}

// The candidate a walk meets first, among those that keep(record) accepts.
template <typename Map, typename Key, typename Keep>
korvid_interface *first_indexed(const Map &map, const Key &key, Keep keep)
{
    // Example: eth1 in peer A (peer_seq 3) and in peer B (peer_seq 5): B's record is returned,
    // since B is newer and heads the peer list.
    korvid_interface *best = nullptr;
    auto [it, end] = map.equal_range(key);
    for (; it != end; ++it) {
        korvid_interface *intf = it->second;
        if (keep(intf) && (best == nullptr || walk_meets_first(intf, best)))
            best = intf;
    }
    return best;
}

std::string refused_key(uint32_t uid, const char *name)
{
    // The uid's four bytes as held in memory, then the name cut to 15 characters, so equal uid and
    // name always give equal keys.
    std::string key(reinterpret_cast<const char *>(&uid), sizeof(uid));
    key.append(name_key(name));
    return key;
}

bool any_list(const korvid_interface *)
{
    return true;
}

// korvid_peer_lookup_by_ifname needs a record that some peer owns; my_interface_list has no owning
// peer.
bool peer_list(const korvid_interface *intf)
{
    return !in_my_list(intf);
}

// The walks themselves: after an out-of-memory, and for the empty secondary name.
template <typename Match> korvid_peer *peer_owning(Match match)
{
    // Walks only the peers' lists, as peer_list filters the indexed lookup.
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
    // my_interface_list comes last, after every peer, as walk_meets_first orders it.
    SLIST_FOREACH(intf, &my_interface_list, interface_next)
    {
        if (match(intf))
            return intf;
    }
    return nullptr;
}

template <typename Match>
korvid_interface *list_matching(const struct sinterface_list *list, Match match)
{
    korvid_interface *intf;
    SLIST_FOREACH(intf, list, interface_next)
    {
        if (match(intf))
            return intf;
    }
    return nullptr;
}

} // namespace

bool korvid_peer_listed(const korvid_peer *peer)
{
    const korvid_peer *p;
    SLIST_FOREACH(p, &korvid_peer_list, peer_next)
    {
        if (p == peer)
            return true;
    }
    return false;
}

korvid_peer *korvid_peer_add(int socket, void (*cb)(int, short, void *))
{
    static const char fn[] = "korvid_peer_add";

    // calloc zeroes every field; peer_write_queue, peer_refused, peer_hold_buf and the counters
    // rely on starting at zero.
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
    // Until the insertion below only the read event refers to the peer, so the failure path above
    // has nothing else to undo.
    TAILQ_INIT(&peer->peer_msg_head);
    SLIST_INIT(&peer->peer_interface_list);
    // Stamped as the peer goes to the head, so newer peers carry larger peer_seq, as
    // walk_meets_first expects.
    peer->peer_seq = peer_seq_next++;
    SLIST_INSERT_HEAD(&korvid_peer_list, peer, peer_next);
    korvid_stats_peer_up(peer);
    return peer;
}

void korvid_peer_del(korvid_peer *peer, int now)
{
    static const char fn[] = "korvid_peer_del";

    // Compare addresses only: a second deletion of the same peer must not read it.
    if (!korvid_peer_listed(peer))
        return;

    // Queued messages are dropped unsent; each owns its buffer.
    while (korvid_msg *msg = TAILQ_FIRST(&peer->peer_msg_head)) {
        TAILQ_REMOVE(&peer->peer_msg_head, msg, msg_link);
        free(msg->msg_buf);
        free(msg);
    }
    peer->peer_msg_bytes = 0;
    free(peer->peer_hold_buf);
    peer->peer_hold_buf = nullptr;
    peer->peer_hold_fill = 0;

    // Both events go before the close, so the loop never watches a closed or reused descriptor.
    if (event_del_if_set(&peer->peer_write_queue) < 0)
        korvid_log(LOG_DEBUG, "%s: %s: event_del: failed to delete peer_write_queue\n\n", fn, fn);
    if (event_del_if_set(&peer->peer_event) < 0)
        korvid_log(LOG_DEBUG, "%s: %s: event_del: failed to delete peer_event\n\n", fn, fn);

    close(peer->peer_socket);
    // Unlinked before its records are released: korvid_peer_listed now answers false, so another
    // deletion of this peer returns at once.
    SLIST_REMOVE(&korvid_peer_list, peer, korvid_peer, peer_next);
    korvid_peer_deletions++;

    unsigned graced = 0;
    // Each record leaves through the list helper, so the counts and indexes drop it before it is
    // freed or moved to my_interface_list.
    while (korvid_interface *intf = SLIST_FIRST(&peer->peer_interface_list)) {
        korvid_interface_list_remove(&peer->peer_interface_list, intf);
        graced += peer_release_interface(intf, now) ? 1 : 0;
    }
    korvid_stats_peer_down(peer, graced);
    // Matches the new in korvid_peer_refused_add; null when nothing was ever refused.
    delete peer->peer_refused;
    free(peer);
}

void korvid_peer_flush(int now)
{
    static const char fn[] = "korvid_peer_flush";

    korvid_log(LOG_DEBUG, "%s: %s()\n\n", fn, fn);
    // Always the head, since korvid_peer_del unlinks it; ends when the list is empty.
    while (korvid_peer *peer = SLIST_FIRST(&korvid_peer_list)) {
        korvid_stats_peer_cause(peer, KORVID_DROP_SHUTDOWN, "daemon stopping");
        korvid_peer_del(peer, now);
    }
}

void korvid_interface_list_insert(struct sinterface_list *list, korvid_interface *intf)
{
    // interface_prevp names the link that points at the record: the list head for the new first
    // record, while the old first record's link becomes the new record's next field. This lets
    // remove unlink in O(1).
    korvid_interface *first = SLIST_FIRST(list);
    SLIST_INSERT_HEAD(list, intf, interface_next);
    intf->interface_prevp = &SLIST_FIRST(list);
    if (first != nullptr)
        first->interface_prevp = &SLIST_NEXT(intf, interface_next);
    intf->interface_list = list;
    intf->interface_seq = interface_seq_next++;
    // Entering any peer's list marks the record remote for good.
    if (list != &my_interface_list) {
        peer_of(list)->peer_port_count++;
        intf->interface_remote = 1;
    }
    if (intf->interface_remote)
        korvid_remote_port_count++;
    // A graced record entering my_interface_list starts a grace period in the stats; remove ends
    // it under the same test.
    if (list == &my_interface_list && intf->grace_time_seconds != 0)
        korvid_stats_grace_started();
    index_add(intf);
}

void korvid_interface_list_remove(struct sinterface_list *list, korvid_interface *intf)
{
    if (intf->interface_list != list || intf->interface_prevp == nullptr) {
        // Not put there by korvid_interface_list_insert (nor counted): unlink it the slow way.
        SLIST_REMOVE(list, intf, korvid_interface, interface_next);
        return;
    }
    if (list != &my_interface_list)
        peer_of(list)->peer_port_count--;
    if (intf->interface_remote)
        korvid_remote_port_count--;
    if (list == &my_interface_list && intf->grace_time_seconds != 0)
        korvid_stats_grace_ended();
    // Example: head, A, B. Removing A sets *A.prevp (the head) to B and gives B A's prevp, the
    // head's address.
    korvid_interface *next = SLIST_NEXT(intf, interface_next);
    *intf->interface_prevp = next;
    if (next != nullptr)
        next->interface_prevp = intf->interface_prevp;
    index_del(intf);
    // Cleared so the record reads as in no list: the next insert sets them afresh, and
    // korvid_peer_lookup_by_interface answers null.
    SLIST_NEXT(intf, interface_next) = nullptr;
    intf->interface_prevp = nullptr;
    intf->interface_list = nullptr;
}

korvid_peer *korvid_peer_lookup_by_interface(const korvid_interface *iface)
{
    if (iface->interface_list == nullptr || in_my_list(iface))
        return nullptr;
    return peer_of(iface->interface_list);
}

korvid_peer *korvid_peer_lookup_by_ifname(const char *name)
{
    // After an out-of-memory, a strcmp walk over the peers in the same order the index answers in.
    if (idx.lost)
        return peer_owning(
            [name](const korvid_interface *i) { return strcmp(i->interface_name, name) == 0; });
    const korvid_interface *intf = first_indexed(idx.by_name, std::string_view(name), peer_list);
    return intf != nullptr ? peer_of(intf->interface_list) : nullptr;
}

korvid_interface *korvid_interface_lookup_by_name(const char *name)
{
    if (idx.lost)
        return interface_matching(
            [name](const korvid_interface *i) { return strcmp(i->interface_name, name) == 0; });
    return first_indexed(idx.by_name, std::string_view(name), any_list);
}

korvid_interface *korvid_interface_lookup_secondary_by_name(const char *name)
{
    // The empty secondary is never indexed, so it always walks: the first record in walk order
    // with an empty secondary.
    if (idx.lost || name[0] == '\0')
        return interface_matching([name](const korvid_interface *i) {
            return strcmp(i->interface_secondary, name) == 0;
        });
    return first_indexed(idx.by_secondary, std::string_view(name), any_list);
}

korvid_interface *korvid_interface_list_lookup(const struct sinterface_list *list, uint32_t uid,
                                               const char *name)
{
    // The name is cut to 15 characters for the walk and the key alike, so a longer name still
    // finds its record.
    const std::string_view n = name_key(name);
    if (idx.lost)
        return list_matching(list, [uid, n](const korvid_interface *i) {
            return i->interface_uid == uid && n == i->interface_name;
        });
    return first_indexed(idx.by_port, port_key{list, uid, n}, any_list);
}

korvid_interface *korvid_interface_list_lookup_by_name(const struct sinterface_list *list,
                                                       const char *name)
{
    if (idx.lost)
        return list_matching(list, [name](const korvid_interface *i) {
            return strcmp(i->interface_name, name) == 0;
        });
    // Keeps only the candidates of this list; the latest insertion among them is the head-first
    // walk's match.
    return first_indexed(idx.by_name, std::string_view(name),
                         [list](const korvid_interface *i) { return i->interface_list == list; });
}

int korvid_peer_refused_add(korvid_peer *peer, uint32_t uid, const char *name, size_t limit)
{
    try {
        if (peer->peer_refused == nullptr)
            peer->peer_refused = new korvid_refused_ports;
        auto &ports = peer->peer_refused->ports;
        std::string key = refused_key(uid, name);
        // Already present returns 0 before the limit is checked, so a full set still reports known
        // ports.
        if (ports.count(key) != 0)
            return 0;
        // limit counts distinct ports; with limit 0 nothing is ever recorded.
        if (ports.size() >= limit)
            return -1;
        ports.insert(std::move(key));
        return 1;
    } catch (const std::bad_alloc &) {
        // Out of memory in new, the key or the insert; a set that was already made stays and is
        // freed with the peer.
        return -1;
    }
}

bool korvid_peer_refused_has(const korvid_peer *peer, uint32_t uid, const char *name)
{
    if (peer->peer_refused == nullptr)
        return false;
    // Out of memory while building the key answers false: the port is treated as not refused.
    try {
        return peer->peer_refused->ports.count(refused_key(uid, name)) != 0;
    } catch (const std::bad_alloc &) {
        return false;
    }
}
