// korvid_check: korvid -n, the check of a configuration without starting anything, and the
// same check run for a reload by a child process of the daemon.
#pragma once

#include <string>
#include <vector>

#include "korvid_child.h"

// After conf_readargs under -n: the checks that start-up would make later (addresses, the
// server's allow-list, key files), the effective configuration with -v, and "configuration
// OK". Returns the exit status: 1 on an error, or on a warning under -n -n; else 0.
int korvid_check_finish(int conf_status);

// Starts exe (the running program) with -n and the saved argument vector and environment, its
// standard error on a pipe, and watches it from the event loop (korvid_child): done gets its
// exit status and error lines, or a timed-out end after deadline_s seconds. Returns -1 when it
// could not start (logged); done then never runs.
[[nodiscard]] int korvid_check_child(const char *exe, char **argv, char **envp, int deadline_s,
                                     korvid_child_done_t done, void *arg);
