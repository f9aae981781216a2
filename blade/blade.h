// blade: identity of a router blade and the blade command numbers understood by the kernel.
#pragma once

#include <cstdint>

// Blade commands for korvid_blade_set.
enum : uint8_t {
    BLADE_C_UNSPEC = 0,
    BLADE_C_FP_DUMP = 1,
    BLADE_C_FP_NEW = 2,
    BLADE_C_FP_DEL = 3,
};

struct blade_fpinfo {
    uint8_t id;     // blade id
    uint8_t mac[6]; // the blade's MAC address
} __attribute__((packed));
static_assert(sizeof(blade_fpinfo) == 7);
