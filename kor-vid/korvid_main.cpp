#include "korvid_main.h"

#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>
#include <fcntl.h>
#include <ctime>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "korvid_blade.h"
#include "korvid_check.h"
#include "korvid_child.h"
#include "korvid_conf.h"
#include "korvid_confview.h"
#include "korvid_event.h"
#include "korvid_keyfile.h"
#include "korvid_log.h"
#include "korvid_netlink.h"
#include "korvid_notify.h"
#include "korvid_peer.h"
#include "korvid_pidfile.h"
#include "korvid_protocol.h"
#include "korvid_stats.h"
#include "korvid_tcp.h"
#include "korvid_view.h"
#include "libconsole.h"
#include "syslogargs.h"

char **saved_argv;
char **saved_envp;
struct timeval start_time;
struct timespec korvid_image_start;
const char *korvid_self_exe = "/proc/self/exe";
char *korvid_progname;
char **korvid_argv_copy;
char **korvid_envp_copy;

namespace
{

// The console library keeps these pointers for the whole process.
char console_prompt[16];
char console_socket[128];
struct event_base *korvid_event_base;
struct event korvid_signal_hup;

void command_show_stats(int, char *, void *) {}
void command_show_pid(int s, char *, void *)
{
    command_printf(s, "Daemon pid: %d.\n", getpid());
}

// libevent's own complaints (e.g. event_del of an event never set) go to our log, so that a
// detached daemon never writes stray text on a descriptor it no longer owns.
void korvid_event_log(int severity, const char *msg)
{
    static constexpr int prio[] = {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR};
    int p = severity >= 0 && severity <= 3 ? prio[severity] : LOG_ERR;
    korvid_log(p, "%s: libevent: %s\n", "korvid_event_log", msg);
}

// The launcher of a detached daemon waits on this pipe for the outcome of its start-up.
int launch_pipe = -1;

// The process that the operator started stays until the daemon has started or failed: it
// exits 0 on a line "S" (no log line is that), or 1 when the pipe closes first, after printing the
// errors that came through (a -v daemon has written them to the same standard error already).
[[noreturn]] void launcher_wait(int fd)
{
    FILE *in = fdopen(fd, "r");
    char line[2048];
    int status = 1;
    while (in != nullptr && fgets(line, sizeof(line), in) != nullptr) {
        if (strcmp(line, "S\n") == 0) {
            status = 0;
            break;
        }
        if (!korvid_verbose)
            fputs(line, stderr);
    }
    fflush(stderr);
    _exit(status);
}

// Forks the launcher off (the parent waits in launcher_wait); the child goes on to detach.
int launch(void)
{
    int fd;
    pid_t child = korvid_child_fork(&fd);
    if (child < 0)
        return -1;
    if (child > 0)
        launcher_wait(fd);
    launch_pipe = fd;
    korvid_log_echo(launch_pipe);
    return 0;
}

// A key file that is not safe, or that gives a client no key for its server, stops the start
// before the daemon detaches, while its caller still waits for the status. Each problem is
// logged, and the log's start-up echo puts it on standard error.
bool peer_key_file_usable(const char *fn)
{
    const std::vector<std::string> problems = korvid_keyfile_check(
        korvid_peer_key_file, korvid_mode == KORVID_MODE_CLIENT ? korvid_cp_address : nullptr);
    for (const std::string &p : problems)
        korvid_log(LOG_ERR, "%s: %s\n\n", fn, p.c_str());
    return problems.empty();
}

} // namespace

