// Any bytes as one rtnetlink datagram from the kernel, through the netlink library into the
// monitor's link handler and from there into the protocol's callbacks, in either mode. The
// kernel is the in-memory fake: no real link is touched.
//
// Input: one control byte, then the datagram.
//   bit 0  0: server, with one client whose ports eth0 and eth1 are advertised; 1: client,
//          connected to its server
//   bit 1  0: a notification on the monitor socket; 1: a reply to the link dump (the fake
//          kernel gives the first message the dump's sequence number and ends the dump)
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_kseam.h"
#include "fuzz_util.h"
#include "ifuid.h"
#include "korvid_netlink.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"

namespace
{

// A client of the server, with the records its create packets would have left.
void advertised_client(korvid_peer *peer)
{
    static const uint8_t mac[6] = {2, 0, 0, 0, 1, 1};
    for (const char *name : {"eth0", "eth1"}) {
        korvid_interface *intf =
            korvid_protocol_interface_alloc(name, 0, mac, 0x1043, 1500, ifname2ifuid(name), 2);
        if (intf == nullptr)
            abort();
        korvid_interface_list_insert(&peer->peer_interface_list, intf);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::daemon_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool client = data[0] & 1;
    const bool dump = data[0] & 2;
    fuzz::bytes datagram(data + 1, data + size);
    // The fake kernel stamps a dump reply's header: a reply is at least a header.
    if (dump && datagram.size() < sizeof(nlmsghdr))
        return 0;
    // The kernel never sends an empty datagram; on the seam it means the simulator went away,
    // which makes the daemon re-execute itself.
    if (datagram.empty())
        return 0;

    fuzz::set_mode(client ? KORVID_MODE_CLIENT : KORVID_MODE_SERVER);
    int fds[2];
    fuzz::stream_pair(fds);
    korvid_peer *peer = korvid_peer_add(fds[0], korvid_tcp_read);
    if (peer == nullptr)
        abort();
    if (client)
        korvid_tcp_server = peer;
    else
        advertised_client(peer);

    auto &f = fake_kseam::fake();
    if (dump) {
        f.dump_replies.push_back(std::move(datagram));
        korvid_netlink_dump();
    } else {
        f.inbox[korvid_netlink_socket.fd].push_back(std::move(datagram));
        korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket);
    }
    fuzz::drain(fds[1]);
    fuzz::show_ports();
    close(fds[1]);
    fuzz::clean_slate();
    return 0;
}
