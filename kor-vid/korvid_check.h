// korvid_check: korvid -n, the check of a configuration without starting anything, and the
// same check run for a reload by a child process of the daemon.
#pragma once

#include <string>
#include <vector>

// After conf_readargs under -n: the checks that start-up would make later (addresses, the
// server's allow-list, key files), the effective configuration with -v, and "configuration
// OK". Returns the exit status: 1 on an error, or on a warning under -n -n; else 0.
int korvid_check_finish(int conf_status);

// Runs the running program with -n and the saved argument vector and environment, and waits
// for it. Fills problems with its error lines; returns its exit status (-1 when it could not
// run).
int korvid_check_child(char **argv, char **envp, std::vector<std::string> *problems);
