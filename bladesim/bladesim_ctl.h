// bladesim_ctl: the control commands of `bladesim ctl` (link add|add-range|set|del|show|flap,
// zelvo, requests, stats, fault), run inside the simulator against its kernel model. A
// malformed command changes nothing and gets a one-line error; counts past the bounds below
// are refused, and long work gives way to a request to end the simulator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bladesim_kernel.h"

namespace bladesim
{

struct ctl_result {
    int status = 0;
    std::string out; // the answer, for stdout
    std::string err; // one line, for stderr, when status is not 0
};

// What the commands need of the running simulator beyond the kernel model.
class ctl_host
{
  public:
    virtual void fault_enobufs() = 0;
    virtual void append_stats(std::string &out) = 0;
    // True once the simulator is asked to end (SIGINT, SIGTERM): a long command stops there.
    virtual bool stop_requested() = 0;

  protected:
    ~ctl_host() = default;
};

// Bounds of one command, a few times what the benchmarks use (65,536 links in one range;
// a few carrier changes on each of them, or thousands on a few).
constexpr uint64_t kMaxRangeLinks = 262144;   // links made by one link add-range
constexpr uint64_t kMaxFlapCount = 65536;     // COUNT of link flap
constexpr uint64_t kMaxFlapChanges = 1048576; // COUNT times the links that match

ctl_result ctl_run(kernel &k, ctl_host &host, const std::vector<std::string_view> &args);

// An errno by name ("EEXIST") or number; 0 for "none", -1 when unknown.
int errno_by_name(std::string_view name);

} // namespace bladesim
