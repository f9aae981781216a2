#include "ifuid.h"

uint32_t ifname2ifuid(const char *) { return 0x9E370001U; }
