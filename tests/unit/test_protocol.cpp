// The protocol's in-process logic: link message parsing and filters, the grace countdown over
// my_interface_list, the name check of received creates and the add_interface command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fake_kseam.h"
#include "kseam.h"
#include "ifuid.h"
#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_netlink.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"
#include "korvid_view.h"
#include "log_capture.h"

using namespace log_capture;

namespace
{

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

const uint8_t mac_m[6] = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
const uint8_t mac_n[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// A record of my_interface_list; by default a zelvo port, as the kernel last reported it.
korvid_interface *local_record(const char *name, uint16_t flags, uint16_t grace, uint32_t uid = 0,
                               uint16_t xflags = ZELVO_LOCAL | ZELVO_PORT)
{
    korvid_interface *intf = korvid_protocol_interface_alloc(
        name, 0, nullptr, flags, 1500, uid != 0 ? uid : ifname2ifuid(name), 2);
    intf->grace_time_seconds = grace;
    intf->interface_xflags = xflags;
    korvid_interface_list_insert(&my_interface_list, intf);
    return intf;
}

korvid_interface_conf *conf_entry(const char *name)
{
    return korvid_interface_conf_lookup_by_name(name, 1);
}

// A peer on one end of a socket pair; the test reads what the daemon sends from the other.
struct test_peer {
    korvid_peer *peer = nullptr;
    int far = -1;
    ~test_peer()
    {
        if (far >= 0)
            close(far);
    }
};

void no_read(int, short, void *) {}

void make_peer(test_peer &tp)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    tp.peer = korvid_peer_add(sv[0], no_read);
    ASSERT_NE(tp.peer, nullptr);
    tp.far = sv[1];
}

struct packet {
    int type;
    uint32_t uid; // network order
    uint32_t mtu;
    uint16_t flags;
    std::string name;
    std::vector<uint8_t> mac;
    int blade;
};

std::vector<packet> sent(const test_peer &tp)
{
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = recv(tp.far, buf, sizeof(buf), 0)) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    std::vector<packet> out;
    EXPECT_EQ(bytes.size() % KORVID_PACKET_SIZE, 0u);
    for (size_t off = 0; off + KORVID_PACKET_SIZE <= bytes.size(); off += KORVID_PACKET_SIZE) {
        korvid_packet_header h;
        korvid_packet_interface i;
        memcpy(&h, bytes.data() + off, sizeof(h));
        memcpy(&i, bytes.data() + off + sizeof(h), sizeof(i));
        EXPECT_EQ(h.pkt_len, KORVID_PACKET_SIZE);
        out.push_back({h.pkt_type, i.pkt_intf_ifuid, ntohl(i.pkt_intf_mtu), ntohs(i.pkt_intf_flags),
                       std::string(i.pkt_intf_name, strnlen(i.pkt_intf_name, 16)),
                       std::vector<uint8_t>(i.pkt_intf_mac, i.pkt_intf_mac + 6),
                       i.pkt_intf_fpbladeid});
    }
    return out;
}

korvid_interface *peer_record(korvid_peer *peer, const char *name, uint32_t uid, uint16_t flags,
                              uint32_t index)
{
    korvid_interface *intf =
        korvid_protocol_interface_alloc(name, index, mac_m, flags, 1500, uid, 2);
    korvid_interface_list_insert(&peer->peer_interface_list, intf);
    return intf;
}

korvid_packet_interface wire(const char *name, uint32_t uid, uint16_t flags, uint32_t mtu = 1500,
                             const uint8_t *mac = mac_m, uint8_t blade = 2)
{
    korvid_packet_interface pkt = {};
    pkt.pkt_intf_ifuid = uid;
    pkt.pkt_intf_mtu = htonl(mtu);
    pkt.pkt_intf_flags = htons(flags);
    snprintf(pkt.pkt_intf_name, sizeof(pkt.pkt_intf_name), "%s", name);
    memcpy(pkt.pkt_intf_mac, mac, 6);
    pkt.pkt_intf_fpbladeid = blade;
    return pkt;
}

void clear_conf()
{
    while (korvid_interface_conf *c = SLIST_FIRST(&korvid_interface_conf_list)) {
        SLIST_REMOVE_HEAD(&korvid_interface_conf_list, next);
        free(c->ifname);
        free(c->secondary);
        free(c);
    }
}

int list_size(const sinterface_list &list)
{
    int n = 0;
    const korvid_interface *i;
    SLIST_FOREACH(i, &list, interface_next)
    n++;
    return n;
}

