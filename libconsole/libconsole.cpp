#include "libconsole.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <event.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>
#include <arpa/inet.h>
#include <editline/readline.h>

#include "console_idle.h"

namespace
{

constexpr size_t kMaxLine = 4096;         // longer lines are refused and skipped
constexpr size_t kMaxOutput = 256u << 10; // past this, a connection's input waits for its reader
constexpr int kMaxConnections = 32;       // per listening console
constexpr int kStdinId = STDIN_FILENO;

// Log lines about one cause: at most one a second, with a count of the ones held back.
struct log_limit {
    bool logged = false;
    struct timespec last = {};
    unsigned long unlogged = 0; // held back since the last line
};

struct listener {
    int fd = -1;
    struct event ev;
    const char *prompt;
    const struct command_table *tree;
    std::string path;  // unix socket path, empty for a port
    std::string where; // the path, or "port N", for log lines
    dev_t dev = 0;
    ino_t ino = 0;
    int connections = 0;
    // Out of descriptors: the listening event is off the loop until this timer puts it back.
    struct event resume;
    bool paused = false;
    log_limit accept_log;  // accept failures
    log_limit evicted_log; // sessions closed for a newcomer
    uint64_t accepted = 0; // sessions taken so far, for their order
};

// 100 ms: short enough to take a waiting operator soon after a descriptor frees, long
// enough that a flood costs a few wake-ups a second.
constexpr struct timeval kAcceptPause = {0, 100000};

struct conn {
    int id;     // the s handed to handlers: the socket, or 0 for standard input
    int fd_in;  // socket, or 0
    int fd_out; // socket, or 1
    listener *owner = nullptr;
    const char *prompt;
    const struct command_table *tree;
    struct event rev;
    struct event wev;
    struct event idle; // console sessions only, with an idle timeout
    bool rev_added = false;
    bool wev_added = false;
    bool idle_added = false;
    console_session_state activity = {0, 0, INT64_MIN, 0};
    bool discarding = false; // inside an over-long line, skipping to its newline
    bool eof = false;
    bool closing = false;
    bool editline = false; // standard input on a terminal, driven by libedit
    std::string in;
    std::string out;
};

// Never destroyed: connections still open when the process exits stay reachable through them.
std::map<int, conn *> &connections = *new std::map<int, conn *>;
std::vector<listener *> &listeners = *new std::vector<listener *>;
command_output_hook_t output_hook = nullptr;

void syslog_hook(int prio, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(prio, fmt, ap);
    va_end(ap);
}
command_log_hook_t log_hook = syslog_hook;
unsigned idle_timeout = 0; // seconds, 0 for none
bool stdin_taken = false;
conn *editline_conn = nullptr;

void conn_read_cb(int fd, short events, void *arg);
void conn_write_cb(int fd, short events, void *arg);

void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int64_t now_ms()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void conn_destroy(conn *c)
{
    if (c->rev_added)
        event_del(&c->rev);
    if (c->wev_added)
        event_del(&c->wev);
    if (c->idle_added)
        event_del(&c->idle);
    if (c->editline) {
        rl_callback_handler_remove();
        editline_conn = nullptr;
    }
    if (c->owner != nullptr) {
        c->owner->connections--;
        close(c->fd_in);
    }
    connections.erase(c->id);
    delete c;
}

void set_reading(conn *c, bool on)
{
    if (on && !c->rev_added && !c->eof) {
        event_add(&c->rev, nullptr);
        c->rev_added = true;
    } else if (!on && c->rev_added) {
        event_del(&c->rev);
        c->rev_added = false;
    }
}

// Writes what it can; returns false when the connection was destroyed.
bool conn_flush(conn *c)
{
    while (!c->out.empty()) {
        // A console client that went away must not raise SIGPIPE in the daemon.
        ssize_t n = c->owner != nullptr
                        ? send(c->fd_out, c->out.data(), c->out.size(), MSG_NOSIGNAL)
                        : write(c->fd_out, c->out.data(), c->out.size());
        if (n > 0) {
            c->out.erase(0, static_cast<size_t>(n));
            c->activity.last_active_ms = now_ms();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!c->wev_added) {
                event_add(&c->wev, nullptr);
                c->wev_added = true;
            }
            return true;
        }
        // The reader is gone: nothing more can reach it.
        c->out.clear();
        c->closing = true;
        break;
    }
    // For standard input this ends the console; the daemon goes on.
    if (c->closing || (c->eof && c->in.empty())) {
        conn_destroy(c);
        return false;
    }
    return true;
}

