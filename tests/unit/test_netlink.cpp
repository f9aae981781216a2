// Netlink monitor, dispatch and link control against the in-memory kernel of fake_kseam.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <vector>

#include "fake_kseam.h"
#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_main.h"
#include "korvid_netlink.h"
#include "korvid_peer.h"
#include "kseam.h"
#include "log_capture.h"

using fake_kseam::bytes;
using fake_kseam::fake;
using namespace log_capture;

namespace
{

// ---- crafted link messages ------------------------------------------------------------------

struct attr {
    // One attribute to append: its type, and payload bytes written as they are (no terminator or
    // padding added).
    uint16_t type;
    bytes payload;
};

// Includes the terminating NUL, as the kernel sends names.
bytes str_payload(const char *s)
{
    return bytes(s, s + strlen(s) + 1);
}
// The value in host byte order, as netlink attributes carry it.
bytes u32_payload(uint32_t v)
{
    return bytes(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
}
const bytes mac_payload = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// An exactly sized message buffer, so that a read past its end is caught by the sanitizer.
bytes link_message(uint16_t type, int index, uint32_t flags, const std::vector<attr> &attrs)
{
    // Same layout as router_link: 32 zeroed bytes of header and ifinfomsg, then attributes each
    // padded to 4 bytes; the header fields are written last, once the size is final.
    bytes msg(32);
    for (const attr &a : attrs) {
        const size_t at = msg.size();
        msg.resize(at + RTA_SPACE(a.payload.size()));
        auto *rta = reinterpret_cast<struct rtattr *>(msg.data() + at);
        rta->rta_type = a.type;
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(a.payload.size()));
        // An empty payload still gets its 4-byte header (RTA_LENGTH(0) is 4); only the copy is
        // skipped.
        if (!a.payload.empty())
            memcpy(RTA_DATA(rta), a.payload.data(), a.payload.size());
    }
    auto *h = reinterpret_cast<struct nlmsghdr *>(msg.data());
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_type = type;
    auto *ifi = static_cast<struct ifinfomsg *>(NLMSG_DATA(h));
    ifi->ifi_index = index;
    ifi->ifi_flags = flags;
    return msg;
}

bytes eth(const char *name, int index, uint16_t type = RTM_NEWLINK)
{
    // Name, MTU 1500 and a 6-byte address: the attributes LinkMessageChecks shows a link needs in
    // order to be dispatched without NOARP.
    return link_message(type, index, 0x1043,
                        {{IFLA_IFNAME, str_payload(name)},
                         {IFLA_MTU, u32_payload(1500)},
                         {IFLA_ADDRESS, mac_payload}});
}

// Several messages in one buffer, as one datagram the monitor reads.
bytes concat(const std::vector<bytes> &parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- recording callbacks --------------------------------------------------------------------

struct seen_link {
    // table tells which registered table's callback ran; present has bit i set when watched[i] was
    // in tb.
    char table;
    uint16_t type;
    int index;
    std::string name;
    unsigned present; // bit n: tb[n] set, for the attributes below
};
std::vector<seen_link> seen;

// Bit values follow this order: address 1, xflags 2, blade information 4, promiscuity 8, link
// information 16, so 31 means all five and 1 means the address alone.
constexpr int watched[] = {IFLA_ADDRESS, IFLA_XFLAGS, IFLA_BLADEINFO, IFLA_PROMISCUITY,
                           IFLA_LINKINFO};

// The name is empty when IFLA_IFNAME is absent, though the checks in korvid_nl_link keep such
// messages from callbacks.
seen_link record(char table, uint16_t type, struct ifinfomsg *ifi, struct rtattr **tb)
{
    seen_link s{table, type, ifi->ifi_index,
                tb[IFLA_IFNAME] ? static_cast<const char *>(RTA_DATA(tb[IFLA_IFNAME])) : "", 0};
    for (unsigned i = 0; i < std::size(watched); i++)
        if (tb[watched[i]] != nullptr)
            s.present |= 1u << i;
    return s;
}

int a_new(struct ifinfomsg *ifi, struct rtattr **tb)
{
    seen.push_back(record('A', RTM_NEWLINK, ifi, tb));
    return 0;
}
int a_del(struct ifinfomsg *ifi, struct rtattr **tb)
{
    seen.push_back(record('A', RTM_DELLINK, ifi, tb));
    return 0;
}
int b_new(struct ifinfomsg *ifi, struct rtattr **tb)
{
    seen.push_back(record('B', RTM_NEWLINK, ifi, tb));
    return 0;
}
// The blade callbacks do nothing; table_blade shows that a table without link callbacks is passed
// over for link messages.
int blade_new(uint8_t, const uint8_t *)
{
    return 0;
}
int blade_del(uint8_t)
{
    return 0;
}

korvid_nl_cb table_a = {a_new, a_del, nullptr, nullptr};
korvid_nl_cb table_b = {b_new, nullptr, nullptr, nullptr};
korvid_nl_cb table_blade = {nullptr, nullptr, blade_new, blade_del};

// Empties the registry directly, freeing each entry, so that TearDown leaves no registration
// behind whatever the test registered.
void clear_registry()
{
    while (!SLIST_EMPTY(&nlcb_list)) {
        korvid_netlink_callback *e = SLIST_FIRST(&nlcb_list);
        SLIST_REMOVE_HEAD(&nlcb_list, next);
        free(e);
    }
}

class NetlinkTest : public ::testing::Test
{
  protected:
    // One event base for the suite; korvid_netlink_init arms its monitor event on it, as
    // event_pending shows below.
    static void SetUpTestSuite()
    {
        if (event_base == nullptr)
            event_base = event_init();
    }
    // Secondary interfaces are off, so client updates take the RTM_SETLINK path;
    // ClientUpdateWithSecondaryInterfacesOnlySetsBits turns them on.
    void SetUp() override
    {
        fake_kseam::reset();
        log_lines().clear();
        seen.clear();
        ifd_loglevel = 7;
        korvid_use_secondary_interfaces = 0;
        korvid_log_set_sink(capture);
    }
    // Every path that opens a control socket for an interface request must have closed it again,
    // failures included.
    void TearDown() override
    {
        korvid_netlink_close();
        clear_registry();
        korvid_log_set_sink(nullptr);
        EXPECT_EQ(fake().ctl_open, 0) << "a control socket was left open";
    }
    // Returns korvid_nl_link's own result; no name filter is passed.
    int dispatch(bytes msg)
    {
        return korvid_nl_link(nullptr, reinterpret_cast<struct nlmsghdr *>(msg.data()), nullptr);
    }

    static struct event_base *event_base;
};
struct event_base *NetlinkTest::event_base = nullptr;

// ---- message-type names -------------------------------------------------------------------

TEST(RtmType2Str, NamedAndUnknownTypes)
{
    // Each named type sits between unnamed neighbours, and 0 and the largest value are both
    // "unknown", so every name found must come from an exact match.
    const std::pair<uint32_t, const char *> cases[] = {
        {15, "unknown"}, {16, "RTM_NEWLINK"},  {17, "RTM_DELLINK"},     {18, "RTM_GETLINK"},
        {19, "unknown"}, {20, "RTM_NEWADDR"},  {21, "RTM_DELADDR"},     {22, "RTM_GETADDR"},
        {23, "unknown"}, {24, "RTM_NEWROUTE"}, {25, "RTM_DELROUTE"},    {26, "RTM_GETROUTE"},
        {27, "unknown"}, {95, "unknown"},      {96, "RTM_NEWBPF"},      {97, "RTM_DELBPF"},
        {98, "unknown"}, {0, "unknown"},       {0xFFFFFFFF, "unknown"},
    };
    for (const auto &[type, name] : cases)
        EXPECT_STREQ(rtm_type2str(type), name) << type;
}

// ---- checks of one link message ------------------------------------------------------------

struct link_case {
    // result is korvid_nl_link's return, dispatched the number of callback calls, line the
    // expected debug line, and present the bits of watched seen by the callback.
    const char *what;
    bytes msg;
    int result;
    size_t dispatched;
    const char *line; // debug line expected, or null
    unsigned present; // attributes the callback sees (bits of `watched`)
};

// Lowers nlmsg_len and shrinks the buffer to match, so the claimed and real sizes agree. The
// logged bad length is len minus 32: 31 gives -1 and 16 gives -16.
bytes with_len(bytes msg, uint32_t len)
{
    reinterpret_cast<struct nlmsghdr *>(msg.data())->nlmsg_len = len;
    msg.resize(len);
    return msg;
}

// Walks the attributes from offset 32 by their aligned lengths to find the last one, then makes it
// claim 8 bytes more than the message holds.
bytes with_overrunning_last_attr(bytes msg)
{
    // The last attribute claims 8 bytes more than the message holds.
    size_t at = 32, last = 32;
    while (at < msg.size()) {
        last = at;
        at += RTA_ALIGN(reinterpret_cast<struct rtattr *>(msg.data() + at)->rta_len);
    }
    reinterpret_cast<struct rtattr *>(msg.data() + last)->rta_len += 8;
    return msg;
}

std::vector<link_case> link_cases()
{
    const attr name = {IFLA_IFNAME, str_payload("eth0")};
    const attr mtu = {IFLA_MTU, u32_payload(1500)};
    const attr mac = {IFLA_ADDRESS, mac_payload};
    const uint32_t noarp = 0x80;
    // The rules the cases fix: a message shorter than 32 bytes returns -1. A name that is missing,
    // empty or lacks its NUL, an MTU that is not 4 bytes or runs past the message, and an address
    // that is not 6 bytes while NOARP is clear each return 0 with no callback. xflags, blade
    // information and promiscuity shorter than 2, 2 and 4 bytes are hidden from the callback,
    // while an empty link information is passed on. Attribute types above 43 are ignored.
    return {
        {"complete link", eth("eth0", 2), 0, 1,
         "korvid_nl_link: korvid_nl_link: filter in interface eth0\n\n", 1},
        {"31 bytes", with_len(eth("eth0", 2), 31), -1, 0,
         "korvid_nl_link: korvid_nl_link: RTM_NEWLINK bad length -1\n\n", 0},
        {"16 bytes", with_len(eth("eth0", 2), 16), -1, 0,
         "korvid_nl_link: korvid_nl_link: RTM_NEWLINK bad length -16\n\n", 0},
        {"header only", link_message(RTM_NEWLINK, 2, 0, {}), 0, 0,
         "korvid_nl_link: korvid_nl_link: RTM_NEWLINK no IFLA_IFNAME attribute\n\n", 0},
        {"no name", link_message(RTM_DELLINK, 2, 0, {mtu, mac}), 0, 0,
         "korvid_nl_link: korvid_nl_link: RTM_DELLINK no IFLA_IFNAME attribute\n\n", 0},
        {"name without NUL",
         link_message(RTM_NEWLINK, 2, 0, {{IFLA_IFNAME, {'e', 't', 'h', '0'}}, mtu, mac}), 0, 0,
         "korvid_nl_link: korvid_nl_link: RTM_NEWLINK no IFLA_IFNAME attribute\n\n", 0},
        {"empty name attribute", link_message(RTM_NEWLINK, 2, 0, {{IFLA_IFNAME, {}}, mtu, mac}), 0,
         0, "korvid_nl_link: korvid_nl_link: RTM_NEWLINK no IFLA_IFNAME attribute\n\n", 0},
        {"no MTU", link_message(RTM_NEWLINK, 2, 0, {name, mac}), 0, 0,
         "korvid_nl_link: korvid_nl_link: RTM_NEWLINK no IFLA_MTU attribute for eth0\n\n", 0},
        {"MTU of 2 bytes", link_message(RTM_NEWLINK, 2, 0, {name, {IFLA_MTU, {0xdc, 0x05}}, mac}),
         0, 0, "korvid_nl_link: korvid_nl_link: RTM_NEWLINK no IFLA_MTU attribute for eth0\n\n", 0},
        {"MTU overruns the message",
         with_overrunning_last_attr(link_message(RTM_NEWLINK, 2, 0, {name, mac, mtu})), 0, 0,
         "korvid_nl_link: korvid_nl_link: RTM_NEWLINK no IFLA_MTU attribute for eth0\n\n", 0},
        {"no address, NOARP clear", link_message(RTM_NEWLINK, 2, 0, {name, mtu}), 0, 0,
         "korvid_nl_link: korvid_nl_link: RTM_NEWLINK no IFLA_ADDRESS attribute for eth0\n\n", 0},
        {"4-byte address, NOARP clear",
         link_message(RTM_NEWLINK, 2, 0, {name, mtu, {IFLA_ADDRESS, {1, 2, 3, 4}}}), 0, 0,
         "korvid_nl_link: korvid_nl_link: RTM_NEWLINK no IFLA_ADDRESS attribute for eth0\n\n", 0},
        {"no address, NOARP set", link_message(RTM_NEWLINK, 2, noarp, {name, mtu}), 0, 1,
         "korvid_nl_link: korvid_nl_link: filter in interface eth0\n\n", 0},
        {"short xflags, bladeinfo, promiscuity",
         link_message(RTM_NEWLINK, 2, 0,
                      {name,
                       mtu,
                       mac,
                       {IFLA_XFLAGS, {1}},
                       {IFLA_BLADEINFO, {1}},
                       {IFLA_PROMISCUITY, {1, 0}}}),
         0, 1, nullptr, 1},
        {"full xflags, bladeinfo, promiscuity, linkinfo",
         link_message(RTM_NEWLINK, 2, 0,
                      {name,
                       mtu,
                       mac,
                       {IFLA_XFLAGS, {0xa0, 0}},
                       {IFLA_BLADEINFO, {1, 1}},
                       {IFLA_PROMISCUITY, u32_payload(1)},
                       {IFLA_LINKINFO, {}}}),
         0, 1, nullptr, 31},
        {"attribute types past 43 are ignored",
         link_message(RTM_NEWLINK, 2, 0, {name, mtu, mac, {44, {1, 2, 3, 4}}, {0xFFFF, {}}}), 0, 1,
         nullptr, 1},
    };
}

// One table_a registration serves every case; the log and the records are cleared per case, so the
// expected line must come from that case alone.
TEST_F(NetlinkTest, LinkMessageChecks)
{
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_a), 0);
    for (link_case &c : link_cases()) {
        SCOPED_TRACE(c.what);
        log_lines().clear();
        seen.clear();
        EXPECT_EQ(dispatch(c.msg), c.result);
        ASSERT_EQ(seen.size(), c.dispatched);
        if (c.line != nullptr) {
            // On a mismatch, the last captured line is printed to show what was logged instead.
            EXPECT_TRUE(logged(c.line, LOG_DEBUG))
                << (log_lines().empty() ? "" : log_lines().back().second);
        }
        if (c.dispatched == 1) {
            EXPECT_EQ(seen[0].name, "eth0");
            EXPECT_EQ(seen[0].present, c.present);
        }
    }
}

