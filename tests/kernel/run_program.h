// run_program: the backends' outside hand, a program run without a shell whose standard
// output is what they read.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs argv[0] (searched in PATH when it has no slash) with the arguments. Its standard
// output when it exits 0; nullopt when it cannot run or fails. Its standard error is kept
// unless discard_stderr.
std::optional<std::string> run_program(std::vector<std::string> argv, bool discard_stderr);
