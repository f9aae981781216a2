#include "korvid_pidfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int lock_fd = -1;
char *lock_path;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A re-executed image inherits the descriptor its predecessor locked with: flock on that open
// file description succeeds, where a fresh open of the same file would see the lock held.
int inherited_lock(const struct stat &file)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int found = -1;
    struct dirent *entry;
    while (found < 0 && (entry = readdir(dir)) != nullptr) {
        char *end;
        long fd = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd < 3 || fd == dirfd(dir))
            continue;
        struct stat st;
        if (fstat(static_cast<int>(fd), &st) == 0 && same_file(st, file) &&
            flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) == 0)
            found = static_cast<int>(fd);
    }
    closedir(dir);
    return found;
}

pid_t read_pid(int fd)
{
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0)
        return 0;
    return static_cast<pid_t>(strtol(text, nullptr, 10));
}

} // namespace

korvid_pidfile_claim_result korvid_pidfile_claim(const char *path, pid_t *holder)
{
    *holder = 0;
    free(lock_path);
    lock_path = strdup(path);
    struct stat before;
    bool existed = stat(path, &before) == 0;
    if (existed && S_ISREG(before.st_mode)) {
        int fd = inherited_lock(before);
        if (fd >= 0) {
            lock_fd = fd;
            return KORVID_PIDFILE_OURS;
        }
    }
    // The holder may unlink the file between our open and our flock: then the lock we got is
    // on a name that no longer exists, and we try again on the new one.
    for (int attempt = 0; attempt < 8; attempt++) {
        int fd = open(path, O_RDWR | O_CREAT, 0644);
        if (fd < 0)
            return KORVID_PIDFILE_UNUSABLE;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            *holder = read_pid(fd);
            close(fd);
            if (err != EWOULDBLOCK) {
                errno = err;
                return KORVID_PIDFILE_UNUSABLE;
            }
            return KORVID_PIDFILE_HELD;
        }
        struct stat locked, now;
        if (fstat(fd, &locked) == 0 && stat(path, &now) == 0 && same_file(locked, now)) {
            lock_fd = fd;
            return existed && same_file(locked, before) ? KORVID_PIDFILE_STALE
                                                        : KORVID_PIDFILE_CLAIMED;
        }
        close(fd);
    }
    errno = EAGAIN;
    return KORVID_PIDFILE_UNUSABLE;
}

int korvid_pidfile_write(pid_t pid)
{
    if (lock_fd < 0) {
        errno = EBADF;
        return -1;
    }
    char text[32];
    int len = snprintf(text, sizeof(text), "%d\n", static_cast<int>(pid));
    if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, text, static_cast<size_t>(len), 0) != len)
        return -1;
    return 0;
}

void korvid_pidfile_remove(void)
{
    if (lock_fd < 0 || lock_path == nullptr)
        return;
    struct stat locked, now;
    if (fstat(lock_fd, &locked) == 0 && stat(lock_path, &now) == 0 && same_file(locked, now))
        unlink(lock_path);
}

int korvid_pidfile_fd(void)
{
    return lock_fd;
}

void korvid_pidfile_release(void)
{
    if (lock_fd >= 0)
        close(lock_fd);
    lock_fd = -1;
}
