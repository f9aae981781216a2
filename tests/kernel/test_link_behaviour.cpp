// Link behaviour of the netlink layer, one table of cases run against every backend: the
// daemon's own operations checked through the backend's view, the backend's changes checked
// through the daemon's monitor, and the codes of refusals and the notifications of same-value
// writes compared between the backends. The real kernel decides what is right; the simulator
// is held to it. Each test runs in a world of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <string>
#include <vector>

#include "kseam.h"
#include "korvid_conf.h"
#include "korvid_linkattr.h"
#include "korvid_log.h"
#include "korvid_main.h"
#include "korvid_netlink.h"
#include "link_backend.h"

// The kernel backend is a stock kernel; the simulator is the router kernel, with its own
// numbering of the link attributes. The table runs in both.
const std::vector<backend_entry> &link_backends()
{
    static const std::vector<backend_entry> all = {
        {"kernel", make_kernel_backend, KORVID_NUMBERING_STOCK},
        {"bladesim", make_bladesim_backend, KORVID_NUMBERING_ROUTER},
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
const uint8_t multicast_mac_bytes[6] = {1, 0, 0x5e, 0, 0, 1};

// A change to another link, seen through the monitor: notifications come in order, so
// anything k0 announced before it has arrived by then.
bool fence(link_backend &b, const std::string &name)
{
    return b.add(name) &&
           wait_for([&](const seen_link &s) { return s.type == RTM_NEWLINK && s.name == name; });
}

std::string u32_bytes(uint32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
}

// A bare RTM_SETLINK on a handle of its own, through the same seam as the daemon's: 0, or
// the error the kernel answered with. The attributes used here (IFLA_ADDRESS, IFLA_IFNAME,
// IFLA_MTU) have the same numbers in both numberings.
int raw_setlink(int index, const std::vector<std::pair<int, std::string>> &attrs)
{
    struct rtnl_handle h;
    if (rtnl_open(&h, 0) != 0)
        return -1;
    struct {
        struct nlmsghdr n;
        struct ifinfomsg i;
        char buf[256];
    } req;
    memset(&req, 0, sizeof(req));
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    req.n.nlmsg_type = RTM_SETLINK;
    req.n.nlmsg_flags = NLM_F_REQUEST;
    req.i.ifi_index = index;
    for (const auto &[type, data] : attrs)
        if (addattr_l(&req.n, sizeof(req), type, data.data(), static_cast<int>(data.size())) < 0)
            return -1;
    const int err = rtnl_talk(&h, &req.n, 0, 0, nullptr, nullptr, nullptr) < 0 ? errno : 0;
    rtnl_close(&h);
    return err;
}

// One interface request on a control socket of its own: 0 or its errno. *word is ifr_flags,
// in and out.
int raw_ioctl(unsigned long request, const char *name, short *word)
{
    const int fd = kseam_ctl_socket(AF_INET);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_flags = *word;
    const int err = kseam_ioctl(fd, request, &ifr) < 0 ? errno : 0;
    *word = ifr.ifr_flags;
    kseam_ctl_close(fd);
    return err;
}

bool mac_bytes(const std::string &text, uint8_t out[6])
{
    unsigned b[6];
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        out[i] = static_cast<uint8_t>(b[i]);
    return true;
}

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
    bool quiet = false;     // k0 announces nothing
    // The refusal as a bare request (may be empty), and the error the kernel gives it.
    std::function<int(const link_state &k0)> raw = nullptr;
    int raw_error = 0;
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
        // ---- writes of the values the link already has ----
        // Linux announces a change only, except an address: every address write is announced.
        {"same mtu is not announced", nullptr,
         [](link_backend &, auto &k0) { return korvid_set_mtu(k0.index, k0.mtu); }, nullptr, 0,
         [](auto &k0) { return k0 && k0->mtu == 1500; }, std::nullopt, nullptr, true},
        {"same address is announced", nullptr,
         [](link_backend &, auto &k0) {
             uint8_t mac[6];
             return mac_bytes(k0.mac, mac) ? korvid_set_mac(k0.index, mac, 6) : -2;
         },
         nullptr, 0, [](auto &k0) { return k0.has_value(); },
         expected_note{RTM_NEWLINK, "k0", nullptr}, nullptr},
        {"same flag word is not announced", nullptr,
         [](link_backend &, auto &k0) { return set_link(k0.index, k0.flags, 0, nullptr, 0); },
         nullptr, 0, [](auto &k0) { return k0 && has(k0->flags, IFF_BROADCAST | IFF_MULTICAST); },
         std::nullopt, nullptr, true},
        {"flags 0 with change 0 change nothing", nullptr,
         [](link_backend &, auto &k0) { return set_link(k0.index, 0, 0, nullptr, 0); }, nullptr, 0,
         [](auto &k0) { return k0 && has(k0->flags, IFF_BROADCAST | IFF_MULTICAST); }, std::nullopt,
         nullptr, true},
        {"same flags by ioctl are not announced", nullptr,
         [](link_backend &, auto &) {
             short word = 0;
             const int err = raw_ioctl(SIOCGIFFLAGS, "k0", &word);
             return err != 0 ? err : raw_ioctl(SIOCSIFFLAGS, "k0", &word);
         },
         nullptr, 0, [](auto &k0) { return k0 && has(k0->flags, IFF_BROADCAST | IFF_MULTICAST); },
         std::nullopt, nullptr, true},
        {"same name is not announced", nullptr, nullptr, nullptr, 0,
         [](auto &k0) { return k0.has_value(); }, std::nullopt, nullptr, true,
         [](auto &k0) {
             return raw_setlink(k0.index, {{IFLA_IFNAME, std::string("k0", 3)}});
         },
         0},
        // ---- refusals: nothing changes, nothing is announced, the kernel's error code ----
        // The router kernel's own requests (xflags, the running state, blade information, the
        // zelvo files) have no stock counterpart (its ioctl numbers give ENOTTY there) and are
        // checked against the simulator alone, in the system tests.
        {"unknown ifindex", nullptr,
         [](link_backend &, auto &) { return korvid_set_mtu(9999, 1400); }, nullptr, -1,
         [](auto &k0) { return k0 && k0->mtu == 1500; }, std::nullopt,
         "set_link: set_link(ifindex 9999, flags 0000, type 4): failed\n\n", true,
         [](auto &) {
             return raw_setlink(9999, {{IFLA_MTU, u32_bytes(1400)}});
         },
         ENODEV},
        {"mtu below the link's minimum", nullptr,
         [](link_backend &, auto &k0) { return korvid_set_mtu(k0.index, 50); }, nullptr, -1,
         [](auto &k0) { return k0 && k0->mtu == 1500; }, std::nullopt, nullptr, true,
         [](auto &k0) {
             return raw_setlink(k0.index, {{IFLA_MTU, u32_bytes(67)}});
         },
         EINVAL},
        {"mtu above the link's maximum", nullptr,
         [](link_backend &, auto &k0) { return korvid_set_mtu(k0.index, 65536); }, nullptr, -1,
         [](auto &k0) { return k0 && k0->mtu == 1500; }, std::nullopt, nullptr, true,
         [](auto &k0) {
             return raw_setlink(k0.index, {{IFLA_MTU, u32_bytes(65536)}});
         },
         EINVAL},
        {"mtu attribute of two bytes", nullptr, nullptr, nullptr, 0,
         [](auto &k0) { return k0 && k0->mtu == 1500; }, std::nullopt, nullptr, true,
         [](auto &k0) {
             return raw_setlink(k0.index, {{IFLA_MTU, std::string("\x10\x27", 2)}});
         },
         ERANGE},
        {"multicast or zero address", nullptr,
         [](link_backend &, auto &k0) { return korvid_set_mac(k0.index, multicast_mac_bytes, 6); },
         nullptr, -1, [](auto &k0) { return k0 && k0->mac != "01:00:5e:00:00:01"; }, std::nullopt,
         nullptr, true,
         [](auto &k0) {
             return raw_setlink(k0.index, {{IFLA_ADDRESS, std::string(6, '\0')}});
         },
         EADDRNOTAVAIL},
        {"address shorter than the link's", nullptr, nullptr, nullptr, 0,
         [](auto &k0) { return k0.has_value(); }, std::nullopt, nullptr, true,
         [](auto &k0) {
             return raw_setlink(k0.index, {{IFLA_ADDRESS, std::string("\x02\0\0\0\x07", 5)}});
         },
         EINVAL},
        {"neither index nor name", nullptr, nullptr, nullptr, 0,
         [](auto &k0) { return k0 && k0->mtu == 1500; }, std::nullopt, nullptr, true,
         [](auto &) {
             return raw_setlink(0, {{IFLA_MTU, u32_bytes(1400)}});
         },
         EINVAL},
        {"unknown name without index", nullptr, nullptr, nullptr, 0,
         [](auto &k0) { return k0.has_value(); }, std::nullopt, nullptr, true,
         [](auto &) {
             return raw_setlink(0, {{IFLA_IFNAME, std::string("nosuch0", 8)}});
         },
         ENODEV},
        {"rename onto an existing name", nullptr, nullptr, nullptr, 0,
         [](auto &k0) { return k0.has_value(); }, std::nullopt, nullptr, true,
         [](auto &k0) {
             return raw_setlink(k0.index, {{IFLA_IFNAME, std::string("k0p", 4)}});
         },
         EEXIST},
        {"unknown interface name", nullptr,
         [](link_backend &, auto &) { return korvid_set_flags("nosuch0", IFF_UP, IFF_UP); },
         nullptr, -1, [](auto &k0) { return k0.has_value(); }, std::nullopt,
         "korvid_set_flags: korvid_set_flags(nosuch0): get flags failed: No such device\n\n", true,
         [](auto &) {
             short word = IFF_UP;
             return raw_ioctl(SIOCSIFFLAGS, "nosuch0", &word);
         },
         ENODEV},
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
            if (strcmp(entry.name, GetParam()) == 0) {
                backend = entry.make();
                entry_numbering = entry.numbering;
            }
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
        // Which numbering this run is in, stated in the test's record and held to the
        // backend's: a stock kernel must not be read in the router's numbering or back.
        const int numbering = korvid_linkattr_numbering();
        RecordProperty("numbering", korvid_linkattr_name(static_cast<korvid_numbering>(numbering)));
        ASSERT_EQ(numbering, entry_numbering)
            << "the daemon found " << korvid_linkattr_name(static_cast<korvid_numbering>(numbering))
            << " numbering";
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
    int entry_numbering = -1;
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
        ASSERT_TRUE(fence(*backend, "fence0"));
        seen.clear();
        log_lines.clear();

        if (c.daemon) {
            EXPECT_EQ(c.daemon(*backend, *k0), c.result);
        }
        if (c.raw) {
            const int err = c.raw(*k0);
            EXPECT_EQ(err, c.raw_error) << (err > 0 ? strerror(err) : "no errno");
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
        if (c.quiet) {
            ASSERT_TRUE(fence(*backend, "fence1"));
            for (const auto &s : seen)
                EXPECT_NE(s.name, "k0") << "announced: flags " << std::hex << s.flags << std::dec
                                        << " mtu " << s.mtu << " mac " << s.mac;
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

// Shrinks the daemon's monitor to a few messages and makes k0 announce more than that.
void overflow_monitor(link_backend &b)
{
    ASSERT_TRUE(b.add("k0"));
    ASSERT_TRUE(fence(b, "fence0"));
    const int small = 4096; // doubled: room for a few messages
    ASSERT_EQ(kseam_nl_setsockopt(korvid_netlink_socket.fd, SOL_SOCKET, SO_RCVBUFFORCE, &small,
                                  sizeof(small)),
              0);
    for (unsigned mtu = 1000; mtu < 1030; mtu++)
        ASSERT_TRUE(b.set_mtu("k0", mtu));
}

// The daemon's monitor overflowing, as Linux reports it: the next receive fails with ENOBUFS
// at once, before any message still queued is handed to the callbacks; the queued messages
// come next; until the reader has emptied the queue the socket stays congested and drops
// every notification, even one that would fit.
TEST_P(LinkBehaviour, OverflowIsReportedBeforeTheQueuedMessages)
{
    ASSERT_NO_FATAL_FAILURE(overflow_monitor(*backend));
    seen.clear();
    errno = 0;
    EXPECT_EQ(rtnl_recv_msg(&korvid_netlink_socket, korvid_accept_nl_msg, nullptr), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(seen.empty()) << seen.size() << " messages handed over before the error";

    // One of the queued messages, then a change while the queue is not empty yet.
    alignas(struct nlmsghdr) char buf[8192];
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    EXPECT_GT(kseam_nl_recvmsg(korvid_netlink_socket.fd, &msg, MSG_DONTWAIT), 0);
    ASSERT_TRUE(backend->set_mtu("k0", 1400));
    EXPECT_GE(rtnl_recv_msg(&korvid_netlink_socket, korvid_accept_nl_msg, nullptr), 0);
    for (const auto &s : seen)
        EXPECT_NE(s.mtu, 1400u) << "delivered while the socket was congested";

    // Emptied: notifications flow again.
    seen.clear();
    ASSERT_TRUE(backend->set_mtu("k0", 1300));
    EXPECT_TRUE(wait_for([](auto &s) { return s.name == "k0" && s.mtu == 1300; }));
}

// The daemon's own reaction to it: its receive callback restarts the daemon (here, started
// less than a minute ago: exit status 1) on the error, and no message queued before the
// overflow reaches a callback first.
int stale_link(struct ifinfomsg *, struct rtattr **)
{
    _exit(3);
}

TEST_P(LinkBehaviour, OverflowRestartsBeforeAnyQueuedMessageIsHandled)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_NO_FATAL_FAILURE(overflow_monitor(*backend));
    korvid_nl_cb stale = {stale_link, stale_link, nullptr, nullptr};
    ASSERT_EQ(korvid_netlink_register_callbacks(&stale), 0);
    clock_gettime(CLOCK_BOOTTIME, &korvid_image_start);
    korvid_self_exe = "/nonexistent/korvid"; // never this test program again, whatever happens
    EXPECT_EXIT(korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket),
                ::testing::ExitedWithCode(1), "");
    korvid_netlink_unregister_callbacks(&stale);
}

INSTANTIATE_TEST_SUITE_P(Backends, LinkBehaviour, ::testing::ValuesIn([] {
                             std::vector<const char *> names;
                             for (const auto &entry : link_backends())
                                 names.push_back(entry.name);
                             return names;
                         }()),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