// The third argument filters by name: a message for another name returns 0, reaches no callback
// and logs no "filter in" line.
TEST_F(NetlinkTest, NameFilter)
{
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_a), 0);
    bytes msg = eth("eth0", 2);
    char other[] = "eth1", same[] = "eth0";
    EXPECT_EQ(korvid_nl_link(nullptr, reinterpret_cast<struct nlmsghdr *>(msg.data()), other), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(logged_containing("filter in interface"));
    EXPECT_EQ(korvid_nl_link(nullptr, reinterpret_cast<struct nlmsghdr *>(msg.data()), same), 0);
    EXPECT_EQ(seen.size(), 1u);
}

// The nest holds the kind "veth" (5 bytes with its NUL, 12 bytes padded) followed by a header
// claiming 64 bytes while only 4 remain. The kind is still found, because it lies before the bad
// attribute. A null nest and an empty nest both give null.
TEST_F(NetlinkTest, LinkinfoKindFoundWithinBounds)
{
    // kind "veth" followed by an attribute that overruns the nest.
    bytes nest(RTA_SPACE(5) + 4);
    auto *kind = reinterpret_cast<struct rtattr *>(nest.data());
    kind->rta_type = IFLA_INFO_KIND;
    kind->rta_len = RTA_LENGTH(5);
    memcpy(RTA_DATA(kind), "veth", 5);
    auto *bad = reinterpret_cast<struct rtattr *>(nest.data() + RTA_SPACE(5));
    bad->rta_type = IFLA_INFO_DATA;
    bad->rta_len = 64;
    bytes msg = link_message(RTM_NEWLINK, 2, 0, {{IFLA_LINKINFO, nest}});
    struct rtattr *tb[__IFLA_MAX] = {};
    // tb has __IFLA_MAX entries so that index IFLA_MAX is valid; parsing starts after the 32-byte
    // header and ifinfomsg.
    parse_rtattr(tb, IFLA_MAX, reinterpret_cast<struct rtattr *>(msg.data() + 32),
                 static_cast<int>(msg.size()) - 32);
    const struct rtattr *found = korvid_nl_linkinfo_kind(tb[IFLA_LINKINFO]);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(static_cast<const char *>(RTA_DATA(const_cast<struct rtattr *>(found))), "veth");
    EXPECT_EQ(korvid_nl_linkinfo_kind(nullptr), nullptr);

    bytes empty = link_message(RTM_NEWLINK, 2, 0, {{IFLA_LINKINFO, {}}});
    struct rtattr *tb2[__IFLA_MAX] = {};
    // A length of 4 covers just the empty IFLA_LINKINFO header.
    parse_rtattr(tb2, IFLA_MAX, reinterpret_cast<struct rtattr *>(empty.data() + 32), 4);
    EXPECT_EQ(korvid_nl_linkinfo_kind(tb2[IFLA_LINKINFO]), nullptr);
}

