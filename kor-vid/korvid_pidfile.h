// korvid_pidfile: the pid file and the exclusive lock (flock) that the daemon holds on it for
// its whole life, across re-execution, so that one pid file means one running instance.
#pragma once

#include <sys/types.h>

enum korvid_pidfile_claim_result {
    KORVID_PIDFILE_CLAIMED,  // no file was there: created and locked
    KORVID_PIDFILE_STALE,    // a file nobody holds: locked, its content still there
    KORVID_PIDFILE_OURS,     // locked by a descriptor that this process already held (the image
                             // before a re-execution took the lock)
    KORVID_PIDFILE_HELD,     // another process holds the lock
    KORVID_PIDFILE_UNUSABLE, // cannot be opened (errno set): no lock, start-up goes on
};

// Opens (creating it) and locks the pid file at path without blocking. With HELD, *holder
// gets the pid written in the file (0 when unreadable).
[[nodiscard]] korvid_pidfile_claim_result korvid_pidfile_claim(const char *path, pid_t *holder);
// Replaces the content of the locked file with "PID\n"; -1 with errno when not locked.
int korvid_pidfile_write(pid_t pid);
// Unlinks the file only when this process holds its lock and the path still names the
// locked file; the lock goes with the descriptor at exit.
void korvid_pidfile_remove(void);
// The descriptor that holds the lock (-1 without): kept open across re-execution.
int korvid_pidfile_fd(void);
// Drops a lock taken on a stale file that start-up then refuses to replace.
void korvid_pidfile_release(void);
