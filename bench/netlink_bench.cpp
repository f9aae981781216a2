// Throughput of the netlink monitor path: how many RTM_NEWLINK notifications per second the
// daemon's monitor consumes and dispatches (libevent read event -> korvid_nl_recv ->
// korvid_nl_link -> a counting callback), against a floor that only calls recvmsg on a
// netlink socket. Both drain the same burst, made beforehand in a private network namespace
// by toggling veth links up and down, and queued whole in a receive buffer large enough to
// hold it. Needs root (unshare, SO_RCVBUFFORCE). Not a test: it prints figures.
//
//   netlink_bench [links [rounds [repeats]]]      defaults 100 100 3
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_netlink.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int burst_rcvbuf = 512 * 1024 * 1024;

int run(const std::string &cmd)
{
    const int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string batch_path;

// The burst: every link up then down, `rounds` times, in one ip process.
bool write_burst(int links, int rounds)
{
    char tmpl[] = "/tmp/netlink_bench.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0)
        return false;
    batch_path = tmpl;
    std::string text;
    for (int r = 0; r < rounds; r++)
        for (const char *state : {"up", "down"})
            for (int i = 0; i < links; i++)
                text += "link set nb" + std::to_string(i) + " " + state + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool make_burst() { return run("ip -batch " + batch_path + " >/dev/null") == 0; }

struct result {
    long messages;
    double seconds;
    double rate() const { return seconds > 0 ? messages / seconds : 0; }
};

// ---- floor: recvmsg only --------------------------------------------------------------------

bool floor_run(result &out)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &burst_rcvbuf, sizeof(burst_rcvbuf)) < 0) {
        perror("floor socket");
        return false;
    }
    if (!make_burst())
        return false;
    alignas(struct nlmsghdr) static char buf[64 * 1024];
    long messages = 0;
    const auto t0 = clock_type::now();
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN)
                break;
            perror("floor recv");
            close(fd);
            return false;
        }
        // Counting needs the headers; nothing else is looked at.
        int len = static_cast<int>(n);
        for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len))
            messages += h->nlmsg_type == RTM_NEWLINK;
    }
    out = {messages, std::chrono::duration<double>(clock_type::now() - t0).count()};
    close(fd);
    return true;
}

// ---- the daemon's monitor path ----------------------------------------------------------------

long dispatched;
int count_newlink(struct ifinfomsg *, struct rtattr **)
{
    dispatched++;
    return 0;
}
korvid_nl_cb counter = {count_newlink, nullptr, nullptr, nullptr};
void discard(int, const char *) {}

bool monitor_run(result &out, int loglevel)
{
    ifd_loglevel = loglevel;
    korvid_log_set_sink(discard);
    if (korvid_netlink_init() != 0 || korvid_netlink_register_callbacks(&counter) != 0) {
        fprintf(stderr, "korvid_netlink_init failed\n");
        return false;
    }
    // The daemon asks for 2 MiB; the whole burst must wait in the buffer here.
    setsockopt(korvid_netlink_socket.fd, SOL_SOCKET, SO_RCVBUFFORCE, &burst_rcvbuf,
               sizeof(burst_rcvbuf));
    if (!make_burst())
        return false;
    dispatched = 0;
    const auto t0 = clock_type::now();
    for (;;) {
        const long before = dispatched;
        event_loop(EVLOOP_NONBLOCK);
        if (dispatched == before)
            break;
    }
    out = {dispatched, std::chrono::duration<double>(clock_type::now() - t0).count()};
    korvid_netlink_unregister_callbacks(&counter);
    korvid_netlink_close();
    korvid_log_set_sink(nullptr);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int links = argc > 1 ? atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? atoi(argv[2]) : 100;
    const int repeats = argc > 3 ? atoi(argv[3]) : 3;
    if (unshare(CLONE_NEWNET) < 0) {
        perror("unshare(CLONE_NEWNET) (needs root)");
        return 1;
    }
    if (run("ip link add nb0 type veth peer name nb0p") != 0) {
        fprintf(stderr, "cannot create veth links\n");
        return 1;
    }
    for (int i = 1; i < links; i++)
        run("ip link add nb" + std::to_string(i) + " type veth peer name nb" +
            std::to_string(i) + "p");
    if (!write_burst(links, rounds))
        return 1;
    event_init();

    std::vector<double> floor_rates, quiet_rates, debug_rates;
    long floor_msgs = 0, quiet_msgs = 0, debug_msgs = 0;
    for (int r = 0; r < repeats; r++) {
        result f, q, d;
        if (!floor_run(f) || !monitor_run(q, LOG_INFO) || !monitor_run(d, LOG_DEBUG))
            return 1;
        floor_rates.push_back(f.rate());
        quiet_rates.push_back(q.rate());
        debug_rates.push_back(d.rate());
        floor_msgs = f.messages;
        quiet_msgs = q.messages;
        debug_msgs = d.messages;
        printf("run %d: floor %ld msgs %.3f s | monitor %ld msgs %.3f s | monitor+debug %ld msgs "
               "%.3f s\n",
               r + 1, f.messages, f.seconds, q.messages, q.seconds, d.messages, d.seconds);
    }
    unlink(batch_path.c_str());

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double fr = median(floor_rates), qr = median(quiet_rates), dr = median(debug_rates);
    printf("burst: %d veth links x %d up/down rounds, medians of %d runs\n", links, rounds,
           repeats);
    printf("floor (recvmsg only):                    %10.0f RTM_NEWLINK/s (%ld per burst)\n", fr,
           floor_msgs);
    printf("monitor (event -> nl_recv -> nl_link -> callback, log level 6):  %10.0f /s (%ld)\n",
           qr, quiet_msgs);
    printf("monitor with debug lines formatted (level 7):                   %10.0f /s (%ld)\n",
           dr, debug_msgs);
    printf("ratio monitor/floor: %.2f   with debug lines: %.2f\n", qr / fr, dr / fr);
    return 0;
}
