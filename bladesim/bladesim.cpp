// bladesim: a user-space model of one blade's router kernel (its links and the zelvo
// module) served on a unix socket, and the client of its control commands.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bladesim_kernel.h"
#include "bladesim_server.h"
#include "kseam_sim.h"
#include "korvid_version.h"

namespace
{

// Help text, printed to stdout for --help, -h and help, and to stderr when no command is given; it
// also describes the control command grammar that ctl_run accepts.
const char usage_text[] =
    "usage: bladesim serve --socket PATH\n"
    "       bladesim ctl --socket PATH COMMAND...\n"
    "       bladesim --help\n"
    "       bladesim --version\n"
    "\n"
    "serve   run one simulated blade in the foreground; SIGINT or SIGTERM end it and remove\n"
    "        PATH, also during a long command (which then fails). A daemon reaches it\n"
    "        through the kernel seam when KORVID_SIMULATOR=PATH.\n"
    "ctl     send one control command; the answer goes to stdout and the status is 0, or 1\n"
    "        with a one-line error on stderr.\n"
    "\n"
    "Control commands (numbers are decimal or 0x-hex):\n"
    "  link add NAME [type ether|loopback|N] [mac XX:XX:XX:XX:XX:XX|none] [mtu N] [up]\n"
    "               [carrier on|off] [noarp] [xflags N] [bladeinfo B,CP] [kind STR] [promisc N]\n"
    "      defaults: type ether, mtu 1500 (65536 for loopback), admin down, carrier on,\n"
    "      xflags 0, no blade information, promisc 0, kind none, MAC 02:00:II:II:II:II\n"
    "      from the index (00:00:00:00:00:00 for loopback). Ethernet links get\n"
    "      IFF_BROADCAST|IFF_MULTICAST, loopback IFF_LOOPBACK. promisc N is the promiscuity\n"
    "      held by others; IFF_PROMISC set by a request adds one.\n"
    "  link add-range PREFIX FIRST LAST [options of link add]\n"
    "      links PREFIXFIRST .. PREFIXLAST in one command (all or none), at most 262144.\n"
    "  link set NAME [up|down] [carrier on|off] [mtu N] [mac M] [xflags N] [promisc N]\n"
    "               [bladeinfo B,CP|none]\n"
    "      one change, one RTM_NEWLINK if anything really changed.\n"
    "  link del NAME\n"
    "      an up link is first announced down (RTM_NEWLINK), then RTM_DELLINK.\n"
    "  link show [NAME]\n"
    "      one line per link, index order:\n"
    "      INDEX NAME type=T flags=0xXXXX mtu=N mac=M|none xflags=0xXXXX bladeinfo=B,CP|none\n"
    "      promisc=N kind=K|none   (flags: the 16-bit word of SIOCGIFFLAGS)\n"
    "  link flap NAME|PREFIX* COUNT\n"
    "      toggle the carrier COUNT times on each matching link, back to back; COUNT at most\n"
    "      65536, and COUNT times the matching links at most 1048576.\n"
    "  zelvo [clear]\n"
    "      the zelvo writes so far, one a line: \"add LINE -> 0|ERRNO-NAME\", \"del NAME -> "
    "...\".\n"
    "  requests [clear]\n"
    "      every link request received so far (reads too, dumps aside), one a line:\n"
    "      SETLINK index=N [ifname=S] [flags=0xXXXX [change=0xX]] [mtu=N] [address=M]\n"
    "      [bladeinfo=B,CP] | GETLINK index=N | DELLINK index=N | SIOCGIFFLAGS NAME |\n"
    "      SIOCSIFFLAGS NAME 0xXXXX | GETXFLAGS NAME | SETXFLAGS NAME 0xXXXX |\n"
    "      SETRUNNING NAME 0xXXXX\n"
    "  requests stamped\n"
    "      the same lines, each after the CLOCK_MONOTONIC time it arrived at: SEC.NSEC LINE.\n"
    "  stats\n"
    "      key=value lines: links, notifications sent and dropped (overflow), ENOBUFS\n"
    "      reported, dumps, requests by kind, zelvo adds, dels and errors, sockets.\n"
    "  fault enobufs\n"
    "      the next receive of every link monitor fails with ENOBUFS.\n"
    "  fault add|del ERRNO-NAME|none\n"
    "      zelvo add (del) writes fail with that errno until set to none.\n"
    "  fault request ERRNO-NAME|none\n"
    "      link changes (RTM_SETLINK, SIOCSIFFLAGS, the xflags and running-state writes)\n"
    "      fail with that errno until set to none; reads still answer.\n"
    "\n"
    "The kernel it models: rtnetlink RTM_GETLINK dumps (NLM_F_MULTI, NLMSG_DONE), RTM_GETLINK,\n"
    "RTM_SETLINK (flags, IFLA_MTU, IFLA_ADDRESS, IFLA_IFNAME, IFLA_BLADEINFO) with NLMSG_ERROR\n"
    "acks and errors, RTM_NEWLINK/RTM_DELLINK notifications to RTMGRP_LINK only on a real\n"
    "change, the router attribute numbering (IFLA_XFLAGS 26, IFLA_BLADEINFO 30,\n"
    "IFLA_PROMISCUITY 42, IFLA_LINKINFO 18); SIOCGIFFLAGS, SIOCSIFFLAGS and the private\n"
    "requests 0x8996 (read xflags), 0x8997 (write xflags), 0x8998 (carrier from IFF_RUNNING);\n"
    "/proc/sys/zelvo/add_interface lines\n"
    "  NAME mac=%x:%x:%x:%x:%x:%x mtu=%d flags=%04x xflags=%04x blade=%u cpblade=%u\n"
    "(EEXIST, EINVAL) and del_interface NAME (ENODEV). Receive buffers are honoured (doubled,\n"
    "as Linux does): a notification that does not fit is dropped and the socket's next\n"
    "receive fails with ENOBUFS.\n";

// Returns the status it was given, so a caller can print the usage and choose the exit code in one
// return statement.
int usage(FILE *f, int status)
{
    fputs(usage_text, f);
    return status;
}

// Runs one simulated blade; its exit status is 1 when the socket cannot be set up, else whatever
// the server's run loop returns.
int serve(const char *path)
{
    // The model state lives in k, and s serves it on the socket.
    bladesim::kernel k;
    bladesim::server s(k);
    if (s.listen_on(path) < 0)
        return 1;
    return s.run();
}

// Sends one control command and relays the answer: a hello exchange, then the words, then messages
// until one starting with 'E' ends it.
int ctl(const char *path, int argc, char **argv)
{
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so the path must be strictly shorter than the
    // field.
    if (strlen(path) >= sizeof(sun.sun_path)) {
        fprintf(stderr, "bladesim: socket path too long: %s\n", path);
        return 1;
    }
    strcpy(sun.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // When socket fails, connect is never called and errno still describes the socket failure.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0) {
        fprintf(stderr, "bladesim: cannot reach the simulator at %s: %s\n", path, strerror(errno));
        return 1;
    }
    using namespace kseam_sim_wire;
    hello h{MAGIC, HELLO_COMMAND, 0};
    hello_ans a{};
    std::string words;
    // Each word is sent NUL-terminated, e.g. "link show eth0" becomes "link\0show\0eth0\0", all in
    // one message.
    for (int i = 0; i < argc; i++)
        words.append(argv[i]).push_back('\0');
    // The steps short-circuit in order: the hello is sent, the answer must arrive whole with the
    // right magic and no error, and only then are the words sent.
    if (send(fd, &h, sizeof(h), MSG_NOSIGNAL) != sizeof(h) ||
        recv(fd, &a, sizeof(a), 0) != sizeof(a) || a.magic != MAGIC || a.err ||
        send(fd, words.data(), words.size(), MSG_NOSIGNAL) < 0) {
        fprintf(stderr, "bladesim: the simulator at %s does not answer\n", path);
        return 1;
    }
    // Each answer message is read into 131072 bytes; a longer seqpacket message would be truncated
    // by recv.
    std::vector<char> buf(1 << 17);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        // A zero return means the server closed the socket without sending a final 'E' message.
        if (n <= 0) {
            fprintf(stderr, "bladesim: the simulator at %s closed the connection\n", path);
            return 1;
        }
        // 'O' messages carry output after the tag byte; messages with any other tag, or an 'E'
        // shorter than two bytes, are skipped and the loop reads again.
        if (buf[0] == 'O') {
            fwrite(buf.data() + 1, 1, n - 1, stdout);
        } else if (buf[0] == 'E' && n >= 2) {
            // The second byte is the exit status, and any bytes after it form the one-line error.
            int status = buf[1];
            if (n > 2)
                fprintf(stderr, "%.*s\n", static_cast<int>(n - 2), buf.data() + 2);
            fflush(stdout);
            close(fd);
            return status;
        }
    }
}

} // namespace

