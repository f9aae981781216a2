// korvid_stats: carrier changes from the kernel's reports, the client's run of failures logged
// once, and the overflow-restart count carried over a descriptor.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_stats.h"

namespace
{

std::vector<std::string> lines;

class Stats : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        lines.clear();
        korvid_log_set_sink([](int prio, const char *line) {
            if (prio <= LOG_NOTICE)
                lines.emplace_back(line);
        });
    }
    void TearDown() override { korvid_log_set_sink(nullptr); }
};

int open_descriptors()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

TEST_F(Stats, CarrierChangesAreChangesOfRunningAfterTheFirstReport)
{
    struct report {
        uint16_t flags;
        uint64_t changes; // after this report
    };
    // UP|BROADCAST|MULTICAST, with and without RUNNING; other bits do not count.
    const report reports[] = {
        {0x1043, 0}, // first sight: no change
        {0x1043, 0}, {0x1003, 1}, {0x1002, 1}, {0x1043, 2}, {0x1143, 2}, {0x1003, 3},
    };
    const uint64_t before = korvid_stats.carrier_changes;
    for (const report &r : reports) {
        korvid_stats_link("flap0", r.flags, 0x00a0);
        const korvid_port_stats *p = korvid_stats_port("flap0");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->carrier_changes, r.changes) << std::hex << r.flags;
    }
    EXPECT_EQ(korvid_stats.carrier_changes - before, 3u);
    EXPECT_EQ(korvid_stats_port("flap0")->xflags, 0x00a0);
    EXPECT_NE(korvid_stats_port("flap0")->last_carrier_change.tv_sec, 0);

    // A link deleted and made again starts over.
    korvid_stats_link_gone("flap0");
    EXPECT_EQ(korvid_stats_port("flap0"), nullptr);
    korvid_stats_link("flap0", 0x1003, 0);
    EXPECT_EQ(korvid_stats_port("flap0")->carrier_changes, 0u);
    korvid_stats_link_gone("flap0");
}

TEST_F(Stats, ClientLogsTheFirstFailureOfEachRun)
{
    korvid_mode = 2;
    korvid_stats_client_connecting();
    korvid_stats_client_failed("Connection refused");
    korvid_stats_client_waiting(3);
    korvid_stats_client_connecting();
    korvid_stats_client_failed("Connection refused");
    korvid_stats_client_failed("timed out");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": cannot connect to server "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(": Connection refused (retrying every 3 s"), std::string::npos);
    EXPECT_STREQ(korvid_client.last_error, "connect: timed out");
    EXPECT_EQ(korvid_client.state, KORVID_CLIENT_CONNECTING);
    korvid_stats_client_waiting(3);
    EXPECT_EQ(korvid_client.state, KORVID_CLIENT_WAITING);

    // A connection ends the run: the next failure is logged again.
    korvid_client.failing = false;
    korvid_stats_client_failed("Connection refused");
    EXPECT_EQ(lines.size(), 2u);
    korvid_mode = 0;
}

TEST_F(Stats, RestartCountGoesOverOnADescriptorThatIsThenClosed)
{
    const int before = open_descriptors();
    korvid_stats.netlink_overflow_restarts = 41;
    korvid_stats_restarts_pass(true); // as before execve: the count with this restart
    EXPECT_EQ(open_descriptors(), before + 1);
    korvid_stats.netlink_overflow_restarts = 0;
    korvid_stats_restarts_load(); // as the new image starts
    EXPECT_EQ(korvid_stats.netlink_overflow_restarts, 42u);
    EXPECT_EQ(open_descriptors(), before);
    // An operator's reload carries the count over without adding to it.
    korvid_stats_restarts_pass(false);
    korvid_stats.netlink_overflow_restarts = 0;
    korvid_stats_restarts_load();
    EXPECT_EQ(korvid_stats.netlink_overflow_restarts, 42u);
    // Nothing left to find: a plain start counts from zero.
    korvid_stats.netlink_overflow_restarts = 0;
    korvid_stats_restarts_load();
    EXPECT_EQ(korvid_stats.netlink_overflow_restarts, 0u);
}

} // namespace