// The daemon console's tree. At file scope, so that the array's name hides the record's.
static const struct command_table ifd_show_command_table[] = {
    {"stats", command_show_stats, "show daemon stats", nullptr},
    {"ports", command_show_ports, "show daemon ports", nullptr},
    {"pid", command_show_pid, "show daemon pid", nullptr},
    {"log", command_show_log, "show daemon log", nullptr},
    {"config", command_show_config, "show daemon config [json]", nullptr},
    {"peers", command_show_peers, "show daemon peers [json]", nullptr},
    {"port", command_show_port, "show daemon port NAME [json]", nullptr},
    {"summary", command_show_summary, "show daemon summary [json]", nullptr},
    {"metrics", command_show_metrics, "show daemon metrics (Prometheus text)", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
static const struct command_table ifd_set_command_table[] = {
    {"log", command_set_log, "set daemon log", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
static const struct command_table show_command_table[] = {
    {"daemon", nullptr, "show daemon", ifd_show_command_table},
    {nullptr, nullptr, nullptr, nullptr},
};
static const struct command_table set_command_table[] = {
    {"daemon", nullptr, "set daemon parameters", ifd_set_command_table},
    {nullptr, nullptr, nullptr, nullptr},
};
static const struct command_table command_table[] = {
    {"show", nullptr, "show statistics", show_command_table},
    {"set", nullptr, "set parameters", set_command_table},
    {nullptr, nullptr, nullptr, nullptr},
};

void command_show_log(int s, char *, void *)
{
    command_printf(s, "Daemon log level: %s.\n", syslog_level2name(ifd_loglevel));
}

void command_set_log(int s, char *args, void *)
{
    const char *text = args != nullptr ? args : "";
    int level;
    if (isdigit(static_cast<unsigned char>(text[0])))
        level = static_cast<int>(strtol(text, nullptr, 10));
    else
        level = syslog_name2level(text);
    if (level < 0) {
        command_printf(s, "Error: invalid log level %s.\n", text);
        return;
    }
    ifd_loglevel = level;
    conf_note_source("ifd_loglevel", "console");
    command_printf(s, "Set daemon log level to %s.\n", text);
}

char **dup_table(int argc, char **argv)
{
    auto **table = static_cast<char **>(calloc(static_cast<size_t>(argc), sizeof(char *)));
    if (table == nullptr)
        return nullptr;
    for (int i = 0; i < argc; i++) {
        if (argv[i] == nullptr)
            continue;
        table[i] = strdup(argv[i]);
        if (table[i] == nullptr) {
            for (int j = 0; j < i; j++)
                free(table[j]);
            free(table);
            return nullptr;
        }
    }
    return table;
}

char **dup_envp(char **envp)
{
    int count = 0;
    while (envp != nullptr && envp[count] != nullptr)
        count++;
    return dup_table(count + 1, envp);
}

int korvid_close(int destroy_ifaces)
{
    korvid_child_abandon_all(); // a reload's check child ends with the daemon
    korvid_peer_flush(destroy_ifaces ? 1 : 0);
    korvid_tcp_close();
    korvid_netlink_close();
    korvid_log(LOG_DEBUG, "%s: deleting pid file %s\n\n", __func__, korvid_pidfile);
    korvid_pidfile_remove();
    korvid_log(LOG_INFO, "%s: daemon closed\n\n", __func__);
    closelog();
    return 0;
}

void korvid_signal_handle(int signal, short, void *)
{
    korvid_log(LOG_INFO, "%s: %s: received signal %d\n\n", __func__, __func__, signal);
    switch (signal) {
    case SIGINT:
    case SIGPIPE:
        korvid_close(0);
        exit(0);
    case SIGTERM:
        korvid_child_abandon_all();
        exit(0);
    case SIGHUP:
        korvid_reload_request();
        break;
    default:
        break;
    }
}

long korvid_image_age(void)
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<long>(now.tv_sec - korvid_image_start.tv_sec);
}

void korvid_restart(void)
{
    korvid_log(LOG_CRIT, "%s: %s()\n", __func__, __func__);
    // A restart loop must end in a stop, not spin: an image runs a full minute first.
    if (korvid_image_age() < 60) {
        korvid_log(LOG_CRIT, "%s: %s was restarted too recently, exit\n", __func__,
                   korvid_progname);
        exit(1);
    }
    korvid_reexec(true);
}

void korvid_reexec(bool overflow)
{
    static const char fn[] = "korvid_restart";
    // A reload's check child must not outlive the image that watches it.
    korvid_child_abandon_all();
    int keep = korvid_pidfile_fd(); // the lock on the pid file goes on to the new image
    DIR *dir = opendir("/proc/self/fd");
    if (dir != nullptr) {
        int own = dirfd(dir);
        struct dirent *entry;
        while ((entry = readdir(dir)) != nullptr) {
            errno = 0;
            long fd = strtol(entry->d_name, nullptr, 10);
            if (errno != 0 || fd < 3 || fd == own || fd == keep)
                continue;
            korvid_log(LOG_INFO, "%s: %s() close fd %d\n", fn, fn, static_cast<int>(fd));
            close(static_cast<int>(fd));
        }
        closedir(dir);
    }
    korvid_notify_reloading();
    // A SIGHUP between here and the new image's signal events stays pending, not fatal.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, nullptr);
    // The restart count rides on a descriptor of its own: argv and envp go over unchanged.
    korvid_stats_restarts_pass(overflow);
    // The running image itself, wherever argv[0] pointed (a name found through PATH, a
    // relative path from another directory); argv[0] goes on unchanged as the program name.
    execve(korvid_self_exe, saved_argv, saved_envp);
    korvid_log(LOG_CRIT, "%s: %s:  execve: %s\n", fn, fn, strerror(errno));
    exit(1);
}

namespace
{

struct event reload_timer;
bool reload_armed;
bool reload_checking;        // a check child runs
bool reload_again;           // and a reload came due meanwhile
struct timespec last_reload; // of this image; its start stands for the reload that made it

// A check that hangs (a configuration file that is a FIFO, a key file on a dead mount) must
// not keep a reload waiting for ever.
constexpr int reload_check_deadline_s = 10;

void reload_checked(const korvid_child_end &end, void *)
{
    static const char fn[] = "korvid_reload";
    reload_checking = false;
    if (end.timed_out)
        korvid_log(LOG_ERR, "%s: configuration check (pid %d) still running after %d s: killed\n\n",
                   fn, static_cast<int>(end.pid), reload_check_deadline_s);
    if (end.status != 0) {
        for (const std::string &line : end.lines)
            korvid_log(LOG_ERR, "%s: %s\n", fn, line.c_str());
        korvid_log(LOG_ERR, "%s: reload refused (check status %d): running on unchanged\n\n", fn,
                   end.status);
        if (reload_again) {
            reload_again = false;
            korvid_reload_request();
        }
        return;
    }
    for (const std::string &line : end.lines)
        korvid_log(LOG_WARNING, "%s: %s\n", fn, line.c_str());
    korvid_log(LOG_NOTICE, "%s: configuration checked: re-executing %s\n\n", fn, korvid_progname);
    korvid_reexec(false);
}

void reload(int, short, void *)
{
    static const char fn[] = "korvid_reload";
    reload_armed = false;
    // The running check decides; a refusal lets this one run after it.
    if (reload_checking) {
        reload_again = true;
        return;
    }
    clock_gettime(CLOCK_BOOTTIME, &last_reload);
    if (korvid_check_child(korvid_self_exe, saved_argv, saved_envp, reload_check_deadline_s,
                           reload_checked, nullptr) < 0) {
        korvid_log(LOG_ERR, "%s: reload refused (check status %d): running on unchanged\n\n", fn,
                   -1);
        return;
    }
    reload_checking = true;
}

} // namespace

void korvid_reload_request(void)
{
    // Requests closer together than a second make one reload: it runs at least a second after
    // the previous one, or after the image started (itself often the previous reload).
    if (reload_armed) {
        korvid_log(LOG_INFO, "%s: reload already pending\n\n", "korvid_reload");
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const struct timespec &last = last_reload.tv_sec != 0 ? last_reload : korvid_image_start;
    long long since_us =
        (now.tv_sec - last.tv_sec) * 1000000LL + (now.tv_nsec - last.tv_nsec) / 1000;
    long long wait_us = since_us >= 1000000 ? 0 : 1000000 - since_us;
    struct timeval delay = {static_cast<time_t>(wait_us / 1000000),
                            static_cast<suseconds_t>(wait_us % 1000000)};
    event_set(&reload_timer, -1, 0, reload, nullptr);
    event_add(&reload_timer, &delay);
    reload_armed = true;
}

int korvid_init(int, char **)
{
    static const char fn[] = "korvid_init";
    korvid_event_init(korvid_signal_handle);
    korvid_event_signal(&korvid_signal_hup, SIGHUP, korvid_signal_handle);
    // Held back from the first instruction of main (or by the image that re-executed this one)
    // until the event above can take it.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &hup, nullptr);

    snprintf(console_prompt, sizeof(console_prompt), "%s> ", korvid_progname);
    snprintf(console_socket, sizeof(console_socket), "/tmp/.%s", korvid_progname);

    pid_t holder;
    korvid_pidfile_claim_result claim = korvid_pidfile_claim(korvid_pidfile, &holder);
    int claim_errno = errno;
    switch (claim) {
    case KORVID_PIDFILE_HELD:
        // Another instance runs on this pid file: leave its file, socket and port alone.
        fprintf(stderr, "%s: already running (pid %d)\n", korvid_progname, holder);
        {
            int echo = korvid_log_echo(-1); // said on stderr just above
            korvid_log(LOG_ERR, "%s: %s: already running (pid %d)\n\n", fn, korvid_progname,
                       holder);
            korvid_log_echo(echo);
        }
        return -1;
    case KORVID_PIDFILE_STALE:
        if (!korvid_force) {
            korvid_pidfile_release();
            korvid_log(LOG_ERR, "%s: pid file already exists (is daemon running ?)\n\n", fn);
            return -1;
        }
        // Locked now; its content is replaced once the pid is known.
        korvid_log(LOG_INFO, "%s: pid file already exists (deleting it)\n\n", fn);
        break;
    case KORVID_PIDFILE_CLAIMED:
    case KORVID_PIDFILE_OURS:
    case KORVID_PIDFILE_UNUSABLE:
        break;
    }
    if (korvid_peer_key_file != nullptr && !peer_key_file_usable(fn))
        return -1;

    if (korvid_foreground) {
        command_stdin_init(console_prompt, command_table, 3);
    } else if (launch() < 0 || daemon(1, 1) < 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot daemonize\n\n", fn, fn);
    } else if (korvid_event_base != nullptr) {
        // The fork left the kernel-side state of the event loop with the parent.
        event_reinit(korvid_event_base);
    }

    if (command_init(console_prompt, command_table, 3, 0, console_socket) == nullptr) {
        korvid_log(LOG_ERR, "%s: %s: unable to open user interface\n\n", fn, fn);
        return -1;
    }

    if (claim == KORVID_PIDFILE_UNUSABLE || korvid_pidfile_write(getpid()) != 0) {
        int err = claim == KORVID_PIDFILE_UNUSABLE ? claim_errno : errno;
        korvid_log(LOG_ERR, "%s: %s: cannot write pid file: %s\n\n", fn, fn, strerror(err));
    }

    if (korvid_tcp_init() != 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot init connection\n\n", fn, fn);
        korvid_close(1);
        return -1;
    }
    if (korvid_netlink_init() != 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot init netlink\n\n", fn, fn);
        korvid_close(1);
        return -1;
    }
    if (korvid_protocol_init(static_cast<uint32_t>(korvid_mode)) != 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot init protocol stuffs\n\n", fn, fn);
        korvid_close(1);
        return -1;
    }
    if (korvid_mode == KORVID_MODE_SERVER && korvid_blade_init() < 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot init blade management\n\n", fn, fn);
        korvid_close(1);
        return -1;
    }
    korvid_netlink_dump();
    korvid_log(LOG_INFO, "%s: daemon started\n\n", fn);
    korvid_notify_ready();
    korvid_log_echo(-1);
    if (launch_pipe >= 0) {
        ssize_t ignored = write(launch_pipe, "S\n", 2);
        (void)ignored;
        close(launch_pipe);
        launch_pipe = -1;
    }
    return 0;
}

int korvid_main(int argc, char **argv, char **envp)
{
    static const char fn[] = "main";
    // SIGHUP asks for a reload; until the signal event exists it must not end the process.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, nullptr);
    char **args = korvid_argv_copy = dup_table(argc, argv);
    char **env = korvid_envp_copy = args != nullptr ? dup_envp(envp) : nullptr;
    if (args == nullptr || env == nullptr) {
        fprintf(stderr, "Cannot dup argv/envp\n");
        return -1;
    }
    saved_argv = argv;
    saved_envp = envp;
    gettimeofday(&start_time, nullptr);
    clock_gettime(CLOCK_BOOTTIME, &korvid_image_start);
    korvid_stats_restarts_load();

    const char *name = argc > 0 && args[0] != nullptr ? args[0] : "korvid";
    const char *slash = strrchr(name, '/');
    korvid_progname = const_cast<char *>(slash != nullptr ? slash + 1 : name);
    // An image run through /proc/self/exe would be "exe" to ps, top and pidof.
    prctl(PR_SET_NAME, korvid_progname, 0, 0, 0);

    korvid_event_base = static_cast<struct event_base *>(event_init());
    event_set_log_callback(korvid_event_log);
    command_set_log_hook(korvid_log);

    int conf = conf_readargs(argc, args, env);
    if (korvid_check)
        return korvid_check_finish(conf);
    if (conf != 0)
        return 1;

    openlog(korvid_progname,
            korvid_verbose ? LOG_PID | LOG_NDELAY | LOG_PERROR : LOG_PID | LOG_NDELAY, LOG_DAEMON);
    // LOG_PERROR already puts every line of a -v daemon on standard error.
    if (!korvid_verbose)
        korvid_log_echo(STDERR_FILENO);
    korvid_log(LOG_INFO, "%s: %s starting\n", fn, korvid_progname);
    if (korvid_init(argc, args) != 0) {
        korvid_log(LOG_CRIT, "%s: cannot init %s\n\n", fn, korvid_progname);
        korvid_pidfile_remove();
        closelog();
        return 1;
    }

    event_dispatch();

    korvid_close(1);
    korvid_log(LOG_CRIT, "%s: no more event, exiting\n\n", fn);
    return 0;
}
