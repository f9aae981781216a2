// The protocol's in-process logic: link message parsing and filters, the grace countdown over
// my_interface_list, the name check of received creates and the add_interface command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ifuid.h"
#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"

namespace
{

// No test may reach the host's links: point the kernel seam at a simulator that is not there.
const int no_kernel = setenv("KORVID_SIMULATOR", "/nonexistent/korvid-unit-test.sock", 1);

std::vector<std::string> lines;
void capture(int, const char *line)
{
    lines.emplace_back(line);
}

bool logged(const std::string &text)
{
    for (const auto &l : lines)
        if (l == text)
            return true;
    return false;
}

bool logged_containing(const std::string &text)
{
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// A link message as the netlink layer hands it over: the ifinfomsg and the attribute table.
class link_msg
{
  public:
    link_msg(const char *name, uint16_t type = 1, uint32_t flags = 0x1043, int index = 3)
    {
        ifi.ifi_type = type;
        ifi.ifi_index = index;
        ifi.ifi_flags = flags;
        if (name != nullptr)
            add(IFLA_IFNAME, name, strlen(name) + 1);
        uint32_t mtu = 1500;
        add(IFLA_MTU, &mtu, sizeof(mtu));
    }
    link_msg &add(int type, const void *data, size_t len)
    {
        size_t off = buf.size();
        buf.resize(off + RTA_SPACE(len));
        auto *rta = reinterpret_cast<rtattr *>(buf.data() + off);
        rta->rta_type = static_cast<unsigned short>(type);
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        memcpy(RTA_DATA(rta), data, len);
        offsets.emplace_back(type, off);
        return *this;
    }
    link_msg &xflags(uint16_t x) { return add(IFLA_XFLAGS, &x, sizeof(x)); }
    link_msg &kind(const char *k)
    {
        std::vector<uint8_t> nested(RTA_SPACE(strlen(k)));
        auto *rta = reinterpret_cast<rtattr *>(nested.data());
        rta->rta_type = IFLA_INFO_KIND;
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(strlen(k)));
        memcpy(RTA_DATA(rta), k, strlen(k));
        return add(IFLA_LINKINFO, nested.data(), nested.size());
    }
    int newlink() { return korvid_protocol_interface_newlink(&ifi, table()); }
    int dellink() { return korvid_protocol_interface_dellink(&ifi, table()); }

    ifinfomsg ifi = {};

  private:
    rtattr **table()
    {
        for (auto &t : tb)
            t = nullptr;
        for (auto [type, off] : offsets)
            tb[type] = reinterpret_cast<rtattr *>(buf.data() + off);
        return tb;
    }
    std::vector<uint8_t> buf;
    std::vector<std::pair<int, size_t>> offsets;
    rtattr *tb[__IFLA_MAX] = {};
};

korvid_interface *local_record(const char *name, uint16_t flags, uint16_t grace)
{
    korvid_interface *intf =
        korvid_protocol_interface_alloc(name, 0, nullptr, flags, 1500, ifname2ifuid(name), 2);
    intf->grace_time_seconds = grace;
    SLIST_INSERT_HEAD(&my_interface_list, intf, interface_next);
    return intf;
}

korvid_interface_conf *conf_entry(const char *name)
{
    return korvid_interface_conf_lookup_by_name(name, 1);
}

class Protocol : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        (void)no_kernel;
        event_init();
    }
    void SetUp() override
    {
        lines.clear();
        korvid_log_set_sink(capture);
        korvid_protocol_mode = KORVID_MODE_CLIENT;
        korvid_local_grace_time = 30;
        korvid_tcp_server = nullptr;
    }
    void TearDown() override
    {
        while (korvid_interface *i = SLIST_FIRST(&my_interface_list)) {
            SLIST_REMOVE_HEAD(&my_interface_list, interface_next);
            free(i);
        }
        while (korvid_interface_conf *c = SLIST_FIRST(&korvid_interface_conf_list)) {
            SLIST_REMOVE_HEAD(&korvid_interface_conf_list, next);
            free(c->ifname);
            free(c->secondary);
            free(c);
        }
        if (event_initialized(&ev_protocol_gr))
            event_del(&ev_protocol_gr);
        korvid_log_set_sink(nullptr);
    }
};

// ---- link messages -------------------------------------------------------------------------