// ---- registry ---------------------------------------------------------------------------------

TEST_F(NetlinkTest, NewestRegistrationIsOfferedFirst)
{
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_a), 0);
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_blade), 0);
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_b), 0);
    EXPECT_EQ(dispatch(eth("eth0", 2)), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].table, 'B');
    EXPECT_EQ(seen[1].table, 'A');
    EXPECT_TRUE(logged("korvid_netlink_register_callbacks: korvid_netlink_register_callbacks()\n\n",
                       LOG_DEBUG));
}

// A deleted link reaches only tables that have a deleted-link callback; table_b has none, so only
// A records it.
TEST_F(NetlinkTest, DellinkReachesOnlyDellinkMembers)
{
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_a), 0);
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_b), 0); // no dellink
    EXPECT_EQ(dispatch(eth("eth0", 2, RTM_DELLINK)), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].table, 'A');
    EXPECT_EQ(seen[0].type, RTM_DELLINK);
}

// Registrations are compared by content, so a copy of table_a counts as table_a. Unregistering
// removes the first match from the head, and returns -1 when nothing matches.
TEST_F(NetlinkTest, RegisterTwiceUnregisterByContent)
{
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_a), 0);
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_b), 0);
    korvid_nl_cb copy_of_a = table_a; // compared by content, not address
    ASSERT_EQ(korvid_netlink_register_callbacks(&copy_of_a), 0);
    dispatch(eth("eth0", 2));
    EXPECT_EQ(seen.size(), 3u);

    // The newer A (at the head) goes; B and the older A stay, in that order.
    EXPECT_EQ(korvid_netlink_unregister_callbacks(&table_a), 0);
    seen.clear();
    dispatch(eth("eth0", 2));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].table, 'B');
    EXPECT_EQ(seen[1].table, 'A');

    EXPECT_EQ(korvid_netlink_unregister_callbacks(&table_blade), -1);
    EXPECT_EQ(korvid_netlink_unregister_callbacks(&table_a), 0);
    EXPECT_EQ(korvid_netlink_unregister_callbacks(&table_b), 0);
    EXPECT_EQ(korvid_netlink_unregister_callbacks(&table_b), -1);
    EXPECT_TRUE(SLIST_EMPTY(&nlcb_list));
}

// ---- init and close ------------------------------------------------------------------------

TEST_F(NetlinkTest, InitOpensThreeHandlesWithForcedBuffers)
{
    ASSERT_EQ(korvid_netlink_init(), 0);
    const int mon = korvid_netlink_socket.fd, cfg = korvid_netlink_config.fd,
              dmp = korvid_netlink_dump_socket.fd;
    EXPECT_GT(mon, 0);
    EXPECT_GT(cfg, 0);
    EXPECT_GT(dmp, 0);
    EXPECT_EQ(korvid_netlink_socket.local.nl_groups, unsigned(RTMGRP_LINK));
    EXPECT_EQ(korvid_netlink_config.local.nl_groups, 0u);
    for (int fd : {mon, dmp}) {
        EXPECT_EQ((fake().sockopts[{fd, SO_RCVBUF}]), 2097152);
        EXPECT_EQ((fake().sockopts[{fd, SO_SNDBUF}]), 2097152);
    }
    EXPECT_EQ(fake().sockopts.count({cfg, SO_RCVBUF}), 0u);
    EXPECT_TRUE(event_pending(&korvid_netlink_event, EV_READ, nullptr));
    EXPECT_FALSE(logged_containing("buffer size"));
    EXPECT_TRUE(logged("korvid_netlink_init: korvid_netlink_init()\n\n", LOG_DEBUG));

    EXPECT_EQ(korvid_netlink_close(), 0);
    EXPECT_FALSE(event_pending(&korvid_netlink_event, EV_READ, nullptr));
    EXPECT_EQ(korvid_netlink_socket.fd, -1);
    EXPECT_EQ(korvid_netlink_config.fd, -1);
    EXPECT_EQ(korvid_netlink_dump_socket.fd, -1);
    EXPECT_EQ(korvid_netlink_close(), 0);
}

// With the forcing call failing with EPERM and the fake capping buffers at 212992, init still
// succeeds and logs no "Could not set". It logs one LOG_INFO line per buffer per forced socket:
// two sockets, so two receive lines and two send lines.
TEST_F(NetlinkTest, CappedBuffersAreReported)
{
    fake().force_errno = EPERM;
    fake().buffer_cap = 212992;
    ASSERT_EQ(korvid_netlink_init(), 0);
    EXPECT_EQ((fake().sockopts[{korvid_netlink_socket.fd, SO_RCVBUF}]), 212992);
    size_t recv_lines = 0, snd_lines = 0;
    for (const auto &[prio, line] : log_lines()) {
        EXPECT_FALSE(line.find("Could not set") != std::string::npos) << line;
        recv_lines += line == "korvid_netlink_init: korvid_netlink_init: recv buffer size is "
                              "212992, below the 2097152 asked\n\n" &&
                      prio == LOG_INFO;
        snd_lines += line == "korvid_netlink_init: korvid_netlink_init: snd buffer size is "
                             "212992, below the 2097152 asked\n\n" &&
                     prio == LOG_INFO;
    }
    EXPECT_EQ(recv_lines, 2u);
    EXPECT_EQ(snd_lines, 2u);
}

// Closing before any init touches no descriptor and returns 0 each time.
TEST_F(NetlinkTest, CloseBeforeInitClosesNothing)
{
    EXPECT_EQ(korvid_netlink_close(), 0);
    EXPECT_EQ(korvid_netlink_close(), 0);
    EXPECT_EQ(korvid_netlink_socket.fd, -1);
    EXPECT_TRUE(logged("korvid_netlink_close: korvid_netlink_close()\n\n", LOG_DEBUG));
}

// ---- monitor --------------------------------------------------------------------------------

TEST_F(NetlinkTest, MonitorDispatchesLinkMessagesOnly)
{
    ASSERT_EQ(korvid_netlink_init(), 0);
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_a), 0);
    bytes addr = eth("eth9", 9, 20); // RTM_NEWADDR: not a link message
    fake().inbox[korvid_netlink_socket.fd].push_back(
        concat({eth("eth0", 2), addr, eth("eth1", 3, RTM_DELLINK)}));
    fake().inbox[korvid_netlink_socket.fd].push_back(eth("eth2", 4));
    korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "eth0");
    EXPECT_EQ(seen[1].name, "eth1");
    EXPECT_EQ(seen[1].type, RTM_DELLINK);
    EXPECT_EQ(seen[2].name, "eth2");
    EXPECT_TRUE(fake().inbox[korvid_netlink_socket.fd].empty());

    // Nothing waiting is no error.
    log_lines().clear();
    korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket);
    EXPECT_TRUE(log_lines().empty());
}

// A storm fills the monitor's buffer (about 5,400 link notifications at 4 MiB): one readiness
// takes all of them, so that a blocking request made next does not leave the rest to overflow.
TEST_F(NetlinkTest, MonitorDrainsAFullBufferInOneTurn)
{
    ASSERT_EQ(korvid_netlink_init(), 0);
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_a), 0);
    constexpr size_t burst = 6000;
    for (size_t i = 0; i < burst; i++)
        fake().inbox[korvid_netlink_socket.fd].push_back(eth("eth0", 2));
    korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket);
    EXPECT_EQ(seen.size(), burst);
    EXPECT_TRUE(fake().inbox[korvid_netlink_socket.fd].empty());
}

