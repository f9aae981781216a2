#include "korvid_child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <event.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korvid_log.h"

namespace
{

// How often a child whose output has ended is looked at until it has exited, and a killed one
// until it has been reaped.
constexpr struct timeval exit_poll = {0, 10000};
constexpr struct timeval reap_poll = {0, 100000};

struct watch {
    watch *next;
    int fd; // -1 once the output has ended
    struct event output;
    struct event deadline;
    struct event poll;
    bool delivered; // done has run (or never will): only the reaping is left
    size_t kept;    // bytes of output taken into end.lines, newlines included
    size_t dropped; // bytes beyond KORVID_CHILD_OUTPUT_MAX
    std::string partial;
    korvid_child_end end;
    korvid_child_done_t done;
    void *arg;
};

watch *watches;

void unlist(watch *w)
{
    for (watch **p = &watches; *p != nullptr; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            return;
        }
    }
}

void stop_output(watch *w)
{
    if (w->fd < 0)
        return;
    event_del(&w->output);
    close(w->fd);
    w->fd = -1;
}

void dispose(watch *w)
{
    stop_output(w);
    event_del(&w->deadline);
    event_del(&w->poll);
    unlist(w);
    delete w;
}

// A line costs its newline too, so that a flood of empty lines is bounded as well.
void keep_line(watch *w, std::string line)
{
    w->kept += line.size() + 1;
    w->end.lines.push_back(std::move(line));
}

void take_output(watch *w, const char *data, size_t len)
{
    size_t room = KORVID_CHILD_OUTPUT_MAX - w->kept - w->partial.size();
    if (len > room) {
        w->dropped += len - room;
        len = room;
    }
    for (size_t i = 0; i < len; i++) {
        if (data[i] != '\n') {
            w->partial += data[i];
            continue;
        }
        keep_line(w, std::move(w->partial));
        w->partial.clear();
    }
}

// The child has been reaped: done runs now unless it already has.
void finish(watch *w)
{
    if (w->delivered) {
        dispose(w);
        return;
    }
    korvid_child_end end = std::move(w->end);
    korvid_child_done_t done = w->done;
    void *arg = w->arg;
    dispose(w);
    done(end, arg);
}

// True when the child has been reaped (its status recorded).
bool reaped(watch *w)
{
    int status;
    pid_t r = waitpid(w->end.pid, &status, WNOHANG);
    if (r == 0)
        return false;
    if (r < 0) {
        if (errno == EINTR)
            return false;
        korvid_log(LOG_ERR, "%s: waitpid %d: %s\n\n", "korvid_child", static_cast<int>(w->end.pid),
                   strerror(errno));
        w->end.status = -1;
        return true;
    }
    if (!w->end.timed_out)
        w->end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

void on_poll(int, short, void *arg)
{
    auto *w = static_cast<watch *>(arg);
    if (reaped(w)) {
        finish(w);
        return;
    }
    event_add(&w->poll, w->delivered ? &reap_poll : &exit_poll);
}

// The last line, even without its newline, and what was dropped.
void close_output(watch *w)
{
    stop_output(w);
    if (!w->partial.empty())
        keep_line(w, std::move(w->partial));
    w->partial.clear();
    if (w->dropped > 0)
        keep_line(w, std::string("(")
                         .append(std::to_string(w->dropped))
                         .append(" more bytes of output dropped)"));
    w->dropped = 0;
}

void end_of_output(watch *w)
{
    close_output(w);
    on_poll(-1, EV_TIMEOUT, w);
}

void on_output(int fd, short, void *arg)
{
    auto *w = static_cast<watch *>(arg);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            take_output(w, buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0)
            korvid_log(LOG_ERR, "%s: read from child %d: %s\n\n", "korvid_child",
                       static_cast<int>(w->end.pid), strerror(errno));
        end_of_output(w);
        return;
    }
}

void on_deadline(int, short, void *arg)
{
    auto *w = static_cast<watch *>(arg);
    if (kill(w->end.pid, SIGKILL) < 0 && errno != ESRCH)
        korvid_log(LOG_ERR, "%s: kill %d: %s\n\n", "korvid_child", static_cast<int>(w->end.pid),
                   strerror(errno));
    close_output(w);
    w->end.status = -1;
    w->end.timed_out = true;
    w->delivered = true;
    // Reaped later, from the loop: the watch stays until then.
    event_del(&w->poll);
    event_add(&w->poll, &exit_poll);
    w->done(w->end, w->arg);
}

// After SIGKILL a child ends at once, unless the kernel holds it in an uninterruptible wait:
// waits for it a second at most.
void kill_and_reap(watch *w)
{
    kill(w->end.pid, SIGKILL);
    for (int i = 0; i < 100 && !reaped(w); i++)
        usleep(10000);
}

} // namespace

pid_t korvid_child_fork(int *fd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        errno = err;
        return -1;
    }
    close(fds[child == 0 ? 0 : 1]);
    *fd = fds[child == 0 ? 1 : 0];
    return child;
}

int korvid_child_watch(pid_t pid, int fd, int deadline_s, korvid_child_done_t done, void *arg)
{
    auto *w = new (std::nothrow) watch{};
    if (w == nullptr || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
        korvid_log(LOG_ERR, "%s: cannot watch child %d: %s\n\n", "korvid_child",
                   static_cast<int>(pid), w == nullptr ? "out of memory" : strerror(errno));
        close(fd);
        if (w != nullptr) {
            w->end.pid = pid;
            kill_and_reap(w);
            delete w;
        } else {
            kill(pid, SIGKILL);
        }
        return -1;
    }
    w->fd = fd;
    w->end.pid = pid;
    w->done = done;
    w->arg = arg;
    w->next = watches;
    watches = w;
    event_set(&w->output, fd, EV_READ | EV_PERSIST, on_output, w);
    event_set(&w->deadline, -1, 0, on_deadline, w);
    event_set(&w->poll, -1, 0, on_poll, w);
    struct timeval limit = {deadline_s, 0};
    event_add(&w->output, nullptr);
    event_add(&w->deadline, &limit);
    return 0;
}

void korvid_child_abandon_all(void)
{
    while (watch *w = watches) {
        kill_and_reap(w);
        dispose(w);
    }
}