TEST_F(Protocol, LinkKindAndTypeFilterOnTheClient)
{
    // The kind is compared over its own length: an empty kind or a leading part of ng_eiface
    // counts as ng_eiface.
    struct {
        const char *kind; // nullptr: no IFLA_LINKINFO
        uint16_t type;
        const char *expect;
    } cases[] = {
        {nullptr, 1, "server not connected, ignore message\n"},
        {"ng_eiface", 1, "drop message from interface type 1 ng_eiface 1\n\n"},
        {"ng_", 1, "drop message from interface type 1 ng_eiface 1\n\n"},
        {"", 1, "drop message from interface type 1 ng_eiface 1\n\n"},
        {"ng_eifaces", 1, "server not connected, ignore message\n"},
        {"veth", 1, "server not connected, ignore message\n"},
        {nullptr, 772, "drop message from interface type 304 ng_eiface 0\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind != nullptr ? c.kind : "(none)");
        lines.clear();
        link_msg m("eth1", c.type);
        if (c.kind != nullptr)
            m.kind(c.kind);
        EXPECT_EQ(m.newlink(), 0);
        EXPECT_TRUE(logged(std::string("korvid_protocol_interface_newlink: "
                                       "korvid_protocol_interface_newlink: ") +
                           c.expect));
    }
}

TEST_F(Protocol, FirstLinesShowTheMessageValues)
{
    link_msg m("eth0", 1, 0x1003, 7);
    m.xflags(0x00a0);
    m.newlink();
    char expect[160];
    snprintf(expect, sizeof(expect),
             "korvid_protocol_interface_newlink: korvid_protocol_interface_newlink:"
             "      name=eth0 type=1 index=7 ifuid=0x%08x flags=1003 xflags=00a0\n\n",
             ntohl(ifname2ifuid("eth0")));
    EXPECT_TRUE(logged(expect));
}

TEST_F(Protocol, MalformedAttributesAreReadWithinTheirLength)
{
    // Short fixed-size attributes are taken as absent; an unterminated name is cut at its
    // attribute's end. The sanitizer build checks that nothing is read beyond.
    link_msg m(nullptr);
    const char name[4] = {'e', 't', 'h', '9'};
    m.add(IFLA_IFNAME, name, sizeof(name));
    const uint8_t one = 0x40;
    m.add(IFLA_XFLAGS, &one, 1);
    const uint8_t shortmac[3] = {1, 2, 3};
    m.add(IFLA_ADDRESS, shortmac, sizeof(shortmac));
    m.add(IFLA_BLADEINFO, &one, 1);
    m.add(IFLA_PROMISCUITY, &one, 1);
    m.add(IFLA_LINKINFO, &one, 1);
    EXPECT_EQ(m.newlink(), 0);
    EXPECT_TRUE(logged_containing("name=eth9 type=1 index=3"));
    EXPECT_TRUE(logged_containing("xflags=0000"));
    // Not taken for ZELVO_REMOTE: went on to the client's checks.
    EXPECT_TRUE(logged_containing("server not connected"));
}

TEST_F(Protocol, RemoteLinkDropsItsLocalRecordUnlessIgnored)
{
    local_record("eth5", 0x1043, 0);
    local_record("eth6", 0x1043, 0);
    link_msg m("eth5");
    m.xflags(ZELVO_REMOTE);
    EXPECT_EQ(m.newlink(), 0);
    EXPECT_TRUE(logged("korvid_protocol_interface_newlink: korvid_protocol_interface_newlink: "
                       "ignore ZELVO_REMOTE iface\n\n"));
    ASSERT_NE(SLIST_FIRST(&my_interface_list), nullptr);
    EXPECT_STREQ(SLIST_FIRST(&my_interface_list)->interface_name, "eth6");
    EXPECT_EQ(SLIST_NEXT(SLIST_FIRST(&my_interface_list), interface_next), nullptr);

    // The ignore rule comes first: the record of an ignored link stays.
    conf_entry("eth6")->ignore = 1;
    link_msg m6("eth6");
    m6.xflags(ZELVO_REMOTE);
    m6.newlink();
    EXPECT_TRUE(logged("korvid_protocol_interface_newlink: korvid_protocol_interface_newlink: "
                       "ignore interface name eth6\n\n"));
    EXPECT_STREQ(SLIST_FIRST(&my_interface_list)->interface_name, "eth6");
}

TEST_F(Protocol, DellinkRemovesTheLocalRecordOfThatName)
{
    local_record("eth7", 0x1043, 0);
    local_record("eth8", 0x1043, 0);
    link_msg m("eth7");
    EXPECT_EQ(m.dellink(), 0);
    EXPECT_TRUE(logged("korvid_protocol_interface_dellink: korvid_protocol_interface_dellink() "
                       "<eth7>\n\n"));
    ASSERT_NE(SLIST_FIRST(&my_interface_list), nullptr);
    EXPECT_STREQ(SLIST_FIRST(&my_interface_list)->interface_name, "eth8");
    EXPECT_EQ(SLIST_NEXT(SLIST_FIRST(&my_interface_list), interface_next), nullptr);
}

// ---- grace countdown -----------------------------------------------------------------------

TEST_F(Protocol, GraceExpiresOnTheNthTickAndOnlySwitchesTheCarrierOff)
{
    korvid_interface *a = local_record("eth1", 0x1043, 3);
    korvid_interface *b = local_record("eth2", 0x1043, 1);
    korvid_interface *coloc = local_record("eth3", 0x1043, 0); // no grace: never touched
    evtimer_set(&ev_protocol_gr, korvid_gr_cb, nullptr);

    korvid_gr_cb(-1, EV_TIMEOUT, nullptr);
    EXPECT_EQ(b->grace_time_seconds, 0);
    EXPECT_EQ(b->interface_flags, 0x1003);
    EXPECT_EQ(a->grace_time_seconds, 2);
    EXPECT_EQ(a->interface_flags, 0x1043);

    korvid_gr_cb(-1, EV_TIMEOUT, nullptr);
    korvid_gr_cb(-1, EV_TIMEOUT, nullptr);
    EXPECT_EQ(a->grace_time_seconds, 0);
    EXPECT_EQ(a->interface_flags, 0x1003);
    EXPECT_EQ(coloc->grace_time_seconds, 0);
    EXPECT_EQ(coloc->interface_flags, 0x1043);

    // Expired ports stay in the list, and the timer goes on.
    int n = 0;
    korvid_interface *i;
    SLIST_FOREACH(i, &my_interface_list, interface_next)
    n++;
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(event_pending(&ev_protocol_gr, EV_TIMEOUT, nullptr));
    EXPECT_FALSE(logged_containing("korvid_gr_cb"));
}

TEST_F(Protocol, EmptyListOnlyReArmsTheTimer)
{
    evtimer_set(&ev_protocol_gr, korvid_gr_cb, nullptr);
    korvid_gr_cb(-1, EV_TIMEOUT, nullptr);
    EXPECT_TRUE(event_pending(&ev_protocol_gr, EV_TIMEOUT, nullptr));
}

// ---- received creates: the interface name -------------------------------------------------

TEST(ProtocolNames, OnlyKernelNamesThatCannotChangeTheCommandLine)
{
    struct {
        std::string field; // bytes of the 16-byte field, zero-padded
        bool valid;
    } cases[] = {
        {"eth1", true},
        {"a", true},
        {"fp0.100", true},
        {"eth-1_x@y", true},
        {"abcdefghijklmno", true}, // 15 characters
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"eth1 mtu=1", false},
        {"eth\t1", false},
        {"eth\n1", false},
        {"a/b", false},
        {"eth0:1", false},
        {"eth\x7f", false},
        {"eth\xc3\xa9", false},
        {"abcdefghijklmnop", false}, // 16 characters: no NUL in the field
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        char field[16] = {};
        memcpy(field, c.field.data(), std::min(c.field.size(), sizeof(field)));
        EXPECT_EQ(korvid_protocol_ifname_valid(field, sizeof(field)), c.valid);
    }
}

