// The process: argument copies, the log-level console commands, re-execution.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "korvid_conf.h"
#include "korvid_log.h"
#include "korvid_main.h"
#include "libconsole.h"

namespace
{

// Console output accumulates here across output-hook calls; each check clears it first.
std::string captured;
void capture(int, const char *text)
{
    captured += text;
}
// The restart tests match their child's stderr against a pattern, so their log lines have to go
// there.
void to_stderr(int, const char *line)
{
    fputs(line, stderr);
}

// dup_table copies the first n entries into fresh strings (pointers differ, text equal); the
// caller frees each string and then the table. dup_envp copies a null-terminated vector, keeping
// the null.
TEST(Main, DupTableCopiesEveryEntry)
{
    char a[] = "korvid", b[] = "-c", c[] = "x.conf";
    char *argv[] = {a, b, c, nullptr};
    char **copy = dup_table(3, argv);
    ASSERT_NE(copy, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(copy[i], argv[i]);
        EXPECT_NE(copy[i], argv[i]);
        free(copy[i]);
    }
    free(copy);

    char **env = dup_envp(argv);
    ASSERT_NE(env, nullptr);
    EXPECT_STREQ(env[2], "x.conf");
    EXPECT_EQ(env[3], nullptr); // the terminating null is kept
    for (int i = 0; i < 3; i++)
        free(env[i]);
    free(env);
}

// Cases run in order and share ifd_loglevel, so a refused value leaves the level from the case
// before: "12" sets 12, then "-1", "loud" and "" leave it at 12. The answer echoes the argument
// text as given, even "7 trailing", whose leading number is taken.
TEST(Main, SetAndShowLogLevel)
{
    command_set_output_hook(capture);
    // Worked case: 9999999999 is 0x2540BE3FF; as an int only the low 32 bits remain, 0x540BE3FF =
    // 1410065407, which is not negative, so it is taken. 4294967295 is 0xFFFFFFFF, which becomes
    // -1 as an int and is refused.
    struct {
        const char *args;
        const char *answer;
        int level; // ifd_loglevel afterwards
        const char *shown;
    } cases[] = {
        {"WARNING", "Set daemon log level to WARNING.\n", 4, "warning"},
        {"0", "Set daemon log level to 0.\n", 0, "emergency"},
        {"alert", "Set daemon log level to alert.\n", 1, "alert"},
        {"12", "Set daemon log level to 12.\n", 12, "invalid"},
        {"-1", "Error: invalid log level -1.\n", 12, "invalid"},
        {"loud", "Error: invalid log level loud.\n", 12, "invalid"},
        {"", "Error: invalid log level .\n", 12, "invalid"},
        {"7 trailing", "Set daemon log level to 7 trailing.\n", 7, "debug"},
        {"err", "Set daemon log level to err.\n", 3, "error"},
        // Read as a long, judged as an int: what is not negative there is taken.
        {"9999999999", "Set daemon log level to 9999999999.\n", 1410065407, "invalid"},
        {"4294967295", "Error: invalid log level 4294967295.\n", 1410065407, "invalid"},
    };
    // show reports ifd_loglevel by name whatever argument it is given; a level with no name, such
    // as 12, shows as "invalid".
    for (const auto &c : cases) {
        // The commands take a mutable char pointer, so each argument is copied into a std::string
        // first.
        std::string args = c.args;
        captured.clear();
        command_set_log(42, args.data(), nullptr);
        EXPECT_EQ(captured, c.answer) << c.args;
        EXPECT_EQ(ifd_loglevel, c.level) << c.args;
        captured.clear();
        command_show_log(42, args.data(), nullptr);
        EXPECT_EQ(captured, std::string("Daemon log level: ") + c.shown + ".\n") << c.args;
    }
    captured.clear();
    // A null argument is refused the same way as an empty string.
    command_set_log(42, nullptr, nullptr);
    EXPECT_EQ(captured, "Error: invalid log level .\n");
    command_set_output_hook(nullptr);
    // ifd_loglevel is process-wide, so it goes back to 7 for the tests that follow.
    ifd_loglevel = 7;
}

// A line is kept when its priority is at most ifd_loglevel: at 3, LOG_ERR (3) passes and
// LOG_WARNING (4) is dropped; at 7, LOG_DEBUG (7) passes, so 2 lines in all.
TEST(Main, LogLevelGatesLines)
{
    // Static, because a lambda without captures is needed to convert to the sink's
    // function-pointer type.
    static int lines;
    lines = 0;
    korvid_log_set_sink([](int, const char *) { lines++; });
    ifd_loglevel = 3;
    korvid_log(LOG_ERR, "%s", "kept");
    korvid_log(LOG_WARNING, "%s", "dropped");
    ifd_loglevel = 7;
    korvid_log(LOG_DEBUG, "%s", "kept");
    korvid_log_set_sink(nullptr);
    EXPECT_EQ(lines, 2);
}

// Re-execution runs only in a child: it ends the process one way or the other.
class Restart : public ::testing::Test
{
  protected:
    // The "threadsafe" style re-runs the test binary in the child, so each death test starts from
    // a fresh process. The program name shows up in the refusal line.
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        korvid_progname = const_cast<char *>("korvid");
    }
    // Puts the image start age seconds into the past on CLOCK_BOOTTIME, leaves descriptor 9 open
    // without close-on-exec, and makes /bin/sh -c script the saved vectors and the program to
    // execute. Everything is static because korvid_restart does not return here and the saved
    // pointers must stay valid.
    static void run(long age, const char *script)
    {
        korvid_log_set_sink(to_stderr);
        clock_gettime(CLOCK_BOOTTIME, &korvid_image_start);
        korvid_image_start.tv_sec -= age;
        // A descriptor without close-on-exec that the new image must not inherit.
        int fds[2];
        // Exit code 99 keeps a setup failure from passing as either expected status.
        if (pipe(fds) < 0 || dup2(fds[0], 9) < 0)
            _exit(99);
        static char sh[] = "/bin/sh", c[] = "-c";
        static char body[256];
        // The script is cut to 255 bytes by snprintf.
        snprintf(body, sizeof(body), "%s", script);
        static char *argv[] = {sh, c, body, nullptr};
        static char *envp[] = {nullptr};
        saved_argv = argv;
        saved_envp = envp;
        korvid_self_exe = sh;
        korvid_restart();
    }
};

