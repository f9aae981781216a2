// kseam_sim: the simulator channel of the kernel seam. The same operations as kseam.h,
// carried to a blade simulator over its unix socket (the path in KORVID_SIMULATOR).
#pragma once

#include "kseam.h"

int kseam_sim_nl_socket(int protocol);
int kseam_sim_nl_bind(int fd, const struct sockaddr_nl *addr);
int kseam_sim_nl_getsockname(int fd, struct sockaddr_nl *addr);
int kseam_sim_nl_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen);
int kseam_sim_nl_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen);
ssize_t kseam_sim_nl_sendto(int fd, const void *buf, size_t len, const struct sockaddr_nl *to);
ssize_t kseam_sim_nl_recvmsg(int fd, struct msghdr *msg, int flags);
int kseam_sim_nl_close(int fd);
int kseam_sim_ctl_socket(int family);
int kseam_sim_ioctl(int fd, unsigned long request, struct ifreq *ifr);
int kseam_sim_ctl_close(int fd);
int kseam_sim_file_open(const char *path);
ssize_t kseam_sim_file_write(int fd, const void *buf, size_t len);
int kseam_sim_file_close(int fd);
