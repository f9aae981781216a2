#include "korvid_log.h"

#include <cstdarg>
#include <cstdio>

#include "korvid_conf.h"

#include <cstring>
#include <unistd.h>

namespace
{
korvid_log_sink_t log_sink = nullptr;
int echo_fd = -1;

// Start-up is loud: an error that may end it is also written, whatever the level gate, to
// the terminal of a foreground daemon or to the launcher that waits for a detached one.
void echo(int prio, const char *fmt, va_list ap)
{
    if (echo_fd < 0 || prio > LOG_ERR)
        return;
    char line[2048];
    vsnprintf(line, sizeof(line), fmt, ap);
    size_t len = strlen(line);
    while (len > 0 && line[len - 1] == '\n')
        len--;
    line[len++] = '\n';
    ssize_t ignored = write(echo_fd, line, len);
    (void)ignored;
}
} // namespace

void korvid_log_set_sink(korvid_log_sink_t sink)
{
    log_sink = sink;
}

int korvid_log_echo(int fd)
{
    int previous = echo_fd;
    echo_fd = fd;
    return previous;
}

void korvid_log(int prio, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    echo(prio, fmt, ap);
    va_end(ap);
    if (ifd_loglevel < prio)
        return;
    va_start(ap, fmt);
    if (log_sink != nullptr) {
        char line[2048];
        vsnprintf(line, sizeof(line), fmt, ap);
        log_sink(prio, line);
    } else {
        vsyslog(prio, fmt, ap);
    }
    va_end(ap);
}