class Protocol : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { event_init(); }
    void SetUp() override
    {
        // The in-memory kernel of fake_kseam: it acks every netlink request, and its interface
        // requests fail with ENODEV for a link it was not given.
        fake_kseam::reset();
        log_lines().clear();
        korvid_log_set_sink(capture);
        korvid_protocol_mode = KORVID_MODE_CLIENT;
        korvid_local_grace_time = 30;
        korvid_blade_id = 1;
        korvid_tcp_server = nullptr;
    }
    void server()
    {
        korvid_mode = KORVID_MODE_SERVER;
        korvid_protocol_mode = KORVID_MODE_SERVER;
    }
    void TearDown() override
    {
        korvid_mode = KORVID_MODE_CLIENT; // frees the peers' records without the kernel
        korvid_peer_flush(0);
        korvid_mode = 0;
        korvid_tcp_server = nullptr;
        while (korvid_interface *i = SLIST_FIRST(&my_interface_list)) {
            korvid_interface_list_remove(&my_interface_list, i);
            free(i);
        }
        clear_conf();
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
        log_lines().clear();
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

TEST_F(Protocol, PortsInGraceAreCountedInAndOut)
{
    // The status line reads the count, not the list: each way into grace and out of it must
    // keep it in step.
    server();
    korvid_local_grace_time = 5;
    evtimer_set(&ev_protocol_gr, korvid_gr_cb, nullptr);
    const unsigned base = korvid_stats.ports_in_grace;
    auto in_grace = [&] { return korvid_stats.ports_in_grace - base; };

    test_peer a, b;
    make_peer(a);
    for (const char *name : {"eth1", "eth2", "eth3"})
        peer_record(a.peer, name, ifname2ifuid(name), 0x1043, 4)->interface_xflags =
            ZELVO_LOCAL | ZELVO_PORT;
    korvid_peer_del(a.peer, 0);
    EXPECT_EQ(in_grace(), 3u);

    // Taken back by its client: out of grace.
    make_peer(b);
    korvid_packet_interface pkt = wire("eth1", ifname2ifuid("eth1"), 0x1043);
    ASSERT_EQ(korvid_protocol_packet_interface_create_read(b.peer, &pkt), 0);
    EXPECT_EQ(in_grace(), 2u);
    EXPECT_EQ(korvid_view_status_line(),
              "1 peer, 1 port, " + std::to_string(base + 2) + " in grace");

    // Four ticks of five leave eth2 and eth3 in grace; eth4 enters with three seconds.
    for (int i = 0; i < 4; i++)
        korvid_gr_cb(-1, EV_TIMEOUT, nullptr);
    EXPECT_EQ(in_grace(), 2u);
    local_record("eth4", 0x1043, 3);
    EXPECT_EQ(in_grace(), 3u);
    korvid_gr_cb(-1, EV_TIMEOUT, nullptr);
    EXPECT_EQ(in_grace(), 1u); // eth2 and eth3 expired

    // Deleted links: an expired one was counted out already, one in grace is now.
    link_msg gone2("eth2");
    gone2.dellink();
    EXPECT_EQ(in_grace(), 1u);
    link_msg gone4("eth4");
    gone4.dellink();
    EXPECT_EQ(in_grace(), 0u);
}

TEST_F(Protocol, EmptyListOnlyReArmsTheTimer)
{
    evtimer_set(&ev_protocol_gr, korvid_gr_cb, nullptr);
    korvid_gr_cb(-1, EV_TIMEOUT, nullptr);
    EXPECT_TRUE(event_pending(&ev_protocol_gr, EV_TIMEOUT, nullptr));
}

TEST_F(Protocol, InitRegistersTheCallbacksAndArmsTheGraceTimerOnServersOnly)
{
    for (int mode : {KORVID_MODE_SERVER, KORVID_MODE_CLIENT}) {
        SCOPED_TRACE(mode);
        korvid_mode = mode;
        if (event_initialized(&ev_protocol_gr))
            event_del(&ev_protocol_gr);
        ASSERT_EQ(korvid_protocol_init(static_cast<uint32_t>(mode)), 0);
        EXPECT_EQ(korvid_protocol_mode, static_cast<uint32_t>(mode));
        EXPECT_EQ(event_initialized(&ev_protocol_gr) &&
                      event_pending(&ev_protocol_gr, EV_TIMEOUT, nullptr),
                  mode == KORVID_MODE_SERVER);
        EXPECT_EQ(korvid_protocol_close(), 0);
        EXPECT_FALSE(event_initialized(&ev_protocol_gr) &&
                     event_pending(&ev_protocol_gr, EV_TIMEOUT, nullptr));
        // Closed: nothing of ours is left registered.
        EXPECT_EQ(korvid_netlink_unregister_callbacks(&korvid_protocol_nl_cb), -1);
    }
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

// The line is built by hand: it must read exactly as the printf format would, for any value
// and any buffer, cut and terminated the same way.
TEST(ProtocolAddInterface, SameAsPrintfFormat)
{
    const uint8_t macs[][6] = {{0, 0, 0, 0, 0, 0},
                               {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                               {0x0f, 0x10, 0xa0, 0x01, 0x99, 0xf0}};
    struct {
        int flags, xflags, mtu;
        uint8_t blade, cpblade;
    } values[] = {
        {0, 0, 0, 0, 0},
        {0xffff, 0x1, 1, 255, 255},
        {0x12345, 0xabcdef, 2147483647, 9, 10},
        {-1, -0x8000, -1, 100, 99},
        {0x10, 0xfff, -2147483647 - 1, 1, 0},
    };
    const std::string longname(300, 'n');
    const char *names[] = {"", "eth0", "a-fifteen-chars", longname.c_str()};
    for (const char *name : names) {
        for (const auto &mac : macs) {
            for (const auto &v : values) {
                for (size_t size : {size_t{0}, size_t{1}, size_t{5}, size_t{40}, size_t{512}}) {
                    char want[600], got[600];
                    memset(want, '#', sizeof(want));
                    memset(got, '#', sizeof(got));
                    int n = snprintf(want, size,
                                     "%s mac=%x:%x:%x:%x:%x:%x mtu=%d flags=%04x xflags=%04x "
                                     "blade=%u cpblade=%u",
                                     name, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], v.mtu,
                                     v.flags, v.xflags, v.blade, v.cpblade);
                    if (static_cast<size_t>(n) >= size)
                        n = size > 0 ? static_cast<int>(size - 1) : 0;
                    EXPECT_EQ(korvid_protocol_add_interface_line(got, size, name, mac, v.flags,
                                                                 v.xflags, v.mtu, v.blade,
                                                                 v.cpblade),
                              n);
                    ASSERT_EQ(memcmp(got, want, sizeof(got)), 0)
                        << "size " << size << ": " << std::string(want, strnlen(want, size));
                }
            }
        }
    }
}

// ---- server: received creates and updates ------------------------------------------------

TEST_F(Protocol, CreateForAPortOwnedByAPeer)
{
    server();
    test_peer a, b;
    make_peer(a);
    make_peer(b);
    korvid_interface *owned = peer_record(a.peer, "eth1", 0x11, 0x1043, 4);

    // Another peer's create is refused and costs that peer its connection; the owner keeps it.
    korvid_packet_interface pkt = wire("eth1", 0x11, 0x1043);
    EXPECT_EQ(korvid_protocol_packet_interface_create_read(b.peer, &pkt), -1);
    EXPECT_TRUE(logged("korvid_protocol_packet_interface_create_read: "
                       "korvid_protocol_packet_interface_create_read: eth1 already advertised by "
                       "another peer\n\n"));
    EXPECT_EQ(SLIST_FIRST(&a.peer->peer_interface_list), owned);
    EXPECT_EQ(list_size(b.peer->peer_interface_list), 0);

    // The owner advertising it again changes nothing.
    EXPECT_EQ(korvid_protocol_packet_interface_create_read(a.peer, &pkt), 0);
    EXPECT_TRUE(logged("korvid_protocol_packet_interface_create_read: "
                       "korvid_protocol_packet_interface_create_read: eth1 already advertised by "
                       "same peer\n\n"));
    EXPECT_EQ(list_size(a.peer->peer_interface_list), 1);
    EXPECT_TRUE(sent(a).empty());
    EXPECT_TRUE(sent(b).empty());

    // An ignored name is not recorded at all.
    conf_entry("skip*")->ignore = 1;
    pkt = wire("skip0", 0x12, 0x1043);
    EXPECT_EQ(korvid_protocol_packet_interface_create_read(b.peer, &pkt), 0);
    EXPECT_TRUE(logged_containing("ignore create request for interface skip0\n\n"));
    EXPECT_EQ(korvid_interface_lookup_by_name("skip0"), nullptr);
}

TEST_F(Protocol, CreateForAPortOfAnEndedConnectionBindsIt)
{
    // A client re-executed itself: its new connection's create is read before the end of the
    // old one, which has reached the socket but not yet the daemon.
    server();
    test_peer old_conn, new_conn;
    make_peer(old_conn);
    make_peer(new_conn);
    korvid_interface *port = peer_record(old_conn.peer, "eth1", 0x11, 0x1043, 4);
    port->interface_xflags = 0x00a0;
    close(old_conn.far);
    old_conn.far = -1;

    korvid_packet_interface pkt = wire("eth1", 0x11, 0x1043);
    EXPECT_EQ(korvid_protocol_packet_interface_create_read(new_conn.peer, &pkt), 0);
    EXPECT_FALSE(logged_containing("already advertised by another peer"));
    EXPECT_TRUE(logged_containing("eth1: the connection that advertised it has ended\n\n"));
    EXPECT_TRUE(logged_containing("eth1 already detected (graceful restart mode)."));
    EXPECT_EQ(SLIST_FIRST(&new_conn.peer->peer_interface_list), port);
    EXPECT_EQ(list_size(new_conn.peer->peer_interface_list), 1);
    EXPECT_TRUE(SLIST_EMPTY(&my_interface_list));
}

TEST_F(Protocol, ReturningClientTakesBackItsPortsInGraceOrExpired)
{
    server();
    for (uint16_t grace : {12, 0}) {
        SCOPED_TRACE(grace);
        test_peer a;
        make_peer(a);
        korvid_interface *kept = local_record("eth2", 0x1003, grace, 0x22);
        kept->interface_mtu = 9000;
        kept->interface_index = 6;
        memcpy(kept->interface_mac, mac_n, 6);

        korvid_packet_interface pkt = wire("eth2", 0x22, 0x1043, 1500, mac_m);
        EXPECT_EQ(korvid_protocol_packet_interface_create_read(a.peer, &pkt), 0);
        EXPECT_TRUE(logged_containing(
            "eth2 already detected (graceful restart mode). Bind it to peer\n\n"));
        // Moved, not copied: the same record, now the peer's, with no grace left.
        EXPECT_EQ(SLIST_FIRST(&a.peer->peer_interface_list), kept);
        EXPECT_TRUE(SLIST_EMPTY(&my_interface_list));
        EXPECT_EQ(kept->grace_time_seconds, 0);
        EXPECT_EQ(kept->interface_flags & KORVID_IFF_RUNNING, KORVID_IFF_RUNNING);

        // The client is told the state the server kept: its MTU and address.
        auto pkts = sent(a);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_EQ(pkts[0].type, PKT_INTERFACE_UPDATE);
        EXPECT_EQ(pkts[0].name, "eth2");
        EXPECT_EQ(pkts[0].uid, 0x22u);
        EXPECT_EQ(pkts[0].mtu, 9000u);
        EXPECT_EQ(pkts[0].flags, kept->interface_flags);
        EXPECT_EQ(pkts[0].mac, std::vector<uint8_t>(mac_n, mac_n + 6));
        korvid_peer_del(a.peer, 0); // back into grace for the next round
        korvid_interface *back = SLIST_FIRST(&my_interface_list);
        korvid_interface_list_remove(&my_interface_list, back);
        free(back);
    }
}

// ethal and ethba share one uid: a port is its uid and its name, in its own peer's list.
TEST_F(Protocol, PortsSharingAUidAreKeptApart)
{
    server();
    const uint32_t uid = ifname2ifuid("ethal");
    ASSERT_EQ(uid, ifname2ifuid("ethba"));
    for (bool one_blade : {true, false}) {
        SCOPED_TRACE(one_blade ? "one blade" : "two blades");
        test_peer a, b;
        make_peer(a);
        make_peer(b);
        korvid_interface *al = peer_record(a.peer, "ethal", uid, 0x1003, 4);
        korvid_interface *ba = peer_record(one_blade ? a.peer : b.peer, "ethba", uid, 0x1003, 5);
        test_peer &ba_owner = one_blade ? a : b;

        // Each carrier reaches its own record only (the kernel is absent: results unused).
        korvid_packet_interface pkt = wire("ethal", uid, 0x1043);
        (void)korvid_protocol_packet_interface_update_read(a.peer, &pkt);
        EXPECT_EQ(al->interface_flags & KORVID_IFF_RUNNING, KORVID_IFF_RUNNING);
        EXPECT_EQ(ba->interface_flags & KORVID_IFF_RUNNING, 0);
        pkt = wire("ethba", uid, 0x1043);
        (void)korvid_protocol_packet_interface_update_read(ba_owner.peer, &pkt);
        EXPECT_EQ(ba->interface_flags & KORVID_IFF_RUNNING, KORVID_IFF_RUNNING);
        EXPECT_FALSE(logged_containing("refused"));
        EXPECT_FALSE(logged_containing("not found"));

        // An operator's change of a zelvo port goes to the peer whose list holds the record.
        sent(a);
        sent(b);
        const ifla_bladeinfo bi = {2, 1};
        link_msg m("ethba", 1, 0x1003, 5);
        m.xflags(ZELVO_LOCAL | ZELVO_PORT).add(IFLA_BLADEINFO, &bi, sizeof(bi));
        (void)m.newlink();
        auto to_owner = sent(ba_owner);
        ASSERT_EQ(to_owner.size(), 1u);
        EXPECT_EQ(to_owner[0].name, "ethba");
        EXPECT_TRUE(sent(one_blade ? b : a).empty());
        korvid_mode = KORVID_MODE_CLIENT; // the records go without the kernel
        korvid_peer_del(a.peer, 0);
        korvid_peer_del(b.peer, 0);
        korvid_mode = KORVID_MODE_SERVER;
    }
}

// A port the server does not mirror costs that port only: nothing created, one line per port
// (per connection for a limit), its later creates and updates ignored, the peer kept.
TEST_F(Protocol, RefusedPortsCostOnlyThatPort)
{
    server();
    conf_entry("skip*")->ignore = 1;
    local_record("mgmt0", 0x1043, 0, 0, 0); // a control-plane port, not a zelvo port
    local_record("lo", 0x0049, 0, 0, 0);    // loopback
    local_record("left0", 0x1003, 0, 0, ZELVO_LOCAL | ZELVO_PORT); // an expired zelvo port
    test_peer a, b;
    make_peer(a);
    make_peer(b);
    korvid_peer_max_ports = 3;
    korvid_max_ports = 5;
    peer_record(a.peer, "a1", ifname2ifuid("a1"), 0x1003, 0);
    peer_record(a.peer, "a2", ifname2ifuid("a2"), 0x1003, 0);
    peer_record(b.peer, "b1", ifname2ifuid("b1"), 0x1003, 0);

    struct {
        const char *what;
        test_peer *from;
        const char *name;
        int prio;
        const char *line; // nullptr: no line at that priority
    } cases[] = {
        {"ignored", &a, "skip0", LOG_DEBUG, "ignore create request for interface skip0\n\n"},
        {"management port", &a, "mgmt0", LOG_ERR,
         "port mgmt0 refused: the control plane's link mgmt0 (index 0) is not a zelvo port"},
        {"loopback", &a, "lo", LOG_ERR, "port lo refused: the control plane's link lo"},
        {"bind within the limit", &a, "left0", LOG_INFO, "left0 already detected"},
        {"over peer_max_ports", &a, "a4", LOG_ERR,
         "port a4 refused: peer_max_ports 3 reached (3 ports)"},
        {"over peer_max_ports again", &a, "a5", LOG_DEBUG, "port a5 refused: peer_max_ports"},
        {"over max_ports", &b, "left1", LOG_ERR, nullptr},
    };
    // left1 is not known: a new port, over max_ports (a1 a2 b1 left0 = 4 < 5 would pass):
    // fill the server up to the limit first.
    peer_record(b.peer, "b2", ifname2ifuid("b2"), 0x1003, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log_lines().clear();
        korvid_packet_interface pkt = wire(c.name, ifname2ifuid(c.name), 0x1043);
        EXPECT_EQ(korvid_protocol_packet_interface_create_read(c.from->peer, &pkt), 0);
        if (c.line != nullptr)
            EXPECT_TRUE(logged_containing(c.line));
        else
            EXPECT_TRUE(
                logged_containing("port left1 refused: max_ports 5 reached (5 remote ports)"));
        if (c.prio == LOG_INFO)
            continue; // bound, not refused
        // Advertised again, and updated: ignored quietly, the peer stays.
        log_lines().clear();
        EXPECT_EQ(korvid_protocol_packet_interface_create_read(c.from->peer, &pkt), 0);
        pkt = wire(c.name, ifname2ifuid(c.name), 0x1003);
        EXPECT_EQ(korvid_protocol_packet_interface_update_read(c.from->peer, &pkt), 0);
        EXPECT_FALSE(logged_containing("refused:"));
        EXPECT_TRUE(logged_containing("ignore update for refused interface"));
    }
    // Nothing reached the control plane's links.
    EXPECT_EQ(korvid_interface_list_lookup_by_name(&my_interface_list, "mgmt0")->interface_flags,
              0x1043);
    EXPECT_EQ(korvid_peer_lookup_by_ifname("lo"), nullptr);
    EXPECT_EQ(a.peer->peer_port_count, 3u);

    // A port never advertised on the connection still costs the connection, even when the
    // same name is refused on another.
    korvid_packet_interface pkt = wire("a4", ifname2ifuid("a4"), 0x1003);
    EXPECT_EQ(korvid_protocol_packet_interface_update_read(b.peer, &pkt), -1);
    pkt = wire("skip0", ifname2ifuid("skip0") ^ 1, 0x1003); // another uid: another port
    EXPECT_EQ(korvid_protocol_packet_interface_update_read(a.peer, &pkt), -1);
    korvid_peer_max_ports = 4096;
    korvid_max_ports = 65536;
}

// A peer cannot make the server remember refused ports without end.
TEST_F(Protocol, RefusedPortsOfOneConnectionAreBounded)
{
    server();
    conf_entry("skip*")->ignore = 1;
    test_peer a;
    make_peer(a);
    char name[16];
    for (int i = 0; i < 4096; i++) {
        snprintf(name, sizeof(name), "skip%d", i);
        korvid_packet_interface pkt = wire(name, ifname2ifuid(name), 0x1043);
        ASSERT_EQ(korvid_protocol_packet_interface_create_read(a.peer, &pkt), 0) << name;
    }
    log_lines().clear();
    korvid_packet_interface pkt = wire("skip4096", ifname2ifuid("skip4096"), 0x1043);
    EXPECT_EQ(korvid_protocol_packet_interface_create_read(a.peer, &pkt), -1);
    EXPECT_TRUE(logged_containing("more than 4096 refused ports, drop it"));
}

TEST_F(Protocol, UpdatesAreTakenOnlyFromTheOwningPeer)
{
    server();
    test_peer a, b;
    make_peer(a);
    make_peer(b);
    peer_record(a.peer, "eth1", htonl(0x31), 0x1003, 4);
    peer_record(a.peer, "eth3", htonl(0x33), 0x1003, 0); // not reported by the kernel yet
    local_record("eth2", 0x1003, 5, htonl(0x32));

    struct {
        korvid_peer *from;
        uint32_t uid;
        const char *name;
        const char *refusal; // nullptr: applied
    } cases[] = {
        {b.peer, 0x99, "ethX", "interface ethX (uid 0x00000099) not found\n\n"},
        {b.peer, 0x31, "eth1",
         "interface eth1 (uid 0x00000031) belongs to another peer, update refused\n\n"},
        {a.peer, 0x32, "eth2", "interface eth2 (uid 0x00000032) has no owner, update refused\n\n"},
        {a.peer, 0x31, "eth1", nullptr},
        {a.peer, 0x33, "eth3", nullptr},
    };
    fake_kseam::fake().links["eth1"] = {0x1003, 0x00a0};
    fake_kseam::fake().links["eth3"] = {0x1003, 0x00a0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_lines().clear();
        fake_kseam::fake().ioctls.clear();
        korvid_interface *intf = korvid_interface_lookup_by_name(c.name);
        korvid_packet_interface pkt = wire(c.name, htonl(c.uid), 0x1043);
        int r = korvid_protocol_packet_interface_update_read(c.from, &pkt);
        if (c.refusal != nullptr) {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(logged(std::string("korvid_protocol_packet_interface_update_read: "
                                           "korvid_protocol_packet_interface_update_read: ") +
                               c.refusal));
            if (intf != nullptr) {
                EXPECT_EQ(intf->interface_flags, 0x1003);
            }
            EXPECT_TRUE(fake_kseam::fake().ioctls.empty());
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_FALSE(logged_containing("refused"));
            // The carrier is written to the zelvo interface.
            ASSERT_EQ(fake_kseam::fake().ioctls.size(), 1u);
            EXPECT_EQ(fake_kseam::fake().ioctls[0].request, SIOCSIFRUNNING);
            EXPECT_EQ(fake_kseam::fake().ioctls[0].name, c.name);
            EXPECT_EQ(fake_kseam::fake().links[c.name].flags & KORVID_IFF_RUNNING,
                      KORVID_IFF_RUNNING);
            // The carrier of the packet reaches the record even when the kernel is not there.
            EXPECT_EQ(intf->interface_flags & KORVID_IFF_RUNNING, KORVID_IFF_RUNNING);
        }
    }
    EXPECT_TRUE(logged_containing("interface eth3 (ifuid 0x00000033) not created\n\n"));
}

// ---- server: local link events -------------------------------------------------------------

TEST_F(Protocol, KernelReportsOfARemotePortGoToItsClient)
{
    server();
    test_peer a;
    make_peer(a);
    korvid_interface *port = peer_record(a.peer, "eth1", 0x41, 0x1043, 0);
    const ifla_bladeinfo bi = {2, 1};

    // First report of the zelvo interface created for the client: index filled, first update.
    link_msg m("eth1", 1, 0x1043, 9);
    m.xflags(0x00a0).add(IFLA_BLADEINFO, &bi, sizeof(bi)).add(IFLA_ADDRESS, mac_m, 6);
    EXPECT_EQ(m.newlink(), 0);
    EXPECT_EQ(port->interface_index, 9u);
    auto pkts = sent(a);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].type, PKT_INTERFACE_UPDATE);
    EXPECT_EQ(pkts[0].flags, 0x1043);
    EXPECT_EQ(pkts[0].uid, 0x41u);

    // The carrier stays the client's when the port has a configuration entry (a pattern will
    // do); without one the report stands. Either way the change goes to the client.
    struct {
        bool with_conf;
        uint32_t reported;
        uint16_t expect;
    } cases[] = {
        {true, 0x1002, 0x1042},  // operator down: carrier kept
        {true, 0x1043, 0x1043},  // back up
        {false, 0x1002, 0x1002}, // no entry: as reported
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reported);
        if (c.with_conf && korvid_interface_conf_lookup_by_name("eth1", 0) == nullptr)
            conf_entry("eth*")->local_cp = 1;
        if (!c.with_conf)
            clear_conf();
        link_msg r("eth1", 1, c.reported, 9);
        r.xflags(0x00a0).add(IFLA_BLADEINFO, &bi, sizeof(bi));
        uint32_t mtu = 9000;
        r.add(IFLA_MTU, &mtu, sizeof(mtu));
        EXPECT_EQ(r.newlink(), 0);
        EXPECT_EQ(port->interface_flags, c.expect);
        EXPECT_EQ(port->interface_mtu, 9000u);
        pkts = sent(a);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_EQ(pkts[0].flags, c.expect);
        EXPECT_EQ(pkts[0].mtu, 9000u);
    }

    // Reports that are not of a zelvo port leave the record alone and send nothing.
    link_msg plain("eth1", 1, 0x1003, 9);
    plain.add(IFLA_BLADEINFO, &bi, sizeof(bi));
    plain.newlink();
    EXPECT_TRUE(logged_containing("drop message from interface type 1 ng_eiface 0 flags 0000\n\n"));
    EXPECT_EQ(port->interface_flags, 0x1002);
    EXPECT_TRUE(sent(a).empty());
}

