// korvid-cli: sends one command to a korvid console and prints the answer, or relays an
// interactive session. The console prints its prompt on connect and after every answer.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr int kTimeoutMs = 10000;

void usage()
{
    fprintf(stderr, "usage: korvid-cli [-s SOCKET | -p PORT] [WORD...]\n");
    exit(1);
}

int connect_console(const char *path, int port, std::string *where)
{
    int fd;
    if (port > 0) {
        *where = "127.0.0.1 port " + std::to_string(port);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0)
            return fd;
    } else {
        *where = path;
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        if (strlen(path) >= sizeof(sun.sun_path)) {
            errno = ENAMETOOLONG;
        } else {
            strcpy(sun.sun_path, path);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) == 0)
                return fd;
        }
    }
    int err = errno;
    if (fd >= 0)
        close(fd);
    errno = err;
    return -1;
}

// Reads what is available within the timeout; 0 at end of stream, -1 on error or timeout.
ssize_t read_some(int fd, std::string *into)
{
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, kTimeoutMs);
    if (r <= 0) {
        errno = r == 0 ? ETIMEDOUT : errno;
        return -1;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0)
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

// The console answers P A P: its prompt, the answer (whole lines), and the prompt again,
// after which our end of input closes the connection. The prompt holds no newline, so the
// text after the last newline is the prompt, whatever the program's name made of it.
int one_command(int fd, const std::string &where, const std::string &command)
{
    std::string line = command + "\n";
    if (!write_all(fd, line.data(), line.size())) {
        fprintf(stderr, "korvid-cli: %s: %s\n", where.c_str(), strerror(errno));
        return 1;
    }
    shutdown(fd, SHUT_WR);
    std::string out;
    for (;;) {
        ssize_t n = read_some(fd, &out);
        if (n == 0)
            break;
        if (n < 0) {
            fprintf(stderr, "korvid-cli: %s: %s\n", where.c_str(), strerror(errno));
            return 1;
        }
    }
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos && !out.empty())
        return 0; // prompts only: an empty answer, or a session ended by quit
    std::string prompt = nl == std::string::npos ? std::string() : out.substr(nl + 1);
    if (prompt.empty() || out.size() < 2 * prompt.size() ||
        out.compare(0, prompt.size(), prompt) != 0 ||
        out.compare(out.size() - prompt.size(), prompt.size(), prompt) != 0) {
        fprintf(stderr, "korvid-cli: no console answers on %s%s%s", where.c_str(),
                out.empty() ? "\n" : ": ", out.c_str());
        return 1;
    }
    fwrite(out.data() + prompt.size(), 1, out.size() - 2 * prompt.size(), stdout);
    return 0;
}

int interactive(int fd)
{
    struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                return 0;
            fwrite(buf, 1, static_cast<size_t>(n), stdout);
            fflush(stdout);
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
            if (n <= 0) {
                shutdown(fd, SHUT_WR);
                p[0].fd = -1;
            } else if (!write_all(fd, buf, static_cast<size_t>(n))) {
                return 0;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = "/tmp/.korvid";
    int port = 0;
    int opt;
    while ((opt = getopt(argc, argv, "+s:p:h")) != -1) {
        switch (opt) {
        case 's':
            path = optarg;
            port = 0;
            break;
        case 'p': {
            char *end;
            long v = strtol(optarg, &end, 10);
            if (*end != '\0' || v <= 0 || v > 65535) {
                fprintf(stderr, "korvid-cli: invalid port %s\n", optarg);
                return 1;
            }
            port = static_cast<int>(v);
            break;
        }
        default:
            usage();
        }
    }
    std::string where;
    int fd = connect_console(path, port, &where);
    if (fd < 0) {
        fprintf(stderr, "korvid-cli: no console answers on %s: %s\n",
                port > 0 ? ("127.0.0.1 port " + std::to_string(port)).c_str() : path,
                strerror(errno));
        return 1;
    }
    int status;
    if (optind < argc) {
        std::string command;
        for (int i = optind; i < argc; i++) {
            if (!command.empty())
                command += ' ';
            command += argv[i];
        }
        // One command is one line.
        for (char &ch : command)
            if (ch == '\n' || ch == '\r')
                ch = ' ';
        status = one_command(fd, where, command);
    } else {
        status = interactive(fd);
    }
    close(fd);
    return status;
}
