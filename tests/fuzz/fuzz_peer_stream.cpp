// Any bytes as a peer's TCP stream, read by the daemon's own read path (packet reader and
// handlers) on the event loop, in either mode.
//
// Input: one control byte, then the stream.
//   bit 0     0: server, the stream comes from a client; 1: client, it comes from the server
//             (the client has advertised eth0, eth1 and eth2 on connecting, as it does)
//   bit 1     server only: two clients, taking the stream in turns, slice by slice
//   bits 2-7  slice size: the stream arrives in slices of this many bytes, each read before
//             the next is sent (0: all at once; two clients take 35-byte slices)
// At the end every sender closes its side, so each connection also sees its end of stream.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_kseam.h"
#include "fuzz_util.h"
#include "korvid_netlink.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"

namespace
{

struct connection {
    korvid_peer *peer = nullptr;
    int remote = -1; // the sending side
    int local = -1;  // the peer's socket, closed by the daemon
};

bool alive(const connection &c)
{
    return c.peer != nullptr && korvid_peer_listed(c.peer);
}

// Bytes sent but not yet taken from the socket by the daemon.
int unread(const connection &c)
{
    int n = 0;
    if (!alive(c) || ioctl(c.local, FIONREAD, &n) < 0)
        return 0;
    return n;
}

// The daemon reads at most one packet per readiness: run the loop until it has taken every
// byte sent, the kernel answering the zelvo writes as it goes. A connection that stops
// reading while bytes wait is a fault.
void settle(connection *conns, int count)
{
    for (int round = 0;; round++) {
        fuzz::kernel_echo(); // the kernel reports the interfaces made for the ports
        bool waiting = false;
        for (int i = 0; i < count; i++) {
            fuzz::drain(conns[i].remote);
            waiting = waiting || unread(conns[i]) > 0;
        }
        if (!waiting)
            return;
        if (round > 100000)
            abort();
        fuzz::pump();
    }
}

connection connect_peer()
{
    int fds[2];
    fuzz::stream_pair(fds);
    connection c;
    c.local = fds[0];
    c.remote = fds[1];
    c.peer = korvid_peer_add(fds[0], korvid_tcp_read);
    if (c.peer == nullptr)
        abort();
    return c;
}

// The client's ports, as the dump on a new connection reports them.
void client_links()
{
    static const uint8_t mac[3][6] = {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 3}};
    auto &f = fake_kseam::fake();
    f.dump_replies.push_back(fuzz::link_message(RTM_NEWLINK, 2, "eth0", 0x1043, 1500, mac[0], 0));
    f.dump_replies.push_back(fuzz::link_message(RTM_NEWLINK, 3, "eth1", 0x1003, 9000, mac[1], 0));
    f.dump_replies.push_back(fuzz::link_message(RTM_NEWLINK, 4, "eth2", 0x1002, 1500, mac[2], 0));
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
    const uint8_t control = data[0];
    const bool client = control & 1;
    const int count = !client && (control & 2) ? 2 : 1;
    size_t slice = control >> 2;
    if (slice == 0)
        slice = count == 2 ? 35 : size;
    data++;
    size--;

    fuzz::set_mode(client ? KORVID_MODE_CLIENT : KORVID_MODE_SERVER);
    connection conns[2];
    for (int i = 0; i < count; i++)
        conns[i] = connect_peer();
    if (client) {
        korvid_tcp_server = conns[0].peer;
        client_links();
        korvid_netlink_dump();
    }

    for (size_t off = 0, turn = 0; off < size; off += slice, turn++) {
        connection &c = conns[turn % count];
        const size_t n = size - off < slice ? size - off : slice;
        if (!alive(c))
            continue;
        for (size_t sent = 0; sent < n && alive(c);) {
            const ssize_t k = send(c.remote, data + off + sent, n - sent, MSG_NOSIGNAL);
            if (k > 0)
                sent += static_cast<size_t>(k);
            else if (k < 0 && errno != EAGAIN && errno != EINTR)
                abort();
            settle(conns, count);
        }
    }

    fuzz::kernel_echo();
    fuzz::show_ports();
    for (int i = 0; i < count; i++)
        shutdown(conns[i].remote, SHUT_WR);
    for (int round = 0; alive(conns[0]) || (count == 2 && alive(conns[1])); round++) {
        // The end of stream is read like any byte: a connection that ignores it is a fault.
        if (round > 100000)
            abort();
        fuzz::pump();
        for (int i = 0; i < count; i++)
            fuzz::drain(conns[i].remote);
    }
    fuzz::show_ports();
    for (int i = 0; i < count; i++)
        close(conns[i].remote);
    fuzz::clean_slate();
    return 0;
}
