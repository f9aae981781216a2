// Link behaviour of the netlink layer, one table of cases run against every backend: the
// daemon's own operations checked through the backend's view, and the backend's changes
// checked through the daemon's monitor. Each test runs in a world of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <vector>

#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_netlink.h"
#include "link_backend.h"

const std::vector<backend_entry> &link_backends()
{
    static const std::vector<backend_entry> all = {
        {"kernel", make_kernel_backend},
        {"bladesim", make_bladesim_backend},
    };
    return all;
}

namespace
{

std::vector<std::pair<int, std::string>> log_lines;
void capture(int prio, const char *line)
{
    log_lines.emplace_back(prio, line);
}

// What the monitor dispatched.
struct seen_link {
    uint16_t type;
    int index;
    std::string name;
    unsigned flags;
    unsigned mtu;
    std::string mac;
};
std::vector<seen_link> seen;

seen_link record(uint16_t type, struct ifinfomsg *ifi, struct rtattr **tb)
{
    seen_link s{type,
                ifi->ifi_index,
                static_cast<const char *>(RTA_DATA(tb[IFLA_IFNAME])),
                ifi->ifi_flags,
                0,
                ""};
    memcpy(&s.mtu, RTA_DATA(tb[IFLA_MTU]), sizeof(s.mtu));
    if (tb[IFLA_ADDRESS] != nullptr) {
        char text[18];
        s.mac =
            dump_mac(static_cast<const uint8_t *>(RTA_DATA(tb[IFLA_ADDRESS])), text, sizeof(text));
        for (char &c : s.mac)
            c = static_cast<char>(tolower(c));
    }
    return s;
}
int on_new(struct ifinfomsg *ifi, struct rtattr **tb)
{
    seen.push_back(record(RTM_NEWLINK, ifi, tb));
    return 0;
}
int on_del(struct ifinfomsg *ifi, struct rtattr **tb)
{
    seen.push_back(record(RTM_DELLINK, ifi, tb));
    return 0;
}
korvid_nl_cb recorder = {on_new, on_del, nullptr, nullptr};

using clock_type = std::chrono::steady_clock;

// Reads the monitor until a dispatched link satisfies pred, or the deadline passes.
bool wait_for(const std::function<bool(const seen_link &)> &pred)
{
    const auto deadline = clock_type::now() + std::chrono::seconds(5);
    for (;;) {
        for (const auto &s : seen)
            if (pred(s))
                return true;
        if (clock_type::now() > deadline)
            return false;
        struct pollfd p = {korvid_netlink_socket.fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0)
            korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket);
    }
}

constexpr const char *test_mac = "02:00:00:00:00:07";
const uint8_t test_mac_bytes[6] = {2, 0, 0, 0, 0, 7};

struct expected_note {
    uint16_t type;
    const char *name;
    std::function<bool(const seen_link &)> pred; // may be empty
};

struct link_case {
    const char *what;
    std::function<bool(link_backend &)> prepare;                     // may be empty
    std::function<int(link_backend &, const link_state &k0)> daemon; // may be empty
    std::function<bool(link_backend &)> outside;                     // may be empty
    int result;
    std::function<bool(const std::optional<link_state> &)> k0_after;
    std::optional<expected_note> note;
    const char *error_line; // logged at LOG_ERR, or null
};

bool has(unsigned flags, unsigned bit)
{
    return (flags & bit) == bit;
}

