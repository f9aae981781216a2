#include "libntlnk.h"

#include <cerrno>

int rtnl_open(struct rtnl_handle *rth, unsigned) { rth->fd = -1; errno = ENOSYS; return -1; }
void rtnl_close(struct rtnl_handle *) {}
int rtnl_recv_msg(struct rtnl_handle *, rtnl_filter_t, void *) { errno = ENOSYS; return -1; }
int rtnl_wilddump_request(struct rtnl_handle *, int, int) { errno = ENOSYS; return -1; }
int rtnl_dump_filter(struct rtnl_handle *, rtnl_filter_t, void *, rtnl_filter_t, void *) { errno = ENOSYS; return -1; }
int parse_rtattr(struct rtattr *[], int, struct rtattr *, int) { return 0; }
int addattr_l(struct nlmsghdr *, int, int, const void *, int) { return -1; }
int rtnl_talk(struct rtnl_handle *, struct nlmsghdr *, pid_t, unsigned, struct nlmsghdr *, rtnl_filter_t, void *) { errno = ENOSYS; return -1; }
