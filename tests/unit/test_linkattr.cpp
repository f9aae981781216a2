// The kernel's link attribute numbering: learnt at start from real stock Linux messages (and
// from router-shaped ones), stock messages renumbered for the daemon, and router-only requests
// refused on a stock kernel without reaching it.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "fake_kseam.h"
#include "korvid_conf.h"
#include "korvid_linkattr.h"
#include "korvid_log.h"
#include "korvid_netlink.h"
#include "kseam.h"
#include "log_capture.h"

using fake_kseam::bytes;
using fake_kseam::fake;
using namespace log_capture;

namespace
{

// One line of the data file: the kind word that starts it and the message bytes decoded from the
// hex word that follows.
struct captured {
    std::string kind; // "dump" or "note"
    bytes msg;
};

// The messages of tests/unit/data/stock_links.txt.
std::vector<captured> stock_messages(const char *kind = nullptr)
{
    // Each line that is neither empty nor starts with '#' holds a kind word, then one hex string.
    // If the file cannot be opened, the first getline fails and the result is empty, so the
    // callers' size assertions report it.
    std::ifstream in(STOCK_LINKS_PATH);
    std::vector<captured> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        captured c;
        std::string hex;
        words >> c.kind >> hex;
        // Hex digits are taken in pairs, and the condition i + 1 < size drops an odd last digit:
        // "0a1" yields the single byte 0x0a.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            c.msg.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        if (kind == nullptr || c.kind == kind)
            out.push_back(c);
    }
    return out;
}

// A router kernel's (or the simulator's) link message: xflags and blade information.
bytes router_link(const char *name, int index)
{
    // The first 32 bytes are a zeroed netlink header (16 bytes) and ifinfomsg (16 bytes);
    // attributes are appended after them, and the header is filled last.
    bytes msg(32);
    // Each attribute grows the message by RTA_SPACE(len), which is rounded up to 4 bytes, but
    // records the unpadded RTA_LENGTH(len): the name "eth0" is 5 bytes with its NUL, so rta_len is
    // 9 and 12 bytes are added.
    auto put = [&msg](uint16_t type, const void *data, size_t len) {
        const size_t at = msg.size();
        msg.resize(at + RTA_SPACE(len));
        // The pointer is taken only after resize, because resizing can move the buffer.
        auto *rta = reinterpret_cast<struct rtattr *>(msg.data() + at);
        rta->rta_type = type;
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        memcpy(RTA_DATA(rta), data, len);
    };
    const uint32_t mtu = 1500;
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    const uint16_t xflags = 0;
    const uint8_t blade[2] = {1, 1};
    put(IFLA_IFNAME, name, strlen(name) + 1);
    put(IFLA_MTU, &mtu, 4);
    put(IFLA_ADDRESS, mac, 6);
    // A 2-byte xflags word and a 2-byte blade information are the router shape that the start-up
    // detection counts: attribute 26 as an xflags word or 30 as a blade information, per the
    // expected log lines below.
    put(IFLA_XFLAGS, &xflags, 2);
    put(IFLA_BLADEINFO, blade, 2);
    // The length is written after the last put, when the size is final and the buffer can no
    // longer move.
    auto *h = reinterpret_cast<struct nlmsghdr *>(msg.data());
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_type = RTM_NEWLINK;
    static_cast<struct ifinfomsg *>(NLMSG_DATA(h))->ifi_index = index;
    return msg;
}

// What a callback was handed.
struct seen_link {
    // What on_link copied out of the attribute table. The booleans record only whether an
    // attribute was present, except af_spec, which also needs more than 4 bytes of payload.
    std::string name;
    uint32_t mtu = 0;
    bytes mac;
    bool xflags = false;
    bool bladeinfo = false;
    int promisc = -1; // -1: absent
    std::string kind;
    bool af_spec = false;
};
// Global because the callbacks are plain function pointers with no context argument; SetUp clears
// it before each test.
std::vector<seen_link> seen;

int on_link(struct ifinfomsg *, struct rtattr **tb)
{
    seen_link s;
    s.name = static_cast<const char *>(RTA_DATA(tb[IFLA_IFNAME]));
    memcpy(&s.mtu, RTA_DATA(tb[IFLA_MTU]), 4);
    // The address can be absent: a NOARP link with no address is still dispatched, as the
    // link-message table in test_netlink.cpp shows.
    if (tb[IFLA_ADDRESS] != nullptr) {
        const auto *p = static_cast<const uint8_t *>(RTA_DATA(tb[IFLA_ADDRESS]));
        s.mac.assign(p, p + 6);
    }
    s.xflags = tb[IFLA_XFLAGS] != nullptr;
    s.bladeinfo = tb[IFLA_BLADEINFO] != nullptr;
    if (tb[IFLA_PROMISCUITY] != nullptr)
        memcpy(&s.promisc, RTA_DATA(tb[IFLA_PROMISCUITY]), 4);
    // The kind's length is bounded by the attribute's payload through strnlen, so a kind without a
    // NUL is not read past its attribute.
    if (const struct rtattr *kind = korvid_nl_linkinfo_kind(tb[IFLA_LINKINFO]); kind != nullptr)
        s.kind.assign(
            static_cast<const char *>(RTA_DATA(const_cast<struct rtattr *>(kind))),
            strnlen(static_cast<const char *>(RTA_DATA(const_cast<struct rtattr *>(kind))),
                    RTA_PAYLOAD(kind)));
    // A stock per-family block counts only if it carries more than 4 bytes of payload.
    s.af_spec = tb[IFLA_AF_SPEC] != nullptr && RTA_PAYLOAD(tb[IFLA_AF_SPEC]) > 4;
    seen.push_back(s);
    return 0;
}
// The same function serves as both the new-link and the deleted-link callback; the two blade slots
// stay null.
korvid_nl_cb recorder = {on_link, on_link, nullptr, nullptr};

