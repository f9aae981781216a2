/*
 * Sets up one daemon per fuzz process on the in-memory fake kernel and gives each input a way to
 * drive it and then wipe it. process_setup and daemon_setup run their bodies once and skip later
 * calls. kernel_echo compares the fake's recorded zelvo add and delete writes against two
 * counters, turns each new write into a link message with the next index, and hands the whole
 * batch to the monitor's receive callback. clean_slate resets peers, interface records, retry
 * events, the fake's queues and those counters, so every input starts from the same state.
 */
#include "fuzz_util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_kseam.h"
#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_netlink.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"
#include "kseam.h"
#include "libconsole.h"
#include "libntlnk.h"

namespace fuzz
{

namespace
{

// Created by process_setup; pump runs on it, and cancel_retries searches it.
event_base *base;
// kernel_echo only looks at entries past these counts, so clean_slate must zero them whenever it
// clears the fake's writes.
size_t echoed_adds, echoed_dels; // zelvo writes already answered by kernel_echo
// Each reported add or delete takes the next number; clean_slate puts it back to 100 so every
// input gets the same indexes.
int next_index = 100;            // kernel index of the next interface it reports

// Log sink that drops every line.
void quiet(int, const char *) {}

// Every kind of per-interface setting, on the names of known_links.
const char *const configuration[] = {
    "blade_id 1",
    "use_secondary_interfaces",
    "interface eth1",
    "secondary_interface sec0",
    "ignore_interface lo",
    "infrastructure infra0",
    "always_up infra*",
    "fpib fpib0",
    "interface coloc0",
    "coloc",
    "secondary_interface sec0",
    "always_promisc eth2",
    "always_allmulti eth2",
    "fp_xmit eth*",
    "interface",
};

// Gives every known link the same entry in the fake's link table, so interface requests on those
// names find a link.
void known_links_reset()
{
    for (const char *name : known_links)
        fake_kseam::fake().links[name] = {0x1043, 0};
}

// Only collects the reconnect timers and connect attempts. They are deleted after
// event_base_foreach_event returns, because the base must not change while it is being walked.
// Returning 0 keeps the walk going.
int collect_retry(const event_base *, const event *ev, void *arg)
{
    const event_callback_fn cb = event_get_callback(ev);
    if (cb == korvid_tcp_reconnect_cb || cb == korvid_tcp_connect_cb)
        static_cast<std::vector<event *> *>(arg)->push_back(const_cast<event *>(ev));
    return 0;
}

void cancel_retries()
{
    std::vector<event *> retries;
    event_base_foreach_event(base, collect_retry, &retries);
    for (event *ev : retries) {
        // A connect attempt owns a socket. Timers have no descriptor, so the fd >= 0 check leaves
        // them alone.
        const bool attempt = event_get_callback(ev) == korvid_tcp_connect_cb;
        const int fd = event_get_fd(ev);
        event_del(ev);
        if (attempt && fd >= 0)
            close(fd);
        free(ev); // both are allocated for the one timer or attempt, with the event as arg
    }
}

void put(bytes &out, const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
}

// Appends one attribute and pads the buffer with zeros to the next RTA_ALIGN boundary, while
// rta_len keeps the unpadded length. For example, "eth0" with its NUL is 5 bytes, so rta_len is 9
// and 12 bytes are added.
void put_attr(bytes &out, uint16_t type, const void *data, size_t len)
{
    rtattr rta{static_cast<unsigned short>(RTA_LENGTH(len)), type};
    put(out, &rta, sizeof(rta));
    put(out, data, len);
    out.resize(RTA_ALIGN(out.size()), 0);
}

} // namespace

// The configuration lines are run after the event base exists. Each one is copied first because
// execute_line takes a writable char pointer.
void process_setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    signal(SIGPIPE, SIG_IGN);
    korvid_log_set_sink(quiet);
    ifd_loglevel = 7;
    base = static_cast<event_base *>(event_init());
    for (const char *line : configuration) {
        std::string copy = line;
        execute_line(copy.data());
    }
}

// The fake is reset before korvid_netlink_init so that the netlink sockets open on fresh fake
// state. A failed init or registration aborts, since no input could run without them.
void daemon_setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    process_setup();
    fake_kseam::reset();
    known_links_reset();
    if (korvid_netlink_init() != 0 ||
        korvid_netlink_register_callbacks(&korvid_protocol_nl_cb) != 0)
        abort();
}

// Both the daemon and the protocol layer must agree on the mode. The fuzz target sets it before
// any peer is added.
void set_mode(int mode)
{
    korvid_mode = mode;
    korvid_protocol_mode = static_cast<uint32_t>(mode);
}

void pump()
{
    // EVLOOP_NONBLOCK runs whatever callbacks are ready now and returns without waiting.
    event_base_loop(base, EVLOOP_NONBLOCK);
}