TEST_F(Protocol, RefusedNameIsLoggedPrintablyAndCostsTheConnection)
{
    korvid_protocol_mode = KORVID_MODE_SERVER;
    korvid_packet_interface pkt = {};
    memcpy(pkt.pkt_intf_name, "e1 x\n", 5);
    EXPECT_EQ(korvid_protocol_packet_interface_create_read(nullptr, &pkt), -1);
    EXPECT_TRUE(logged("korvid_protocol_packet_interface_create_read: "
                       "korvid_protocol_packet_interface_create_read: refused create request: "
                       "\"e1 x\\x0a\" is not a valid interface name\n\n"));
    memset(pkt.pkt_intf_name, 'A', sizeof(pkt.pkt_intf_name));
    EXPECT_EQ(korvid_protocol_packet_interface_create_read(nullptr, &pkt), -1);
    EXPECT_TRUE(logged_containing("\"AAAAAAAAAAAAAAAA\" is not a valid interface name"));
}

// ---- the add_interface command line --------------------------------------------------------

TEST(ProtocolAddInterface, CommandLineFormat)
{
    const uint8_t mac1[6] = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
    const uint8_t mac2[6] = {0xfe, 0xff, 0x00, 0x10, 0xab, 0x01};
    struct {
        const char *name;
        const uint8_t *mac;
        int flags, xflags, mtu;
        uint8_t blade, cpblade;
        const char *line;
    } cases[] = {
        {"eth1", mac1, 0x1043, 0x00a0, 1500, 2, 1,
         "eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1"},
        {"fp7", mac2, 0x1, 0x03a0, 9000, 12, 255,
         "fp7 mac=fe:ff:0:10:ab:1 mtu=9000 flags=0001 xflags=03a0 blade=12 cpblade=255"},
        {"x", nullptr, 0, 0x00a0, 68, 0, 0,
         "x mac=0:0:0:0:0:0 mtu=68 flags=0000 xflags=00a0 blade=0 cpblade=0"},
    };
    for (const auto &c : cases) {
        char buf[512];
        int n = korvid_protocol_add_interface_line(buf, sizeof(buf), c.name, c.mac, c.flags,
                                                   c.xflags, c.mtu, c.blade, c.cpblade);
        EXPECT_STREQ(buf, c.line);
        EXPECT_EQ(n, static_cast<int>(strlen(c.line)));
    }
    char small[8];
    EXPECT_EQ(korvid_protocol_add_interface_line(small, sizeof(small), "eth1", mac1, 0, 0, 0, 0, 0),
              7);
    EXPECT_STREQ(small, "eth1 ma");
}

} // namespace
