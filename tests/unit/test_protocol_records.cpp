// Interface records: construction and the flag policy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "korvid_protocol.h"

TEST(InterfaceAlloc, CopiesFieldsTruncatesNameAndZeroesMissingMac)
{
    korvid_interface *intf = korvid_protocol_interface_alloc(
        "a-very-long-interface-name", 7, nullptr, 0x1043, 1500, 0x12345678, 2);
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
