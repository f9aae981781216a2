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

// High-water mark of a peer's write queue, in bytes (1 MiB, about 30,000 packets): a write
// that would queue past it drops the peer instead (LOG_ERR). Tests may lower it.
constexpr size_t KORVID_TCP_QUEUE_LIMIT = 1u << 20;
extern size_t korvid_tcp_queue_limit;

// Writes made while a hold is in force go out together: a packet for a peer whose queue is
// empty is kept in the peer's hold buffer (up to KORVID_TCP_HOLD_BYTES, then the buffer is
// written first), and when the outermost hold ends each peer's buffer leaves in one write,
// through the usual path (a short write queues the rest; a failed one drops the peer). The
// bytes and their order are those of the writes one by one: only the number of system calls
// and TCP segments changes. Holds nest. Used around one event's work: the client's link dump
// on a new connection, one read event's batch of packets, and one turn of the netlink
// monitor (up to a full buffer of notifications).
constexpr size_t KORVID_TCP_HOLD_BYTES = 64u << 10;
void korvid_tcp_hold(void);
void korvid_tcp_release(void);
struct korvid_tcp_held {
    korvid_tcp_held() { korvid_tcp_hold(); }
    ~korvid_tcp_held() { korvid_tcp_release(); }
    korvid_tcp_held(const korvid_tcp_held &) = delete;
    korvid_tcp_held &operator=(const korvid_tcp_held &) = delete;
};

// ---- connections -------------------------------------------------------------------------

// Server (korvid_mode not 2): listen on korvid_cp_address (any address when none) and
// korvid_cp_port; 0, or -1 when the socket cannot be set up. Logs one warning when no
// peer_allow restricts who may connect.
// Client: 0 once the first attempt is under way or, when it failed at once (server not
// there yet), the 3-second retry is armed; -1 only when there is no cp_address or it does
// not parse.
[[nodiscard]] int korvid_tcp_init(void);
// Shutdown, after korvid_peer_flush: closes the listening socket. Always 0.
int korvid_tcp_close(void);
// The one way to give up an established connection: korvid_peer_del(peer, 0), and on a
// client a new connection attempt in 3 seconds.
void korvid_tcp_peer_disconnect(korvid_peer *peer);
// True when the far end has closed or reset the peer's connection, even if what it sent
// before is still unread: the connection can bring nothing new.
[[nodiscard]] bool korvid_tcp_peer_ended(const korvid_peer *peer);

// libevent callbacks.
// Listening socket readable. When accept fails for want of descriptors (EMFILE, ENFILE,
// ENOBUFS, ENOMEM) the listening event is paused for 100 ms instead of firing again at
// once, and the failure is logged at most once a second.
void korvid_tcp_accept(int fd, short ev_type, void *arg);
void korvid_tcp_connect_cb(int fd, short ev_type, void *arg);   // arg: the attempt's event
void korvid_tcp_reconnect_cb(int fd, short ev_type, void *arg); // arg: the timer's event

// One non-blocking connection attempt to the server, with a 3-second timeout. 0 when under
// way; -1 when it failed at once, a reconnection being scheduled.
int korvid_tcp_connect(void);
// The address at the other end of peer's connection, as held since it was made (it outlives
// a reset), as text into buf; "?" when unknown.
const char *korvid_tcp_peer_address(const korvid_peer *peer, char *buf, size_t len);
// Schedules korvid_tcp_connect in 3 seconds.
void korvid_tcp_reconnect(void);
// TCP_NODELAY, zero SO_LINGER, fast keepalive. 0, or -1 with fd already closed.
int korvid_tcp_common_setsockopt(int fd);
// Numeric IPv6, or IPv4 as ::ffff:a.b.c.d, into sin6->sin6_addr (the caller zero-fills
// sin6 and sets family and port). AF_INET6, AF_INET, or 0 when refused.
int korvid_parse_address(const char *addr, struct sockaddr_in6 *sin6);

// ---- data path ---------------------------------------------------------------------------
// TCP may take or deliver a 35-byte packet in pieces; framing survives it:
// - writes: what the socket does not take at once, in whole or in part, is queued and goes
//   out, oldest first, when the socket is writable; a queued message written in part keeps
//   its unsent rest at the head of the queue. peer_write_queue is pending exactly while
//   messages wait, and a new packet never overtakes queued ones.
// - reads: one receive takes in the packets waiting, up to the peer's buffer of
//   KORVID_PEER_RX_PACKETS packets; bytes of an incomplete header or payload are kept and
//   the packet is completed by later receives. Only whole packets reach the packet reader.

// Sends size bytes to peer, or queues them (all of them while others wait; the unsent rest
// after EAGAIN/EINTR or a partial write). Returns size when written or queued, -1 when
// the peer had to be dropped (hard error, the queue could not take the bytes, or they would
// pass korvid_tcp_queue_limit), or when queuing behind waiting packets failed.
[[nodiscard]] ssize_t korvid_tcp_write_buffer(korvid_peer *peer, const char *out, size_t size);

// Hands out the next size bytes of the packet being received (they must not reach past its
// 35th byte). When some of them have not arrived, makes one receive for as much as the
// buffer holds. Returns size when they are all there (they are copied to out and the buffer
// moves past them); 0 when some are still missing (kept, traced at debug level) or at end
// of stream (the peer is then deleted: the caller must not use it again); -1 on a receive
// error (the peer stays).
[[nodiscard]] ssize_t korvid_tcp_read_buffer(korvid_peer *peer, char *out, size_t size);

// Read event of a peer: for each whole packet, in order, completes the 2-byte header (unless
// an earlier call already handed it over and only its payload was missing), then
// korvid_protocol_packet_read; a non-zero result drops the peer. At most one receive per
// call: it takes in up to KORVID_PEER_RX_PACKETS packets, all handled before the call
// returns, unless a handler deletes this peer, which ends the call at once.
void korvid_tcp_read(int fd, short ev_type, void *arg);

// Write event of a peer: writes the queued messages, oldest first, until the queue is empty
// (the event is then left unarmed) or the socket is full (the event is armed again).
void korvid_tcp_write_dequeue(int fd, short event, void *args);

// Appends a copy of buf to the peer's queue and arms peer_write_queue; 0 or -1 (nothing
// queued unless the event is armed).
int korvid_tcp_write_enqueue(korvid_peer *peer, size_t size, const char *buf);
