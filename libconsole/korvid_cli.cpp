// korvid-cli: a client of korvid's consoles. With words it sends them as one command and
// prints the answer; without, it runs a session: on a terminal with line editing, history and
// TAB completion of command words (asked of the console's own "?"), otherwise it relays
// standard input. Exit status: 0 the console answered, 3 its answer to a one-shot command is
// an Error: line, 1 no console answered or the session broke, 4 the socket refused us
// (permission denied), 2 a usage error.
//
// The console prints its prompt (no newline in it) on connect and after every answer, so one
// command on a connection of its own comes back as PROMPT ANSWER PROMPT.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#include <editline/readline.h>

#include "korvid_version.h"

namespace
{

const char kUsage[] = "usage: korvid-cli [-s SOCKET | -p PORT] [WORD...]\n";
const char kHelp[] =
    "  -s SOCKET   the daemon console's unix socket (default /tmp/.korvid)\n"
    "  -p PORT     the port console on 127.0.0.1\n"
    "  -h          this help\n"
    "  -V          print the version\n"
    "With WORDs: sends them as one command and prints the answer. Without: a session; on a\n"
    "terminal with line editing, history and TAB completion of command words.\n"
    "Exit status: 0 the console answered, 3 it answered an Error: line, 1 no console\n"
    "answered, 4 permission denied on the socket, 2 usage error.\n";

// How long a console may stay silent before it counts as not answering. Tests shorten it
// through KORVID_CLI_TIMEOUT_MS; completion never waits longer than kCompletionMs.
int timeout_ms = 10000;

// Exit statuses besides 0, 1 and 2.
constexpr int kStatusError = 3;  // the console answered an Error: line
constexpr int kStatusDenied = 4; // the socket refused us

// errno of the last connection that failed, for the exit status.
int connect_errno;
constexpr int kCompletionMs = 2000;

struct target {
    const char *path = "/tmp/.korvid";
    int port = 0; // the port console when non-zero
    std::string where;
};

int connect_console(const target &t)
{
    int fd;
    if (t.port > 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(t.port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0)
            return fd;
    } else {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        if (strlen(t.path) >= sizeof(sun.sun_path)) {
            errno = ENAMETOOLONG;
        } else {
            strcpy(sun.sun_path, t.path);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) == 0)
                return fd;
        }
    }
    int err = errno;
    if (fd >= 0)
        close(fd);
    errno = connect_errno = err;
    return -1;
}

std::string silence_text(int ms)
{
    return ms % 1000 == 0 ? "no answer within " + std::to_string(ms / 1000) + " s"
                          : "no answer within " + std::to_string(ms) + " ms";
}

// Appends what arrives within ms: > 0 bytes read, 0 end of stream, -1 error or silence, with
// *why set.
ssize_t read_some(int fd, std::string *into, int ms, std::string *why)
{
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
        *why = silence_text(ms);
        return -1;
    }
    char buf[4096];
    ssize_t n = r < 0 ? -1 : read(fd, buf, sizeof(buf));
    if (n < 0) {
        *why = strerror(errno);
        return -1;
    }
    into->append(buf, static_cast<size_t>(n));
    return n;
}

bool write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool is_blank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
        if (is_blank(line[i])) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < line.size() && !is_blank(line[j]))
            j++;
        words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// The console closes the connection on a line that is quit or exit alone.
bool is_quit(const std::string &line)
{
    std::vector<std::string> words = split_words(line);
    return words.size() == 1 && (words[0] == "quit" || words[0] == "exit");
}

// What a peer that is not a console said, on one line, as printable text.
std::string shown(const std::string &text)
{
    std::string line = text.substr(0, text.find('\n'));
    std::string out;
    for (unsigned char ch : line.substr(0, 120))
        out += (ch >= 0x20 && ch < 0x7f) ? static_cast<char>(ch) : '?';
    if (line.size() > 120)
        out += "...";
    return out.empty() ? "not a console" : "not a console: \"" + out + "\"";
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Splits PROMPT ANSWER PROMPT. The answer is whole lines, so the text after the last newline
// is the prompt, whatever name the daemon runs under. Without a newline the answer was empty
// (PROMPT PROMPT), or the console closed on quit after its first prompt.
bool split_reply(const std::string &out, bool quit, std::string *answer)
{
    answer->clear();
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) {
        size_t half = out.size() / 2;
        return !out.empty() &&
               (quit || (out.size() % 2 == 0 && out.compare(0, half, out, half, half) == 0));
    }
    std::string prompt = out.substr(nl + 1);
    if (prompt.empty() || out.size() <= 2 * prompt.size() ||
        out.compare(0, prompt.size(), prompt) != 0)
        return false;
    *answer = out.substr(prompt.size(), out.size() - 2 * prompt.size());
    return true;
}

