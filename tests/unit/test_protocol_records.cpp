// Interface records: construction and the flag policy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvid_conf.h"
#include "korvid_log.h"

#include "korvid_protocol.h"
#include "log_capture.h"

// The expected name keeps the first 15 characters of the given one, and the null MAC argument must
// leave all six MAC bytes zero. The record is heap memory that the caller releases with free.
TEST(InterfaceAlloc, CopiesFieldsTruncatesNameAndZeroesMissingMac)
{
    korvid_interface *intf = korvid_protocol_interface_alloc("a-very-long-interface-name", 7,
                                                             nullptr, 0x1043, 1500, 0x12345678, 2);
    ASSERT_NE(intf, nullptr);
    EXPECT_STREQ(intf->interface_name, "a-very-long-int");
    EXPECT_EQ(intf->interface_index, 7u);
    EXPECT_EQ(intf->interface_mtu, 1500u);
    EXPECT_EQ(intf->interface_uid, 0x12345678u);
    EXPECT_EQ(intf->interface_blade_id, 2);
    EXPECT_EQ(intf->interface_flags, 0x1043);
    const uint8_t zero[6] = {};
    EXPECT_EQ(memcmp(intf->interface_mac, zero, 6), 0);
    EXPECT_EQ(intf->grace_time_seconds, 0);
    free(intf);
}

// ---- flag policy ------------------------------------------------------------------------------

using namespace log_capture;