const std::vector<link_case> &link_cases()
{
    static const std::vector<link_case> cases = {
        // ---- changes made from outside reach the monitor ----
        {"created link is notified", nullptr, nullptr, [](link_backend &b) { return b.add("k1"); },
         0, [](auto &k0) { return k0.has_value(); }, expected_note{RTM_NEWLINK, "k1", nullptr},
         nullptr},
        {"admin up is notified", nullptr, nullptr,
         [](link_backend &b) { return b.set_up("k0", true); }, 0,
         [](auto &k0) { return k0 && has(k0->flags, IFF_UP); },
         expected_note{RTM_NEWLINK, "k0", [](auto &s) { return has(s.flags, IFF_UP); }}, nullptr},
        {"mtu change is notified", nullptr, nullptr,
         [](link_backend &b) { return b.set_mtu("k0", 1400); }, 0,
         [](auto &k0) { return k0 && k0->mtu == 1400; },
         expected_note{RTM_NEWLINK, "k0", [](auto &s) { return s.mtu == 1400; }}, nullptr},
        {"address change is notified", nullptr, nullptr,
         [](link_backend &b) { return b.set_mac("k0", test_mac); }, 0,
         [](auto &k0) { return k0 && k0->mac == test_mac; },
         expected_note{RTM_NEWLINK, "k0", [](auto &s) { return s.mac == test_mac; }}, nullptr},
        {"deleted link is notified", nullptr, nullptr, [](link_backend &b) { return b.del("k0"); },
         0, [](auto &k0) { return !k0.has_value(); }, expected_note{RTM_DELLINK, "k0", nullptr},
         nullptr},
        // ---- the daemon's operations, seen by the backend ----
        {"set mtu", nullptr,
         [](link_backend &, auto &k0) { return korvid_set_mtu(k0.index, 1400); }, nullptr, 0,
         [](auto &k0) { return k0 && k0->mtu == 1400; },
         expected_note{RTM_NEWLINK, "k0", [](auto &s) { return s.mtu == 1400; }}, nullptr},
        {"set mac", nullptr,
         [](link_backend &, auto &k0) { return korvid_set_mac(k0.index, test_mac_bytes, 6); },
         nullptr, 0, [](auto &k0) { return k0 && k0->mac == test_mac; },
         expected_note{RTM_NEWLINK, "k0", [](auto &s) { return s.mac == test_mac; }}, nullptr},
        {"whole flag word by RTM_SETLINK", nullptr,
         [](link_backend &, auto &k0) {
             return set_link(k0.index, IFF_UP | IFF_BROADCAST | IFF_MULTICAST, 0, nullptr, 0);
         },
         nullptr, 0, [](auto &k0) { return k0 && has(k0->flags, IFF_UP | IFF_MULTICAST); },
         expected_note{RTM_NEWLINK, "k0", [](auto &s) { return has(s.flags, IFF_UP); }}, nullptr},
        {"set flags up", nullptr,
         [](link_backend &, auto &) { return korvid_set_flags("k0", IFF_UP, IFF_UP); }, nullptr, 0,
         [](auto &k0) { return k0 && has(k0->flags, IFF_UP | IFF_MULTICAST); },
         expected_note{RTM_NEWLINK, "k0", [](auto &s) { return has(s.flags, IFF_UP); }}, nullptr},
        {"set flags down", [](link_backend &b) { return b.set_up("k0", true); },
         [](link_backend &, auto &) { return korvid_set_flags("k0", 0, IFF_UP); }, nullptr, 0,
         [](auto &k0) { return k0 && !has(k0->flags, IFF_UP) && has(k0->flags, IFF_MULTICAST); },
         expected_note{RTM_NEWLINK, "k0", [](auto &s) { return !has(s.flags, IFF_UP); }}, nullptr},
        {"read flags", [](link_backend &b) { return b.set_up("k0", true); },
         [](link_backend &, auto &) {
             const int flags = korvid_get_flags("k0");
             return flags >= 0 && has(unsigned(flags), IFF_UP | IFF_BROADCAST) ? 0 : -1;
         },
         nullptr, 0, [](auto &k0) { return k0 && has(k0->flags, IFF_UP); }, std::nullopt, nullptr},
        {"change flags promisc", nullptr,
         [](link_backend &, auto &) { return korvid_change_flags("k0", IFF_PROMISC, IFF_PROMISC); },
         nullptr, 0, [](auto &k0) { return k0 && has(k0->flags, IFF_PROMISC); },
         expected_note{RTM_NEWLINK, "k0", [](auto &s) { return has(s.flags, IFF_PROMISC); }},
         nullptr},
        // ---- refusals ----
        {"unknown ifindex", nullptr,
         [](link_backend &, auto &) { return korvid_set_mtu(9999, 1400); }, nullptr, -1,
         [](auto &k0) { return k0 && k0->mtu == 1500; }, std::nullopt,
         "set_link: set_link(ifindex 9999, flags 0000, type 4): failed\n\n"},
        {"mtu below the link's minimum", nullptr,
         [](link_backend &, auto &k0) { return korvid_set_mtu(k0.index, 50); }, nullptr, -1,
         [](auto &k0) { return k0 && k0->mtu == 1500; }, std::nullopt, nullptr},
        {"unknown interface name", nullptr,
         [](link_backend &, auto &) { return korvid_set_flags("nosuch0", IFF_UP, IFF_UP); },
         nullptr, -1, [](auto &k0) { return k0.has_value(); }, std::nullopt,
         "korvid_set_flags: korvid_set_flags(nosuch0): get flags failed: No such device\n\n"},
    };
    return cases;
}