void put(conn *c, const std::string &text)
{
    c->out += text;
}

// Bytes of a hostile line are shown back only as printable text.
std::string printable(const std::string &word)
{
    std::string shown;
    for (unsigned char ch : word)
        shown += (ch >= 0x20 && ch < 0x7f) ? static_cast<char>(ch) : '?';
    if (shown.size() > 64)
        shown = shown.substr(0, 64) + "...";
    return shown;
}

bool is_blank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

void list_words(conn *c, const struct command_table *level)
{
    for (const struct command_table *t = level; t->command != nullptr; t++) {
        char line[256];
        snprintf(line, sizeof(line), "  %-12s %s\n", t->command,
                 t->helpmsg != nullptr ? t->helpmsg : "");
        put(c, line);
    }
}

void command_help(conn *c, const struct command_table *entry)
{
    put(c, "  " + std::string(entry->command) + "  " +
               (entry->helpmsg != nullptr ? entry->helpmsg : "") + "\n");
}

// Exact word first; otherwise a unique leading part. *ambiguous is set when several match.
const struct command_table *find_word(const struct command_table *level, const std::string &w,
                                      bool *ambiguous)
{
    const struct command_table *found = nullptr;
    int matches = 0;
    *ambiguous = false;
    for (const struct command_table *t = level; t->command != nullptr; t++) {
        if (w == t->command)
            return t;
        if (strncmp(t->command, w.c_str(), w.size()) == 0) {
            found = t;
            matches++;
        }
    }
    if (matches > 1) {
        *ambiguous = true;
        return nullptr;
    }
    return found;
}

void run_handler(conn *c, const struct command_table *entry, const std::string &args)
{
    std::vector<char> buf(args.begin(), args.end());
    buf.push_back('\0');
    entry->cmdfunc(c->id, buf.data(), nullptr);
}

// Walks the words of one line through the tree and runs the handler of the last word.
void run_line(conn *c, const std::string &line)
{
    if (line.find('\0') != std::string::npos) {
        put(c, "Error: invalid byte in command line.\n");
        return;
    }
    struct word {
        size_t start;
        std::string text;
    };
    std::vector<word> words;
    for (size_t i = 0; i < line.size();) {
        if (is_blank(line[i])) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < line.size() && !is_blank(line[j]))
            j++;
        words.push_back({i, line.substr(i, j - i)});
        i = j;
    }
    if (words.empty())
        return;
    if (words.size() == 1 && (words[0].text == "quit" || words[0].text == "exit")) {
        c->closing = true;
        return;
    }

    auto rest = [&](size_t i) {
        size_t end = line.size();
        while (end > words[i].start && is_blank(line[end - 1]))
            end--;
        return line.substr(words[i].start, end - words[i].start);
    };

    const struct command_table *entry = nullptr;
    for (size_t i = 0;; i++) {
        if (i == words.size()) {
            if (entry->cmdfunc != nullptr)
                run_handler(c, entry, "");
            else
                put(c, "Error: incomplete command, type \"" + rest(0) + " ?\" for help.\n");
            return;
        }
        const std::string &w = words[i].text;
        if (w == "?" || w == "help") {
            if (entry == nullptr)
                list_words(c, c->tree);
            else if (entry->sub_cmds != nullptr)
                list_words(c, entry->sub_cmds);
            else
                command_help(c, entry);
            return;
        }
        // Help asked after a command's arguments is help, not the command.
        const bool help_last = words.back().text == "?" || words.back().text == "help";
        const struct command_table *level = entry == nullptr ? c->tree : entry->sub_cmds;
        if (level == nullptr) {
            if (help_last)
                command_help(c, entry);
            else
                run_handler(c, entry, rest(i));
            return;
        }
        bool ambiguous;
        const struct command_table *next = find_word(level, w, &ambiguous);
        if (next == nullptr) {
            if (entry != nullptr && entry->cmdfunc != nullptr && help_last)
                command_help(c, entry);
            else if (entry != nullptr && entry->cmdfunc != nullptr)
                run_handler(c, entry, rest(i));
            else if (ambiguous)
                put(c, "Error: ambiguous command \"" + printable(w) + "\", type ? for help.\n");
            else
                put(c, "Error: unknown command \"" + printable(w) + "\", type ? for help.\n");
            return;
        }
        entry = next;
    }
}

void put_prompt(conn *c)
{
    if (!c->editline && !c->closing)
        put(c, c->prompt);
}

