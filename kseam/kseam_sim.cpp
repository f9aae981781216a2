#include "kseam_sim.h"

#include <cerrno>

int kseam_sim_nl_socket(int) { errno = ENOSYS; return -1; }
int kseam_sim_nl_bind(int, const struct sockaddr_nl *) { errno = ENOSYS; return -1; }
int kseam_sim_nl_getsockname(int, struct sockaddr_nl *) { errno = ENOSYS; return -1; }
int kseam_sim_nl_setsockopt(int, int, int, const void *, socklen_t) { errno = ENOSYS; return -1; }
int kseam_sim_nl_getsockopt(int, int, int, void *, socklen_t *) { errno = ENOSYS; return -1; }
ssize_t kseam_sim_nl_sendto(int, const void *, size_t, const struct sockaddr_nl *) { errno = ENOSYS; return -1; }
ssize_t kseam_sim_nl_recvmsg(int, struct msghdr *, int) { errno = ENOSYS; return -1; }
int kseam_sim_nl_close(int) { return 0; }
int kseam_sim_ctl_socket(int) { errno = ENOSYS; return -1; }
int kseam_sim_ioctl(int, unsigned long, struct ifreq *) { errno = ENOSYS; return -1; }
int kseam_sim_ctl_close(int) { return 0; }
int kseam_sim_file_open(const char *) { errno = ENOSYS; return -1; }
ssize_t kseam_sim_file_write(int, const void *, size_t) { errno = ENOSYS; return -1; }
int kseam_sim_file_close(int) { return 0; }
