// bladesim_kernel: the simulated router kernel of one blade. Applies link requests (RTM_SETLINK,
// the flag and private interface requests, zelvo add/del lines, operator changes) with the
// kernel's rules, tells the notifier when a link really changed, and keeps the request log,
// the zelvo log, the counters and the injected faults. Errors are positive errno values.
#pragma once

#include "bladesim_link.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bladesim
{

struct counters {
    uint64_t notifications_sent = 0;
    uint64_t notifications_dropped = 0;
    uint64_t enobufs_reported = 0;
    uint64_t dumps = 0;
    uint64_t setlink = 0, getlink = 0, newlink = 0, dellink = 0;
    uint64_t siocgifflags = 0, siocsifflags = 0, getxflags = 0, setxflags = 0, setrunning = 0;
    uint64_t zelvo_adds = 0, zelvo_dels = 0, zelvo_errors = 0;
};

// Told of every real change: RTM_NEWLINK (created or changed) or RTM_DELLINK.
class notifier
{
  public:
    virtual void link_event(uint16_t type, const link &l, uint32_t change) = 0;

  protected:
    ~notifier() = default;
};

// One RTM_SETLINK, its attributes already checked for size (pointers null when absent).
struct setlink_req {
    int index = 0;
    uint32_t ifi_flags = 0, ifi_change = 0;
    const char *ifname = nullptr; // NUL-terminated inside the message
    const uint8_t *mtu = nullptr;
    const uint8_t *address = nullptr;
    size_t address_len = 0;
    const uint8_t *bladeinfo = nullptr;
};

// Options of an operator-made link (`link add`, `link add-range`).
struct link_options {
    uint16_t type = TYPE_ETHER;
    bool type_given = false;
    bool mac_given = false, has_mac = true;
    uint8_t mac[6] = {};
    bool mtu_given = false;
    uint32_t mtu = 1500;
    bool up = false, carrier = true, noarp = false;
    bool flags_given = false; // flags replaces the type's flags, up and noarp
    uint32_t flags = 0;
    uint16_t xflags = 0;
    bool has_bladeinfo = false;
    uint8_t blade = 0, cpblade = 0;
    std::string kind;
    uint32_t promisc = 0;
};

class kernel
{
  public:
    link_table links;
    counters stats;
    std::string requests;                // one line per link request, in arrival order
    std::vector<uint64_t> request_times; // CLOCK_MONOTONIC ns of each requests line
    std::string zelvo_log;               // one line per zelvo write
    int fault_add = 0, fault_del = 0;
    int fault_request = 0; // RTM_SETLINK and the setting ioctls fail with it (reads still work)
    notifier *notify = nullptr;

    int setlink(const setlink_req &r);
    // The reply of a single RTM_GETLINK; nullptr with *err set when there is none.
    const link *getlink(int index, const char *ifname, int *err);
    int ioctl(unsigned long request, const char *name, int16_t *value);
    int zelvo_add(std::string_view line);
    int zelvo_del(std::string_view name);

    link &create(std::string_view name, const link_options &o);
    void destroy(link &l);
    void set_flags(link &l, uint32_t flags);
    void set_carrier(link &l, bool on);
    // Runs the change and notifies once if the link's view changed.
    template <class F> void change(link &l, F &&f)
    {
        link_view before(l);
        address_written_ = false;
        f();
        commit(l, before);
    }
    // Inside change(): the link's address was written. Linux announces every address write,
    // the same address included, so the change notifies even when nothing differs.
    void address_written() { address_written_ = true; }

    // One line of the request log, with its arrival time for `requests stamped`.
    void log_request(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  private:
    void commit(link &l, const link_view &before);
    bool address_written_ = false;
};

} // namespace bladesim