// A datagram whose header claims more than it holds is dropped whole, so eth0 never appears. A
// 10-byte fragment yields nothing. A 7-byte tail, shorter than a header, is ignored after eth1. In
// each huge-length datagram only the eth2 before it is dispatched: 1 + 3 = 4 records.
TEST_F(NetlinkTest, MonitorDropsTruncatedAndMalformedDatagrams)
{
    ASSERT_EQ(korvid_netlink_init(), 0);
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_a), 0);
    auto &box = fake().inbox[korvid_netlink_socket.fd];
    // A header claiming more than the datagram holds, then a half header.
    bytes lying = eth("eth0", 2);
    reinterpret_cast<struct nlmsghdr *>(lying.data())->nlmsg_len += 100;
    box.push_back(lying);
    box.push_back(bytes(10, 0xff));
    box.push_back(concat({eth("eth1", 3), bytes(7, 0)}));
    // A length of 2 GiB or more, after a good message: no walk past the datagram.
    for (uint32_t huge : {0x80000000u, 0xcfcfcfcfu, 0xffffffffu}) {
        bytes second = eth("eth8", 8);
        reinterpret_cast<struct nlmsghdr *>(second.data())->nlmsg_len = huge;
        box.push_back(concat({eth("eth2", 4), second}));
    }
    korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].name, "eth1");
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_EQ(seen[i].name, "eth2");

    // A datagram larger than the receive buffer is dropped with an error line.
    box.push_back(bytes(128 * 1024, 0));
    log_lines().clear();
    korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket);
    EXPECT_TRUE(logged(std::string("korvid_nl_recv: korvid_nl_recv: ") + strerror(EMSGSIZE) + "\n",
                       LOG_ERR));
}

// An error other than ENOBUFS is only logged: no resynchronization starts and the monitor event
// stays armed.
TEST_F(NetlinkTest, ReceiveErrorOtherThanOverflowIsLoggedOnly)
{
    ASSERT_EQ(korvid_netlink_init(), 0);
    fake().recv_errno[korvid_netlink_socket.fd] = EIO;
    korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket);
    EXPECT_TRUE(
        logged(std::string("korvid_nl_recv: korvid_nl_recv: ") + strerror(EIO) + "\n", LOG_ERR));
    EXPECT_FALSE(logged_containing("synchronization"));
    EXPECT_TRUE(event_pending(&korvid_netlink_event, EV_READ, nullptr));
}

// ENOBUFS means lost notifications. With the image start set to now, the restart it leads to falls
// within the one-minute refusal shown in test_main.cpp, so the child exits with status 1.
TEST_F(NetlinkTest, OverflowSoonAfterStartExitsWithStatusOne)
{
    ASSERT_EQ(korvid_netlink_init(), 0);
    clock_gettime(CLOCK_BOOTTIME, &korvid_image_start);
    korvid_self_exe = "/nonexistent/korvid"; // never this test program again, whatever happens
    fake().recv_errno[korvid_netlink_socket.fd] = ENOBUFS;
    EXPECT_EXIT(korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket),
                ::testing::ExitedWithCode(1), "");
}

// ---- dump -------------------------------------------------------------------------------------

TEST_F(NetlinkTest, DumpHandsEveryLinkToCallbacks)
{
    ASSERT_EQ(korvid_netlink_init(), 0);
    ASSERT_EQ(korvid_netlink_register_callbacks(&table_a), 0);
    fake().sent.clear(); // the start-up dump that learnt the attribute numbering
    fake().dump_replies = {eth("lo", 1),
                           link_message(RTM_NEWLINK, 5, 0, {{IFLA_IFNAME, str_payload("nomtu")}}),
                           eth("eth0", 2)};
    // A notification already waiting on the dump socket is not part of the dump.
    fake().inbox[korvid_netlink_dump_socket.fd].push_back(eth("early", 7));
    EXPECT_EQ(korvid_netlink_dump(), 0);

    ASSERT_EQ(fake().sent.size(), 1u);
    const auto *req = reinterpret_cast<const struct nlmsghdr *>(fake().sent[0].data());
    EXPECT_EQ(req->nlmsg_type, RTM_GETLINK);
    EXPECT_EQ(req->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_NE(req->nlmsg_seq, 0u);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "early");
    EXPECT_EQ(seen[1].name, "lo");
    EXPECT_EQ(seen[2].name, "eth0");
    EXPECT_TRUE(logged_containing("no IFLA_MTU attribute for nomtu"));
    EXPECT_TRUE(fake().inbox[korvid_netlink_dump_socket.fd].empty());

    // A second dump uses a new sequence number.
    EXPECT_EQ(korvid_netlink_dump(), 0);
    EXPECT_NE(reinterpret_cast<const struct nlmsghdr *>(fake().sent[1].data())->nlmsg_seq,
              req->nlmsg_seq);
}

// A dump ending with an error code in NLMSG_DONE, and a failed send, each make korvid_netlink_dump
// return -1 with its own LOG_ERR line.
TEST_F(NetlinkTest, DumpFailures)
{
    ASSERT_EQ(korvid_netlink_init(), 0);
    fake().nack = EPERM; // the dump ends with an error code in NLMSG_DONE
    errno = 0;
    EXPECT_EQ(korvid_netlink_dump(), -1);
    EXPECT_TRUE(logged("korvid_netlink_dump: korvid_netlink_dump: error when parsing "
                       "RTM_GETLINK dump response\n\n",
                       LOG_ERR));

    fake().nack = 0;
    fake().send_errno = ENOBUFS;
    EXPECT_EQ(korvid_netlink_dump(), -1);
    EXPECT_TRUE(logged(
        "korvid_netlink_dump: korvid_netlink_dump: send RTM_GETLINK dump request\n\n", LOG_ERR));
}

