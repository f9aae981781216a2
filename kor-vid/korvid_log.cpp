#include "korvid_log.h"

#include <cstdarg>
#include <cstdio>

#include "korvid_conf.h"

namespace {
korvid_log_sink_t log_sink = nullptr;
}

void korvid_log_set_sink(korvid_log_sink_t sink) { log_sink = sink; }

void korvid_log(int prio, const char *fmt, ...)
{
    if (ifd_loglevel < prio)
        return;
    va_list ap;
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