void stream_pair(int fds[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        abort();
}

// Reads until the socket would block, which returns true. It returns false at end of stream (recv
// gives 0) or on any other error.
bool drain(int fd)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

void kernel_echo()
{
    auto &f = fake_kseam::fake();
    auto &adds = f.writes[ZELVO_ADD_INTERFACE];
    auto &dels = f.writes[ZELVO_DEL_INTERFACE];
    // Nothing new was written: no empty datagram is queued and no receive is run.
    if (echoed_adds == adds.size() && echoed_dels == dels.size())
        return;
    bytes datagram;
    for (; echoed_adds < adds.size(); echoed_adds++) {
        char name[16];
        unsigned mac[6], flags, xflags;
        int mtu;
        // %15s leaves room for the NUL in name[16]. A write that does not yield all ten fields is
        // skipped, but the loop still counts it as answered. For example, "k5
        // mac=02:00:00:00:00:09 mtu=1500 flags=1002 xflags=40" on the first call after a clean
        // slate becomes RTM_NEWLINK index 100 with flags 0x1002 and xflags 0x40.
        if (sscanf(adds[echoed_adds].c_str(),
                   "%15s mac=%x:%x:%x:%x:%x:%x mtu=%d flags=%x xflags=%x", name, &mac[0], &mac[1],
                   &mac[2], &mac[3], &mac[4], &mac[5], &mtu, &flags, &xflags) != 10)
            continue;
        uint8_t addr[6];
        for (int i = 0; i < 6; i++)
            addr[i] = static_cast<uint8_t>(mac[i]);
        const bytes msg =
            link_message(RTM_NEWLINK, next_index++, name, flags, static_cast<uint32_t>(mtu), addr,
                         static_cast<uint16_t>(xflags));
        datagram.insert(datagram.end(), msg.begin(), msg.end());
    }
    for (; echoed_dels < dels.size(); echoed_dels++) {
        // A delete is reported under the written name with no MAC, MTU 1500 and a fresh index of
        // its own.
        const bytes msg = link_message(RTM_DELLINK, next_index++, dels[echoed_dels].c_str(), 0,
                                       1500, nullptr, 0x40);
        datagram.insert(datagram.end(), msg.begin(), msg.end());
    }
    if (datagram.empty())
        return;
    // All the messages of this call travel in one datagram, queued on the monitor socket's inbox.
    // The receive callback is then called directly, as if the event loop had seen the socket
    // become readable.
    f.inbox[korvid_netlink_socket.fd].push_back(std::move(datagram));
    korvid_nl_recv(korvid_netlink_socket.fd, EV_READ, &korvid_netlink_socket);
}

void show_ports()
{
    // The empty argument is passed as a writable buffer, because command_show_ports takes a char
    // pointer.
    char none[] = "";
    command_show_ports(-1, none, nullptr);
}

void clean_slate()
{
    // As a client, dropping peers frees their records without a word to the kernel.
    korvid_mode = KORVID_MODE_CLIENT;
    korvid_peer_flush(0);
    korvid_tcp_server = nullptr;
    // Takes the head each time until the list is empty. Each record is unlinked before it is
    // freed.
    while (korvid_interface *intf = SLIST_FIRST(&my_interface_list)) {
        korvid_interface_list_remove(&my_interface_list, intf);
        free(intf);
    }
    // This runs after the peers are flushed, and clears any retry events still left on the base.
    cancel_retries();
    // The fake's sockets stay open; their waiting datagrams, requests and writes go.
    auto &f = fake_kseam::fake();
    f.sent.clear();
    for (auto &[fd, box] : f.inbox)
        box.clear();
    f.dump_replies.clear();
    f.ioctls.clear();
    f.ctl_families.clear();
    f.writes.clear();
    echoed_adds = echoed_dels = 0;
    next_index = 100;
    // Restores the fake's link entries, which an input may have changed.
    known_links_reset();
    ifd_loglevel = 7;
}

bytes link_message(uint16_t type, int index, const char *name, unsigned flags, uint32_t mtu,
                   const uint8_t *mac, uint16_t xflags)
{
    // Room for the header is reserved first, because nlmsg_len is only known once every attribute
    // has been appended. The header is then written over the front. With "eth0" and a MAC the
    // total is 16 + 16 + 12 + 8 + 12 + 8 = 72 bytes; without a MAC it is 60.
    bytes out(sizeof(nlmsghdr));
    ifinfomsg ifi{};
    ifi.ifi_type = 1;
    ifi.ifi_index = index;
    ifi.ifi_flags = flags;
    put(out, &ifi, sizeof(ifi));
    put_attr(out, IFLA_IFNAME, name, strlen(name) + 1);
    put_attr(out, IFLA_MTU, &mtu, sizeof(mtu));
    if (mac != nullptr)
        put_attr(out, IFLA_ADDRESS, mac, 6);
    put_attr(out, IFLA_XFLAGS, &xflags, sizeof(xflags));
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(out.size());
    h.nlmsg_type = type;
    memcpy(out.data(), &h, sizeof(h));
    return out;
}

} // namespace fuzz
