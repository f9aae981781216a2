// Which console session gives way: the eviction choice for a full console, and the idle
// timeout's clock.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "console_idle.h"

namespace
{

constexpr int64_t kNow = 10'000'000;
constexpr int64_t kNever = INT64_MIN;

// A session accepted in this order, last active (input or answers delivered) ago_ms before
// now, with its last input typed_ms before now (kNever: none), and bytes of answer waiting.
console_session_state session(uint64_t order, int64_t ago_ms, int64_t typed_ms = kNever,
                              size_t queued = 0)
{
    return {order, kNow - ago_ms, typed_ms == kNever ? kNever : kNow - typed_ms, queued};
}

TEST(ConsoleEviction, Choice)
{
    const int64_t typing = kConsoleTypingMs - 1, stopped = kConsoleTypingMs;
    struct {
        const char *what;
        std::vector<console_session_state> sessions;
        int evicted;
    } cases[] = {
        {"no sessions", {}, -1},
        {"the one idle the longest",
         {session(0, 5'000), session(1, 90'000), session(2, 60'000)},
         1},
        {"among equals, the older session", {session(3, 1'000), session(2, 1'000)}, 1},
        // An operator who typed a moment ago outlasts a silent session that connected after
        // him, however many the silent ones.
        {"typing is kept over a newer silent one",
         {session(0, typing, typing), session(1, 10), session(2, 5)},
         1},
        {"receiving answers is kept over a newer silent one",
         {session(0, 600'000, 600'000, 4096), session(1, 10)},
         1},
        {"input long ago is silent again", {session(0, stopped, stopped), session(1, 10)}, 0},
        // When every session is busy, the newcomer still gets a slot.
        {"all busy: the one idle the longest",
         {session(0, 2'000, 2'000), session(1, 20'000, 20'000, 10), session(2, 500, 500)},
         1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(console_pick_evicted(c.sessions.data(), c.sessions.size(), kNow), c.evicted)
            << c.what;
}

// Forty silent sessions and one operator who typed: the operator is never the one chosen,
// while the silent ones go oldest first.
TEST(ConsoleEviction, OperatorOutlastsAFloodOfSilentSessions)
{
    std::vector<console_session_state> sessions;
    sessions.push_back(session(0, 20'000, 20'000));
    for (uint64_t i = 1; i <= 40; i++)
        sessions.push_back(session(i, 1'000 - static_cast<int64_t>(i)));
    for (size_t want = 1; want <= 40; want++) {
        int pick = console_pick_evicted(sessions.data(), sessions.size(), kNow);
        ASSERT_EQ(pick, 1) << "round " << want;
        EXPECT_EQ(sessions[1].order, want);
        sessions.erase(sessions.begin() + 1);
    }
    EXPECT_EQ(console_pick_evicted(sessions.data(), sessions.size(), kNow), 0);
}

TEST(ConsoleIdle, TimeLeft)
{
    const int64_t timeout = 600'000;
    EXPECT_EQ(console_idle_left(session(0, 0), kNow, timeout), timeout);
    EXPECT_EQ(console_idle_left(session(0, 599'999), kNow, timeout), 1);
    EXPECT_EQ(console_idle_left(session(0, 600'000), kNow, timeout), 0);
    EXPECT_EQ(console_idle_left(session(0, 10'000'000), kNow, timeout), 0);
    // Answers still waiting do not keep a session that neither types nor reads.
    EXPECT_EQ(console_idle_left(session(0, 700'000, 700'000, 1 << 18), kNow, timeout), 0);
}

} // namespace
