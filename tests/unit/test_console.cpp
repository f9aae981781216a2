// The console library: words through the tree, help and errors, hostile lines, the socket
// file's life.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <event.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>
#include <time.h>
#include <unistd.h>

#include "libconsole.h"

namespace
{

// Echoes the argument text in angle brackets, showing exactly what the console passed after the
// command words.
void echo(int s, char *args, void *)
{
    command_printf(s, "args=<%s>\n", args);
}
void pid(int s, char *args, void *)
{
    command_printf(s, "pid<%s>\n", args);
}

// Rows give name, handler, help text and subtree. A row of nulls ends the table.
const command_table show_tree[] = {
    {"pid", pid, "show pid", nullptr},
    {"ports", echo, "show ports", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
// "show" has only a subtree, so typed alone it is incomplete. "set" is a leaf that receives the
// rest of the line.
const command_table tree[] = {
    {"show", nullptr, "show things", show_tree},
    {"set", echo, "set things", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

class Console : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { event_init(); }

    void SetUp() override
    {
        // The path depends on the process id. A leftover file is removed first, because
        // command_init refuses an existing non-socket file.
        snprintf(path_, sizeof(path_), "/tmp/.kvt-unit-%d", getpid());
        unlink(path_);
        handle_ = command_init("t> ", tree, 3, 0, path_);
        ASSERT_NE(handle_, nullptr);
    }

    int connect_console()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        strcpy(sun.sun_path, path_);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
        return fd;
    }

    // Sends input, half-closes, and runs the loop until the console closes the connection.
    std::string session(const std::string &input)
    {
        int fd = connect_console();
        fcntl(fd, F_SETFL, O_NONBLOCK);
        std::string out;
        size_t sent = 0;
        bool closed = false;
        time_t deadline = time(nullptr) + 20;
        while (time(nullptr) < deadline) {
            if (sent < input.size()) {
                // MSG_NOSIGNAL turns a console that closed early, as after quit, into a send error
                // instead of a SIGPIPE.
                ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<size_t>(n);
                if (sent == input.size())
                    shutdown(fd, SHUT_WR);
            } else if (input.empty() && sent == 0) {
                // Empty input: write side shut at once; sent = 1 records that.
                shutdown(fd, SHUT_WR);
                sent = 1;
            }
            // The console runs in this process, so each pass lets its handlers read the input and
            // write answers and prompts.
            event_loop(EVLOOP_NONBLOCK);
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
            else if (n == 0) {
                closed = true;
                break;
            } else if (errno != EAGAIN)
                break;
        }
        close(fd);
        EXPECT_TRUE(closed);
        return out;
    }

    // What a session answered, with the prompts taken out.
    std::string answer(const std::string &input)
    {
        // Removes every "t> " wherever it appears, leaving only the answers.
        std::string out = session(input);
        std::string clean;
        for (size_t i = 0; i < out.size();) {
            if (out.compare(i, 3, "t> ") == 0)
                i += 3;
            else
                clean += out[i++];
        }
        return clean;
    }

    char path_[64];
    void *handle_ = nullptr;
};

// Command words may be unique prefixes ("sh po") and may be separated by any run of spaces. A leaf
// gets the rest of the line with inner spacing kept and trailing spaces dropped. "?" or "help"
// shows help only as the last word. Unprintable bytes are echoed as '?'. quit and exit end the
// session, ignoring what follows.
TEST_F(Console, WordsThroughTheTree)
{
    struct {
        const char *line;
        const char *answer;
    } cases[] = {
        {"show pid\n", "pid<>\n"},
        {"  show   pid   \r\n", "pid<>\n"},
        {"sh po\n", "args=<>\n"},
        {"show pid extra  words \n", "pid<extra  words>\n"},
        {"set\n", "args=<>\n"},
        {"set a  b\n", "args=<a  b>\n"},
        {"set show pid\n", "args=<show pid>\n"},
        {"\n   \n", ""},
        {"show p\n", "Error: ambiguous command \"p\", type ? for help.\n"},
        {"show\n", "Error: incomplete command, type \"show ?\" for help.\n"},
        {"bogus pid\n", "Error: unknown command \"bogus\", type ? for help.\n"},
        {"show nothing\n", "Error: unknown command \"nothing\", type ? for help.\n"},
        {"?\n", "  show         show things\n  set          set things\n"},
        {"show help\n", "  pid          show pid\n  ports        show ports\n"},
        {"show pid ?\n", "  pid  show pid\n"},
        {"show pid extra ?\n", "  pid  show pid\n"},
        {"set a b help\n", "  set  set things\n"},
        {"set a ? b\n", "args=<a ? b>\n"},
        {"show pid", "pid<>\n"}, // the last line may lack its newline
        {"quit\nshow pid\n", ""},
        {"exit\n", ""},
        {"s\x01\xff\n", "Error: unknown command \"s??\", type ? for help.\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(answer(c.line), c.answer) << c.line;
    // The length 18 keeps the embedded NUL in the string. That line is refused and the next one
    // still runs.
    EXPECT_EQ(answer(std::string("show\0pid\nshow pid\n", 18)),
              "Error: invalid byte in command line.\npid<>\n");
}

TEST_F(Console, PromptAfterEveryAnswer)
{
    // A prompt is sent on connect and again after each answer.
    EXPECT_EQ(session("show pid\nset x\n"), "t> pid<>\nt> args=<x>\nt> ");
}

TEST_F(Console, OverlongLineIsRefusedOnceAndSkipped)
{
    std::string big(100000, 'x');
    // Each overlong line gets one error, and its bytes up to the newline are skipped. A line of
    // 4004 bytes is still under the 4096 limit.
    EXPECT_EQ(answer(big + "\nshow pid\n" + big + "\n"),
              "Error: line too long (more than 4096 bytes), ignored.\npid<>\n"
              "Error: line too long (more than 4096 bytes), ignored.\n");
    // Just under the bound is still a line.
    std::string near = "set " + std::string(4000, 'y') + "\n";
    EXPECT_EQ(answer(near), "args=<" + std::string(4000, 'y') + ">\n");
}

TEST_F(Console, ManyAnswersReachASlowReader)
{
    std::string input;
    for (int i = 0; i < 20000; i++)
        input += "show pid\n";
    // 20000 answers, 120000 bytes, are read only between loop passes, and none may be lost.
    std::string out = answer(input);
    EXPECT_EQ(out.size(), 20000u * strlen("pid<>\n"));
}

// The socket file is created with mode 0600. A second init on a live console's path fails while
// the first keeps answering. A null path and a 200-byte path, longer than sun_path, are refused.
TEST_F(Console, LiveSocketKeptStaleReplaced)
{
    struct stat st;
    ASSERT_EQ(stat(path_, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // A live console owns the path.
    EXPECT_EQ(command_init("t> ", tree, 3, 0, path_), nullptr);
    EXPECT_EQ(answer("show pid\n"), "pid<>\n");

    // A socket file nobody listens on is replaced.
    char stale[80];
    snprintf(stale, sizeof(stale), "%s-stale", path_);
    // Binding creates the socket file, and closing leaves it with no listener, which makes it
    // stale.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, stale);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    close(fd);
    EXPECT_NE(command_init("t> ", tree, 3, 0, stale), nullptr);

    // A file that is not a socket is left alone.
    char plain[80];
    snprintf(plain, sizeof(plain), "%s-plain", path_);
    close(open(plain, O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(command_init("t> ", tree, 3, 0, plain), nullptr);
    EXPECT_EQ(stat(plain, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(plain);

    EXPECT_EQ(command_init("t> ", tree, 3, 0, nullptr), nullptr);
    EXPECT_EQ(command_init("t> ", tree, 3, 0, std::string(200, 'p').c_str()), nullptr);
}

std::vector<std::string> hook_lines;
void hook(int, const char *fmt, ...)
{
    // Longer lines are cut at 511 characters by vsnprintf.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    hook_lines.emplace_back(line);
}

// Out of descriptors, the listening socket stays readable while connections wait: the
// console must neither spin nor log every failure, and must take them once it can.
TEST_F(Console, AcceptWaitsForAFreeDescriptor)
{
    hook_lines.clear();
    command_set_log_hook(hook);
    // All three clients connect before the limit is lowered, so they wait in the listen backlog.
    int clients[3];
    for (int &fd : clients) {
        fd = connect_console();
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // dup returns the lowest free descriptor. A soft limit equal to that number makes every new
    // descriptor, and so every accept, fail with EMFILE.
    int highest = dup(0);
    close(highest);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const time_t until = time(nullptr) + 2;
    while (time(nullptr) < until)
        event_loop(EVLOOP_NONBLOCK);
    setrlimit(RLIMIT_NOFILE, &saved);
    command_set_log_hook(nullptr);

    const std::string first =
        std::string("command_accept: command_accept: accept on ") + path_ + ": " + strerror(EMFILE);
    // Two seconds of a constantly readable listener produce at most three log lines, all with the
    // same EMFILE text.
    ASSERT_GE(hook_lines.size(), 1u);
    EXPECT_LE(hook_lines.size(), 3u);
    EXPECT_EQ(hook_lines[0], first + "\n\n");
    for (const std::string &l : hook_lines)
        EXPECT_EQ(l.rfind(first, 0), 0u) << l;

    // Descriptors are back: every waiting client gets its prompt.
    for (int fd : clients) {
        // With the limit restored, each waiting client must receive its prompt and nothing else
        // within 5 seconds.
        std::string got;
        const time_t deadline = time(nullptr) + 5;
        while (got != "t> " && time(nullptr) < deadline) {
            event_loop(EVLOOP_NONBLOCK);
            char buf[16];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, "t> ");
        close(fd);
    }
}

// What a connection received until it holds want or the console closes it (eof set).
struct received {
    std::string text;
    bool eof = false;
};
// Polls without blocking and sleeps 1 ms when nothing arrives.
received read_until(int fd, const std::string &want, int seconds = 10)
{
    fcntl(fd, F_SETFL, O_NONBLOCK);
    received r;
    const time_t deadline = time(nullptr) + seconds;
    // At least one look, also with no time to wait.
    do {
        event_loop(EVLOOP_NONBLOCK);
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
            r.text.append(buf, static_cast<size_t>(n));
        else if (n == 0)
            r.eof = true;
        else
            usleep(1000);
    } while (r.text.find(want) == std::string::npos && !r.eof && time(nullptr) < deadline);
    return r;
}

const char kEvicted[] = "Error: session closed for a new one: the console is full and this "
                        "session was idle the longest.\n";

// 32 sessions fill a console: a newcomer still gets in, in place of the oldest silent
// session, never of the one that types.
TEST_F(Console, FullConsoleAdmitsANewcomer)
{
    // The typing session is the oldest, but it has given input. In each round the newcomer
    // displaces silent[round], the oldest silent session, because newcomers join the end of
    // silent.
    hook_lines.clear();
    command_set_log_hook(hook);
    int typing = connect_console();
    ASSERT_EQ(send(typing, "show pid\n", 9, 0), 9);
    EXPECT_EQ(read_until(typing, "pid<>\nt> ").text, "t> pid<>\nt> ");
    std::vector<int> silent;
    for (int i = 0; i < 31; i++) {
        silent.push_back(connect_console());
        ASSERT_EQ(read_until(silent.back(), "t> ").text, "t> ");
    }
    for (int round = 0; round < 3; round++) {
        int newcomer = connect_console();
        EXPECT_EQ(read_until(newcomer, "t> ").text, "t> ") << round;
        received gone = read_until(silent[static_cast<size_t>(round)], "\n");
        EXPECT_EQ(gone.text, kEvicted) << round;
        // Waiting for text that never comes reads on until the console closes the evicted session.
        EXPECT_TRUE(read_until(silent[static_cast<size_t>(round)], "never").eof) << round;
        silent.push_back(newcomer);
    }
    ASSERT_EQ(send(typing, "show pid\n", 9, 0), 9);
    EXPECT_EQ(read_until(typing, "pid<>\nt> ").text, "pid<>\nt> ");
    command_set_log_hook(nullptr);
    ASSERT_GE(hook_lines.size(), 1u);
    // All sessions were opened within the same second, so the log reports 0 seconds idle.
    EXPECT_EQ(hook_lines[0], std::string("command_accept: command_accept: ") + path_ +
                                 " full (32 sessions): closed the session idle for 0 seconds for "
                                 "a new one\n\n");
    close(typing);
    for (int fd : silent)
        close(fd);
    // A last pass lets the console handle the closed connections.
    event_loop(EVLOOP_NONBLOCK);
}

TEST_F(Console, IdleSessionIsClosedActiveOneKept)
{
    hook_lines.clear();
    command_set_log_hook(hook);
    // With a 1-second timeout, the active session's input every 100 ms or so keeps it open. The
    // idle one gets one notice and is closed, and exactly one log line results.
    command_set_idle_timeout(1);
    int idle = connect_console(), active = connect_console();
    ASSERT_EQ(read_until(idle, "t> ").text, "t> ");
    ASSERT_EQ(read_until(active, "t> ").text, "t> ");
    received closed;
    for (int i = 0; i < 40 && !closed.eof; i++) {
        ASSERT_EQ(send(active, "set x\n", 6, 0), 6);
        ASSERT_EQ(read_until(active, "t> ").text, "args=<x>\nt> ");
        // Zero seconds: one look without waiting.
        received more = read_until(idle, "never", 0);
        closed.text += more.text;
        closed.eof = more.eof;
        usleep(100000);
    }
    EXPECT_TRUE(closed.eof);
    EXPECT_EQ(closed.text, "Error: session closed after 1 seconds without input.\n");
    ASSERT_EQ(send(active, "set y\n", 6, 0), 6);
    EXPECT_EQ(read_until(active, "t> ").text, "args=<y>\nt> ");
    command_set_idle_timeout(0);
    command_set_log_hook(nullptr);
    ASSERT_EQ(hook_lines.size(), 1u);
    EXPECT_EQ(hook_lines[0], std::string("command_idle: command_idle: console session on ") +
                                 path_ + " closed after 1 seconds without input\n\n");
    close(idle);
    close(active);
}

TEST(ConsoleOutput, UnknownConnection)
{
    // A descriptor that is no console connection returns -1.
    EXPECT_EQ(command_printf(-5, "x"), -1);
}

} // namespace
