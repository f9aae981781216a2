// How fast the blade simulator answers through the seam: a full link dump, RTM_SETLINK round
// trips with their notification, interface requests, zelvo adds and a notification burst.
// Usage: bench_bladesim [LINKS]   (default 65536)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kseam_sim.h"
#include "libntlnk.h"

extern char **environ;

namespace
{

using clk = std::chrono::steady_clock;

int run(std::vector<std::string> args, bool quiet = false)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet)
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double since(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

void report(const char *what, long n, double secs)
{
    printf("%-34s %8ld in %8.3f s  %10.0f /s  %8.2f us each\n", what, n, secs, n / secs,
           secs * 1e6 / n);
}

// Receives until NLMSG_DONE; the number of link messages.
long read_dump(int fd)
{
    static char buf[1 << 16];
    long links = 0;
    for (;;) {
        iovec iov{buf, sizeof(buf)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = kseam_sim_nl_recvmsg(fd, &msg, 0);
        if (n < 0) {
            perror("recvmsg");
            exit(1);
        }
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, n);
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return links;
            links++;
        }
    }
}

void drain(int fd)
{
    static char buf[1 << 16];
    for (;;) {
        iovec iov{buf, sizeof(buf)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (kseam_sim_nl_recvmsg(fd, &msg, MSG_DONTWAIT) < 0)
            return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Any count given on the command line replaces the default of 65536 links.
    long links = argc > 1 ? atol(argv[1]) : 65536;
    std::string bin = BLADESIM_PATH;
    // The socket path has the bench's pid in it, so two runs at once get different sockets.
    std::string path = "/tmp/bench-bladesim-" + std::to_string(getpid()) + ".sock";
    char *sargv[] = {bin.data(), const_cast<char *>("serve"), const_cast<char *>("--socket"),
                     path.data(), nullptr};
    pid_t sim;
    if (posix_spawn(&sim, sargv[0], nullptr, nullptr, sargv, environ) != 0)
        return 1;
    auto ctl = [&](std::vector<std::string> w, bool quiet = false) {
        w.insert(w.begin(), {bin, "ctl", "--socket", path});
        return run(w, quiet);
    };
    // This polls `ctl stats` up to 500 times, 10 ms apart (about 5 s), until the spawned server
    // answers. Output is silenced, and the loop ends as soon as one call exits 0.
    for (int i = 0; i < 500 && ctl({"stats"}, true) != 0; i++)
        usleep(10000);
    // The variable is set only after the server answers and before any seam call. Every `ctl`
    // child spawned after this point gets it through `environ`.
    setenv("KORVID_SIMULATOR", path.c_str(), 1);

    auto t0 = clk::now();
    // With `links` = 65536, this adds eth0 through eth65535.
    ctl({"link", "add-range", "eth", "0", std::to_string(links - 1), "up"});
    report("link add-range (ctl)", links, since(t0));

    // `mon` joins RTMGRP_LINK and only collects notifications. `req` joins no group, so dump
    // replies and acks are never mixed with notifications.
    int mon = kseam_sim_nl_socket(NETLINK_ROUTE), req = kseam_sim_nl_socket(NETLINK_ROUTE);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    kseam_sim_nl_bind(mon, &addr);
    addr.nl_groups = 0;
    kseam_sim_nl_bind(req, &addr);
    // The 2 MiB buffer on `mon` holds the notifications that pile up between drains.
    int rcv = 1 << 21;
    kseam_sim_nl_setsockopt(mon, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));

    struct {
        nlmsghdr h;
        ifinfomsg ifi;
    } dump{};
    // The header fields are length, type, flags, sequence 1 and pid 0. The zeroed `ifinfomsg` asks
    // for every link.
    dump.h = {sizeof(dump), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0};
    t0 = clk::now();
    kseam_sim_nl_sendto(req, &dump, sizeof(dump), nullptr);
    long got = read_dump(req);
    report("full dump (links received)", got, since(t0));

    struct {
        nlmsghdr h;
        ifinfomsg ifi;
        rtattr a;
        uint32_t mtu;
    } set{};
    const long rounds = 20000;
    t0 = clk::now();
    for (long i = 0; i < rounds; i++) {
        // Sequence numbers start at 2 so that none repeats the dump's sequence 1.
        set.h = {sizeof(set), RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, uint32_t(i + 2), 0};
        // Indexes cycle from 1 to `links`. For example, with 100 links, i=100 targets index 1
        // again.
        set.ifi.ifi_index = int(i % links) + 1;
        set.a = {sizeof(rtattr) + 4, IFLA_MTU};
        // The MTU is 1401 on even passes over the links and 1501 on odd ones. For example, with
        // 100 links, i=0..99 sets 1401 and i=100..199 sets 1501.
        set.mtu = 1400 + (i / links) % 2 * 100 + 1;
        kseam_sim_nl_sendto(req, &set, sizeof(set), nullptr);
        char ack[64];
        iovec iov{ack, sizeof(ack)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // This blocks for the one reply to the request, which is read into 64 bytes and not
        // inspected.
        kseam_sim_nl_recvmsg(req, &msg, 0);
        // Draining every 1000 rounds keeps the monitor's notifications from filling its buffer
        // during the timed loop.
        if (i % 1000 == 999)
            drain(mon);
    }
    report("RTM_SETLINK + ack + notification", rounds, since(t0));
    drain(mon);

    t0 = clk::now();
    for (long i = 0; i < rounds; i++) {
        // Each iteration pays for a full socket, ioctl and close, just as a caller without a
        // cached socket would.
        int fd = kseam_sim_ctl_socket(AF_INET);
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "eth%ld", i % links);
        kseam_sim_ioctl(fd, SIOCGIFFLAGS, &ifr);
        kseam_sim_ctl_close(fd);
    }
    report("SIOCGIFFLAGS (socket, ioctl, close)", rounds, since(t0));

    t0 = clk::now();
    for (long i = 0; i < links; i++) {
        char line[128];
        // The last three MAC bytes come from i. For example, i=70000 (0x11170) gives z70000 with
        // mac 0:1b:21:1:11:70.
        int n = snprintf(line, sizeof(line),
                         "z%ld mac=0:1b:21:%lx:%lx:%lx mtu=1500 flags=1043 xflags=00a0 blade=2 "
                         "cpblade=1",
                         i, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        int fd = kseam_sim_file_open(ZELVO_ADD_INTERFACE);
        kseam_sim_file_write(fd, line, n);
        kseam_sim_file_close(fd);
        if (i % 1000 == 999)
            drain(mon);
    }
    report("zelvo add_interface (open, write, close)", links, since(t0));
    drain(mon);

    t0 = clk::now();
    // An undrained monitor: most of the burst overflows its receive buffer (see stats).
    ctl({"link", "flap", "eth*", "2"});
    // Each link counts twice because the flap makes two carrier changes per link.
    report("link flap eth* 2 (carrier changes)", links * 2, since(t0));

    printf("\n");
    // Flushing first makes the buffered report lines print before the child's stats output.
    fflush(stdout);
    ctl({"stats"});
    kseam_sim_nl_close(mon);
    kseam_sim_nl_close(req);
    // The simulator is stopped and reaped only after both netlink sockets are closed.
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    return 0;
}