class LinkBehaviour : public ::testing::TestWithParam<const char *>
{
  protected:
    static void SetUpTestSuite()
    {
        static struct event_base *base = event_init();
        (void)base;
    }
    void SetUp() override
    {
        for (const auto &entry : link_backends())
            if (strcmp(entry.name, GetParam()) == 0)
                backend = entry.make();
        ASSERT_NE(backend, nullptr);
        std::string why;
        if (!backend->enter(why))
            GTEST_SKIP() << why;
        entered = true;
        log_lines.clear();
        seen.clear();
        ifd_loglevel = 7;
        korvid_log_set_sink(capture);
        ASSERT_EQ(korvid_netlink_init(), 0);
        ASSERT_EQ(korvid_netlink_register_callbacks(&recorder), 0);
    }
    void TearDown() override
    {
        korvid_netlink_unregister_callbacks(&recorder);
        korvid_netlink_close();
        korvid_log_set_sink(nullptr);
        if (entered)
            backend->leave();
    }
    bool logged(int prio, const std::string &line)
    {
        for (const auto &l : log_lines)
            if (l.first == prio && l.second == line)
                return true;
        return false;
    }

    std::unique_ptr<link_backend> backend;
    bool entered = false;
};

TEST_P(LinkBehaviour, CaseTable)
{
    for (const link_case &c : link_cases()) {
        SCOPED_TRACE(c.what);
        // A fresh k0 per case; what an earlier case left is deleted first.
        for (const auto &name : backend->names())
            if (name != "lo" && name.back() != 'p')
                backend->del(name);
        ASSERT_TRUE(backend->add("k0"));
        if (c.prepare) {
            ASSERT_TRUE(c.prepare(*backend));
        }
        const auto k0 = backend->show("k0");
        ASSERT_TRUE(k0.has_value());
        ASSERT_TRUE(wait_for([&](auto &s) { return s.name == "k0" && s.mtu == k0->mtu; }));
        seen.clear();
        log_lines.clear();

        if (c.daemon) {
            EXPECT_EQ(c.daemon(*backend, *k0), c.result);
        }
        if (c.outside) {
            ASSERT_TRUE(c.outside(*backend));
        }
        EXPECT_TRUE(c.k0_after(backend->show("k0")));
        if (c.note) {
            EXPECT_TRUE(wait_for([&](const seen_link &s) {
                return s.type == c.note->type && s.name == c.note->name &&
                       (!c.note->pred || c.note->pred(s));
            }));
        }
        if (c.error_line != nullptr) {
            EXPECT_TRUE(logged(LOG_ERR, c.error_line));
        }
    }
}

TEST_P(LinkBehaviour, DumpHandsOverEveryLink)
{
    for (const char *name : {"d0", "d1", "d2"})
        ASSERT_TRUE(backend->add(name));
    ASSERT_TRUE(backend->set_up("d1", true));
    seen.clear();
    ASSERT_EQ(korvid_netlink_dump(), 0);

    std::map<std::string, int> dumped;
    for (const auto &s : seen) {
        EXPECT_EQ(s.type, RTM_NEWLINK);
        dumped[s.name]++;
    }
    const auto listed = backend->names();
    EXPECT_GE(listed.size(), 7u); // lo and three pairs
    for (const auto &name : listed)
        EXPECT_EQ(dumped[name], 1) << name;
    EXPECT_EQ(dumped.size(), listed.size());

    // The dump does not eat the notifications waiting on the monitor.
    seen.clear();
    EXPECT_TRUE(wait_for([](auto &s) { return s.name == "d2"; }));
}

TEST_P(LinkBehaviour, BurstOfNotificationsIsDispatchedInOrder)
{
    seen.clear();
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(backend->add("b" + std::to_string(i)));
    ASSERT_TRUE(wait_for([](auto &s) { return s.name == "b19"; }));
    int last = -1;
    for (const auto &s : seen) {
        if (s.name.size() < 2 || s.name[0] != 'b' || s.name.back() == 'p')
            continue;
        const int n = std::stoi(s.name.substr(1));
        EXPECT_GE(n, last);
        last = n;
    }
    EXPECT_EQ(last, 19);
}

INSTANTIATE_TEST_SUITE_P(Backends, LinkBehaviour, ::testing::ValuesIn([] {
                             std::vector<const char *> names;
                             for (const auto &entry : link_backends())
                                 names.push_back(entry.name);
                             return names;
                         }()),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
