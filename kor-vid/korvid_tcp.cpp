#include "korvid_tcp.h"

int korvid_tcp_socket = -1;
struct event korvid_tcp_event;
korvid_peer *korvid_tcp_server;

int korvid_tcp_init(void) { return 0; }
int korvid_tcp_close(void) { return 0; }
void korvid_tcp_peer_disconnect(korvid_peer *) {}
void korvid_tcp_read(int, short, void *) {}
