// Any bytes typed into an operator console: a connection to a console socket of the console
// library, served on the event loop with the daemon's handlers behind its words.
//
// Input: one control byte, then what is typed.
//   bit 0     0: the daemon console's tree; 1: the port console's shape (a word with a
//             handler at the top, taking the rest of the line)
//   bits 1-7  slice size: the bytes arrive in slices of this many, each read and answered
//             before the next is sent (0: all at once)
// At the end the operator closes the sending side; the console must then close the connection.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "korvid_conf.h"
#include "korvid_main.h"
#include "libconsole.h"

namespace
{

void show_stats(int, char *, void *) {}
void show_pid(int s, char *, void *)
{
    command_printf(s, "Daemon pid: %d.\n", 1);
}
void set(int s, char *, void *)
{
    command_printf(s, "Set.\n");
}

// The daemon console's tree, with the daemon's own handlers where they read something.
const command_table daemon_show[] = {
    {"stats", show_stats, "show daemon stats", nullptr},
    {"ports", command_show_ports, "show daemon ports", nullptr},
    {"pid", show_pid, "show daemon pid", nullptr},
    {"log", command_show_log, "show daemon log", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const command_table daemon_set[] = {
    {"log", command_set_log, "set daemon log", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const command_table daemon_show_top[] = {
    {"daemon", nullptr, "show daemon", daemon_show},
    {nullptr, nullptr, nullptr, nullptr},
};
const command_table daemon_set_top[] = {
    {"daemon", nullptr, "set daemon parameters", daemon_set},
    {nullptr, nullptr, nullptr, nullptr},
};
const command_table daemon_tree[] = {
    {"show", nullptr, "show statistics", daemon_show_top},
    {"set", nullptr, "set parameters", daemon_set_top},
    {nullptr, nullptr, nullptr, nullptr},
};

const command_table port_show[] = {
    {"ports", command_show_ports, "show ports", nullptr},
    {"pid", show_pid, "show pid", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const command_table port_tree[] = {
    {"set", set, "Set", nullptr},
    {"show", nullptr, "Show ports, pid", port_show},
    {nullptr, nullptr, nullptr, nullptr},
};

char paths[2][sizeof(sockaddr_un::sun_path)];

int connect_console(const char *path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0)
        abort();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::process_setup();
    snprintf(paths[0], sizeof(paths[0]), "/tmp/.korvid-fuzz-%d-daemon", getpid());
    snprintf(paths[1], sizeof(paths[1]), "/tmp/.korvid-fuzz-%d-port", getpid());
    // The library removes its socket files when the process exits.
    if (command_init("korvid-fuzz> ", daemon_tree, 3, 0, paths[0]) == nullptr ||
        command_init("kor-vid> ", port_tree, 3, 0, paths[1]) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int tree = data[0] & 1;
    size_t slice = data[0] >> 1;
    data++;
    size--;
    if (slice == 0)
        slice = size > 0 ? size : 1;

    const int fd = connect_console(paths[tree]);
    size_t sent = 0;
    bool open = true;
    for (int round = 0; open; round++) {
        // Every slice is read and answered within a few passes; a console that stops
        // answering, or never closes after the end, is a fault.
        if (round > 1000000)
            abort();
        if (sent < size) {
            const size_t n = size - sent < slice ? size - sent : slice;
            const ssize_t k = send(fd, data + sent, n, MSG_NOSIGNAL);
            if (k > 0)
                sent += static_cast<size_t>(k);
            else if (k < 0 && errno != EAGAIN && errno != EINTR)
                break; // the console closed the connection (quit, exit)
            if (sent == size)
                shutdown(fd, SHUT_WR);
        } else if (size == 0 && round == 0) {
            shutdown(fd, SHUT_WR);
        }
        fuzz::pump();
        open = fuzz::drain(fd);
    }
    // Whatever came first, the console goes on to close the connection.
    for (int round = 0; fuzz::drain(fd); round++) {
        if (round > 1000000)
            abort();
        fuzz::pump();
    }
    close(fd);
    ifd_loglevel = 7;
    return 0;
}
