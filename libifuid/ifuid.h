// libifuid: the interface uid, a 32-bit name for a port that both blades derive from the
// interface name alone. "svtiN" maps to N; every other name is hashed.
#pragma once

#include <cstdint>

// Returns the uid in network byte order (the fallback 0x9E370001 for an empty name or a zero
// hash is returned as is). Pure: no state, no failure.
uint32_t ifname2ifuid(const char *ifname);