// Runs the complete lines waiting in the input, as far as the reader keeps up with the answers.
void conn_pump(conn *c)
{
    while (!c->closing && c->out.size() < kMaxOutput) {
        size_t nl = c->in.find('\n');
        if (nl == std::string::npos)
            break;
        std::string line = c->in.substr(0, nl);
        c->in.erase(0, nl + 1);
        if (c->discarding) {
            c->discarding = false;
            continue;
        }
        run_line(c, line);
        put_prompt(c);
    }
    bool has_line = c->in.find('\n') != std::string::npos;
    if (!has_line && !c->closing) {
        if (c->discarding) {
            c->in.clear();
        } else if (c->in.size() >= kMaxLine) {
            put(c, "Error: line too long (more than 4096 bytes), ignored.\n");
            c->in.clear();
            c->discarding = true;
        }
        if (c->eof) {
            // The last line may come without its newline.
            if (!c->in.empty() && !c->discarding)
                run_line(c, c->in);
            c->in.clear();
        }
    }
    set_reading(c, !c->closing && !c->eof && c->out.size() < kMaxOutput);
    conn_flush(c);
}

void conn_read_cb(int fd, short, void *arg)
{
    auto *c = static_cast<conn *>(arg);
    char buf[kMaxLine];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        c->eof = true;
        c->closing = true;
    } else if (n == 0) {
        c->eof = true;
    } else {
        c->in.append(buf, static_cast<size_t>(n));
        c->activity.last_input_ms = c->activity.last_active_ms = now_ms();
    }
    conn_pump(c);
}

void conn_write_cb(int, short, void *arg)
{
    auto *c = static_cast<conn *>(arg);
    c->wev_added = false;
    if (!conn_flush(c))
        return;
    if (c->out.size() < kMaxOutput && !c->in.empty())
        conn_pump(c);
    else
        set_reading(c, !c->closing && !c->eof && c->out.size() < kMaxOutput);
}

conn *conn_new(int id, int fd_in, int fd_out, const char *prompt, const struct command_table *tree,
               listener *owner)
{
    auto *c = new conn;
    c->id = id;
    c->fd_in = fd_in;
    c->fd_out = fd_out;
    c->prompt = prompt;
    c->tree = tree;
    c->owner = owner;
    event_set(&c->rev, fd_in, EV_READ | EV_PERSIST, conn_read_cb, c);
    event_set(&c->wev, fd_out, EV_WRITE, conn_write_cb, c);
    connections[id] = c;
    return c;
}

void accept_resume_cb(int, short, void *arg)
{
    auto *l = static_cast<listener *>(arg);
    l->paused = false;
    event_add(&l->ev, nullptr);
}

// Logs text (one line, "%s: %s: " and its two newlines added) unless a line about the same
// cause went out less than a second ago; the next line says how many were held back.
void log_limited(log_limit *lim, int prio, const char *fn, const std::string &text)
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (lim->logged &&
        (now.tv_sec - lim->last.tv_sec) * 1000000000LL + (now.tv_nsec - lim->last.tv_nsec) <
            1000000000LL) {
        lim->unlogged++;
        return;
    }
    lim->logged = true;
    lim->last = now;
    if (lim->unlogged > 0)
        log_hook(prio, "%s: %s: %s (%lu more in the last second)\n\n", fn, fn, text.c_str(),
                 lim->unlogged);
    else
        log_hook(prio, "%s: %s: %s\n\n", fn, fn, text.c_str());
    lim->unlogged = 0;
}

// A listening socket stays readable while connections wait in its backlog: without a free
// descriptor accept fails and the event would fire again at once, for ever.
void accept_failed(listener *l, int err)
{
    static const char fn[] = "command_accept";
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM)
        return; // the connection went away before it was taken
    if (!l->paused) {
        event_del(&l->ev);
        evtimer_set(&l->resume, accept_resume_cb, l);
        struct timeval delay = kAcceptPause;
        l->paused = evtimer_add(&l->resume, &delay) == 0;
        if (!l->paused)
            event_add(&l->ev, nullptr);
    }
    log_limited(&l->accept_log, LOG_ERR, fn, "accept on " + l->where + ": " + strerror(err));
}

// Says why to the session (if it still reads) and closes it.
// The slot is free at once: what the socket does not take now is dropped.
void conn_close(conn *c, const std::string &why)
{
    put(c, why);
    c->closing = true;
    if (conn_flush(c))
        conn_destroy(c);
}

