// Shared by the fuzz targets: a daemon on the in-memory kernel (fake_kseam) with a small fixed
// configuration, the event loop driven without blocking, link messages built as the kernel
// sends them, and the clean slate every input starts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz
{

using bytes = std::vector<uint8_t>;

// Silences the log (every line is still formatted, so a bad argument shows) and SIGPIPE,
// makes the event base, and loads the configuration below.
void process_setup();
// process_setup, then the netlink layer on the fake kernel with the protocol's callbacks
// registered, and the fake's links for the interface requests.
void daemon_setup();

// Mode of the daemon and of the protocol (KORVID_MODE_SERVER or KORVID_MODE_CLIENT).
void set_mode(int mode);

// One pass of the event loop over what is ready now; never blocks.
void pump();

// A connected, non-blocking AF_UNIX stream pair; aborts when none can be made.
void stream_pair(int fds[2]);
// Reads and drops what waits on fd; false once the other end is closed.
bool drain(int fd);

// The kernel's answer to the zelvo control files written since the last call: an
// RTM_NEWLINK notification for each interface added, RTM_DELLINK for each deleted, read by
// the monitor as the event loop would.
void kernel_echo();

// Every record formatted as the consoles show them, into nowhere: a record holding a name
// without its NUL shows under AddressSanitizer.
void show_ports();

// No peer, no interface record, no pending reconnection, the fake kernel's requests and
// writes cleared, the log level back to 7.
void clean_slate();

// A link message as the kernel sends it: RTM_NEWLINK or RTM_DELLINK with the name, MTU, MAC
// (none when mac is null) and extended flags.
bytes link_message(uint16_t type, int index, const char *name, unsigned flags, uint32_t mtu,
                   const uint8_t *mac, uint16_t xflags);

// Ports that the fake kernel knows for interface requests, and that the seeds use.
inline constexpr const char *known_links[] = {"eth0",   "eth1",   "eth2", "lo",
                                              "infra0", "coloc0", "sec0", "fpib0"};

} // namespace fuzz
