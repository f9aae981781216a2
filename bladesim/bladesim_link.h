// bladesim_link: the simulated blade's link table. Owns every link record and finds one by
// index or by name in O(1); knows the kernel's flag rules (which bits user space may change,
// how IFF_RUNNING and IFF_LOWER_UP follow admin state and carrier).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bladesim
{

inline constexpr uint32_t F_UP = 0x1, F_BROADCAST = 0x2, F_DEBUG = 0x4, F_LOOPBACK = 0x8,
                          F_POINTOPOINT = 0x10, F_NOTRAILERS = 0x20, F_RUNNING = 0x40,
                          F_NOARP = 0x80, F_PROMISC = 0x100, F_ALLMULTI = 0x200, F_MASTER = 0x400,
                          F_SLAVE = 0x800, F_MULTICAST = 0x1000, F_PORTSEL = 0x2000,
                          F_AUTOMEDIA = 0x4000, F_DYNAMIC = 0x8000, F_LOWER_UP = 0x10000,
                          F_DORMANT = 0x20000;

// Bits a flag request may set or clear; every other bit belongs to the driver.
inline constexpr uint32_t F_USER = F_UP | F_DEBUG | F_NOTRAILERS | F_NOARP | F_PROMISC |
                                   F_ALLMULTI | F_MULTICAST | F_PORTSEL | F_AUTOMEDIA | F_DYNAMIC;

inline constexpr uint16_t TYPE_ETHER = 1, TYPE_LOOPBACK = 772;

struct link {
    int index = 0;
    char name[16] = {};
    uint16_t type = TYPE_ETHER;
    uint32_t flags = 0; // stored flags: IFF_PROMISC/IFF_ALLMULTI as user space set them
    bool carrier = true;
    uint32_t mtu = 1500;
    bool has_mac = true;
    uint8_t mac[6] = {};
    uint16_t xflags = 0;
    bool has_bladeinfo = false;
    uint8_t blade = 0, cpblade = 0;
    uint32_t promisc_others = 0; // promiscuity held by others than the flag (bridges, taps)
    std::string kind;            // empty: no IFLA_LINKINFO

    // The flag word the kernel reports (netlink ifi_flags, SIOCGIFFLAGS).
    uint32_t reported_flags() const
    {
        uint32_t f = flags & ~(F_RUNNING | F_LOWER_UP | F_DORMANT);
        if ((flags & F_UP) && carrier)
            f |= F_RUNNING | F_LOWER_UP;
        return f;
    }
    uint32_t promiscuity() const { return promisc_others + ((flags & F_PROMISC) ? 1 : 0); }
};

// What a notification shows of a link: two equal views mean nothing changed.
struct link_view {
    uint32_t flags, mtu, promisc;
    uint16_t type, xflags;
    uint8_t mac[6], blade, cpblade;
    bool has_mac, has_bladeinfo;
    char name[16];
    std::string kind;

    explicit link_view(const link &l);
    bool operator==(const link_view &) const = default;
};

// A valid interface name for the kernel: 1 to 15 bytes, no '/', ':' or blank, not . or ..
bool valid_ifname(std::string_view name);

class link_table
{
  public:
    link *by_index(int index) const
    {
        return index > 0 && static_cast<size_t>(index) < slots_.size() ? slots_[index].get()
                                                                       : nullptr;
    }
    link *by_name(std::string_view name) const;
    // Creates a link with the next free index; the name must be valid and unused.
    link &add(std::string_view name);
    void remove(int index);
    bool rename(link &l, std::string_view name);
    size_t size() const { return names_.size(); }
    // Highest index in use plus one: iterate 1 .. end() and skip empty slots.
    int end() const { return static_cast<int>(slots_.size()); }
    void clear();

  private:
    std::vector<std::unique_ptr<link>> slots_{1};
    std::unordered_map<std::string_view, link *> names_;
    int next_index_ = 1;
};

} // namespace bladesim
