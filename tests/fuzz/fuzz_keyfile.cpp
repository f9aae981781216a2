// Any bytes as a peer key file, through the daemon's own parser, then the lookups the server
// and the client make in what it kept. Beyond the sanitizers, three properties abort: a kept
// key is 1 to 80 printable characters, the line of a kept key covers its own prefix, and a
// problem never quotes the file (its text is one of the parser's own, after the name and line).
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvid_keyfile.h"

namespace
{

const char path[] = "/etc/korvid/peer.keys";

bool own_words(const std::string &problem)
{
    static const char *const texts[] = {
        "expecting ADDRESS[/PREFIXLEN] KEY: no key after the address",
        "expecting ADDRESS[/PREFIXLEN] KEY: more words than an address and a key",
        ("invalid address (expecting a numeric IPv4 or IPv6 address, optionally followed by "
         "/PREFIXLEN)"),
        "key longer than 80 characters",
        "key holds a character that is not printable ASCII",
        "no key (expecting lines ADDRESS[/PREFIXLEN] KEY)",
        "not enough memory",
    };
    if (problem.compare(0, sizeof(path) - 1, path) != 0)
        return false;
    size_t i = sizeof(path) - 1;
    if (i < problem.size() && problem[i] == ':' && i + 1 < problem.size() &&
        problem[i + 1] != ' ') {
        i++;
        while (i < problem.size() && problem[i] >= '0' && problem[i] <= '9')
            i++;
    }
    if (problem.compare(i, 2, ": ") != 0)
        return false;
    const std::string text = problem.substr(i + 2);
    for (const char *t : texts) {
        if (text == t)
            return true;
    }
    const std::string same = "the same address and prefix as line ";
    return text.compare(0, same.size(), same) == 0 &&
           text.find_first_not_of("0123456789", same.size()) == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    korvid_keyset keys;
    for (const std::string &p :
         korvid_keyfile_parse(path, reinterpret_cast<const char *>(data), size, &keys)) {
        if (!own_words(p))
            abort();
    }
    for (const korvid_key &k : keys) {
        if (k.key_size == 0 || k.key_size > KORVID_KEY_MAX)
            abort();
        for (size_t i = 0; i < k.key_size; i++) {
            if (k.key_secret[i] < 0x21 || k.key_secret[i] > 0x7e)
                abort();
        }
        if (keys.lookup(k.key_prefix.prefix_addr) == nullptr)
            abort();
    }
    keys.forget_keys();
    return 0;
}
