// libconsole: operator consoles on the daemon's libevent loop. A command tree of
// command_table records, served on a unix socket, on a loopback TCP port, or on standard
// input; handlers answer through command_printf.
#pragma once

#include <cstdint>

typedef void (*command_func_t)(int s, char *args, void *evt);

struct command_table {
    const char *command;                  // the command word
    command_func_t cmdfunc;               // run when the word ends a command, or null
    const char *helpmsg;                  // help text of the word
    const struct command_table *sub_cmds; // the words that may follow, or null
};

// Serves the tree on a loopback TCP port (port != 0) or on a unix socket (path != null).
// Returns a handle, or null when no console could be opened (a live console already owns
// the socket path, or the port cannot be bound). Each console takes 32 sessions; when all are
// taken, a newcomer is still let in and the session idle the longest is closed, preferring
// one that neither types nor waits for answers.
void *command_init(const char *prompt, const struct command_table *tree, int flags, uint16_t port,
                   const char *path);

// Serves the tree on standard input and output. 0, or -1.
int command_stdin_init(const char *prompt, const struct command_table *tree, int flags);

// Console sessions (not standard input) without input for this many seconds are closed;
// 0, the default, for none. Applies to the sessions opened after the call.
void command_set_idle_timeout(unsigned seconds);

// printf-style output to console connection s. Returns the bytes queued, or -1.
int command_printf(int s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Tests: output for a connection that no console owns goes to this hook (null: dropped).
typedef void (*command_output_hook_t)(int s, const char *text);
void command_set_output_hook(command_output_hook_t hook);

// The library's own failures (a console that cannot accept for want of descriptors, at most
// a line a second) go through this hook; null restores syslog.
typedef void (*command_log_hook_t)(int prio, const char *fmt, ...);
void command_set_log_hook(command_log_hook_t hook);