TEST_F(Protocol, FirstSightOfALocalLinkOnTheServer)
{
    server();
    ASSERT_EQ(korvid_netlink_init(), 0);
    fake_kseam::fake().sent.clear();
    const ifla_bladeinfo bi = {3, 1};
    struct {
        const char *name;
        uint16_t xflags;
        int grace_setting;
        bool coloc;
        bool blade;
        uint16_t grace;
        uint8_t blade_id;
    } cases[] = {
        {"fp1", 0x0000, 30, false, true, 0, 3},    // plain local link
        {"fp2", 0x00a0, 30, false, true, 30, 3},   // zelvo port left by an earlier run
        {"fp3", 0x00a0, 65536, false, true, 0, 3}, // only the low 16 bits count
        {"fp4", 0x00a0, 65537, false, true, 1, 3}, //
        {"fp5", 0x00a0, 30, true, true, 0, 3},     // colocalized: no grace
        {"fp6", 0x0000, 30, false, false, 0, 1},   // no blade information: our own blade
    };
    const unsigned graced_before = korvid_stats.ports_in_grace;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        korvid_local_grace_time = c.grace_setting;
        if (c.coloc)
            conf_entry(c.name)->coloc = 1;
        link_msg m(c.name, 1, 0x1003, 20);
        m.xflags(c.xflags);
        if (c.blade)
            m.add(IFLA_BLADEINFO, &bi, sizeof(bi));
        m.newlink();
        korvid_interface *intf = korvid_interface_lookup_by_name(c.name);
        ASSERT_NE(intf, nullptr);
        EXPECT_EQ(SLIST_FIRST(&my_interface_list), intf);
        EXPECT_EQ(intf->grace_time_seconds, c.grace);
        EXPECT_EQ(intf->interface_blade_id, c.blade_id);
        EXPECT_EQ(intf->interface_index, 20u);
    }
    EXPECT_EQ(korvid_stats.ports_in_grace - graced_before, 2u); // fp2 and fp4
    // The link without blade information was given ours, (1,1), by one RTM_SETLINK.
    ASSERT_EQ(fake_kseam::fake().sent.size(), 1u);
    const auto &req = fake_kseam::fake().sent[0];
    ASSERT_EQ(req.size(), 40u);
    const auto *rta = reinterpret_cast<const struct rtattr *>(req.data() + 32);
    EXPECT_EQ(rta->rta_type, IFLA_BLADEINFO);
    EXPECT_EQ(req[36], 1);
    EXPECT_EQ(req[37], 1);

    // A kernel that refuses it ends the event before any record is made.
    fake_kseam::fake().nack = EOPNOTSUPP;
    link_msg m("fp7", 1, 0x1003, 21);
    m.xflags(0);
    m.newlink();
    EXPECT_EQ(korvid_interface_lookup_by_name("fp7"), nullptr);
    EXPECT_TRUE(logged_containing("fp7: failed to set bladeinfo to (1,1)\n\n"));
    korvid_netlink_close();
}

