// korvid_tcp: the TCP side. The server's listening socket and accepts, the client's
// non-blocking connection with its reconnection timer, the loss of a connection, and the
// data path of every peer: direct or queued writes, and packet reads.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <netinet/in.h>
#include <event.h>

struct korvid_peer;

extern int korvid_tcp_socket;          // server listening socket, -1 when none
extern struct event korvid_tcp_event;  // read event of the listening socket
extern korvid_peer *korvid_tcp_server; // client: the connection to the server, or null

int korvid_tcp_init(void);
int korvid_tcp_close(void);
void korvid_tcp_peer_disconnect(korvid_peer *peer);

void korvid_tcp_accept(int fd, short ev_type, void *arg);
void korvid_tcp_connect_cb(int fd, short ev_type, void *arg);
void korvid_tcp_reconnect_cb(int fd, short ev_type, void *arg);
int korvid_tcp_connect(void);
void korvid_tcp_reconnect(void);
int korvid_tcp_common_setsockopt(int fd);
int korvid_parse_address(const char *addr, struct sockaddr_in6 *sin6);

ssize_t korvid_tcp_write_buffer(korvid_peer *peer, const char *out, size_t size);
ssize_t korvid_tcp_read_buffer(korvid_peer *peer, char *out, size_t size);
void korvid_tcp_read(int fd, short ev_type, void *arg);
void korvid_tcp_write_dequeue(int fd, short event, void *args);
int korvid_tcp_write_enqueue(korvid_peer *peer, size_t size, const char *buf);