void idle_cb(int, short, void *arg)
{
    auto *c = static_cast<conn *>(arg);
    c->idle_added = false;
    const int64_t timeout_ms = idle_timeout * 1000LL;
    if (timeout_ms == 0)
        return;
    const int64_t left = console_idle_left(c->activity, now_ms(), timeout_ms);
    if (left > 0) {
        struct timeval tv = {static_cast<time_t>(left / 1000),
                             static_cast<suseconds_t>(left % 1000 * 1000)};
        c->idle_added = evtimer_add(&c->idle, &tv) == 0;
        return;
    }
    static const char fn[] = "command_idle";
    log_hook(LOG_INFO, "%s: %s: console session on %s closed after %u seconds without input\n\n",
             fn, fn, c->owner->where.c_str(), idle_timeout);
    conn_close(c, "Error: session closed after " + std::to_string(idle_timeout) +
                      " seconds without input.\n");
}

// A full console makes room for a newcomer: the operator who connects now must get in,
// whatever sessions sit idle. One that types or reads answers gives way last.
void evict_for_newcomer(listener *l)
{
    std::vector<conn *> owned;
    std::vector<console_session_state> states;
    for (const auto &[id, c] : connections) {
        if (c->owner != l)
            continue;
        owned.push_back(c);
        console_session_state st = c->activity;
        st.output_queued = c->out.size();
        states.push_back(st);
    }
    const int64_t now = now_ms();
    int pick = console_pick_evicted(states.data(), states.size(), now);
    if (pick < 0)
        return;
    conn *victim = owned[static_cast<size_t>(pick)];
    const int64_t idle_s = (now - victim->activity.last_active_ms) / 1000;
    log_limited(&l->evicted_log, LOG_NOTICE, "command_accept",
                l->where + " full (" + std::to_string(kMaxConnections) +
                    " sessions): closed the session idle for " + std::to_string(idle_s) +
                    " seconds for a new one");
    conn_close(victim, "Error: session closed for a new one: the console is full and this "
                       "session was idle the longest.\n");
}

void accept_cb(int fd, short, void *arg)
{
    auto *l = static_cast<listener *>(arg);
    int s = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
        accept_failed(l, errno);
        return;
    }
    if (l->connections >= kMaxConnections)
        evict_for_newcomer(l);
    l->connections++;
    conn *c = conn_new(s, s, s, l->prompt, l->tree, l);
    c->activity.order = l->accepted++;
    c->activity.last_active_ms = now_ms();
    if (idle_timeout > 0) {
        evtimer_set(&c->idle, idle_cb, c);
        struct timeval tv = {static_cast<time_t>(idle_timeout), 0};
        c->idle_added = evtimer_add(&c->idle, &tv) == 0;
    }
    put_prompt(c);
    set_reading(c, true);
    conn_flush(c);
}

listener *listener_start(int fd, const char *prompt, const struct command_table *tree)
{
    if (listen(fd, 64) < 0) {
        close(fd);
        return nullptr;
    }
    set_nonblock(fd);
    auto *l = new listener;
    l->fd = fd;
    l->prompt = prompt;
    l->tree = tree;
    event_set(&l->ev, fd, EV_READ | EV_PERSIST, accept_cb, l);
    event_add(&l->ev, nullptr);
    listeners.push_back(l);
    return l;
}

// The socket file goes with the process that made it, unless another process replaced it.
pid_t socket_owner_pid = 0;

void unlink_owned_sockets()
{
    if (getpid() != socket_owner_pid)
        return;
    for (listener *l : listeners) {
        struct stat st;
        if (!l->path.empty() && lstat(l->path.c_str(), &st) == 0 && st.st_dev == l->dev &&
            st.st_ino == l->ino)
            unlink(l->path.c_str());
    }
}

listener *open_unix(const char *prompt, const struct command_table *tree, const char *path)
{
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(sun.sun_path))
        return nullptr;
    strcpy(sun.sun_path, path);

    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return nullptr; // not a socket: not ours to remove
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            return nullptr;
        int r = connect(probe, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
        int err = errno;
        close(probe);
        if (r == 0)
            return nullptr; // a live console answers there
        if (err != ECONNREFUSED)
            return nullptr;
        unlink(path); // left behind by a process that died
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    mode_t old = umask(0177);
    int r = bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
    umask(old);
    if (r < 0 || lstat(path, &st) < 0) {
        close(fd);
        return nullptr;
    }
    listener *l = listener_start(fd, prompt, tree);
    if (l == nullptr) {
        unlink(path);
        return nullptr;
    }
    l->path = path;
    l->where = path;
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    static bool registered = false;
    socket_owner_pid = getpid();
    if (!registered) {
        registered = true;
        atexit(unlink_owned_sockets);
    }
    return l;
}