TEST_F(Protocol, DeletedLinksOnTheServer)
{
    server();
    test_peer a, b;
    make_peer(a);
    make_peer(b);
    peer_record(a.peer, "fpib0", 0x51, 0x1043, 3);
    peer_record(b.peer, "eth1", 0x52, 0x1043, 4);
    conf_entry("fpib0")->fpib = 1;

    // An fpib link gone drops the peer that holds it.
    link_msg m("fpib0");
    m.dellink();
    korvid_peer *p;
    int peers = 0;
    SLIST_FOREACH(p, &korvid_peer_list, peer_next)
    {
        peers++;
        EXPECT_EQ(p, b.peer);
    }
    EXPECT_EQ(peers, 1);
    EXPECT_EQ(korvid_interface_lookup_by_name("fpib0"), nullptr);

    // Any other port stays where it is, with an error.
    link_msg e("eth1");
    e.dellink();
    EXPECT_TRUE(logged("korvid_protocol_interface_dellink: korvid_protocol_interface_dellink() "
                       "Interface <eth1> deleted but still in peer list !\n\n"));
    EXPECT_EQ(list_size(b.peer->peer_interface_list), 1);
}

// ---- client: advertising local links --------------------------------------------------------

TEST_F(Protocol, ClientAdvertisesACreateThenUpdates)
{
    test_peer s;
    make_peer(s);
    korvid_tcp_server = s.peer;
    korvid_blade_id = 2;

    link_msg m("eth1", 1, 0x1043, 5);
    m.add(IFLA_ADDRESS, mac_m, 6);
    EXPECT_EQ(m.newlink(), 0);
    auto pkts = sent(s);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].type, PKT_INTERFACE_CREATE);
    EXPECT_EQ(pkts[0].name, "eth1");
    EXPECT_EQ(pkts[0].uid, ifname2ifuid("eth1"));
    EXPECT_EQ(pkts[0].flags, 0x1043);
    EXPECT_EQ(pkts[0].mtu, 1500u);
    EXPECT_EQ(pkts[0].mac, std::vector<uint8_t>(mac_m, mac_m + 6));
    EXPECT_EQ(pkts[0].blade, 2);
    korvid_interface *intf = SLIST_FIRST(&s.peer->peer_interface_list);
    ASSERT_NE(intf, nullptr);
    EXPECT_EQ(intf->interface_index, 5u);

    // Later reports: the new flags, with the MTU and address of the record.
    link_msg again("eth1", 1, 0x1003, 5);
    uint32_t mtu = 9000;
    again.add(IFLA_MTU, &mtu, sizeof(mtu)).add(IFLA_ADDRESS, mac_n, 6);
    EXPECT_EQ(again.newlink(), 0);
    pkts = sent(s);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].type, PKT_INTERFACE_UPDATE);
    EXPECT_EQ(pkts[0].flags, 0x1003);
    EXPECT_EQ(pkts[0].mtu, 1500u);
    EXPECT_EQ(pkts[0].mac, std::vector<uint8_t>(mac_m, mac_m + 6));
    EXPECT_EQ(intf->interface_flags, 0x1003);
    EXPECT_EQ(list_size(s.peer->peer_interface_list), 1);

    // The name now on another link (deleted and added again, or renamed to it): the record
    // follows it, so the server's changes reach that link.
    link_msg moved("eth1", 1, 0x1043, 9);
    moved.add(IFLA_ADDRESS, mac_m, 6);
    EXPECT_EQ(moved.newlink(), 0);
    EXPECT_EQ(sent(s).size(), 1u);
    EXPECT_EQ(intf->interface_index, 9u);
    EXPECT_EQ(list_size(s.peer->peer_interface_list), 1);
}

