// console_idle: which console session gives way. A session silent for the idle timeout is
// closed; a full console closes one session for a newcomer, the silent one idle the longest.
#pragma once

#include <cstddef>
#include <cstdint>

// Input within this long makes a session one that is typing.
constexpr int64_t kConsoleTypingMs = 30000;

struct console_session_state {
    uint64_t order;         // accept order: the older session first among equals
    int64_t last_active_ms; // last input, or answer bytes delivered; the accept at first
    int64_t last_input_ms;  // last input; INT64_MIN when none came yet
    size_t output_queued;   // answer bytes waiting for the reader
};

// The session to close so that a newcomer gets its slot: among the silent sessions (no answer
// waiting, no input in the last kConsoleTypingMs) the one idle the longest; only when none is
// silent, the one idle the longest of all. -1 when n is 0.
int console_pick_evicted(const console_session_state *sessions, size_t n, int64_t now_ms);

// Milliseconds until the session has been idle (neither input nor answers delivered) for
// timeout_ms; 0 when it has.
int64_t console_idle_left(const console_session_state &session, int64_t now_ms, int64_t timeout_ms);
