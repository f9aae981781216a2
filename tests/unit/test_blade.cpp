// The blade table: confirmation, grace countdown, removal order and the 1-second timer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korvid_blade.h"
#include "korvid_conf.h"
#include "korvid_log.h"
#include "log_capture.h"

using namespace log_capture;

namespace
{

// Two different MACs, so a test can tell which one a record holds after a second create or
// newblade for the same id.
const uint8_t mac_a[6] = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
const uint8_t mac_b[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Each test starts with an empty blade list, a grace time of 30 and a timer bound to
// korvid_blade_gr_cb. The tests drive the countdown by calling the callback themselves.
class BladeTable : public ::testing::Test
{
  protected:
    // event_init runs once for the suite. It creates the event base that evtimer_set,
    // event_pending and event_del in these tests work on.
    static void SetUpTestSuite() { event_init(); }
    void SetUp() override
    {
        log_lines().clear();
        korvid_log_set_sink(capture);
        // With 30, a delete followed by 30 ticks removes a blade, and 29 ticks leave it with 1.
        korvid_multiblade_grace_time = 30;
        // The timer is re-bound in every test because TearDown deletes it. The callback re-arms
        // this same event on each tick.
        evtimer_set(&ev_blade_gr, korvid_blade_gr_cb, nullptr);
    }
    void TearDown() override
    {
        // Records are freed straight from the list. korvid_blade_delete would only start a
        // countdown, not remove the record.
        while (korvid_blade *b = SLIST_FIRST(&korvid_blade_list)) {
            SLIST_REMOVE_HEAD(&korvid_blade_list, blade_next);
            free(b);
        }
        // Every tick re-arms the timer, so it is still pending here and has to be removed before
        // the next test.
        event_del(&ev_blade_gr);
        korvid_log_set_sink(nullptr);
    }
    // Each call stands for one second of the 1-second timer, without waiting for it. The
    // descriptor -1 and EV_TIMEOUT are what a timeout would pass.
    static void tick(int n)
    {
        for (int i = 0; i < n; i++)
            korvid_blade_gr_cb(-1, EV_TIMEOUT, nullptr);
    }
    // Ids in list order. New records go to the head, so the newest comes first.
    static std::vector<int> ids()
    {
        std::vector<int> out;
        korvid_blade *b;
        SLIST_FOREACH(b, &korvid_blade_list, blade_next)
        out.push_back(b->fpinfo.id);
        return out;
    }
};

// The -1 result does not undo the table update. The record exists, is confirmed (grace_time 0) and
// holds the MAC. The logged line carries the function name twice and ends in two newlines.
TEST_F(BladeTable, CreateConfirmsAndReportsTheKernelRequestFailure)
{
    // The kernel request for blades sends nothing and fails; the table is updated all the same.
    EXPECT_EQ(korvid_blade_create(3, mac_a), -1);
    korvid_blade *b = korvid_blade_lookup(3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->grace_time, 0);
    EXPECT_EQ(memcmp(b->fpinfo.mac, mac_a, 6), 0);
    EXPECT_EQ(logged("korvid_blade_create: korvid_blade_create(): create blade 3 in kernel\n\n"),
              1);
    // Creating again keeps one record per id.
    korvid_blade_create(3, mac_b);
    EXPECT_EQ(ids(), std::vector<int>{3});
    EXPECT_EQ(memcmp(korvid_blade_lookup(3)->fpinfo.mac, mac_b, 6), 0);
}

// An unknown id returns 0 and leaves both the table and the log empty.
TEST_F(BladeTable, DeleteOfUnknownBladeDoesNothing)
{
    EXPECT_EQ(korvid_blade_delete(9), 0);
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(log_lines().empty());
}

// Trace: delete sets grace_time to 30, 29 ticks leave 1, and the 30th tick removes the blade. The
// five extra ticks check that the removal is logged exactly once.
TEST_F(BladeTable, CountdownRemovesOnTheGraceTimeThRun)
{
    korvid_blade_create(4, mac_a);
    EXPECT_EQ(korvid_blade_delete(4), 0);
    EXPECT_EQ(logged("korvid_blade_delete: korvid_blade_delete(): set grace time for blade 4\n\n"),
              1);
    tick(29);
    ASSERT_NE(korvid_blade_lookup(4), nullptr);
    EXPECT_EQ(korvid_blade_lookup(4)->grace_time, 1);
    tick(1);
    EXPECT_EQ(korvid_blade_lookup(4), nullptr);
    tick(5);
    EXPECT_EQ(logged("korvid_blade_gr_cb: remove blade 4 after grace time\n\n"), 1);
}

// The second delete comes at 10 seconds left and resets the count to 30. The blade therefore
// survives 29 further ticks and goes on the 30th.
TEST_F(BladeTable, DeleteRestartsARunningCountdown)
{
    korvid_blade_create(4, mac_a);
    korvid_blade_delete(4);
    tick(20);
    korvid_blade_delete(4);
    tick(29);
    EXPECT_NE(korvid_blade_lookup(4), nullptr);
    tick(1);
    EXPECT_EQ(korvid_blade_lookup(4), nullptr);
}

// newblade starts a 30-second count. create sets it to 0 at 20 left, and 100 ticks then change
// nothing. Only a later delete starts a fresh 30.
TEST_F(BladeTable, CreateCancelsTheCountdownUntilTheNextDelete)
{
    korvid_newblade(5, mac_a); // learned from the kernel: counting
    EXPECT_EQ(korvid_blade_lookup(5)->grace_time, 30);
    tick(10);
    korvid_blade_create(5, mac_a);
    tick(100);
    ASSERT_NE(korvid_blade_lookup(5), nullptr);
    EXPECT_EQ(korvid_blade_lookup(5)->grace_time, 0);
    korvid_blade_delete(5);
    tick(30);
    EXPECT_EQ(korvid_blade_lookup(5), nullptr);
}

// Blade 6 is down to 27 after three ticks, and a second newblade keeps 27 while taking mac_b.
// Blade 7 was confirmed by create: newblade keeps grace_time 0, and delblade returns 0 but leaves
// the record in place.
TEST_F(BladeTable, NewbladeUpdatesTheMacAndKeepsTheState)
{
    // A new blade counts down; a known one keeps its state and takes the new MAC.
    EXPECT_EQ(korvid_newblade(6, mac_a), 0);
    EXPECT_EQ(korvid_blade_lookup(6)->grace_time, 30);
    tick(3);
    EXPECT_EQ(korvid_newblade(6, mac_b), 0);
    EXPECT_EQ(korvid_blade_lookup(6)->grace_time, 27);
    EXPECT_EQ(memcmp(korvid_blade_lookup(6)->fpinfo.mac, mac_b, 6), 0);

    korvid_blade_create(7, mac_a);
    korvid_newblade(7, mac_b);
    EXPECT_EQ(korvid_blade_lookup(7)->grace_time, 0);
    EXPECT_EQ(memcmp(korvid_blade_lookup(7)->fpinfo.mac, mac_b, 6), 0);
    EXPECT_EQ(korvid_delblade(7), 0);
    EXPECT_NE(korvid_blade_lookup(7), nullptr);
}

// The list holds 8, 2, 1. Blades 2 and 1 reach zero on the same tick and are removed and logged in
// list order, so 2 goes first. Confirmed 8 stays.
TEST_F(BladeTable, CountdownsEndingTogetherAreRemovedNewestFirst)
{
    korvid_newblade(1, mac_a);
    korvid_newblade(2, mac_a);
    korvid_blade_create(8, mac_b); // confirmed: stays
    EXPECT_EQ(ids(), (std::vector<int>{8, 2, 1}));
    log_lines().clear();
    tick(30);
    EXPECT_EQ(ids(), std::vector<int>{8});
    EXPECT_EQ(log_texts(), (std::vector<std::string>{
                               "korvid_blade_gr_cb: remove blade 2 after grace time\n\n",
                               "korvid_blade_gr_cb: remove blade 1 after grace time\n\n"}));
}

// The callback re-arms the timer even when the table is empty. It also re-arms on the tick that
// removes the last blade.
TEST_F(BladeTable, TimerIsReArmedEvenWithAnEmptyTable)
{
    ASSERT_TRUE(ids().empty());
    tick(1);
    EXPECT_TRUE(event_pending(&ev_blade_gr, EV_TIMEOUT, nullptr));
    event_del(&ev_blade_gr);
    korvid_newblade(1, mac_a);
    tick(30);
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(event_pending(&ev_blade_gr, EV_TIMEOUT, nullptr));
}

// The first unregister succeeds and the second returns -1, which shows that init registered the
// callbacks exactly once. After re-registering, close stops the timer. The final -1 shows that
// close also removed the registration.
TEST_F(BladeTable, InitRegistersTheBladeCallbacksAndArmsTheTimer)
{
    event_del(&ev_blade_gr);
    ASSERT_EQ(korvid_blade_init(), 0);
    EXPECT_TRUE(event_pending(&ev_blade_gr, EV_TIMEOUT, nullptr));
    // Registered once: the only matching entry goes with the first unregistration.
    EXPECT_EQ(korvid_netlink_unregister_callbacks(&korvid_blade_nl_cb), 0);
    EXPECT_EQ(korvid_netlink_unregister_callbacks(&korvid_blade_nl_cb), -1);
    ASSERT_EQ(korvid_netlink_register_callbacks(&korvid_blade_nl_cb), 0);
    EXPECT_EQ(korvid_blade_close(), 0);
    EXPECT_FALSE(event_pending(&ev_blade_gr, EV_TIMEOUT, nullptr));
    EXPECT_EQ(korvid_netlink_unregister_callbacks(&korvid_blade_nl_cb), -1);
}

} // namespace