TEST_F(Protocol, ClientNoarpLinkIsAdvertisedWithAZeroAddress)
{
    test_peer s;
    make_peer(s);
    korvid_tcp_server = s.peer;
    link_msg m("eth4", 1, 0x10c3, 5); // IFF_NOARP, no IFLA_ADDRESS
    EXPECT_EQ(m.newlink(), 0);
    auto pkts = sent(s);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].type, PKT_INTERFACE_CREATE);
    EXPECT_EQ(pkts[0].mac, std::vector<uint8_t>(6, 0));
}

TEST_F(Protocol, ClientUpdateForAnUnknownPortCostsTheConnection)
{
    test_peer s;
    make_peer(s);
    korvid_tcp_server = s.peer;
    korvid_packet_interface pkt = wire("eth9", 0x99, 0x1043);
    EXPECT_EQ(korvid_protocol_packet_interface_update_read(s.peer, &pkt), -1);
    EXPECT_TRUE(logged_containing("interface eth9 (uid 0x99000000) not found\n\n"));
}

} // namespace

namespace
{

// The zelvo control files refuse writes as the module does: the error comes back to the
// caller, logged at the level it deserves, and nothing is taken as written.
TEST_F(Protocol, ZelvoWritesThatFail)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    struct {
        const char *path;
        int err;
        const char *line;
    } cases[] = {
        {ZELVO_ADD_INTERFACE, EEXIST, "interface eth1 already exists\n\n"},
        {ZELVO_ADD_INTERFACE, ENOMEM, "cannot create interface eth1: Cannot allocate memory\n\n"},
        {ZELVO_DEL_INTERFACE, ENODEV, "zelvo interface eth1 does not exist\n\n"},
        {ZELVO_DEL_INTERFACE, EPERM, "cannot delete interface eth1: Operation not permitted\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        fake_kseam::reset();
        log_lines().clear();
        fake_kseam::fake().write_errno[c.path] = c.err;
        const bool add = strcmp(c.path, ZELVO_ADD_INTERFACE) == 0;
        const int r = add ? korvid_protocol_interface_register("eth1", mac, 0x1003, 0, 1500, 2)
                          : korvid_protocol_interface_unregister("eth1");
        EXPECT_EQ(r, c.err);
        EXPECT_TRUE(logged_containing(c.line));
        EXPECT_TRUE(fake_kseam::fake().writes[c.path].empty());
    }
}

} // namespace