class LinkAttrTest : public ::testing::Test
{
  protected:
    // The event base is created once for the whole process. The local static keeps later suites in
    // the same binary from creating another.
    static void SetUpTestSuite()
    {
        static struct event_base *base = event_init();
        (void)base;
    }
    // Each test starts with a fresh fake kernel, an empty log capture, level 7 so that debug lines
    // are kept, and the keyword "auto" so that the numbering is learnt from the dump.
    void SetUp() override
    {
        fake_kseam::reset();
        log_lines().clear();
        seen.clear();
        ifd_loglevel = 7;
        korvid_log_set_sink(capture);
        korvid_linkattr_set_keyword("auto");
    }
    // Unregistering the recorder when it was never registered only returns -1. The keyword goes
    // back to "auto" so that a test that set "router" or "stock" does not leak into the next one.
    void TearDown() override
    {
        korvid_netlink_unregister_callbacks(&recorder);
        korvid_netlink_close();
        korvid_linkattr_set_keyword("auto");
        korvid_log_set_sink(nullptr);
    }
    // Starts the netlink layer on a kernel whose dump answers with these messages.
    int start(const std::vector<bytes> &dump, const char *keyword = "auto")
    {
        EXPECT_EQ(korvid_linkattr_set_keyword(keyword), 0);
        fake().dump_replies = dump;
        const int result = korvid_netlink_init();
        fake().sent.clear();
        fake().ioctls.clear();
        return result;
    }
    void dispatch(bytes msg)
    {
        korvid_nl_link(nullptr, reinterpret_cast<struct nlmsghdr *>(msg.data()), nullptr);
    }
};

// Drops the kind word and keeps the raw messages, in file order.
std::vector<bytes> messages(const std::vector<captured> &list)
{
    std::vector<bytes> out;
    for (const auto &c : list)
        out.push_back(c.msg);
    return out;
}

TEST_F(LinkAttrTest, NumberingLearntAtStart)
{
    const auto stock = messages(stock_messages("dump"));
    // The data file must hold exactly three dump messages; the notes test below expects eight
    // notes.
    ASSERT_EQ(stock.size(), 3u);
    const std::vector<bytes> router = {router_link("eth0", 2), router_link("eth1", 3)};
    std::vector<bytes> mixed = router;
    // Two router links plus one stock link is the contradiction case: init returns -1 and logs "2
    // of 3".
    mixed.push_back(stock[0]);

    struct row {
        const char *what;
        std::vector<bytes> dump;
        const char *keyword;
        int result;
        korvid_numbering numbering;
        const char *log; // part of the LOG_INFO or LOG_ERR line
    };
    const row rows[] = {
        {"stock Linux links", stock, "auto", 0, KORVID_NUMBERING_STOCK,
         "stock kernel numbering, attribute 26 a per-family block or 30 a 32-bit count in 3 of 3 "
         "links"},
        {"router links", router, "auto", 0, KORVID_NUMBERING_ROUTER,
         "router kernel numbering, attribute 26 an xflags word or 30 a blade information in 2 of 2 "
         "links"},
        {"no links",
         {},
         "auto",
         0,
         KORVID_NUMBERING_ROUTER,
         "router kernel numbering, assumed: none of 0 links"},
        {"links that contradict each other", mixed, "auto", -1, KORVID_NUMBERING_ROUTER,
         "2 of 3 links have the router kernel's shape and 1 stock Linux's"},
        {"keyword over stock links", stock, "router", 0, KORVID_NUMBERING_ROUTER,
         "router kernel numbering, set by kernel_numbering"},
        {"keyword over router links", router, "stock", 0, KORVID_NUMBERING_STOCK,
         "stock kernel numbering, set by kernel_numbering"},
    };
    // Each row starts and closes its own netlink layer. The numbering is checked only when init
    // succeeded, and the expected line is LOG_INFO on success and LOG_ERR on failure. The keyword
    // rows show that the keyword overrides whatever the dump shows, and an empty dump falls back
    // to router numbering as an assumption.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log_lines().clear();
        EXPECT_EQ(start(r.dump, r.keyword), r.result);
        if (r.result == 0) {
            EXPECT_EQ(korvid_linkattr_numbering(), r.numbering);
        }
        EXPECT_TRUE(logged_containing(r.log, r.result == 0 ? LOG_INFO : LOG_ERR));
        korvid_netlink_close();
    }
}

