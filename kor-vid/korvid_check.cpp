/*
 * Runs the checks behind -n. After the arguments have been read, korvid_check_finish adds the
 * checks that start-up would make later: the control-plane address, a client without one, a server
 * without an allow-list, and the peer key file. It then prints the effective configuration under
 * -v and turns the error and warning counts into an exit status. korvid_check_child starts the
 * same program again with -n, its standard error on a korvid_child_fork pipe, and leaves the rest
 * to korvid_child_watch. Each problem is counted by conf_problem_at and placed where its keyword
 * was set.
 */
#include "korvid_check.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "korvid_conf.h"
#include "korvid_confview.h"
#include "korvid_keyfile.h"
#include "korvid_log.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"

namespace
{

// The "FILE:LINE" or "option -X" that last set keyword successfully, or null when it was never
// set; the problem then prints with no place.
const char *place(const char *keyword)
{
    return conf_source(keyword);
}

// The peer key file, as start-up would read it: its problems carry their own "FILE:LINE: ".
void check_key_files(void)
{
    if (korvid_peer_key_file == nullptr)
        return;
    // A client also passes its server address to the key-file check; a server passes none.
    const char *cover = korvid_mode == KORVID_MODE_CLIENT ? korvid_cp_address : nullptr;
    for (const std::string &problem : korvid_keyfile_check(korvid_peer_key_file, cover))
        conf_problem_at(false, nullptr, "%s\n", problem.c_str());
}

// What start-up would refuse or regret later, found now.
void check_settings(void)
{
    sockaddr_in6 sin6{};
    // A parse result of 0 counts as an error at the place where cp_address was set.
    if (korvid_cp_address != nullptr && korvid_parse_address(korvid_cp_address, &sin6) == 0)
        conf_problem_at(false, place("cp_address"), "wrong ip address %s\n", korvid_cp_address);
    if (korvid_mode == KORVID_MODE_CLIENT && korvid_cp_address == nullptr)
        conf_problem_at(false, place("mode"),
                        "client mode needs the server address (cp_address)\n");
    if (korvid_mode == KORVID_MODE_SERVER && korvid_conf_peer_allow_empty())
        conf_problem_at(true, place("mode"),
                        "warning: no peer_allow configured: any host that reaches port %u may "
                        "connect\n",
                        korvid_cp_port);
    check_key_files();
}

} // namespace

int korvid_check_finish(int conf_status)
{
    check_settings();
    if (korvid_verbose)
        fputs(korvid_confview_text().c_str(), stdout);
    // With -n -n (korvid_check 2) warnings fail too: a server with no peer_allow exits 1 there,
    // but 0 under a single -n.
    bool failed =
        conf_status != 0 || conf_errors() > 0 || (korvid_check > 1 && conf_warnings() > 0);
    if (!failed)
        puts("configuration OK");
    fflush(stdout);
    return failed ? 1 : 0;
}

int korvid_check_child(const char *exe, char **argv, char **envp, int deadline_s,
                       korvid_child_done_t done, void *arg)
{
    int argc = 0;
    while (argv[argc] != nullptr)
        argc++;
    std::vector<char *> args;
    // -n goes right after the program name and the rest follows unchanged, e.g. {korvid, -c, f}
    // becomes {korvid, -n, -c, f}, ended by the null execve needs.
    args.push_back(argv[0]);
    args.push_back(const_cast<char *>("-n"));
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);

    int fd;
    pid_t child = korvid_child_fork(&fd);
    if (child < 0) {
        korvid_log(LOG_ERR, "%s: cannot run the configuration check: %s\n\n", "korvid_reload",
                   strerror(errno));
        return -1;
    }
    // In the child, dup2 gives descriptor 2 without close-on-exec, so the pipe survives execve
    // while the rest from 3 up is closed. The empty signal mask keeps the daemon's blocked signals
    // from the check, and 127 is the status when execve fails.
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(exe, args.data(), envp);
        _exit(127);
    }
    return korvid_child_watch(child, fd, deadline_s, done, arg);
}