// Sends one command on a connection of its own and reads the reply to its end. True with the
// answer, or false with why no console answered.
bool ask(const target &t, const std::string &command, int ms, std::string *answer, std::string *why)
{
    int fd = connect_console(t);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    std::string line = command + "\n";
    bool ok = write_all(fd, line.data(), line.size());
    if (!ok)
        *why = strerror(errno);
    shutdown(fd, SHUT_WR);
    std::string out;
    while (ok) {
        ssize_t n = read_some(fd, &out, ms, why);
        if (n == 0)
            break;
        ok = n > 0;
    }
    close(fd);
    if (ok && !split_reply(out, is_quit(command), answer)) {
        *why = out.empty() ? "connection closed" : shown(out);
        ok = false;
    }
    return ok;
}

// Says why and returns the exit status: 4 when the socket refused us, else 1.
int no_console(const target &t, const std::string &why)
{
    if (connect_errno == EACCES || connect_errno == EPERM) {
        fprintf(stderr, "korvid-cli: permission denied on %s: run as the daemon's user (or root)\n",
                t.where.c_str());
        return kStatusDenied;
    }
    fprintf(stderr, "korvid-cli: no console answers on %s: %s\n", t.where.c_str(), why.c_str());
    return 1;
}

int one_command(const target &t, std::string command)
{
    // One command is one line.
    for (char &ch : command)
        if (ch == '\n' || ch == '\r')
            ch = ' ';
    std::string answer, why;
    if (!ask(t, command, timeout_ms, &answer, &why))
        return no_console(t, why);
    fwrite(answer.data(), 1, answer.size(), stdout);
    // The console's refusals (unknown or incomplete command, invalid argument) are one line.
    return answer.compare(0, 6, "Error:") == 0 ? kStatusError : 0;
}

// A session starts when the console's first prompt arrives: the first text it sends, which
// holds no newline. Returns the connection, or -1 when no console answered (*status is then
// the exit status).
int open_session(const target &t, std::string *prompt, int *status)
{
    *status = 1;
    int fd = connect_console(t);
    if (fd < 0) {
        *status = no_console(t, strerror(errno));
        return -1;
    }
    std::string why;
    ssize_t n = read_some(fd, prompt, timeout_ms, &why);
    if (n <= 0 || prompt->find('\n') != std::string::npos) {
        no_console(t, n > 0 ? shown(*prompt) : n == 0 ? "connection closed" : why);
        close(fd);
        return -1;
    }
    return fd;
}

void session_lost(const target &t, const std::string &why)
{
    fprintf(stderr, "korvid-cli: lost the console on %s: %s\n", t.where.c_str(), why.c_str());
}

// ---- relay: standard input is not a terminal (a script) ------------------------------------

int relay(const target &t)
{
    std::string prompt;
    int failed;
    int fd = open_session(t, &prompt, &failed);
    if (fd < 0)
        return failed;
    fwrite(prompt.data(), 1, prompt.size(), stdout);
    fflush(stdout);

    bool input_done = false; // our end of input reached the console
    bool quit_sent = false;
    std::string line; // the line being sent, for quit; a long one cannot be quit
    struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
    char buf[4096];
    int status = -1;
    while (status < 0) {
        // Once the input is all sent, the console answers and closes in good time.
        int r = poll(p, 2, input_done ? timeout_ms : -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            session_lost(t, r == 0 ? silence_text(timeout_ms) : strerror(errno));
            status = 1;
            break;
        }
        if (p[1].revents != 0) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                fwrite(buf, 1, static_cast<size_t>(n), stdout);
                fflush(stdout);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (input_done || quit_sent) {
                // A reset after quit: lines sent after it reached a console already gone.
                status = 0;
            } else {
                session_lost(t, n == 0 ? "connection closed" : strerror(errno));
                status = 1;
            }
            continue;
        }
        if (p[0].revents != 0) {
            ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                shutdown(fd, SHUT_WR);
                input_done = true;
                p[0].fd = -1;
                continue;
            }
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] == '\n') {
                    quit_sent = quit_sent || is_quit(line);
                    line.clear();
                } else if (line.size() < 64) {
                    line += buf[i];
                }
            }
            // A console that went away: its end of stream says how the session ended.
            if (!write_all(fd, buf, static_cast<size_t>(n)))
                p[0].fd = -1;
        }
    }
    close(fd);
    return status;
}

