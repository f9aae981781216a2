// The seam's simulator channel against a real bladesim process: netlink sockets behave as
// AF_NETLINK ones, interface requests and zelvo writes reach the simulated kernel.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kseam_sim.h"
#include "libntlnk.h"

// Checks the seam's simulator calls against a live bladesim server that SetUp spawns on a
// per-process Unix socket path. SetUp polls that server with separate `ctl` runs until `stats`
// succeeds, then points KORVID_SIMULATOR at the socket so every kseam_sim_* call in a test reaches
// it. Links and faults are arranged through `ctl`, while the checks use the seam's netlink, ioctl
// and zelvo file calls directly. TearDown sends SIGTERM, reaps the server and clears the variable.
// The unreachable test sets the variable itself, with no server behind it.
extern char **environ;

namespace
{

// Spawns args[0] by its path, with no PATH search, under the current environment and waits for it.
// Returns its exit status, or -1 when spawning fails or the child does not exit normally (for
// example, killed by a signal). argv points into the strings of args, which lives for the whole
// call.
int run(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SimSeam : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path_ = "/tmp/kseam-sim-test-" + std::to_string(getpid()) + ".sock";
        std::string bin = BLADESIM_PATH;
        char *argv[] = {bin.data(), const_cast<char *>("serve"), const_cast<char *>("--socket"),
                        path_.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ), 0);
        // Polls up to 500 times at 10 ms, about five seconds, until the server answers; the assert
        // below fails the test if it never does.
        for (int i = 0; i < 500 && ctl({"stats"}) != 0; i++)
            usleep(10000);
        ASSERT_EQ(ctl({"stats"}), 0);
        // Set only once the server answers, so the seam calls in each test find a listening
        // socket.
        setenv("KORVID_SIMULATOR", path_.c_str(), 1);
    }
    void TearDown() override
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        unsetenv("KORVID_SIMULATOR");
    }
    int ctl(std::vector<std::string> words)
    {
        // Callers pass only the command words: {"stats"} runs BLADESIM_PATH ctl --socket <path>
        // stats.
        words.insert(words.begin(), {BLADESIM_PATH, "ctl", "--socket", path_});
        return run(words);
    }

    // One request on fd, the answer datagram back.
    std::vector<char> talk(int fd, const void *req, size_t len)
    {
        EXPECT_EQ(kseam_sim_nl_sendto(fd, req, len, nullptr), static_cast<ssize_t>(len));
        std::vector<char> buf(65536);
        iovec iov{buf.data(), buf.size()};
        sockaddr_nl from{};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // MSG_DONTWAIT: the answer must already be queued when sendto returns. An empty queue
        // gives -1 instead of blocking, and the buffer is then cut to zero bytes.
        ssize_t n = kseam_sim_nl_recvmsg(fd, &msg, MSG_DONTWAIT);
        EXPECT_GT(n, 0);
        EXPECT_EQ(from.nl_family, AF_NETLINK);
        EXPECT_EQ(from.nl_pid, 0u);
        EXPECT_EQ(from.nl_groups, 0u);
        buf.resize(n > 0 ? n : 0);
        return buf;
    }

    std::string path_;
    pid_t pid_ = -1;
};

// One request laid out as header, ifinfomsg and a single rtattr with its 4-byte payload; sizeof(m)
// serves as nlmsg_len.
struct setlink_mtu {
    nlmsghdr h;
    ifinfomsg ifi;
    rtattr a;
    uint32_t mtu;
};

