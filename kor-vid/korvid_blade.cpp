/*
 * Keeps the table of blades, a singly linked list keyed by blade id. The kernel announces blades
 * through netlink callbacks; korvid_blade_create confirms a blade and tells the kernel, and
 * korvid_blade_delete only starts a grace countdown. A timer started by korvid_blade_init fires
 * once per second, counts the grace times down, and removes blades that reach zero both from the
 * kernel and from the table.
 */
#include "korvid_blade.h"

#include <cstdlib>
#include <cstring>

#include "korvid_conf.h"
#include "korvid_log.h"

struct sblade_list korvid_blade_list = SLIST_HEAD_INITIALIZER(korvid_blade_list);
struct event ev_blade_gr;
// Only the new-blade and delete-blade slots are filled.
korvid_nl_cb korvid_blade_nl_cb = {nullptr, nullptr, korvid_newblade, korvid_delblade};

namespace
{

void blade_gr_arm()
{
    // The timer fires once; korvid_blade_gr_cb re-arms it each time, giving a one-second tick.
    struct timeval tv = {1, 0};
    evtimer_add(&ev_blade_gr, &tv);
}

// A new record at the head of the table, or null (logged) when memory is exhausted.
korvid_blade *blade_alloc(const char *fn)
{
    auto *blade = static_cast<korvid_blade *>(calloc(1, sizeof(korvid_blade)));
    if (blade == nullptr) {
        korvid_log(LOG_ERR, "%s: %s() OOM\n\n", fn, fn);
        return nullptr;
    }
    SLIST_INSERT_HEAD(&korvid_blade_list, blade, blade_next);
    return blade;
}

} // namespace

int korvid_blade_init(void)
{
    if (korvid_netlink_register_callbacks(&korvid_blade_nl_cb) != 0) {
        // Netlink is closed when registration fails.
        korvid_netlink_close();
        return -1;
    }
    evtimer_set(&ev_blade_gr, korvid_blade_gr_cb, nullptr);
    blade_gr_arm();
    return 0;
}

int korvid_blade_close(void)
{
    korvid_netlink_unregister_callbacks(&korvid_blade_nl_cb);
    if (event_initialized(&ev_blade_gr))
        event_del(&ev_blade_gr);
    return 0;
}

korvid_blade *korvid_blade_lookup(uint8_t id)
{
    korvid_blade *blade;
    SLIST_FOREACH(blade, &korvid_blade_list, blade_next)
    {
        if (blade->fpinfo.id == id)
            return blade;
    }
    return nullptr;
}

int korvid_blade_create(uint8_t id, const uint8_t *mac)
{
    static const char fn[] = "korvid_blade_create";
    korvid_log(LOG_INFO, "%s: %s(): create blade %d in kernel\n\n", fn, fn, id);
    korvid_blade *blade = korvid_blade_lookup(id);
    // An existing record is reused. Clearing grace_time cancels any pending removal.
    if (blade == nullptr && (blade = blade_alloc(fn)) == nullptr)
        return -1;
    blade->grace_time = 0;
    blade->fpinfo.id = id;
    memcpy(blade->fpinfo.mac, mac, sizeof(blade->fpinfo.mac));
    return korvid_blade_set(BLADE_C_FP_NEW, id, mac);
}

int korvid_blade_delete(uint8_t id)
{
    static const char fn[] = "korvid_blade_delete";
    korvid_blade *blade = korvid_blade_lookup(id);
    if (blade == nullptr)
        return 0;
    korvid_log(LOG_INFO, "%s: %s(): set grace time for blade %d\n\n", fn, fn, id);
    // grace_time counts timer ticks. With 3, the blade is removed on the third tick after this
    // call.
    blade->grace_time = korvid_multiblade_grace_time;
    return 0;
}

int korvid_newblade(uint8_t id, const uint8_t *mac)
{
    static const char fn[] = "korvid_newblade";
    korvid_blade *blade = korvid_blade_lookup(id);
    if (blade == nullptr) {
        if ((blade = blade_alloc(fn)) == nullptr)
            return -1;
        // Announced by the kernel only: removed after the grace time unless confirmed.
        blade->grace_time = korvid_multiblade_grace_time;
    }
    blade->fpinfo.id = id;
    memcpy(blade->fpinfo.mac, mac, sizeof(blade->fpinfo.mac));
    return 0;
}

int korvid_delblade(uint8_t)
{
    return 0;
}

void korvid_blade_gr_cb(int, short, void *)
{
    static const char fn[] = "korvid_blade_gr_cb";
    korvid_blade *blade = SLIST_FIRST(&korvid_blade_list);
    while (blade != nullptr) {
        korvid_blade *next = SLIST_NEXT(blade, blade_next);
        // A grace_time of 0 means the blade is kept. next is read before the record can be freed.
        if (blade->grace_time > 0 && --blade->grace_time == 0) {
            korvid_log(LOG_INFO, "%s: remove blade %d after grace time\n\n", fn, blade->fpinfo.id);
            korvid_blade_set(BLADE_C_FP_DEL, blade->fpinfo.id, nullptr);
            SLIST_REMOVE(&korvid_blade_list, blade, korvid_blade, blade_next);
            free(blade);
        }
        blade = next;
    }
    blade_gr_arm();
}