// ---- session on a terminal: libedit ---------------------------------------------------------

struct session {
    target t;
    int fd = -1;
    std::string prompt;
    bool editing = false; // libedit shows the prompt and takes the line
    bool waiting = false; // a line was sent; its answer ends with the prompt
    std::string answer;
    bool quit_sent = false;
    int status = -1; // the exit status once the session ended
    // The console's "?" answers by expanded words: the words that may follow, or none (a
    // leaf, an error).
    std::map<std::string, std::optional<std::vector<std::string>>> words_after;
};

session *current;

void editline_line(char *line);

void edit(bool on)
{
    if (on && !current->editing)
        rl_callback_handler_install(current->prompt.c_str(), editline_line);
    else if (!on && current->editing)
        rl_callback_handler_remove();
    current->editing = on;
}

void editline_line(char *line)
{
    session *s = current;
    if (line == nullptr) {
        // End of input: the session ends here.
        printf("\n");
        s->status = 0;
        return;
    }
    std::string text = line;
    free(line);
    if (!split_words(text).empty())
        add_history(text.c_str());
    edit(false);
    text += "\n";
    if (!write_all(s->fd, text.data(), text.size())) {
        // The console may have closed: its end of stream tells.
        if (errno != EPIPE && errno != ECONNRESET) {
            session_lost(s->t, strerror(errno));
            s->status = 1;
            return;
        }
    }
    s->quit_sent = s->quit_sent || is_quit(text);
    s->waiting = true;
    s->answer.clear();
}

// The words that may follow `words` (as typed: abbreviated), or none. Each level is asked
// only when the word before it is one the level above listed, so a question never carries
// arguments to a command, which would run it.
std::optional<std::vector<std::string>> words_after(const std::vector<std::string> &words)
{
    session *s = current;
    std::string path;
    std::optional<std::vector<std::string>> level;
    for (size_t i = 0;; i++) {
        auto it = s->words_after.find(path);
        if (it != s->words_after.end()) {
            level = it->second;
        } else {
            std::string answer, why;
            if (!ask(s->t, path.empty() ? "?" : path + " ?", std::min(kCompletionMs, timeout_ms),
                     &answer, &why))
                return std::nullopt; // not cached: the console may answer next time
            // "  WORD  help" for a word that takes arguments; "  %-12s %s" per word that may
            // follow otherwise. A lone line naming the word asked about is the former.
            std::vector<std::string> listed;
            bool valid = !answer.empty() && answer.back() == '\n';
            for (size_t at = 0; valid && at < answer.size();) {
                size_t nl = answer.find('\n', at);
                std::string l = answer.substr(at, nl - at);
                valid = l.size() > 2 && l.compare(0, 2, "  ") == 0 && l[2] != ' ';
                if (valid)
                    listed.push_back(l.substr(2, l.find(' ', 2) - 2));
                at = nl + 1;
            }
            bool leaf = !path.empty() && listed.size() == 1 &&
                        listed[0] == path.substr(path.rfind(' ') + 1);
            if (valid && !leaf)
                level = listed;
            else
                level = std::nullopt;
            s->words_after[path] = level;
        }
        if (!level || i == words.size())
            return level;
        // The console's own rule: the exact word, else the one word it begins.
        const std::string &w = words[i];
        const std::string *found = nullptr;
        int matches = 0;
        for (const std::string &c : *level) {
            if (c == w) {
                found = &c;
                matches = 1;
                break;
            }
            if (c.compare(0, w.size(), w) == 0) {
                found = &c;
                matches++;
            }
        }
        if (matches != 1)
            return std::nullopt;
        path += (path.empty() ? "" : " ") + *found;
    }
}

std::vector<std::string> candidates;