TEST_F(SimSeam, NetlinkSocketsLookLikeTheKernels)
{
    ASSERT_EQ(ctl({"link", "add", "eth0", "up"}), 0);
    int mon = kseam_sim_nl_socket(NETLINK_ROUTE);
    int req = kseam_sim_nl_socket(NETLINK_ROUTE);
    ASSERT_GE(mon, 0);
    ASSERT_GE(req, 0);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    ASSERT_EQ(kseam_sim_nl_bind(mon, &addr), 0);
    addr.nl_groups = 0;
    ASSERT_EQ(kseam_sim_nl_bind(req, &addr), 0);
    sockaddr_nl a1{}, a2{};
    ASSERT_EQ(kseam_sim_nl_getsockname(mon, &a1), 0);
    ASSERT_EQ(kseam_sim_nl_getsockname(req, &a2), 0);
    EXPECT_EQ(a1.nl_family, AF_NETLINK);
    EXPECT_EQ(a1.nl_pid, static_cast<uint32_t>(getpid())); // the first socket gets the pid
    EXPECT_NE(a2.nl_pid, a1.nl_pid);
    // 1 is the RTMGRP_LINK bit bound above.
    EXPECT_EQ(a1.nl_groups, 1u);

    int size = 2097152;
    ASSERT_EQ(kseam_sim_nl_setsockopt(mon, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
    int got = 0;
    socklen_t len = sizeof(got);
    ASSERT_EQ(kseam_sim_nl_getsockopt(mon, SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
    // Twice the requested size, as the Linux kernel doubles SO_RCVBUF for its bookkeeping.
    EXPECT_EQ(got, 2 * size);
    EXPECT_EQ(kseam_sim_nl_setsockopt(mon, 999, 1, &size, sizeof(size)), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);

    // RTM_SETLINK: the ack is queued when sendto returns, and so is the notification.
    setlink_mtu m{};
    m.h = {sizeof(m), RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 7, 0};
    m.ifi.ifi_index = 1;
    m.a = {sizeof(rtattr) + 4, IFLA_MTU};
    m.mtu = 9000;
    std::vector<char> ack = talk(req, &m, sizeof(m));
    // 36 bytes: a 16-byte header plus nlmsgerr, which is the 4-byte error code and the 16-byte
    // header of the request echoed back. An error code of 0 is a plain ack.
    ASSERT_EQ(ack.size(), 36u);
    auto *h = reinterpret_cast<nlmsghdr *>(ack.data());
    EXPECT_EQ(h->nlmsg_type, NLMSG_ERROR);
    EXPECT_EQ(h->nlmsg_seq, 7u);
    EXPECT_EQ(h->nlmsg_pid, a2.nl_pid);
    EXPECT_EQ(*reinterpret_cast<int *>(NLMSG_DATA(h)), 0);

    char buf[4096];
    iovec iov{buf, sizeof(buf)};
    sockaddr_nl from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = kseam_sim_nl_recvmsg(mon, &msg, MSG_DONTWAIT);
    // Header plus ifinfomsg make 32 bytes, so a larger message carries attributes after them.
    ASSERT_GT(n, 32);
    EXPECT_EQ(from.nl_groups, 1u); // a notification comes from the link group
    EXPECT_EQ(reinterpret_cast<nlmsghdr *>(buf)->nlmsg_type, RTM_NEWLINK);
    // Only one notification was queued for the one change.
    EXPECT_EQ(kseam_sim_nl_recvmsg(mon, &msg, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    // A dropped notification (here on demand) fails the next receive with ENOBUFS, once.
    ASSERT_EQ(ctl({"fault", "enobufs"}), 0);
    // Flags 0 could block, but the pending ENOBUFS is returned first. The next receive finds an
    // empty queue, so the error is reported once.
    EXPECT_EQ(kseam_sim_nl_recvmsg(mon, &msg, 0), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(kseam_sim_nl_recvmsg(mon, &msg, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    sockaddr_nl user{};
    user.nl_family = AF_NETLINK;
    user.nl_pid = 1234;
    // A destination with a non-zero pid is refused with ECONNREFUSED.
    EXPECT_EQ(kseam_sim_nl_sendto(req, &m, sizeof(m), &user), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(kseam_sim_nl_close(mon), 0);
    EXPECT_EQ(kseam_sim_nl_close(req), 0);
    // The simulator opens only NETLINK_ROUTE sockets.
    EXPECT_EQ(kseam_sim_nl_socket(NETLINK_GENERIC), -1);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
}

TEST_F(SimSeam, InterfaceRequestsAndZelvoWrites)
{
    ASSERT_EQ(ctl({"link", "add", "eth0"}), 0);
    int fd = kseam_sim_ctl_socket(AF_INET);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "eth0");
    ASSERT_EQ(kseam_sim_ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    // 0x1002 is IFF_BROADCAST|IFF_MULTICAST without IFF_UP, since the link was added without "up".
    // Setting IFF_UP below makes the simulator add IFF_RUNNING (0x40), giving 0x1043.
    EXPECT_EQ(ifr.ifr_flags, 0x1002);
    ifr.ifr_flags = 0x1003;
    ASSERT_EQ(kseam_sim_ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    ASSERT_EQ(kseam_sim_ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    EXPECT_EQ(ifr.ifr_flags, 0x1043);
    // 0x80a0 does not fit a positive short, hence the cast; it is compared back as 16 bits.
    ifr.ifr_flags = static_cast<short>(0x80a0);
    ASSERT_EQ(kseam_sim_ioctl(fd, SIOCSIFXFLAGS, &ifr), 0);
    ifr.ifr_flags = 0;
    ASSERT_EQ(kseam_sim_ioctl(fd, SIOCGIFXFLAGS, &ifr), 0);
    EXPECT_EQ(static_cast<uint16_t>(ifr.ifr_flags), 0x80a0);
    ifr.ifr_flags = 0;
    // Clears IFF_RUNNING and leaves IFF_UP set, so the flags read 0x1003 again.
    ASSERT_EQ(kseam_sim_ioctl(fd, SIOCSIFRUNNING, &ifr), 0);
    ASSERT_EQ(kseam_sim_ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    EXPECT_EQ(ifr.ifr_flags, 0x1003);
    strcpy(ifr.ifr_name, "nope");
    EXPECT_EQ(kseam_sim_ioctl(fd, SIOCGIFFLAGS, &ifr), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(kseam_sim_ctl_close(fd), 0);
    // Once the descriptor is closed, any ioctl on it fails with EBADF.
    EXPECT_EQ(kseam_sim_ioctl(fd, SIOCGIFFLAGS, &ifr), -1);
    EXPECT_EQ(errno, EBADF);

    const char line[] = "eth1 mac=0:1b:21:a:b:c mtu=1500 flags=1043 xflags=00a0 blade=2 cpblade=1";
    struct {
        const char *data;
        int err;
    } adds[] = {{line, 0}, {line, EEXIST}, {"eth2 mac=1:2 mtu=1500", EINVAL}};
    for (auto &c : adds) {
        int z = kseam_sim_file_open(ZELVO_ADD_INTERFACE);
        ASSERT_GE(z, 0);
        ssize_t n = kseam_sim_file_write(z, c.data, strlen(c.data));
        if (c.err) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, c.err);
        } else {
            EXPECT_EQ(n, static_cast<ssize_t>(strlen(c.data)));
        }
        EXPECT_EQ(kseam_sim_file_close(z), 0);
    }
    int d = kseam_sim_file_open(ZELVO_DEL_INTERFACE);
    ASSERT_GE(d, 0);
    EXPECT_EQ(kseam_sim_file_write(d, "eth1", 4), 4);
    // The interface is already gone, so a second delete fails with ENODEV.
    EXPECT_EQ(kseam_sim_file_write(d, "eth1", 4), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(kseam_sim_file_close(d), 0);
    // Paths other than the known zelvo files are refused with ENOENT.
    EXPECT_EQ(kseam_sim_file_open("/proc/sys/zelvo/other"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SimSeamUnreachable, FailsWithTheConnectErrno)
{
    // The socket is bound and then closed without listening, so its file stays but connecting gets
    // ECONNREFUSED. A path with no file gets ENOENT. Each of the three open calls must report the
    // connect error.
    std::string stale = "/tmp/kseam-sim-stale-" + std::to_string(getpid()) + ".sock";
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, stale.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    close(s); // a socket file nobody listens on
    struct {
        const char *path;
        int err;
    } cases[] = {{"/tmp/kseam-sim-no-such-socket", ENOENT}, {stale.c_str(), ECONNREFUSED}};
    for (auto &c : cases) {
        setenv("KORVID_SIMULATOR", c.path, 1);
        EXPECT_EQ(kseam_sim_nl_socket(NETLINK_ROUTE), -1);
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(kseam_sim_ctl_socket(AF_INET), -1);
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(kseam_sim_file_open(ZELVO_ADD_INTERFACE), -1);
        EXPECT_EQ(errno, c.err) << c.path;
    }
    unsetenv("KORVID_SIMULATOR");
    unlink(stale.c_str());
}

} // namespace
