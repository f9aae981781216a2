// korvid_child and the reload's check child: output and exit status delivered through the
// event loop, a child that hangs killed at its deadline while the loop serves other events,
// the output bound, and the children of an image about to re-execute.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <event.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "korvid_check.h"
#include "korvid_child.h"
#include "korvid_log.h"

namespace
{

struct outcome {
    int calls = 0;
    korvid_child_end end;
};

void record(const korvid_child_end &end, void *arg)
{
    auto *o = static_cast<outcome *>(arg);
    o->calls++;
    o->end = end;
}

bool gone(pid_t pid)
{
    return kill(pid, 0) < 0 && errno == ESRCH;
}

// Runs the loop until cond holds; false after ticks of 10 ms without.
template <typename F> bool loop_until(F cond, int ticks = 2000)
{
    for (int i = 0; i < ticks && !cond(); i++) {
        struct timeval tick = {0, 10000};
        event_loopexit(&tick);
        event_loop(EVLOOP_ONCE);
    }
    return cond();
}

class Child : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { event_init(); }
    void SetUp() override
    {
        korvid_log_set_sink([](int, const char *) {});
        dir = "/tmp/korvid-test-child-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
    }
    void TearDown() override
    {
        korvid_child_abandon_all();
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
        korvid_log_set_sink(nullptr);
    }
    // An executable script standing for the program that the check runs.
    std::string script(const std::string &body)
    {
        std::string path = dir + "/check";
        FILE *f = fopen(path.c_str(), "w");
        fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
        fclose(f);
        chmod(path.c_str(), 0755);
        return path;
    }
    // Starts the check with "korvid -c FILE" as the saved arguments.
    pid_t start(const std::string &exe, int deadline_s, outcome *o)
    {
        static char prog[] = "korvid", c[] = "-c", file[] = "/etc/korvid.conf";
        static char *argv[] = {prog, c, file, nullptr};
        static char env[] = "KORVID_TEST=passed";
        static char *envp[] = {env, nullptr};
        EXPECT_EQ(korvid_check_child(exe.c_str(), argv, envp, deadline_s, record, o), 0);
        return newest_child();
    }
    static pid_t newest_child()
    {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%d/children", getpid());
        FILE *f = fopen(path, "r");
        pid_t pid = 0, last = 0;
        while (f != nullptr && fscanf(f, "%d", &pid) == 1)
            last = pid;
        if (f != nullptr)
            fclose(f);
        return last;
    }
    std::string dir;
};

TEST_F(Child, CheckOutputAndStatusComeThroughTheLoop)
{
    // Every line, the last one without its newline too, and the arguments -n puts first.
    outcome o;
    pid_t pid = start(script("echo \"$0 $*\" >&2; echo \"$KORVID_TEST\" >&2; echo >&2;"
                             " printf last >&2; echo not-an-error; exit 3"),
                      10, &o);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(o.calls, 0); // nothing before the loop runs
    ASSERT_TRUE(loop_until([&] { return o.calls > 0; }));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.end.pid, pid);
    EXPECT_EQ(o.end.status, 3);
    EXPECT_FALSE(o.end.timed_out);
    const std::vector<std::string> want = {dir + "/check -n -c /etc/korvid.conf", "passed", "",
                                           "last"};
    EXPECT_EQ(o.end.lines, want);
    EXPECT_TRUE(gone(pid)); // reaped, not left a zombie

    // A program that cannot be executed: the child's own status.
    outcome missing;
    start(dir + "/none", 10, &missing);
    ASSERT_TRUE(loop_until([&] { return missing.calls > 0; }));
    EXPECT_EQ(missing.end.status, 127);
}

TEST_F(Child, AHangingCheckIsKilledAtItsDeadlineWhileTheLoopRunsOn)
{
    // A console stand-in: each byte written to one end is answered from the loop.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    struct answered {
        int before_end = 0;
        const outcome *check;
    };
    outcome o;
    answered a{0, &o};
    struct event console;
    event_set(
        &console, sv[0], EV_READ | EV_PERSIST,
        [](int fd, short, void *arg) {
            auto *an = static_cast<answered *>(arg);
            char ch;
            while (read(fd, &ch, 1) == 1)
                an->before_end += an->check->calls == 0;
        },
        &a);
    event_add(&console, nullptr);

    pid_t pid = start(script("echo checking >&2; exec sleep 30"), 1, &o);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(write(sv[1], "x", 1), 1);
        ASSERT_TRUE(loop_until([&] { return a.before_end == i + 1; }));
    }
    ASSERT_TRUE(loop_until([&] { return o.calls > 0; }));
    EXPECT_EQ(a.before_end, 3);
    EXPECT_EQ(o.end.pid, pid);
    EXPECT_TRUE(o.end.timed_out);
    EXPECT_EQ(o.end.status, -1);
    EXPECT_EQ(o.end.lines, std::vector<std::string>{"checking"});
    // Killed by its pid, then reaped from the loop; done ran once.
    EXPECT_TRUE(loop_until([&] { return gone(pid); }));
    EXPECT_EQ(o.calls, 1);

    event_del(&console);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Child, OutputIsBounded)
{
    outcome o;
    start(script("head -c 70000 /dev/zero | tr '\\0' x >&2"), 10, &o);
    ASSERT_TRUE(loop_until([&] { return o.calls > 0; }));
    ASSERT_EQ(o.end.lines.size(), 2u);
    EXPECT_EQ(o.end.lines[0], std::string(KORVID_CHILD_OUTPUT_MAX, 'x'));
    EXPECT_EQ(o.end.lines[1], "(4464 more bytes of output dropped)");
    EXPECT_EQ(o.end.status, 0);

    // Empty lines count by their newlines.
    outcome empty;
    start(script("head -c 70000 /dev/zero | tr '\\0' '\\n' >&2"), 10, &empty);
    ASSERT_TRUE(loop_until([&] { return empty.calls > 0; }));
    ASSERT_EQ(empty.end.lines.size(), KORVID_CHILD_OUTPUT_MAX + 1);
    EXPECT_EQ(empty.end.lines.back(), "(4464 more bytes of output dropped)");
}

TEST_F(Child, AnImageAboutToReExecuteLeavesNoChildBehind)
{
    outcome o;
    pid_t pid = start(script("exec sleep 30"), 10, &o);
    ASSERT_GT(pid, 0);
    korvid_child_abandon_all();
    EXPECT_TRUE(gone(pid));
    loop_until([] { return false; }, 30); // nothing left to run it
    EXPECT_EQ(o.calls, 0);
}

} // namespace