char *next_candidate(const char *text, int state)
{
    static size_t index;
    if (state == 0)
        index = 0;
    size_t len = strlen(text);
    while (index < candidates.size()) {
        const std::string &c = candidates[index++];
        if (c.compare(0, len, text) == 0)
            return strdup(c.c_str());
    }
    return nullptr;
}

char **complete(const char *text, int start, int)
{
    rl_attempted_completion_over = 1; // command words only, never file names
    std::vector<std::string> before = split_words(std::string(rl_line_buffer, start));
    for (const std::string &w : before)
        if (w == "?" || w == "help")
            return nullptr;
    std::optional<std::vector<std::string>> words = words_after(before);
    if (!words)
        return nullptr;
    candidates = *words;
    return rl_completion_matches(text, next_candidate);
}

int interactive(const target &t)
{
    session s;
    s.t = t;
    int failed;
    s.fd = open_session(t, &s.prompt, &failed);
    if (s.fd < 0)
        return failed;
    current = &s;
    rl_readline_name = "korvid-cli";
    rl_attempted_completion_function = complete;
    edit(true);
    char buf[4096];
    while (s.status < 0) {
        struct pollfd p[2] = {{s.fd, POLLIN, 0}, {s.waiting ? -1 : STDIN_FILENO, POLLIN, 0}};
        int r = poll(p, 2, s.waiting ? timeout_ms : -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            session_lost(t, r == 0 ? silence_text(timeout_ms) : strerror(errno));
            s.status = 1;
            break;
        }
        if (p[0].revents != 0) {
            ssize_t n = read(s.fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (s.editing) {
                    edit(false);
                    printf("\n");
                }
                fwrite(s.answer.data(), 1, s.answer.size(), stdout);
                if (s.quit_sent) {
                    s.status = 0;
                } else {
                    fflush(stdout);
                    session_lost(t, n == 0 ? "connection closed" : strerror(errno));
                    s.status = 1;
                }
                break;
            }
            if (!s.waiting) {
                // Nothing was asked: show it above the line being edited.
                printf("\n%.*s", static_cast<int>(n), buf);
                rl_forced_update_display();
                continue;
            }
            s.answer.append(buf, static_cast<size_t>(n));
            if (ends_with(s.answer, s.prompt)) {
                fwrite(s.answer.data(), 1, s.answer.size() - s.prompt.size(), stdout);
                fflush(stdout);
                s.waiting = false;
                edit(true);
            }
            continue;
        }
        if (p[1].revents != 0)
            rl_callback_read_char();
    }
    edit(false);
    fflush(stdout);
    close(s.fd);
    current = nullptr;
    return s.status;
}

int usage_error(const char *fmt, const char *what)
{
    fprintf(stderr, "korvid-cli: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\n%s", kUsage);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    target t;
    bool socket_given = false;
    int opt;
    opterr = 0; // our own messages
    while ((opt = getopt(argc, argv, "+:s:p:hV")) != -1) {
        switch (opt) {
        case 's':
            t.path = optarg;
            socket_given = true;
            break;
        case 'p': {
            char *end;
            errno = 0;
            long v = strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || v <= 0 || v > 65535)
                return usage_error("invalid port %s", optarg);
            t.port = static_cast<int>(v);
            break;
        }
        case 'h':
            printf("%s%s", kUsage, kHelp);
            return 0;
        case 'V':
            printf("korvid-cli %s\n", KORVID_VERSION);
            return 0;
        case ':': {
            char name[] = {'-', static_cast<char>(optopt), '\0'};
            return usage_error("option %s needs an argument", name);
        }
        default: {
            char name[] = {'-', static_cast<char>(optopt), '\0'};
            return usage_error("unknown option %s", name);
        }
        }
    }
    if (socket_given && t.port > 0)
        return usage_error("%s", "-s and -p exclude each other");
    t.where = t.port > 0 ? "127.0.0.1 port " + std::to_string(t.port) : t.path;

    if (const char *ms = getenv("KORVID_CLI_TIMEOUT_MS"); ms != nullptr && atoi(ms) > 0)
        timeout_ms = atoi(ms);

    if (optind < argc) {
        std::string command;
        for (int i = optind; i < argc; i++) {
            if (i > optind)
                command += ' ';
            command += argv[i];
        }
        return one_command(t, command);
    }
    return isatty(STDIN_FILENO) ? interactive(t) : relay(t);
}
