// Log capture for the unit tests: the lines that pass the level gate, with their priority, and
// the questions the tests ask of them. A fixture clears log_lines() and installs capture as the
// log's sink in SetUp, and puts nullptr back in TearDown.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "korvid_log.h"

namespace log_capture
{

inline std::vector<std::pair<int, std::string>> &log_lines()
{
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
}

inline void capture(int prio, const char *line)
{
    log_lines().emplace_back(prio, line);
}

// Number of captured lines equal to text (at prio, when prio >= 0).
inline int logged(const std::string &text, int prio = -1)
{
    int n = 0;
    for (const auto &[p, l] : log_lines())
        n += l == text && (prio < 0 || p == prio);
    return n;
}

// Number of captured lines that contain text (at prio, when prio >= 0).
inline int logged_containing(const std::string &text, int prio = -1)
{
    int n = 0;
    for (const auto &[p, l] : log_lines())
        n += l.find(text) != std::string::npos && (prio < 0 || p == prio);
    return n;
}

// The lines without their priorities, in order.
inline std::vector<std::string> log_texts()
{
    std::vector<std::string> out;
    for (const auto &[p, l] : log_lines())
        out.push_back(l);
    return out;
}

// Every line with its priority, for a failure message.
inline std::string all_logs()
{
    std::string out;
    for (const auto &[p, l] : log_lines())
        out += "<" + std::to_string(p) + ">" + l;
    return out;
}

} // namespace log_capture