namespace
{

struct conf_entry {
    // A name ending in * is a pattern. A null secondary makes configure leave the entry with only
    // its name.
    const char *name; // exact name or trailing-* pattern
    const char *secondary;
    uint16_t secondary_flags; // the secondary's stored carrier (mask 0x0040)
};

// record_flags are stored on the record, static_flags and static_mask are the pins, and input goes
// to korvid_protocol_build_flags. The test expects result back and lines as the log texts, in
// order.
struct policy_case {
    const char *what;
    std::vector<conf_entry> confs;
    const char *ifname;
    uint16_t record_flags;
    uint16_t static_flags, static_mask;
    uint16_t input;
    uint16_t result;
    std::vector<std::string> lines;
};

class FlagPolicy : public ::testing::Test
{
  protected:
    // Routing the log to the capture sink after clearing it lets each case compare only the lines
    // it produced itself.
    void SetUp() override
    {
        log_lines().clear();
        korvid_log_set_sink(capture);
    }
    // Freeing every configuration entry together with its two strings empties the list, so no
    // entry leaks into the next case. BuildFlagsTable also calls this between cases.
    void TearDown() override
    {
        korvid_log_set_sink(nullptr);
        while (!SLIST_EMPTY(&korvid_interface_conf_list)) {
            korvid_interface_conf *c = SLIST_FIRST(&korvid_interface_conf_list);
            SLIST_REMOVE_HEAD(&korvid_interface_conf_list, next);
            free(c->ifname);
            free(c->secondary);
            free(c);
        }
    }
    static void configure(const conf_entry &e)
    {
        // Called with 1, the lookup must return an entry even for a name not yet configured. A
        // later lookup with 0 finds the entry made here.
        korvid_interface_conf *c = korvid_interface_conf_lookup_by_name(e.name, 1);
        // An ASSERT in this void helper returns only from configure, not from the calling test.
        ASSERT_NE(c, nullptr);
        if (e.secondary != nullptr) {
            c->secondary = strdup(e.secondary);
            // The mask 0x0040 limits the secondary's influence to the running bit. For example,
            // secondary_flags 0 turns input 0x1043 into 0x1003.
            c->secondary_flags_mask = 0x0040;
            c->secondary_flags = e.secondary_flags;
        }
    }
};

TEST_F(FlagPolicy, BuildFlagsTable)
{
    const std::string sec =
        "korvid_protocol_build_flags: korvid_protocol_build_flags: <eth0> force secondary flags: ";
    const std::string sta =
        "korvid_protocol_build_flags: korvid_protocol_build_flags: <eth0> force static flags: ";
    // Worked case, "secondary and always_promisc": the secondary clears 0x40 (0x1043 to 0x1003),
    // then the pin sets 0x100, giving 0x1103. The secondary line is expected before the static
    // one. In "static pin wins", mask 0x40 with flags 0 undoes the secondary's 0x40.
    const policy_case cases[] = {
        {"no configuration", {}, "eth0", 0x1003, 0, 0, 0x1043, 0x1043, {}},
        {"configuration without secondary or pins",
         {{"eth0", nullptr, 0}},
         "eth0",
         0x1003,
         0,
         0,
         0x1043,
         0x1043,
         {}},
        {"always_up on no flags",
         {},
         "eth0",
         0,
         0x1,
         0x1,
         0x0000,
         0x0001,
         {sta + "0000 -> 0001\n\n"}},
        {"always_promisc and allmulti",
         {},
         "eth0",
         0x1003,
         0x300,
         0x300,
         0x1003,
         0x1303,
         {sta + "1003 -> 1303\n\n"}},
        {"secondary running, record down",
         {{"eth0", "eth0s", 0x40}},
         "eth0",
         0x1002,
         0,
         0,
         0x1002,
         0x1002,
         {sec + "1002 -> 1002\n\n"}},
        {"secondary running, record up",
         {{"eth0", "eth0s", 0x40}},
         "eth0",
         0x1003,
         0,
         0,
         0x1003,
         0x1043,
         {sec + "1003 -> 1043\n\n"}},
        {"secondary without carrier clears running",
         {{"eth0", "eth0s", 0}},
         "eth0",
         0x1003,
         0,
         0,
         0x1043,
         0x1003,
         {sec + "1043 -> 1003\n\n"}},
        {"secondary and always_promisc",
         {{"eth0", "eth0s", 0}},
         "eth0",
         0x1043,
         0x100,
         0x100,
         0x1043,
         0x1103,
         {sec + "1043 -> 1003\n\n", sta + "1043 -> 1103\n\n"}},
        {"static pin wins over secondary",
         {{"eth0", "eth0s", 0x40}},
         "eth0",
         0x1003,
         0x0,
         0x40,
         0x1003,
         0x1003,
         {sec + "1003 -> 1043\n\n", sta + "1003 -> 1003\n\n"}},
        {"secondary through a pattern",
         {{"eth*", "sec0", 0x40}, {"e*", nullptr, 0}},
         "eth0",
         0x1003,
         0,
         0,
         0x1003,
         0x1043,
         {sec + "1003 -> 1043\n\n"}},
        {"other name not matched",
         {{"eth1", "sec0", 0x40}},
         "eth0",
         0x1003,
         0,
         0,
         0x1003,
         0x1003,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases run inside one test, so calling TearDown and then SetUp resets the
        // configuration and the captured log before each case.
        TearDown();
        SetUp();
        for (const auto &e : c.confs)
            configure(e);
        // The record starts zeroed, so only its name, stored flags and pins can affect the result.
        korvid_interface intf = {};
        snprintf(intf.interface_name, sizeof(intf.interface_name), "%s", c.ifname);
        intf.interface_flags = c.record_flags;
        intf.interface_static_flags = c.static_flags;
        intf.interface_static_flags_mask = c.static_mask;
        EXPECT_EQ(korvid_protocol_build_flags(&intf, c.input), c.result);
        EXPECT_EQ(log_texts(), c.lines);
    }
}

TEST_F(FlagPolicy, AllocTakesPinsAndSecondaryFromConfiguration)
{
    // The secondary name is longer than the record keeps. The test expects it cut to 15
    // characters, like the interface name.
    configure({"eth0", "eth0-secondary-long", 0x40});
    korvid_interface_conf *c = korvid_interface_conf_lookup_by_name("eth0", 0);
    c->static_flags = 0x1;
    c->static_flags_mask = 0x1;
    // Reported down: the secondary's carrier is not shown, the pin brings IFF_UP.
    korvid_interface *intf =
        korvid_protocol_interface_alloc("eth0", 2, nullptr, 0x1002, 1500, 1, 1);
    ASSERT_NE(intf, nullptr);
    EXPECT_STREQ(intf->interface_secondary, "eth0-secondary-");
    EXPECT_EQ(intf->interface_static_flags, 0x1);
    EXPECT_EQ(intf->interface_static_flags_mask, 0x1);
    // 0x1002 with the pinned bit 0x1 gives 0x1003.
    EXPECT_EQ(intf->interface_flags, 0x1003);
    // The secondary notice must be the first line logged during allocation.
    EXPECT_EQ(log_texts().front(),
              "korvid_protocol_interface_alloc: korvid_protocol_interface_alloc: <eth0> "
              "configured with secondary interface <eth0-secondary->\n");
    free(intf);
}

} // namespace
