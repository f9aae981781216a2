#include "ifuid.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char svti_prefix[] = "svti";
constexpr size_t svti_prefix_len = sizeof(svti_prefix) - 1;
constexpr size_t name_max = 16;
constexpr uint32_t mix = 0x9E370001U;

} // namespace

uint32_t ifname2ifuid(const char *ifname)
{
    // Only the first 16 bytes count; the name may not be terminated within them.
    const size_t len = strnlen(ifname, name_max);
    char name[name_max + 1];
    memcpy(name, ifname, len);
    name[len] = '\0';

    if (len > svti_prefix_len && memcmp(name, svti_prefix, svti_prefix_len) == 0) {
        char *end = nullptr;
        const auto value = static_cast<uint32_t>(strtoul(name + svti_prefix_len, &end, 10));
        if (end == name + len && value != 0 && value <= 0xFFFF)
            return htonl(value);
    }
    if (len == 0)
        return mix;

    uint32_t h = 0;
    for (size_t i = 0; i < len; i++) {
        const uint32_t c = static_cast<unsigned char>(name[i]);
        h = (h + 16 * c + c / 16) * 11;
    }
    if (h == 0)
        return mix;
    // The multiplier is 1 modulo 65536, so a second step always lifts h above 0xFFFF.
    do {
        h *= mix;
    } while (h <= 0xFFFF);
    return htonl(h);
}
