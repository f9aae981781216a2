#include "korvid_main.h"

#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "korvid_blade.h"
#include "korvid_conf.h"
#include "korvid_event.h"
#include "korvid_keyfile.h"
#include "korvid_log.h"
#include "korvid_netlink.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"
#include "libconsole.h"
#include "syslogargs.h"

char **saved_argv;
char **saved_envp;
struct timeval start_time;
char *korvid_progname;
char **korvid_argv_copy;
char **korvid_envp_copy;

namespace
{

// The console library keeps these pointers for the whole process.
char console_prompt[16];
char console_socket[128];
struct event_base *korvid_event_base;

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

// A key file that is not safe, or that gives a client no key for its server, stops the start
// before the daemon detaches, while its caller still waits for the status. Each problem goes
// to the log and to standard error (once, when the log already copies it there).
bool peer_key_file_usable(const char *fn)
{
    const std::vector<std::string> problems = korvid_keyfile_check(
        korvid_peer_key_file, korvid_mode == KORVID_MODE_CLIENT ? korvid_cp_address : nullptr);
    const bool log_on_stderr = korvid_verbose && ifd_loglevel >= LOG_ERR;
    for (const std::string &p : problems) {
        korvid_log(LOG_ERR, "%s: %s\n\n", fn, p.c_str());
        if (!log_on_stderr)
            fprintf(stderr, "%s: %s\n", korvid_progname, p.c_str());
    }
    return problems.empty();
}

} // namespace

// The daemon console's tree. At file scope, so that the array's name hides the record's.
static const struct command_table ifd_show_command_table[] = {
    {"stats", command_show_stats, "show daemon stats", nullptr},
    {"ports", command_show_ports, "show daemon ports", nullptr},
    {"pid", command_show_pid, "show daemon pid", nullptr},
    {"log", command_show_log, "show daemon log", nullptr},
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
    korvid_peer_flush(destroy_ifaces ? 1 : 0);
    korvid_tcp_close();
    korvid_netlink_close();
    korvid_log(LOG_DEBUG, "%s: deleting pid file %s\n\n", __func__, korvid_pidfile);
    unlink(korvid_pidfile);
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
        exit(0);
    default:
        break;
    }
}

void korvid_restart(void)
{
    korvid_log(LOG_CRIT, "%s: %s()\n", __func__, __func__);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // A restart loop must end in a stop, not spin: an image runs a full minute first.
    if (now.tv_sec - start_time.tv_sec < 60) {
        korvid_log(LOG_CRIT, "%s: %s was restarted too recently, exit\n", __func__,
                   korvid_progname);
        exit(1);
    }
    DIR *dir = opendir("/proc/self/fd");
    if (dir != nullptr) {
        int own = dirfd(dir);
        struct dirent *entry;
        while ((entry = readdir(dir)) != nullptr) {
            errno = 0;
            long fd = strtol(entry->d_name, nullptr, 10);
            if (errno != 0 || fd < 3 || fd == own)
                continue;
            korvid_log(LOG_INFO, "%s: %s() close fd %d\n", __func__, __func__,
                       static_cast<int>(fd));
            close(static_cast<int>(fd));
        }
        closedir(dir);
    }
    execve(saved_argv[0], saved_argv, saved_envp);
    korvid_log(LOG_CRIT, "%s: %s:  execve: %s\n", __func__, __func__, strerror(errno));
    exit(1);
}

int korvid_init(int, char **)
{
    static const char fn[] = "korvid_init";
    korvid_event_init(korvid_signal_handle);

    snprintf(console_prompt, sizeof(console_prompt), "%s> ", korvid_progname);
    snprintf(console_socket, sizeof(console_socket), "/tmp/.%s", korvid_progname);

    struct stat st;
    if (stat(korvid_pidfile, &st) == 0) {
        if (!korvid_force) {
            korvid_log(LOG_ERR, "%s: pid file already exists (is daemon running ?)\n\n", fn);
            return -1;
        }
        korvid_log(LOG_INFO, "%s: pid file already exists (deleting it)\n\n", fn);
        unlink(korvid_pidfile);
    }
    if (korvid_peer_key_file != nullptr && !peer_key_file_usable(fn))
        return -1;

    if (korvid_foreground) {
        command_stdin_init(console_prompt, command_table, 3);
    } else if (daemon(1, 1) < 0) {
        korvid_log(LOG_ERR, "%s: %s: cannot daemonize\n\n", fn, fn);
    } else if (korvid_event_base != nullptr) {
        // The fork left the kernel-side state of the event loop with the parent.
        event_reinit(korvid_event_base);
    }

    if (command_init(console_prompt, command_table, 3, 0, console_socket) == nullptr) {
        korvid_log(LOG_ERR, "%s: %s: unable to open user interface\n\n", fn, fn);
        return -1;
    }

    FILE *fp = fopen(korvid_pidfile, "w");
    if (fp == nullptr) {
        korvid_log(LOG_ERR, "%s: %s: cannot write pid file: %s\n\n", fn, fn, strerror(errno));
    } else {
        fprintf(fp, "%d\n", getpid());
        fclose(fp);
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
    return 0;
}

int korvid_main(int argc, char **argv, char **envp)
{
    static const char fn[] = "main";
    char **args = korvid_argv_copy = dup_table(argc, argv);
    char **env = korvid_envp_copy = args != nullptr ? dup_envp(envp) : nullptr;
    if (args == nullptr || env == nullptr) {
        fprintf(stderr, "Cannot dup argv/envp\n");
        return -1;
    }
    saved_argv = argv;
    saved_envp = envp;
    gettimeofday(&start_time, nullptr);

    const char *name = argc > 0 && args[0] != nullptr ? args[0] : "korvid";
    const char *slash = strrchr(name, '/');
    korvid_progname = const_cast<char *>(slash != nullptr ? slash + 1 : name);

    korvid_event_base = static_cast<struct event_base *>(event_init());
    event_set_log_callback(korvid_event_log);
    command_set_log_hook(korvid_log);

    if (conf_readargs(argc, args, env) != 0)
        return 1;

    openlog(korvid_progname,
            korvid_verbose ? LOG_PID | LOG_NDELAY | LOG_PERROR : LOG_PID | LOG_NDELAY, LOG_DAEMON);
    korvid_log(LOG_INFO, "%s: %s starting\n", fn, korvid_progname);
    if (korvid_init(argc, args) != 0) {
        korvid_log(LOG_CRIT, "%s: cannot init %s\n\n", fn, korvid_progname);
        closelog();
        return 1;
    }

    event_dispatch();

    korvid_close(1);
    korvid_log(LOG_CRIT, "%s: no more event, exiting\n\n", fn);
    return 0;
}