// Every command needs argv[2] to be exactly --socket and argv[3] to be non-empty; serve takes
// nothing more, while ctl takes at least one word.
int main(int argc, char **argv)
{
    if (argc < 2)
        return usage(stderr, 1);
    std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help")
        return usage(stdout, 0);
    if (cmd == "--version") {
        printf("bladesim %s\n", KORVID_VERSION);
        return 0;
    }
    if (cmd != "serve" && cmd != "ctl") {
        fprintf(stderr, "bladesim: unknown command '%s' (try bladesim --help)\n", argv[1]);
        return 1;
    }
    if (argc < 4 || strcmp(argv[2], "--socket") != 0 || !*argv[3]) {
        fprintf(stderr, "bladesim: %s needs --socket PATH (try bladesim --help)\n", argv[1]);
        return 1;
    }
    if (cmd == "serve") {
        if (argc > 4) {
            fprintf(stderr, "bladesim: serve: unexpected '%s'\n", argv[4]);
            return 1;
        }
        return serve(argv[3]);
    }
    if (argc < 5) {
        fprintf(stderr, "bladesim: ctl: missing command (try bladesim --help)\n");
        return 1;
    }
    // For "bladesim ctl --socket S stats", argc is 5, so ctl gets S, a count of 1 and the array
    // starting at "stats".
    return ctl(argv[3], argc - 4, argv + 4);
}
