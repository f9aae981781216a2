// Interface uid: the svti prefix, the hash, the fallback constant and the 16-byte cut.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "ifuid.h"

namespace
{

constexpr uint32_t fallback = 0x9E370001U;

struct fixed_case {
    const char *name;
    uint32_t uid; // host order; compared with the result in network order
};

// Worked values: the hashed ones were derived by hand from the per-byte rule.
const fixed_case fixed_cases[] = {
    {"eth0", 0xB0716912},
    {"lo", 0x389B8028},
    {"svti5", 5},
    {"svti65535", 0xFFFF},
    {"svti007", 7},
    {"svti4294967297", 1},
    {"svti1", 1},
    // Only 16 bytes are read: the tail "23" is cut, leaving svti000000000001.
    {"svti00000000000123", 1},
};

TEST(Ifuid, FixedValuesInNetworkOrder)
{
    for (const auto &c : fixed_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ifname2ifuid(c.name), htonl(c.uid));
    }
}

TEST(Ifuid, Eth0BytesInMemory)
{
    const uint32_t uid = ifname2ifuid("eth0");
    uint8_t bytes[4];
    memcpy(bytes, &uid, sizeof(bytes));
    EXPECT_EQ(bytes[0], 0xB0);
    EXPECT_EQ(bytes[1], 0x71);
    EXPECT_EQ(bytes[2], 0x69);
    EXPECT_EQ(bytes[3], 0x12);
}

TEST(Ifuid, EmptyNameGivesFallbackUnconverted)
{
    EXPECT_EQ(ifname2ifuid(""), fallback);
    uint8_t bytes[4];
    const uint32_t uid = ifname2ifuid("");
    memcpy(bytes, &uid, sizeof(bytes));
    if (htonl(1) != 1) { // little-endian host
        EXPECT_EQ(memcmp(bytes, "\x01\x00\x37\x9E", 4), 0);
    }
}

// Names that miss the prefix rules are hashed: the mixing step always leaves a value above
// 0xFFFF, so a hashed uid can never be mistaken for an svti number.
TEST(Ifuid, PrefixRulesNotMetAreHashed)
{
    const char *names[] = {
        "svti", "svti0", "svti65536", "svti12x", "SVTI5", "svti-1", "svti99999999999999999999",
        "svtix"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const uint32_t uid = ntohl(ifname2ifuid(name));
        EXPECT_GT(uid, 0xFFFFu);
        EXPECT_NE(ifname2ifuid(name), fallback);
    }
    EXPECT_NE(ifname2ifuid("SVTI5"), ifname2ifuid("svti5"));
}

TEST(Ifuid, OnlyFirstSixteenBytesAreHashed)
{
    const std::string base = "abcdefghijklmnop"; // 16 bytes
    EXPECT_EQ(ifname2ifuid((base + "qrstuvwxyz").c_str()), ifname2ifuid(base.c_str()));
    EXPECT_NE(ifname2ifuid(base.c_str()), ifname2ifuid(base.substr(0, 15).c_str()));

    // A name not terminated within its 16 bytes is not read past them.
    char unterminated[16];
    memcpy(unterminated, base.data(), sizeof(unterminated));
    EXPECT_EQ(ifname2ifuid(unterminated), ifname2ifuid(base.c_str()));
}

// Names that share a prefix share the hash up to where they differ. Worked by hand, per byte
// h = (h + 16c + c/16) * 11: e 0x45b2, t 0x34eb3, h 0x24a973, 1 0x19369c2, then
// 2 0x1155add7 or 3 0x1155ae87; one step of the mixing multiplication each.
TEST(Ifuid, NamesDifferingInTheLastByte)
{
    EXPECT_EQ(ifname2ifuid("eth12"), htonl(0x1C86ADD7));
    EXPECT_EQ(ifname2ifuid("eth13"), htonl(0xE256AE87));
}

} // namespace
