/*
 * Turns "ADDRESS[/LEN]" text into a masked IPv6 prefix, storing IPv4 in its ::ffff:0:0/96 mapped
 * form with the length raised by 96. Matching masks a copy of the candidate to the same length and
 * compares all 16 bytes.
 */
#include "korvid_prefix.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>

namespace
{

void mask_prefix(in6_addr *addr, unsigned len)
{
    for (unsigned i = 0; i < 16; i++) {
        // Bits of byte i covered by the prefix; with len 19, byte 2 gets 3 and its mask 0xff00 >>
        // 3 truncates to 0xe0.
        unsigned bits = len > i * 8 ? len - i * 8 : 0;
        if (bits < 8)
            addr->s6_addr[i] &= static_cast<uint8_t>(0xff00u >> bits);
    }
}

constexpr uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

} // namespace

bool korvid_prefix_parse(const char *arg, korvid_prefix *out)
{
    char text[INET6_ADDRSTRLEN + 8];
    if (strlen(arg) >= sizeof(text))
        return false;
    strcpy(text, arg);
    char *slash = strchr(text, '/');
    if (slash != nullptr)
        *slash = '\0';

    unsigned max_len;
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        memset(&out->prefix_addr, 0, sizeof(out->prefix_addr));
        memcpy(out->prefix_addr.s6_addr, v4_mapped, sizeof(v4_mapped));
        memcpy(&out->prefix_addr.s6_addr[12], &v4, 4);
        max_len = 32;
    } else if (inet_pton(AF_INET6, text, &out->prefix_addr) == 1) {
        max_len = 128;
    } else {
        return false;
    }

    unsigned len = max_len;
    if (slash != nullptr) {
        const char *p = slash + 1;
        // At most three digits, so the length cannot overflow before the range check.
        if (*p == '\0' || strlen(p) > 3)
            return false;
        len = 0;
        for (; *p != '\0'; p++) {
            if (!isdigit(static_cast<unsigned char>(*p)))
                return false;
            len = len * 10 + static_cast<unsigned>(*p - '0');
        }
        if (len > max_len)
            return false;
    }
    out->prefix_len = max_len == 32 ? len + 96 : len;
    mask_prefix(&out->prefix_addr, out->prefix_len);
    return true;
}

bool korvid_prefix_match(const korvid_prefix &p, const struct in6_addr &addr)
{
    in6_addr a = addr;
    mask_prefix(&a, p.prefix_len);
    return memcmp(&a, &p.prefix_addr, sizeof(a)) == 0;
}

bool korvid_prefix_is_v4(const korvid_prefix &p)
{
    return p.prefix_len >= 96 && memcmp(p.prefix_addr.s6_addr, v4_mapped, sizeof(v4_mapped)) == 0;
}
