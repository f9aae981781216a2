/*
 * Picks the session to close for a newcomer and the time left before an idle close;
 * console_pick_evicted scans once, keeping whichever session `before` ranks first: silent ahead of
 * typing, then older activity, then accept order.
 */
#include "console_idle.h"

namespace
{

bool silent(const console_session_state &s, int64_t now_ms)
{
    if (s.output_queued > 0)
        return false;
    // INT64_MIN is tested first, so the subtraction never runs on it and cannot overflow.
    return s.last_input_ms == INT64_MIN || now_ms - s.last_input_ms >= kConsoleTypingMs;
}

// True when a should give way before b.
bool before(const console_session_state &a, const console_session_state &b, int64_t now_ms)
{
    bool sa = silent(a, now_ms), sb = silent(b, now_ms);
    if (sa != sb)
        return sa;
    if (a.last_active_ms != b.last_active_ms)
        return a.last_active_ms < b.last_active_ms;
    return a.order < b.order;
}

} // namespace

int console_pick_evicted(const console_session_state *sessions, size_t n, int64_t now_ms)
{
    int pick = -1;
    for (size_t i = 0; i < n; i++) {
        if (pick < 0 || before(sessions[i], sessions[pick], now_ms))
            pick = static_cast<int>(i);
    }
    return pick;
}

int64_t console_idle_left(const console_session_state &session, int64_t now_ms, int64_t timeout_ms)
{
    int64_t idle = now_ms - session.last_active_ms;
    // Example: timeout 60000 and idle 45000 leave 15000; idle 70000 gives 0.
    return idle >= timeout_ms ? 0 : timeout_ms - idle;
}
