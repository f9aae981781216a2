// syslogargs: the syslog level words shared by the command line (-D) and the console
// (set daemon log / show daemon log). Small inline helpers, no state.
#pragma once

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace syslogargs_detail {
struct level_word {
    const char *word; // accepted on input, case-insensitive
    size_t match_len; // 0: whole word; otherwise only the first match_len characters count
    int level;
};
inline constexpr level_word level_words[] = {
    {"debug", 0, 7}, {"info", 0, 6},  {"notice", 0, 5}, {"warn", 4, 4},
    {"err", 3, 3},   {"crit", 4, 2},  {"alert", 0, 1},  {"emerg", 5, 0},
};
inline constexpr const char *level_names[] = {"emergency", "alert",  "critical", "error",
                                              "warning",   "notice", "info",     "debug"};
} // namespace syslogargs_detail

// Level of a word, -1 when none matches. Words are tried from "debug" down to "emerg".
inline int syslog_name2level(const char *name)
{
    if (name == nullptr)
        return -1;
    for (const auto &w : syslogargs_detail::level_words) {
        if (w.match_len == 0 ? strcasecmp(name, w.word) == 0
                             : strncasecmp(name, w.word, w.match_len) == 0)
            return w.level;
    }
    return -1;
}

// Name shown for a level; "invalid" outside 0 to 7.
inline const char *syslog_level2name(int level)
{
    if (level < 0 || level > 7)
        return "invalid";
    return syslogargs_detail::level_names[level];
}

// Parses "name=level" or "name:level" where the text before the separator must be a leading
// part of opt ("" and "i" match "ifd_loglevel"). Returns the level (>= 0), -1 when the
// argument does not concern opt (ignored silently), -2 when the level text is invalid.
inline int syslog_arg2level(const char *name, const char *opt)
{
    if (name == nullptr || *name == '\0')
        return -1;
    const char *sep = strpbrk(name, "=:");
    if (sep == nullptr)
        return -1;
    size_t keylen = static_cast<size_t>(sep - name);
    if (keylen > strlen(opt) || strncmp(name, opt, keylen) != 0)
        return -1;
    const char *val = sep + 1;
    if (*val >= '0' && *val <= '9') {
        long v = strtol(val, nullptr, 10);
        return static_cast<int>(v) >= 0 ? static_cast<int>(v) : -2;
    }
    int level = syslog_name2level(val);
    return level >= 0 ? level : -2;
}