listener *open_port(const char *prompt, const struct command_table *tree, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // The operator console is not a network service: loopback only.
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        close(fd);
        return nullptr;
    }
    listener *l = listener_start(fd, prompt, tree);
    if (l != nullptr)
        l->where = "port " + std::to_string(port);
    return l;
}

// ---- standard input on a terminal: libedit, with completion over the tree ------------------

const struct command_table *completion_level;
std::vector<std::string> completion_words;

char *completion_next(const char *text, int state)
{
    static size_t index;
    if (state == 0)
        index = 0;
    size_t len = strlen(text);
    for (; completion_level != nullptr && completion_level[index].command != nullptr;) {
        const char *w = completion_level[index++].command;
        if (strncmp(w, text, len) == 0)
            return strdup(w);
    }
    return nullptr;
}

char **complete(const char *text, int start, int)
{
    rl_attempted_completion_over = 1;
    if (editline_conn == nullptr)
        return nullptr;
    // Follow the words before the one being completed.
    const struct command_table *level = editline_conn->tree;
    std::string before(rl_line_buffer, static_cast<size_t>(start));
    size_t i = 0;
    while (level != nullptr) {
        while (i < before.size() && is_blank(before[i]))
            i++;
        if (i >= before.size())
            break;
        size_t j = i;
        while (j < before.size() && !is_blank(before[j]))
            j++;
        bool ambiguous;
        const struct command_table *t = find_word(level, before.substr(i, j - i), &ambiguous);
        level = t != nullptr ? t->sub_cmds : nullptr;
        i = j;
    }
    completion_level = level;
    return rl_completion_matches(text, completion_next);
}

void editline_line(char *line)
{
    conn *c = editline_conn;
    if (c == nullptr) {
        free(line);
        return;
    }
    if (line == nullptr) {
        c->eof = true;
        c->closing = true;
    } else {
        if (*line != '\0')
            add_history(line);
        run_line(c, line);
        free(line);
    }
    conn_flush(c);
}

bool pollable(int fd)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return true; // let the event library decide
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    bool ok = epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 || errno != EPERM;
    close(ep);
    return ok;
}

void editline_read_cb(int, short, void *)
{
    rl_callback_read_char();
}

} // namespace

void *command_init(const char *prompt, const struct command_table *tree, int, uint16_t port,
                   const char *path)
{
    if (prompt == nullptr || tree == nullptr)
        return nullptr;
    if (path != nullptr)
        return open_unix(prompt, tree, path);
    if (port != 0)
        return open_port(prompt, tree, port);
    return nullptr;
}

int command_stdin_init(const char *prompt, const struct command_table *tree, int)
{
    // One console owns the terminal: the first one asked for it.
    if (prompt == nullptr || tree == nullptr || stdin_taken)
        return -1;
    // /dev/null or a regular file (a daemon under a supervisor) cannot be polled: no console
    // there. Asked of a scratch epoll set, so the event library never sees the descriptor
    // and has nothing to warn about.
    if (!isatty(STDIN_FILENO) && !pollable(STDIN_FILENO))
        return -1;
    stdin_taken = true;
    conn *c = conn_new(kStdinId, STDIN_FILENO, STDOUT_FILENO, prompt, tree, nullptr);
    if (isatty(STDIN_FILENO)) {
        c->editline = true;
        editline_conn = c;
        rl_attempted_completion_function = complete;
        rl_callback_handler_install(prompt, editline_line);
        event_set(&c->rev, STDIN_FILENO, EV_READ | EV_PERSIST, editline_read_cb, c);
        event_add(&c->rev, nullptr);
        c->rev_added = true;
        return 0;
    }
    if (event_add(&c->rev, nullptr) < 0) {
        conn_destroy(c);
        return -1;
    }
    c->rev_added = true;
    put_prompt(c);
    conn_flush(c);
    return 0;
}

int command_printf(int s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    auto it = connections.find(s);
    if (it != connections.end()) {
        it->second->out.append(text, static_cast<size_t>(n));
    } else if (output_hook != nullptr) {
        output_hook(s, text);
    } else {
        n = -1;
    }
    free(text);
    return n;
}

void command_set_output_hook(command_output_hook_t hook)
{
    output_hook = hook;
}

void command_set_idle_timeout(unsigned seconds)
{
    idle_timeout = seconds;
}

void command_set_log_hook(command_log_hook_t hook)
{
    log_hook = hook != nullptr ? hook : syslog_hook;
}