// After detection from stock dumps, stock notes are renumbered before callbacks see them. Stock
// attribute 26, a per-family block, and 30, a 32-bit promiscuity count, must not appear as xflags
// or blade information, and the count must show up under IFLA_PROMISCUITY instead.
TEST_F(LinkAttrTest, StockMessagesReachCallbacksInRouterNumbering)
{
    ASSERT_EQ(start(messages(stock_messages("dump"))), 0);
    ASSERT_EQ(korvid_netlink_register_callbacks(&recorder), 0);
    const auto notes = stock_messages("note");
    ASSERT_EQ(notes.size(), 8u);
    for (const auto &n : notes)
        dispatch(n.msg);

    ASSERT_EQ(seen.size(), notes.size());
    const bytes test_mac = {2, 0, 0, 0, 0, 7};
    bool renamed_mac = false;
    bool mtu_1400 = false;
    for (const seen_link &s : seen) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(s.name == "ge0" || s.name == "ge0p");
        EXPECT_FALSE(s.xflags);    // the nested per-family block is no xflags word
        EXPECT_FALSE(s.bladeinfo); // nor the promiscuity count blade information
        EXPECT_EQ(s.promisc, 0);
        EXPECT_EQ(s.kind, "veth");
        EXPECT_EQ(s.mac.size(), 6u);
        // Across the eight notes, at least one ge0 message must carry this MAC and one must carry
        // MTU 1400, so a rename, an address change and an MTU change are all exercised.
        renamed_mac |= s.name == "ge0" && s.mac == test_mac;
        mtu_1400 |= s.name == "ge0" && s.mtu == 1400;
    }
    EXPECT_TRUE(renamed_mac);
    EXPECT_TRUE(mtu_1400);
    // The second note carries a per-family block large enough to count.
    EXPECT_TRUE(seen[1].af_spec);

    // Read in the router numbering, the same messages carry an xflags word: the length of
    // the per-family block.
    seen.clear();
    korvid_netlink_close();
    // With the keyword "router" and an empty dump, no detection runs and the stock message is read
    // as it stands.
    ASSERT_EQ(start({}, "router"), 0);
    dispatch(notes[1].msg);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].xflags);
}

// On stock numbering, the router-only paths fail with -1 and errno EOPNOTSUPP before anything is
// sent or any interface request is made. Requests both kernels share still go out.
TEST_F(LinkAttrTest, RouterOnlyRequestsNeverReachAStockKernel)
{
    ASSERT_EQ(start(messages(stock_messages("dump"))), 0);
    // A fake link entry is {flags, xflags}.
    fake().links["ge1"] = {0x1003, 0};

    EXPECT_EQ(set_bladeinfo(3, 1, 1), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(fake().sent.empty());
    EXPECT_TRUE(logged_containing("the attribute needs the router kernel", LOG_ERR));

    log_lines().clear();
    EXPECT_EQ(korvid_get_xflags("ge1"), -1);
    EXPECT_EQ(korvid_set_xflags("ge1", 0x20), -1);
    EXPECT_EQ(korvid_set_running_flags("ge1", 0), -1);
    EXPECT_TRUE(fake().ioctls.empty());
    EXPECT_TRUE(logged_containing(
        "ge1: xflags and the running state need the router kernel; this kernel has "
        "stock link numbering",
        LOG_ERR));

    // What both kernels have still goes through, under the stock numbers.
    EXPECT_EQ(korvid_set_mtu(3, 1400), 0);
    ASSERT_EQ(fake().sent.size(), 1u);
    // Offset 32 is the first attribute after the netlink header and the ifinfomsg.
    const auto *a = reinterpret_cast<const struct rtattr *>(fake().sent[0].data() + 32);
    EXPECT_EQ(a->rta_type, IFLA_MTU);
    EXPECT_GE(korvid_get_flags("ge1"), 0);
}

// With a router-shaped dump, blade information goes out under IFLA_BLADEINFO unchanged, and the
// xflags write reaches the link.
TEST_F(LinkAttrTest, RouterKernelRequestsUnchanged)
{
    ASSERT_EQ(start({router_link("eth0", 2)}), 0);
    fake().links["eth0"] = {0x1003, 0};
    EXPECT_EQ(set_bladeinfo(2, 1, 1), 0);
    ASSERT_EQ(fake().sent.size(), 1u);
    const auto *a = reinterpret_cast<const struct rtattr *>(fake().sent[0].data() + 32);
    EXPECT_EQ(a->rta_type, IFLA_BLADEINFO);
    EXPECT_EQ(korvid_set_xflags("eth0", 0x20), 0);
    EXPECT_EQ(fake().links["eth0"].xflags, 0x20);
}

} // namespace
