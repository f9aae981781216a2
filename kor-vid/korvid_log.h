// korvid_log: the daemon's one logging function. Every line is gated on ifd_loglevel and
// handed to syslog; tests install a sink to capture lines instead. During start-up, errors are
// also echoed to a descriptor.
#pragma once

#include <syslog.h>

void korvid_log(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A sink receives each line that passes the level gate, formatted. nullptr restores syslog.
using korvid_log_sink_t = void (*)(int prio, const char *line);
void korvid_log_set_sink(korvid_log_sink_t sink);

// Lines of priority LOG_ERR or more urgent also go to fd, one a line, level gate or not; -1
// stops it. Returns the previous descriptor.
int korvid_log_echo(int fd);
