// korvid_main: the process. Start-up order, the pid file, the daemon console and its
// commands, the event loop, the shutdown sequence and the re-execution of the program.
#pragma once

#include <sys/time.h>
#include <time.h>

extern char **saved_argv; // argument vector as received, for korvid_restart
extern char **saved_envp; // environment as received, for korvid_restart
extern struct timeval start_time;
// The image's start on CLOCK_BOOTTIME, which neither NTP nor an operator's date can step.
extern struct timespec korvid_image_start;
// The program that korvid_reexec runs: the running image itself, wherever argv[0] points.
extern const char *korvid_self_exe;
extern char *korvid_progname;   // argv[0] after its last '/'
extern char **korvid_argv_copy; // the copies that option parsing works on (and may permute);
extern char **korvid_envp_copy; // korvid_progname points into the first

// main() forwards here: start-up steps 1 to 8, the loop, and its end.
int korvid_main(int argc, char **argv, char **envp);
int korvid_init(int argc, char **argv);
char **dup_table(int argc, char **argv);
char **dup_envp(char **envp);
int korvid_close(int destroy_ifaces);
void korvid_signal_handle(int signal, short events, void *arg);
[[noreturn]] void korvid_restart(void);
// The second half of korvid_restart, without its one-minute rule: closes every descriptor but
// the pid file's lock and executes the running program again with the saved argv and envp.
// overflow: a netlink overflow caused it (counted), rather than an operator's reload.
[[noreturn]] void korvid_reexec(bool overflow);
// Seconds since this image started, on CLOCK_BOOTTIME (a wall-clock step does not move it).
long korvid_image_age(void);
// SIGHUP: check the configuration as -n would, and re-execute when it is clean.
void korvid_reload_request(void);

// Daemon console handlers of the log level (set daemon log, show daemon log).
void command_show_log(int s, char *args, void *evt);
void command_set_log(int s, char *args, void *evt);