// Ages of 59 and 0 seconds are refused with exit status 1; the next test shows that 60 is
// accepted.
TEST_F(Restart, RefusedWithinAMinute)
{
    EXPECT_EXIT(run(59, "exit 7"), testing::ExitedWithCode(1),
                "korvid_restart: korvid_restart\\(\\)\n"
                "korvid_restart: korvid was restarted too recently, exit\n");
    EXPECT_EXIT(run(0, "exit 7"), testing::ExitedWithCode(1), "restarted too recently");
}

TEST_F(Restart, ExecutesSavedVectorsWithDescriptorsClosed)
{
    // The script exits 8 if descriptor 9 survived into the new image and 7 if not, so status 7
    // shows both that execve ran and that fd 9 was closed. The empty pattern of the second check
    // accepts any stderr.
    EXPECT_EXIT(run(60, "[ -e /proc/self/fd/9 ] && exit 8; exit 7"), testing::ExitedWithCode(7),
                "korvid_restart: korvid_restart\\(\\) close fd 9\n");
    EXPECT_EXIT(run(3600, "exit 7"), testing::ExitedWithCode(7), "");
}

// An age of 120 seconds passes the one-minute check, so execve is reached and fails with ENOENT,
// which ends the child with status 1.
void restart_missing_program()
{
    korvid_log_set_sink(to_stderr);
    clock_gettime(CLOCK_BOOTTIME, &korvid_image_start);
    korvid_image_start.tv_sec -= 120;
    static char missing[] = "/nonexistent/korvid";
    korvid_self_exe = missing;
    static char *argv[] = {missing, nullptr};
    static char *envp[] = {nullptr};
    saved_argv = argv;
    saved_envp = envp;
    korvid_restart();
}

TEST_F(Restart, FailedExecve)
{
    EXPECT_EXIT(restart_missing_program(), testing::ExitedWithCode(1),
                "korvid_restart: korvid_restart:  execve: No such file or directory\n");
}

} // namespace
