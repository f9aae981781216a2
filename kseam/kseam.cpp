#include "kseam.h"

#include <cerrno>

bool kseam_simulated() { return false; }
int kseam_nl_socket(int) { errno = ENOSYS; return -1; }
int kseam_nl_bind(int, const struct sockaddr_nl *) { errno = ENOSYS; return -1; }
int kseam_nl_getsockname(int, struct sockaddr_nl *) { errno = ENOSYS; return -1; }
int kseam_nl_setsockopt(int, int, int, const void *, socklen_t) { errno = ENOSYS; return -1; }
int kseam_nl_getsockopt(int, int, int, void *, socklen_t *) { errno = ENOSYS; return -1; }
ssize_t kseam_nl_sendto(int, const void *, size_t, const struct sockaddr_nl *) { errno = ENOSYS; return -1; }
ssize_t kseam_nl_recvmsg(int, struct msghdr *, int) { errno = ENOSYS; return -1; }
int kseam_nl_close(int) { return 0; }
int kseam_ctl_socket(int) { errno = ENOSYS; return -1; }
int kseam_ioctl(int, unsigned long, struct ifreq *) { errno = ENOSYS; return -1; }
int kseam_ctl_close(int) { return 0; }
int kseam_file_open(const char *) { errno = ENOSYS; return -1; }
ssize_t kseam_file_write(int, const void *, size_t) { errno = ENOSYS; return -1; }
int kseam_file_close(int) { return 0; }
