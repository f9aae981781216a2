// korvid_child: child processes that report to the daemon through a pipe. The fork with the
// pipe in place, and a child watched from the event loop: its output read as it comes, its
// end reaped without waiting, and the child killed when it outlives its deadline.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Forks with a pipe from the child to the parent, both ends close-on-exec. In the parent,
// returns the child's pid with the read end in *fd; in the child, returns 0 with the write end
// in *fd. On failure returns -1 with errno set, and nothing is left open.
[[nodiscard]] pid_t korvid_child_fork(int *fd);

// How a watched child ended.
struct korvid_child_end {
    pid_t pid;
    int status;                     // its exit status; -1 when a signal ended it or it was killed
    bool timed_out;                 // it outlived its deadline and was killed
    std::vector<std::string> lines; // its output, without the newlines
};
using korvid_child_done_t = void (*)(const korvid_child_end &end, void *arg);

// Output kept of one child; what comes beyond is read and dropped, and said in a last line.
inline constexpr size_t KORVID_CHILD_OUTPUT_MAX = 65536;

// Watches child pid, whose output comes on fd (taken over), from the event loop. done runs
// once, from the loop, when the output has ended and the child has been reaped, or when
// deadline_s seconds have passed: the child is then killed by its pid, and reaped later.
// Returns -1 when the watch cannot be set up (logged): the child is then killed, fd closed,
// and done never runs.
[[nodiscard]] int korvid_child_watch(pid_t pid, int fd, int deadline_s, korvid_child_done_t done,
                                     void *arg);

// Before the process executes another image: kills every watched child and reaps it; no done
// runs any more.
void korvid_child_abandon_all(void);
