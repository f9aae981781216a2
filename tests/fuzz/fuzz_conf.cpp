// Any bytes as a configuration file, read by the daemon's own reader from a file, followed by
// the lookups that the protocol makes in what it built.
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "korvid_conf.h"

namespace
{

// A file in memory: the reader opens it by name, like any configuration file.
int conf_fd = -1;
char conf_path[64];

const char *const names[] = {"eth0", "eth1", "eth", "", "*", "lo", "zelvo-eth0", "sec0"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    conf_fd = memfd_create("korvid.conf", MFD_CLOEXEC);
    if (conf_fd < 0)
        abort();
    snprintf(conf_path, sizeof(conf_path), "/proc/self/fd/%d", conf_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(conf_fd, 0) < 0 || pwrite(conf_fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    conf_readfile(conf_path);
    for (const char *name : names) {
        korvid_interface_conf_lookup_by_name(name, 0);
        korvid_interface_conf_secondary_lookup_by_name(name);
    }
    in6_addr any{};
    korvid_conf_peer_allowed(&any);
    korvid_conf_reset();
    return 0;
}