// An NLMSG_ERROR answer ends rtnl_dump_filter with -1 and errno set to the negated code. INT_MIN
// has no positive counterpart in int, so it yields EPROTO.
TEST_F(NetlinkTest, DumpRefusedWithErrorMessage)
{
    // The error field as sent, and errno as reported: INT_MIN is no errno.
    const std::pair<int, int> cases[] = {{-EOPNOTSUPP, EOPNOTSUPP}, {INT_MIN, EPROTO}};
    for (const auto &[code, expected] : cases) {
        struct rtnl_handle h;
        ASSERT_EQ(rtnl_open(&h, 0), 0);
        ASSERT_EQ(rtnl_wilddump_request(&h, AF_UNSPEC, RTM_GETLINK), 0);
        // Replace the answer with an NLMSG_ERROR of the dump's sequence.
        auto &box = fake().inbox[h.fd];
        box.clear();
        bytes err(NLMSG_LENGTH(sizeof(struct nlmsgerr)));
        auto *e = reinterpret_cast<struct nlmsghdr *>(err.data());
        e->nlmsg_len = static_cast<uint32_t>(err.size());
        e->nlmsg_type = NLMSG_ERROR;
        // Matching the dump's sequence and the handle's port id makes rtnl_dump_filter take this
        // as its answer instead of skipping it.
        e->nlmsg_seq = h.dump;
        e->nlmsg_pid = h.local.nl_pid;
        static_cast<struct nlmsgerr *>(NLMSG_DATA(e))->error = code;
        box.push_back(err);
        errno = 0;
        EXPECT_EQ(rtnl_dump_filter(&h, korvid_nl_link, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(errno, expected) << code;
        rtnl_close(&h);
    }
}

// A nonsense code in NLMSG_DONE breaks the dump off with -1 and errno EPROTO, just as it does in
// NLMSG_ERROR.
TEST_F(NetlinkTest, DumpBrokenOffWithNonsenseCode)
{
    struct rtnl_handle h;
    ASSERT_EQ(rtnl_open(&h, 0), 0);
    ASSERT_EQ(rtnl_wilddump_request(&h, AF_UNSPEC, RTM_GETLINK), 0);
    auto &box = fake().inbox[h.fd];
    box.clear();
    bytes done(NLMSG_LENGTH(sizeof(int)));
    auto *d = reinterpret_cast<struct nlmsghdr *>(done.data());
    d->nlmsg_len = static_cast<uint32_t>(done.size());
    d->nlmsg_type = NLMSG_DONE;
    d->nlmsg_seq = h.dump;
    d->nlmsg_pid = h.local.nl_pid;
    const int code = INT_MIN;
    memcpy(NLMSG_DATA(d), &code, sizeof(code));
    box.push_back(done);
    errno = 0;
    EXPECT_EQ(rtnl_dump_filter(&h, korvid_nl_link, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPROTO);
    rtnl_close(&h);
}

// ---- library pieces -----------------------------------------------------------------------

TEST(Libntlnk, AddattrKeepsWithinMaxlen)
{
    alignas(4) uint8_t buf[64] = {};
    auto *n = reinterpret_cast<struct nlmsghdr *>(buf);
    n->nlmsg_len = 32;
    const uint8_t data[32] = {1, 2, 3};
    EXPECT_EQ(addattr_l(n, 40, IFLA_MTU, data, 4), 0);
    EXPECT_EQ(n->nlmsg_len, 40u);
    EXPECT_EQ(addattr_l(n, 48, IFLA_ADDRESS, data, 5), -1); // 8 + 12 > 48
    EXPECT_EQ(n->nlmsg_len, 40u);
    EXPECT_EQ(addattr_l(n, 52, IFLA_ADDRESS, data, 5), 0);
    EXPECT_EQ(n->nlmsg_len, 52u);
    auto *rta = reinterpret_cast<struct rtattr *>(buf + 40);
    EXPECT_EQ(rta->rta_len, 9);
    EXPECT_EQ(rta->rta_type, IFLA_ADDRESS);
    EXPECT_EQ(buf[49], 0); // padding zeroed
    EXPECT_EQ(addattr_l(n, 64, IFLA_MTU, data, -1), -1);
}

// A length of 10 covers the 8-byte MTU attribute and only 2 bytes of the next header, so parsing
// stops there. Entries it never reaches are left as they were, as the sentinel in IFLA_TXQLEN
// shows: parse_rtattr does not clear tb.
TEST(Libntlnk, ParseRtattrLeavesOtherEntriesAndStopsAtBadHeader)
{
    bytes msg = link_message(RTM_NEWLINK, 1, 0,
                             {{IFLA_MTU, u32_payload(9000)}, {IFLA_IFNAME, str_payload("x")}});
    struct rtattr sentinel = {};
    struct rtattr *tb[__IFLA_MAX] = {};
    tb[IFLA_TXQLEN] = &sentinel;
    // A length that cuts the second attribute's header leaves only the first.
    EXPECT_EQ(parse_rtattr(tb, IFLA_MAX, reinterpret_cast<struct rtattr *>(msg.data() + 32), 10),
              0);
    EXPECT_NE(tb[IFLA_MTU], nullptr);
    EXPECT_EQ(tb[IFLA_IFNAME], nullptr);
    EXPECT_EQ(tb[IFLA_TXQLEN], &sentinel);
}

// ---- link control: RTM_SETLINK ----------------------------------------------------------------

const struct nlmsghdr *sent_header(size_t i)
{
    return reinterpret_cast<const struct nlmsghdr *>(fake().sent.at(i).data());
}
const struct ifinfomsg *sent_ifinfo(size_t i)
{
    return static_cast<const struct ifinfomsg *>(
        NLMSG_DATA(const_cast<struct nlmsghdr *>(sent_header(i))));
}
// Null when the request is header only (32 bytes), as korvid_set_mac sends for a null address.
const struct rtattr *sent_attr(size_t i)
{
    if (sent_header(i)->nlmsg_len <= 32)
        return nullptr;
    return reinterpret_cast<const struct rtattr *>(fake().sent.at(i).data() + 32);
}

class LinkControlTest : public NetlinkTest
{
  protected:
    // The start-up dump's request is cleared from sent, and eth0 is given flags 0x1003 and xflags
    // 0x00a0 for the interface-request tests.
    void SetUp() override
    {
        NetlinkTest::SetUp();
        ASSERT_EQ(korvid_netlink_init(), 0);
        fake().sent.clear();
        fake().links["eth0"] = {0x1003, 0x00a0};
        log_lines().clear();
    }
    // A zeroed record, with the name cut to the record's buffer; TearDown frees every one of them.
    korvid_interface *record(const char *name, uint32_t index, uint32_t mtu, uint16_t flags)
    {
        auto *intf = static_cast<korvid_interface *>(calloc(1, sizeof(korvid_interface)));
        snprintf(intf->interface_name, sizeof(intf->interface_name), "%s", name);
        intf->interface_index = index;
        intf->interface_mtu = mtu;
        intf->interface_flags = flags;
        records.push_back(intf);
        return intf;
    }
    void TearDown() override
    {
        for (auto *r : records)
            free(r);
        NetlinkTest::TearDown();
    }
    std::vector<korvid_interface *> records;
};

// 40 bytes = 32 of header and ifinfomsg + 8 of MTU attribute. The request asks for an ACK, and
// every ifinfomsg field but the index stays zero.
TEST_F(LinkControlTest, SetMtuRequestBytes)
{
    EXPECT_EQ(korvid_set_mtu(7, 9000), 0);
    ASSERT_EQ(fake().sent.size(), 1u);
    const struct nlmsghdr *h = sent_header(0);
    EXPECT_EQ(h->nlmsg_len, 40u);
    EXPECT_EQ(h->nlmsg_type, RTM_SETLINK);
    EXPECT_EQ(h->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_NE(h->nlmsg_seq, 0u);
    EXPECT_EQ(sent_ifinfo(0)->ifi_index, 7);
    EXPECT_EQ(sent_ifinfo(0)->ifi_flags, 0u);
    EXPECT_EQ(sent_ifinfo(0)->ifi_change, 0u);
    EXPECT_EQ(sent_ifinfo(0)->ifi_family, 0);
    const struct rtattr *a = sent_attr(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rta_type, IFLA_MTU);
    EXPECT_EQ(a->rta_len, 8);
    uint32_t mtu;
    memcpy(&mtu, a + 1, 4);
    EXPECT_EQ(mtu, 9000u);
    EXPECT_TRUE(
        logged("korvid_set_mtu: korvid_set_mtu: ifindex 7: set mtu 9000 bytes\n\n", LOG_DEBUG));
}

// 124 payload bytes give 32 + RTA_SPACE(124) = 160 bytes and are sent. 125 would round up to 164
// and are refused with -12, before sending or logging.
TEST_F(LinkControlTest, SetLinkPayloadLimit)
{
    const uint8_t payload[125] = {};
    EXPECT_EQ(set_link(3, 0, IFLA_IFALIAS, payload, 125), -12);
    EXPECT_TRUE(fake().sent.empty());
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(set_link(3, 0, IFLA_IFALIAS, payload, 124), 0);
    ASSERT_EQ(fake().sent.size(), 1u);
    EXPECT_EQ(sent_header(0)->nlmsg_len, 160u);
}

// The length argument is ignored; the address is always 6 bytes. A null address sends a
// header-only request and logs "(Null MAC)". Blade information is two bytes: the blade ID, then
// the cpblade ID.
TEST_F(LinkControlTest, SetMacAndBladeinfoAttributes)
{
    const uint8_t mac[6] = {0x02, 0xab, 0, 0, 0, 0x10};
    EXPECT_EQ(korvid_set_mac(4, mac, 3), 0); // always 6 bytes
    EXPECT_TRUE(logged("korvid_set_mac: korvid_set_mac: ifindex 4: set mac 02:AB:00:00:00:10\n\n",
                       LOG_DEBUG));
    EXPECT_EQ(sent_attr(0)->rta_type, IFLA_ADDRESS);
    EXPECT_EQ(sent_attr(0)->rta_len, RTA_LENGTH(6));
    EXPECT_EQ(memcmp(sent_attr(0) + 1, mac, 6), 0);

    EXPECT_EQ(korvid_set_mac(4, nullptr, 6), 0);
    EXPECT_TRUE(
        logged("korvid_set_mac: korvid_set_mac: ifindex 4: set mac (Null MAC)\n\n", LOG_DEBUG));
    EXPECT_EQ(sent_header(1)->nlmsg_len, 32u);
    EXPECT_EQ(sent_ifinfo(1)->ifi_flags, 0u);

    EXPECT_EQ(set_bladeinfo(4, 3, 1), 0);
    EXPECT_TRUE(logged("set_bladeinfo: set_bladeinfo: ifindex 4: set blade ID 3 cpblade ID 1\n\n",
                       LOG_DEBUG));
    EXPECT_EQ(sent_attr(2)->rta_type, IFLA_BLADEINFO);
    EXPECT_EQ(sent_attr(2)->rta_len, RTA_LENGTH(2));
    const auto *info = reinterpret_cast<const uint8_t *>(sent_attr(2) + 1);
    EXPECT_EQ(info[0], 3);
    EXPECT_EQ(info[1], 1);
}

// The error line gives the attribute type in hex: IFLA_MTU as 4 here, blade information as 1e (30)
// below. rtnl_talk itself leaves the kernel's refusal in errno.
TEST_F(LinkControlTest, RefusedRequestFailsWithKernelErrno)
{
    fake().nack = ENODEV;
    errno = 0;
    EXPECT_EQ(korvid_set_mtu(99, 1500), -1);
    EXPECT_TRUE(logged("set_link: set_link(ifindex 99, flags 0000, type 4): failed\n\n", LOG_ERR));

    struct nlmsghdr probe = {};
    probe.nlmsg_len = sizeof(probe);
    probe.nlmsg_type = RTM_SETLINK;
    probe.nlmsg_flags = NLM_F_REQUEST;
    errno = 0;
    EXPECT_EQ(rtnl_talk(&korvid_netlink_config, &probe, 0, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENODEV);
}

// Both waiting messages are read and passed over: the notification has sequence 0, and the error
// has another request's sequence. The request's own ACK then ends the talk with success, leaving
// the inbox empty.
TEST_F(LinkControlTest, TalkSkipsUnrelatedMessagesBeforeItsAck)
{
    // A notification (sequence 0) and a refusal of some other request wait first.
    auto &box = fake().inbox[korvid_netlink_config.fd];
    box.push_back(eth("eth0", 2));
    bytes stale(NLMSG_LENGTH(sizeof(struct nlmsgerr)));
    auto *e = reinterpret_cast<struct nlmsghdr *>(stale.data());
    e->nlmsg_len = static_cast<uint32_t>(stale.size());
    e->nlmsg_type = NLMSG_ERROR;
    e->nlmsg_seq = korvid_netlink_config.seq + 100;
    e->nlmsg_pid = korvid_netlink_config.local.nl_pid;
    static_cast<struct nlmsgerr *>(NLMSG_DATA(e))->error = -EINVAL;
    box.push_back(stale);
    EXPECT_EQ(korvid_set_mtu(2, 1400), 0);
    EXPECT_TRUE(box.empty());
}

TEST_F(LinkControlTest, SendFailureIsReported)
{
    fake().send_errno = EPERM;
    EXPECT_EQ(set_bladeinfo(5, 1, 1), -1);
    EXPECT_TRUE(logged("set_link: set_link(ifindex 5, flags 0000, type 1e): failed\n\n", LOG_ERR));
}

// ---- link control: interface requests --------------------------------------------------------

using req_list = std::vector<std::pair<unsigned long, uint16_t>>; // request, word passed

// The word passed with a read request is whatever the caller's buffer held, so it is zeroed here;
// only written words are compared.
req_list requests()
{
    req_list out;
    for (const auto &c : fake().ioctls)
        out.emplace_back(c.request,
                         c.request == SIOCGIFFLAGS || c.request == SIOCGIFXFLAGS ? 0 : c.word);
    return out;
}

struct set_flags_case {
    const char *what;
    uint16_t active, flags, mask;
    req_list sent;
    uint16_t after;
    const char *running_line; // "running", "no carrier" or null
};

// Flags are read first, and written only when some bit under the mask differs. The running bit
// (0x40 in these cases) is then written by SIOCSIFRUNNING after the flags. Worked case "clear up
// keeps others": 0x1143 with flags 0 under mask 0x1 writes 0x1142. Bit 15 is handled like any
// other bit.
TEST_F(LinkControlTest, SetFlagsTable)
{
    const set_flags_case cases[] = {
        {"already up", 0x1003, 0x1, 0x1, {{SIOCGIFFLAGS, 0}}, 0x1003, nullptr},
        {"bring up",
         0x1002,
         0x1,
         0x1,
         {{SIOCGIFFLAGS, 0}, {SIOCSIFFLAGS, 0x1003}},
         0x1003,
         nullptr},
        {"clear up keeps others",
         0x1143,
         0x0,
         0x1,
         {{SIOCGIFFLAGS, 0}, {SIOCSIFFLAGS, 0x1142}},
         0x1142,
         nullptr},
        {"carrier on",
         0x1002,
         0x40,
         0x40,
         {{SIOCGIFFLAGS, 0}, {SIOCSIFFLAGS, 0x1042}, {SIOCSIFRUNNING, 0x1042}},
         0x1042,
         "running"},
        {"carrier off",
         0x1043,
         0x0,
         0x41,
         {{SIOCGIFFLAGS, 0}, {SIOCSIFFLAGS, 0x1002}, {SIOCSIFRUNNING, 0x1002}},
         0x1002,
         "no carrier"},
        // A link that is down reads as not running, whatever its carrier: bringing it up
        // with the carrier writes the carrier too.
        {"carrier on while down, up changes",
         0x1042,
         0x41,
         0x41,
         {{SIOCGIFFLAGS, 0}, {SIOCSIFFLAGS, 0x1043}, {SIOCSIFRUNNING, 0x1043}},
         0x1043,
         "running"},
        {"carrier on while up, up stays", 0x1043, 0x41, 0x41, {{SIOCGIFFLAGS, 0}}, 0x1043, nullptr},
        {"bit 15 unchanged", 0x8001, 0x8001, 0x8001, {{SIOCGIFFLAGS, 0}}, 0x8001, nullptr},
        {"bit 15 set",
         0x0001,
         0x8000,
         0x8000,
         {{SIOCGIFFLAGS, 0}, {SIOCSIFFLAGS, 0x8001}},
         0x8001,
         nullptr},
        {"flags outside mask ignored",
         0x1003,
         0x0141,
         0x0001,
         {{SIOCGIFFLAGS, 0}},
         0x1003,
         nullptr},
    };
    // Every case resets the link's flags and the request and log records, so the cases do not
    // depend on each other.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake().links["eth0"].flags = c.active;
        fake().ioctls.clear();
        log_lines().clear();
        EXPECT_EQ(korvid_set_flags("eth0", c.flags, c.mask), 0);
        EXPECT_EQ(requests(), c.sent);
        EXPECT_EQ(fake().links["eth0"].flags, c.after);
        if (c.running_line != nullptr) {
            EXPECT_TRUE(
                logged(std::string("korvid_set_flags: korvid_set_flags(eth0): set running flag: ") +
                           c.running_line + "\n\n",
                       LOG_DEBUG));
        } else {
            EXPECT_FALSE(logged_containing("set running flag"));
        }
    }
}

// The fixed sequence of debug lines: the call, the active flags, the word written, the running
// test comparing the current running bit with the wanted one, and the result.
TEST_F(LinkControlTest, SetFlagsLogLines)
{
    fake().links["eth0"].flags = 0x1002;
    EXPECT_EQ(korvid_set_flags("eth0", 0x41, 0x41), 0);
    const char *expected[] = {
        "korvid_set_flags: korvid_set_flags(eth0, 0041)\n\n",
        "korvid_set_flags: korvid_set_flags(eth0): active flags: 1002\n\n",
        "korvid_set_flags: korvid_set_flags(eth0): ioctl set flags 0041\n\n",
        "korvid_set_flags: korvid_set_flags(eth0): test running: 0000 != 0040\n\n",
        "korvid_set_flags: korvid_set_flags(eth0): set running flag: running\n\n",
    };
    ASSERT_EQ(log_lines().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++)
        EXPECT_EQ(log_lines()[i].second, expected[i]);
}

struct failure_case {
    const char *what;
    unsigned long failing;
    int (*op)();
    const char *line;
};

// Each failing request makes its operation return -1, logs the strerror text at LOG_ERR, and still
// closes the control socket.
TEST_F(LinkControlTest, RequestFailures)
{
    const std::string eio = strerror(EIO);
    const failure_case cases[] = {
        {"set_flags read", SIOCGIFFLAGS, [] { return korvid_set_flags("eth0", 0x1, 0x1); },
         "korvid_set_flags: korvid_set_flags(eth0): get flags failed: "},
        {"set_flags write", SIOCSIFFLAGS, [] { return korvid_set_flags("eth0", 0x100, 0x100); },
         "korvid_set_flags: korvid_set_flags(eth0): set flags failed: "},
        {"set_flags running", SIOCSIFRUNNING, [] { return korvid_set_flags("eth0", 0x40, 0x40); },
         "korvid_set_flags: korvid_set_flags(eth0): set running flag failed: "},
        {"change_flags read", SIOCGIFFLAGS,
         [] { return korvid_change_flags("eth0", 0x100, 0x100); },
         "korvid_change_flags: korvid_change_flags(eth0): get flags failed: "},
        {"get_flags", SIOCGIFFLAGS, [] { return korvid_get_flags("eth0"); },
         "korvid_get_flags: korvid_get_flags(eth0): get flags failed: "},
        {"get_xflags", SIOCGIFXFLAGS, [] { return korvid_get_xflags("eth0"); },
         "korvid_get_xflags: korvid_get_xflags(eth0): get xflags failed: "},
        {"set_xflags read", SIOCGIFXFLAGS, [] { return korvid_set_xflags("eth0", 0x1a0); },
         "korvid_set_xflags: korvid_set_xflags(eth0): get xflags failed: "},
        {"set_xflags write", SIOCSIFXFLAGS, [] { return korvid_set_xflags("eth0", 0x1a0); },
         "korvid_set_xflags: korvid_set_xflags(eth0): set xflags failed: "},
        {"set_running_flags", SIOCSIFRUNNING, [] { return korvid_set_running_flags("eth0", 0x40); },
         "korvid_set_running_flags: korvid_set_running_flags: set running flag failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake().links["eth0"] = {0x1003, 0x00a0};
        fake().ioctl_errno = {{c.failing, EIO}};
        log_lines().clear();
        EXPECT_EQ(c.op(), -1);
        EXPECT_TRUE(logged(c.line + eio + "\n\n", LOG_ERR));
        EXPECT_EQ(fake().ctl_open, 0);
    }
}

// An unknown name fails at the first read with ENODEV.
TEST_F(LinkControlTest, UnknownInterfaceFails)
{
    EXPECT_EQ(korvid_set_flags("nosuch", 0x1, 0x1), -1);
    EXPECT_TRUE(
        logged(std::string("korvid_set_flags: korvid_set_flags(nosuch): get flags failed: ") +
                   strerror(ENODEV) + "\n\n",
               LOG_ERR));
}

// When the wanted bits are already set, only one read is made and "no changes" is logged.
// Otherwise korvid_change_flags reads, then korvid_set_flags reads again and writes: 0x1003 |
// 0x100 = 0x1103.
TEST_F(LinkControlTest, ChangeFlagsReadsFirst)
{
    fake().links["eth0"].flags = 0x1103;
    EXPECT_EQ(korvid_change_flags("eth0", 0x100, 0x100), 0);
    EXPECT_TRUE(
        logged("korvid_change_flags: korvid_change_flags(eth0): active flags: 1103 no changes\n\n",
               LOG_DEBUG));
    EXPECT_EQ(requests(), (req_list{{SIOCGIFFLAGS, 0}}));

    fake().links["eth0"].flags = 0x1003;
    fake().ioctls.clear();
    EXPECT_EQ(korvid_change_flags("eth0", 0x100, 0x100), 0);
    EXPECT_EQ(requests(), (req_list{{SIOCGIFFLAGS, 0}, {SIOCGIFFLAGS, 0}, {SIOCSIFFLAGS, 0x1103}}));
    EXPECT_EQ(fake().links["eth0"].flags, 0x1103);
}

// The 16-bit word comes back as a signed short: 0x8001 gives -32767 and 0xFFFF gives -1.
TEST_F(LinkControlTest, ReadsReturnSignedWords)
{
    const std::pair<uint16_t, int> cases[] = {
        {0x1003, 0x1003}, {0x8001, -32767}, {0xFFFF, -1}, {0, 0}};
    for (const auto &[word, result] : cases) {
        fake().links["eth0"] = {word, word};
        EXPECT_EQ(korvid_get_flags("eth0"), result) << word;
        EXPECT_EQ(korvid_get_xflags("eth0"), result) << word;
    }
    EXPECT_TRUE(logged("korvid_get_flags: korvid_get_flags(eth0, 0000)\n\n", LOG_DEBUG));
    EXPECT_TRUE(logged("korvid_get_xflags: korvid_get_xflags(eth0): get xflags\n\n", LOG_DEBUG));
}

// xflags are read, then replaced as a whole word only when it differs: 0xFFFF becomes 0x0000 in
// one write, while equal words, bit 15 included, send nothing past the read.
TEST_F(LinkControlTest, SetXflagsReplacesWholeWordOnlyWhenDifferent)
{
    const struct {
        uint16_t active, wanted;
        req_list sent;
    } cases[] = {
        {0x00a0, 0x00a0, {{SIOCGIFXFLAGS, 0}}},
        {0x80a0, 0x80a0, {{SIOCGIFXFLAGS, 0}}},
        {0x00a0, 0x0320, {{SIOCGIFXFLAGS, 0}, {SIOCSIFXFLAGS, 0x0320}}},
        {0xFFFF, 0x0000, {{SIOCGIFXFLAGS, 0}, {SIOCSIFXFLAGS, 0x0000}}},
    };
    for (const auto &c : cases) {
        fake().links["eth0"].xflags = c.active;
        fake().ioctls.clear();
        EXPECT_EQ(korvid_set_xflags("eth0", c.wanted), 0);
        EXPECT_EQ(requests(), c.sent);
        EXPECT_EQ(fake().links["eth0"].xflags, c.wanted);
    }
    EXPECT_TRUE(
        logged("korvid_set_xflags: korvid_set_xflags(eth0): ioctl set xflags 0000\n\n", LOG_DEBUG));
    EXPECT_TRUE(
        logged("korvid_set_xflags: korvid_set_xflags(eth0): active xflags ffff\n\n", LOG_DEBUG));
}

// No read comes first, and each call writes. The log shows only the running bit of the word:
// 0x1043 logs 0040 and 0x1003 logs 0000.
TEST_F(LinkControlTest, SetRunningFlagsAlwaysSends)
{
    fake().links["eth0"].flags = 0x1043;
    EXPECT_EQ(korvid_set_running_flags("eth0", 0x1043), 0);
    EXPECT_EQ(korvid_set_running_flags("eth0", 0x1003), 0);
    EXPECT_EQ(requests(), (req_list{{SIOCSIFRUNNING, 0x1043}, {SIOCSIFRUNNING, 0x1003}}));
    EXPECT_EQ(fake().links["eth0"].flags, 0x1003);
    EXPECT_TRUE(
        logged("korvid_set_running_flags: korvid_set_running_flags: set running flags 0040\n\n",
               LOG_DEBUG));
    EXPECT_TRUE(
        logged("korvid_set_running_flags: korvid_set_running_flags: set running flags 0000\n\n",
               LOG_DEBUG));
}

// The name is cut to 15 characters before the request, leaving room for the terminating NUL in a
// 16-byte interface name.
TEST_F(LinkControlTest, LongNameCutToFifteen)
{
    fake().links["abcdefghijklmno"] = {0x1, 0};
    EXPECT_EQ(korvid_get_flags("abcdefghijklmnopqrst"), 1);
    EXPECT_EQ(fake().ioctls.back().name, "abcdefghijklmno");
}

// When AF_INET is refused with EAFNOSUPPORT, the control socket opened is AF_PACKET. When every
// family fails, errno and the log carry the AF_INET failure (EMFILE), not the later ones, and
// operations that need the socket fail before any request.
TEST_F(LinkControlTest, ControlSocketFamilyFallback)
{
    fake().ctl_socket_errno = {{AF_INET, EAFNOSUPPORT}};
    EXPECT_EQ(korvid_get_flags("eth0"), 0x1003);
    EXPECT_EQ(fake().ctl_families, std::vector<int>{AF_PACKET});

    fake().ctl_socket_errno = {{AF_INET, EMFILE}, {AF_PACKET, EPERM}, {AF_INET6, EAFNOSUPPORT}};
    errno = 0;
    EXPECT_EQ(get_ctl_fd(), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_TRUE(logged(std::string("get_ctl_fd: get_ctl_fd: Cannot create control socket: ") +
                           strerror(EMFILE) + "\n\n",
                       LOG_ERR));
    fake().ioctls.clear();
    EXPECT_EQ(korvid_set_flags("eth0", 1, 1), -1);
    EXPECT_EQ(korvid_set_running_flags("eth0", 0x40), -1);
    EXPECT_TRUE(fake().ioctls.empty());
}

// ---- applying a record ----------------------------------------------------------------------

TEST_F(LinkControlTest, ServerUpdateCopiesRunningBitEvenOnFailure)
{
    korvid_interface *intf = record("eth0", 2, 1500, 0x1003);
    EXPECT_EQ(korvid_interface_server_update(intf, 0x1043), 0);
    EXPECT_EQ(requests(), (req_list{{SIOCSIFRUNNING, 0x1043}}));
    EXPECT_EQ(intf->interface_flags, 0x1043);

    fake().ioctl_errno = {{SIOCSIFRUNNING, EIO}};
    intf->interface_flags = 0x1143;
    EXPECT_EQ(korvid_interface_server_update(intf, 0x0002), -1);
    EXPECT_EQ(intf->interface_flags, 0x1103);
}

struct client_case {
    const char *what;
    uint32_t rec_mtu;
    uint16_t rec_flags, static_flags, static_mask;
    uint32_t mtu;
    uint16_t flags;
    // Only 0 is used below: the fake then refuses every RTM_SETLINK, starting with the first.
    int nack_from; // index of the first refused RTM_SETLINK, -1 for none
    int result;
    std::vector<std::pair<uint32_t, int>> sent; // (ifi_flags, attribute type or -1)
    uint32_t after_mtu;
    uint16_t after_flags;
};

// The MTU is sent before the flags, and flags go as ifi_flags with no attribute. Static bits are
// forced onto the wanted word first: 0x1002 with static 0x1 under mask 0x1 gives 0x1003. A word
// that differs from the record only in the running bit sends nothing. A refused MTU still updates
// the record's MTU and stops before the flags, and refused flags are still stored. No interface
// request is ever made.
TEST_F(LinkControlTest, ClientUpdateTable)
{
    const client_case cases[] = {
        {"nothing changes", 1500, 0x1003, 0, 0, 1500, 0x1003, -1, 0, {}, 1500, 0x1003},
        {"mtu only", 1500, 0x1003, 0, 0, 9000, 0x1003, -1, 0, {{0, IFLA_MTU}}, 9000, 0x1003},
        {"flags only", 1500, 0x1003, 0, 0, 1500, 0x1002, -1, 0, {{0x1002, -1}}, 1500, 0x1002},
        // The carrier is the kernel's: a word that differs from the link only there (an
        // update carrying an older carrier) is not written, whichever way it differs.
        {"older carrier lost", 1500, 0x1043, 0, 0, 1500, 0x1003, -1, 0, {}, 1500, 0x1003},
        {"older carrier back", 1500, 0x1003, 0, 0, 1500, 0x1043, -1, 0, {}, 1500, 0x1043},
        {"carrier and up", 1500, 0x1043, 0, 0, 1500, 0x1002, -1, 0, {{0x1002, -1}}, 1500, 0x1002},
        {"static up, older carrier", 1500, 0x1043, 0x1, 0x1, 1500, 0x1002, -1, 0, {}, 1500, 0x1003},
        {"mtu refused stops before flags",
         1500,
         0x1003,
         0,
         0,
         9000,
         0x1002,
         0,
         -1,
         {{0, IFLA_MTU}},
         9000,
         0x1003},
        {"flags refused still stored",
         1500,
         0x1003,
         0,
         0,
         1500,
         0x1002,
         0,
         -1,
         {{0x1002, -1}},
         1500,
         0x1002},
        {"static up forced",
         1500,
         0x1002,
         0x1,
         0x1,
         1500,
         0x1002,
         -1,
         0,
         {{0x1003, -1}},
         1500,
         0x1003},
        {"static forcing gives the record's word",
         1500,
         0x1003,
         0x1,
         0x1,
         1500,
         0x1002,
         -1,
         0,
         {},
         1500,
         0x1003},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        korvid_interface *intf = record("eth0", 2, c.rec_mtu, c.rec_flags);
        intf->interface_static_flags = c.static_flags;
        intf->interface_static_flags_mask = c.static_mask;
        fake().sent.clear();
        fake().nack = c.nack_from == 0 ? EINVAL : 0;
        log_lines().clear();
        EXPECT_EQ(korvid_interface_client_update(intf, c.mtu, c.flags), c.result);
        ASSERT_EQ(fake().sent.size(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); i++) {
            EXPECT_EQ(sent_ifinfo(i)->ifi_index, 2);
            EXPECT_EQ(sent_ifinfo(i)->ifi_flags, c.sent[i].first);
            const struct rtattr *a = sent_attr(i);
            EXPECT_EQ(a == nullptr ? -1 : a->rta_type, c.sent[i].second);
        }
        EXPECT_EQ(intf->interface_mtu, c.after_mtu);
        EXPECT_EQ(intf->interface_flags, c.after_flags);
        EXPECT_TRUE(fake().ioctls.empty());
    }
    EXPECT_TRUE(logged("korvid_interface_client_update: korvid_interface_client_update: "
                       "<eth0> force static flags: 1002 -> 1003\n\n",
                       LOG_DEBUG));
}

// Forcing the static bits logs the word sent through set_static_flags.
TEST_F(LinkControlTest, ClientUpdateStaticFlagsLogs)
{
    korvid_interface *intf = record("eth0", 2, 1500, 0x1002);
    intf->interface_static_flags = 0x1;
    intf->interface_static_flags_mask = 0x1;
    EXPECT_EQ(korvid_interface_client_update(intf, 1500, 0x1002), 0);
    EXPECT_TRUE(
        logged("set_static_flags: set_static_flags: ifindex 2: set flags 1003\n\n", LOG_DEBUG));
}

// With secondary interfaces, flags go by interface request and only set bits: the link's 0x1002
// with wanted 0x0001 writes 0x1003. No RTM_SETLINK is sent, and the record stores the word it was
// given, even when the write fails.
TEST_F(LinkControlTest, ClientUpdateWithSecondaryInterfacesOnlySetsBits)
{
    korvid_use_secondary_interfaces = 1;
    korvid_interface *intf = record("eth0", 2, 1500, 0x1003);
    fake().links["eth0"].flags = 0x1002;
    EXPECT_EQ(korvid_interface_client_update(intf, 1500, 0x0001), 0);
    EXPECT_EQ(requests(), (req_list{{SIOCGIFFLAGS, 0}, {SIOCSIFFLAGS, 0x1003}}));
    EXPECT_EQ(intf->interface_flags, 0x0001);
    EXPECT_TRUE(fake().sent.empty());

    fake().ioctl_errno = {{SIOCSIFFLAGS, EPERM}};
    EXPECT_EQ(korvid_interface_client_update(intf, 1500, 0x0100), -1);
    EXPECT_EQ(intf->interface_flags, 0x0100);
}

// The current values passed in are compared with the record's, not with the fake link: when they
// match, nothing is sent. Otherwise the address goes first, then the MTU by RTM_SETLINK, and the
// flags under mask 0x1 by interface request. The first refusal ends the sequence.
TEST_F(LinkControlTest, ConfigureAppliesTheRecordsWishes)
{
    korvid_interface *intf = record("eth0", 2, 9000, 0x1003);
    const uint8_t wanted[6] = {2, 0, 0, 0, 0, 9};
    memcpy(intf->interface_mac, wanted, 6);
    fake().links["eth0"].flags = 0x1002;

    EXPECT_EQ(korvid_interface_configure(intf, wanted, 9000, 0x1003, 0x1), 0);
    EXPECT_TRUE(fake().sent.empty());
    EXPECT_TRUE(fake().ioctls.empty());

    const uint8_t current[6] = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(korvid_interface_configure(intf, current, 1500, 0x1002, 0x1), 0);
    ASSERT_EQ(fake().sent.size(), 2u);
    EXPECT_EQ(sent_attr(0)->rta_type, IFLA_ADDRESS);
    EXPECT_EQ(memcmp(sent_attr(0) + 1, wanted, 6), 0);
    EXPECT_EQ(sent_attr(1)->rta_type, IFLA_MTU);
    EXPECT_EQ(fake().links["eth0"].flags, 0x1003);

    fake().sent.clear();
    fake().nack = EINVAL;
    EXPECT_EQ(korvid_interface_configure(intf, nullptr, 1500, 0x1002, 0x1), -1);
    EXPECT_EQ(fake().sent.size(), 1u); // the first failure ends it
}

// Both calls return -1 without sending anything, whether or not an address is given.
TEST_F(LinkControlTest, BladeSetSendsNothing)
{
    const uint8_t mac[6] = {};
    EXPECT_EQ(korvid_blade_set(2, 1, mac), -1);
    EXPECT_EQ(korvid_blade_set(3, 1, nullptr), -1);
    EXPECT_TRUE(fake().sent.empty());
}

// Six bytes in upper-case hex separated by colons; a null address gives "(Null MAC)".
TEST(DumpMac, Formats)
{
    char buf[18];
    const uint8_t mac[6] = {0, 0x1b, 0xa, 0xff, 0x10, 0x9c};
    EXPECT_STREQ(dump_mac(mac, buf, sizeof(buf)), "00:1B:0A:FF:10:9C");
    EXPECT_STREQ(dump_mac(nullptr, buf, sizeof(buf)), "(Null MAC)");
}

// Short buffers get what snprintf would have written: cut, terminated, nothing past len.
TEST(DumpMac, ShortBuffersAsSnprintf)
{
    // For each length from 0 to 18, the result must equal snprintf into an 18-byte buffer cut to
    // that length. A length of 0 writes nothing, and no byte at or past len is touched, which the
    // '#' fill checks.
    const uint8_t mac[6] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54};
    for (const uint8_t *m : {mac, static_cast<const uint8_t *>(nullptr)}) {
        char want[18];
        if (m == nullptr)
            snprintf(want, sizeof(want), "(Null MAC)");
        else
            snprintf(want, sizeof(want), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3],
                     m[4], m[5]);
        for (size_t len = 0; len <= sizeof(want); len++) {
            char buf[20];
            memset(buf, '#', sizeof(buf));
            EXPECT_EQ(dump_mac(m, buf, len), buf);
            const std::string expect = std::string(want).substr(0, len > 0 ? len - 1 : 0);
            if (len > 0) {
                EXPECT_EQ(std::string(buf), expect) << "len " << len;
            }
            for (size_t i = len; i < sizeof(buf); i++)
                ASSERT_EQ(buf[i], '#') << "len " << len << " byte " << i;
        }
    }
}

} // namespace
