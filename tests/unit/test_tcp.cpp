// TCP side on loopback sockets and the real event loop: the write queue and its event, partial
// writes and reads, end of stream and hard errors, listening, accepting, and the client's
// connection with its retry.
#include "transport_test_util.h"

#include <dirent.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include "korvid_packet.h"

using namespace transport_test;

namespace
{

std::string numbered_packet(uint8_t type, int n)
{
    std::string p(35, '\0');
    p[0] = static_cast<char>(type);
    p[1] = 35;
    memcpy(&p[2], &n, sizeof(n));
    return p;
}

bool write_pending(korvid_peer *peer)
{
    return peer->peer_write_queue.ev_base != nullptr &&
           event_pending(&peer->peer_write_queue, EV_WRITE, nullptr);
}

size_t queued(korvid_peer *peer)
{
    size_t n = 0;
    korvid_msg *m;
    TAILQ_FOREACH(m, &peer->peer_msg_head, msg_link)
    ++n;
    return n;
}

// One peer on a loopback TCP connection; `far` is the other end, read by the test.
class DataPathTest : public TransportTest
{
  protected:
    void open_pair(int bufsize = 0)
    {
        int fds[2];
        ASSERT_TRUE(tcp_pair(fds, bufsize));
        peer = korvid_peer_add(fds[0], korvid_tcp_read);
        ASSERT_NE(peer, nullptr);
        far = fds[1];
        log_lines().clear(); // the session's line: the data path is what these tests watch
    }
    void TearDown() override
    {
        if (far >= 0)
            close(far);
        TransportTest::TearDown();
    }
    // Writes raw bytes on the peer's socket until it refuses more; returns them.
    std::string fill_socket()
    {
        std::string sent;
        char chunk[1024];
        memset(chunk, 'f', sizeof(chunk));
        for (;;) {
            ssize_t n = send(peer->peer_socket, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0)
                break;
            sent.append(chunk, static_cast<size_t>(n));
        }
        return sent;
    }
    // Reads the far end, running the loop so that queued packets go out, until want bytes
    // have arrived.
    std::string receive(size_t want)
    {
        std::string got;
        pump_until([&] {
            drain(far, got);
            return got.size() >= want;
        });
        return got;
    }

    korvid_peer *peer = nullptr;
    int far = -1;
};

TEST_F(DataPathTest, DirectWriteWhenNothingWaits)
{
    open_pair();
    const std::string p = numbered_packet(2, 1);
    EXPECT_EQ(korvid_tcp_write_buffer(peer, p.data(), p.size()), 35);
    EXPECT_FALSE(write_pending(peer));
    EXPECT_EQ(receive(35), p);
    EXPECT_TRUE(log_lines().empty()) << all_logs();
}

TEST_F(DataPathTest, BlockedWriteQueuesAndLaterPacketsGoBehind)
{
    open_pair(4096);
    const std::string filler = fill_socket();
    const std::string p1 = numbered_packet(2, 1), p2 = numbered_packet(2, 2);

    EXPECT_EQ(korvid_tcp_write_buffer(peer, p1.data(), p1.size()), 35);
    EXPECT_EQ(logged("korvid_tcp_write_buffer: korvid_tcp_write_buffer: write: " +
                         std::string(strerror(EAGAIN)) + "\n\n",
                     LOG_ERR),
              1)
        << all_logs();
    EXPECT_TRUE(write_pending(peer));
    EXPECT_EQ(queued(peer), 1u);

    // The far end makes room, yet the next packet must not overtake the queued one.
    std::string got;
    drain(far, got);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(korvid_tcp_write_buffer(peer, p2.data(), p2.size()), 35);
    EXPECT_EQ(logged("korvid_tcp_write_buffer: korvid_tcp_write_buffer: Queue not empty, "
                     "enqueue the new message.\n\n",
                     LOG_DEBUG),
              1);
    EXPECT_EQ(queued(peer), 2u);
    EXPECT_EQ(peer->peer_msg_bytes, 70u);

    got += receive(filler.size() + 70 - got.size());
    EXPECT_EQ(got, filler + p1 + p2);
    // Drained: the write event is no longer pending and the next write is direct again.
    EXPECT_TRUE(pump_until([&] { return !write_pending(peer); }));
    EXPECT_EQ(queued(peer), 0u);
    EXPECT_EQ(peer->peer_msg_bytes, 0u);
    int dequeued = 0;
    for (const auto &[prio, line] : log_lines())
        if (line.rfind("korvid_tcp_write_dequeue: korvid_tcp_write_dequeue: msg dequeue: buf ",
                       0) == 0 &&
            line.find(": size 35: fd " + std::to_string(peer->peer_socket) + ": ev_events 4: ") !=
                std::string::npos)
            ++dequeued;
    EXPECT_EQ(dequeued, 2) << all_logs();

    const std::string p3 = numbered_packet(2, 3);
    EXPECT_EQ(korvid_tcp_write_buffer(peer, p3.data(), p3.size()), 35);
    EXPECT_FALSE(write_pending(peer));
    EXPECT_EQ(receive(35), p3);
}

// A message larger than the socket can ever take at once is written in parts: the first by
// the direct write, the rest from the head of the queue, and what was handed in after it
// follows in order.
TEST_F(DataPathTest, PartialWritesKeepTheRestFirstInLine)
{
    open_pair(4096);
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    EXPECT_EQ(korvid_tcp_write_buffer(peer, big.data(), big.size()),
              static_cast<ssize_t>(big.size()));
    EXPECT_EQ(
        logged("korvid_tcp_write_buffer: korvid_tcp_write_buffer: short packet\n\n", LOG_DEBUG), 1)
        << all_logs();
    ASSERT_TRUE(write_pending(peer));
    ASSERT_EQ(queued(peer), 1u);
    EXPECT_LT(peer->peer_msg_bytes, big.size());

    std::string expect = big;
    for (int i = 0; i < 50; ++i) {
        const std::string p = numbered_packet(2, i);
        ASSERT_EQ(korvid_tcp_write_buffer(peer, p.data(), p.size()), 35);
        expect += p;
    }
    const std::string got = receive(expect.size());
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
    EXPECT_GT(
        logged("korvid_tcp_write_dequeue: korvid_tcp_write_dequeue: short packet\n\n", LOG_DEBUG),
        0);
    EXPECT_TRUE(pump_until([&] { return !write_pending(peer); }));
    EXPECT_EQ(peer->peer_msg_bytes, 0u);
}

// Many packets through tiny buffers while the far end reads in odd-sized bites: every byte
// arrives, in order.
TEST_F(DataPathTest, PacketStreamSurvivesTinyBuffers)
{
    open_pair(2048);
    std::string expect, got;
    for (int i = 0; i < 3000; ++i) {
        const std::string p = numbered_packet(2, i);
        ASSERT_EQ(korvid_tcp_write_buffer(peer, p.data(), p.size()), 35);
        expect += p;
        if (i % 97 == 0) {
            char buf[333];
            ssize_t n = recv(far, buf, sizeof(buf), 0);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        }
    }
    got += receive(expect.size() - got.size());
    EXPECT_TRUE(got == expect);
}

TEST_F(DataPathTest, EnqueueRefusesNothingToQueue)
{
    open_pair();
    EXPECT_EQ(korvid_tcp_write_enqueue(peer, 0, "x"), -1);
    EXPECT_EQ(korvid_tcp_write_enqueue(peer, 5, nullptr), -1);
    EXPECT_EQ(logged("korvid_tcp_write_enqueue: korvid_tcp_write_enqueue: write buffer error! "
                     "bufferpoint :(nil) :buffersize :5 \n\n",
                     LOG_ERR),
              1)
        << all_logs();
    EXPECT_FALSE(write_pending(peer));
}

// A header, then a payload, split at every point across receives: the packet is completed
// and dispatched once, and the next packet is framed right.
TEST_F(DataPathTest, PacketSplitAnywhereIsReassembled)
{
    open_pair();
    korvid_protocol_mode = KORVID_MODE_CLIENT;
    const std::string create = numbered_packet(1, 7), odd = numbered_packet(9, 8);
    for (size_t cut = 1; cut < 35; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        log_lines().clear();
        ASSERT_EQ(send(far, create.data(), cut, 0), static_cast<ssize_t>(cut));
        ASSERT_TRUE(pump_until([&] { return peer->peer_rx_fill == cut; }));
        EXPECT_EQ(logged("korvid_protocol_packet_read: invalid mode\n\n"), 0);
        EXPECT_GE(
            logged("korvid_tcp_read_buffer: korvid_tcp_read_buffer: short packet\n\n", LOG_DEBUG),
            cut == 2 ? 0 : 1);

        const std::string rest = create.substr(cut) + odd;
        ASSERT_EQ(send(far, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
        ASSERT_TRUE(pump_until([&] {
            return logged("korvid_protocol_packet_read: invalid packet type\n\n") == 1;
        })) << all_logs();
        EXPECT_EQ(logged("korvid_protocol_packet_read: invalid mode\n\n", LOG_ERR), 1);
        EXPECT_EQ(peer->peer_rx_fill, 0u);
        EXPECT_TRUE(listed(peer));
    }
}

// A create packet for port u<n>. The server handles it for a port that the peer already owns
// by logging that with the name and going on, so the order of handling shows.
std::string create_packet(int n)
{
    std::string p(35, '\0');
    p[0] = PKT_INTERFACE_CREATE;
    p[1] = 35;
    const std::string name = "u" + std::to_string(n);
    memcpy(&p[2 + 4 + 4 + 2], name.c_str(), name.size());
    return p;
}

// The peer owns ports u<first> .. u<end - 1>.
void own_ports(korvid_peer *peer, int first, int end)
{
    for (int i = first; i < end; i++)
        korvid_interface_list_insert(&peer->peer_interface_list,
                                     make_interface(("u" + std::to_string(i)).c_str(), i + 1));
}

std::vector<std::string> handled_names()
{
    std::vector<std::string> names;
    const std::string head = "korvid_protocol_packet_interface_create_read: "
                             "korvid_protocol_packet_interface_create_read: ";
    for (const auto &[prio, line] : log_lines())
        if (prio == LOG_WARNING && line.rfind(head, 0) == 0)
            names.push_back(line.substr(head.size(), line.find(' ', head.size()) - head.size()));
    return names;
}

std::vector<std::string> names_upto(int first, int end)
{
    std::vector<std::string> names;
    for (int i = first; i < end; i++)
        names.push_back("u" + std::to_string(i));
    return names;
}

// Packets that wait together are taken in by one receive and handled one at a time, in order;
// one read event handles at most a buffer's worth, and the rest waits for the next readiness
// (the loop runs other events in between). A packet cut at the end of a receive is completed
// by the next.
TEST_F(DataPathTest, WaitingPacketsAreHandledInOrderUpToABatch)
{
    open_pair();
    const int total = 2 * KORVID_PEER_RX_PACKETS + 10;
    own_ports(peer, 0, total);
    std::string stream;
    for (int i = 0; i < total; i++)
        stream += create_packet(i);
    const size_t cut = 3 * 35 + 20; // three whole packets and part of the fourth
    ASSERT_EQ(send(far, stream.data(), cut, 0), static_cast<ssize_t>(cut));
    ASSERT_TRUE(pump_until([&] { return handled_names().size() == 3; })) << all_logs();
    EXPECT_EQ(peer->peer_rx_fill - peer->peer_rx_done, 20u);

    ASSERT_EQ(send(far, stream.data() + cut, stream.size() - cut, 0),
              static_cast<ssize_t>(stream.size() - cut));
    // Wait for every byte to be in the peer's socket, then run its read event once.
    ASSERT_TRUE(pump_until([&] {
        int queued = 0;
        return ioctl(far, TIOCOUTQ, &queued) == 0 && queued == 0;
    }));
    log_lines().clear();
    korvid_tcp_read(peer->peer_socket, EV_READ, peer);
    // The cut packet and what follows it fill the buffer once.
    EXPECT_EQ(handled_names(), names_upto(3, 3 + KORVID_PEER_RX_PACKETS));
    EXPECT_EQ(logged("korvid_tcp_read_buffer: korvid_tcp_read_buffer: short packet\n\n"), 0);

    ASSERT_TRUE(pump_until([&] { return handled_names().size() == total - 3; })) << all_logs();
    EXPECT_EQ(handled_names(), names_upto(3, total));
    EXPECT_EQ(peer->peer_rx_fill, 0u);
    EXPECT_TRUE(listed(peer));
}

// A handler that drops its peer ends the batch at once: the packets after it in the same
// receive are not handled, and nothing of the peer is touched again (ASan would see it).
TEST_F(DataPathTest, PeerDroppedByAHandlerEndsTheBatch)
{
    open_pair();
    int other[2];
    ASSERT_TRUE(tcp_pair(other));
    korvid_peer *owner = korvid_peer_add(other[0], korvid_tcp_read);
    ASSERT_NE(owner, nullptr);
    own_ports(owner, 1, 2); // u1 is the other peer's: advertising it drops this peer
    own_ports(peer, 0, 1);
    own_ports(peer, 2, 3);
    const std::string stream = create_packet(0) + create_packet(1) + create_packet(2);
    ASSERT_EQ(send(far, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
    ASSERT_TRUE(pump_until([&] { return !listed(peer); })) << all_logs();
    EXPECT_EQ(handled_names(), names_upto(0, 1));
    EXPECT_TRUE(listed(owner));
    close(other[1]);
}

// Whole packets, then half of one and the end of the stream: the whole ones are handled, the
// end deletes the peer while its last packet is being read, and the read event stops there.
TEST_F(DataPathTest, EndOfStreamInsideABatch)
{
    open_pair();
    own_ports(peer, 0, 3);
    const std::string stream = create_packet(0) + create_packet(1) + create_packet(2);
    ASSERT_EQ(send(far, stream.data(), stream.size() - 15, 0),
              static_cast<ssize_t>(stream.size() - 15));
    close(far);
    far = -1;
    ASSERT_TRUE(pump_until([&] { return peer_count() == 0; })) << all_logs();
    EXPECT_EQ(handled_names(), names_upto(0, 2));
    EXPECT_EQ(logged("korvid_tcp_read_buffer: korvid_tcp_read_buffer: peer closed\n\n", LOG_INFO),
              1);
}

TEST_F(DataPathTest, ReceiveErrorOnlyLogs)
{
    open_pair();
    korvid_tcp_read(peer->peer_socket, EV_READ, peer); // nothing there: EAGAIN
    EXPECT_EQ(logged("korvid_tcp_read_buffer: korvid_tcp_read_buffer: read: " +
                         std::string(strerror(EAGAIN)) + "\n\n",
                     LOG_ERR),
              1)
        << all_logs();
    EXPECT_TRUE(listed(peer));
}

TEST_F(DataPathTest, EndOfStreamDeletesThePeerAndStartsTheGraceTime)
{
    open_pair();
    korvid_interface *port = make_interface("zport0", 5);
    korvid_interface_list_insert(&peer->peer_interface_list, port);
    close(far);
    far = -1;
    ASSERT_TRUE(pump_until([&] { return peer_count() == 0; })) << all_logs();
    EXPECT_EQ(logged("korvid_tcp_read_buffer: korvid_tcp_read_buffer: peer closed\n\n", LOG_INFO),
              1);
    ASSERT_EQ(count(my_interface_list), 1);
    EXPECT_EQ(SLIST_FIRST(&my_interface_list), port);
    EXPECT_EQ(port->grace_time_seconds, 30);
}

// A reset peer costs its connection, and nothing else: the process takes no SIGPIPE.
TEST_F(DataPathTest, RefusalNamesThePeerAfterItsConnectionWasReset)
{
    // The address is the one taken at accept: a socket that was reset no longer has it.
    open_pair();
    const linger reset = {1, 0};
    ASSERT_EQ(setsockopt(far, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    close(far);
    far = -1;
    sockaddr_in6 sin6{};
    socklen_t len = sizeof(sin6);
    ASSERT_LT(getpeername(peer->peer_socket, reinterpret_cast<sockaddr *>(&sin6), &len), 0);
    EXPECT_EQ(korvid_protocol_port_refuse(peer, 0x99, "eth9", KORVID_REFUSED_PEER_LIMIT), 0);
    EXPECT_EQ(logged_containing("peer 127.0.0.1: port eth9 refused: peer_max_ports", LOG_ERR), 1)
        << all_logs();
}

TEST_F(DataPathTest, HardWriteErrorDropsThePeer)
{
    open_pair();
    struct linger reset = {1, 0};
    setsockopt(far, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(far);
    far = -1;
    const std::string p = numbered_packet(2, 1);
    // The first write may still meet the reset as ECONNRESET, a later one as EPIPE.
    ssize_t r = 0;
    for (int i = 0; i < 3 && listed(peer); ++i)
        r = korvid_tcp_write_buffer(peer, p.data(), p.size());
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(listed(peer));
}

TEST_F(DataPathTest, HardErrorWhileDrainingDropsThePeer)
{
    open_pair(4096);
    fill_socket();
    const std::string p = numbered_packet(2, 1);
    ASSERT_EQ(korvid_tcp_write_buffer(peer, p.data(), p.size()), 35);
    ASSERT_TRUE(write_pending(peer));
    struct linger reset = {1, 0};
    setsockopt(far, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(far);
    far = -1;
    ASSERT_TRUE(pump_until([&] { return peer_count() == 0; })) << all_logs();
}

// Writes made under a hold reach the far end only when the outermost hold ends, as the
// same bytes in the same order; a hold buffer that fills is written first, and a socket that
// cannot take the whole buffer queues the rest in line.
TEST_F(DataPathTest, HeldWritesLeaveTogetherInOrder)
{
    for (const int bufsize : {0, 4096}) {
        SCOPED_TRACE(bufsize);
        open_pair(bufsize);
        std::string expect, got;
        korvid_tcp_hold();
        korvid_tcp_hold();
        for (int i = 0; i < 100; ++i) {
            const std::string p = numbered_packet(2, i);
            ASSERT_EQ(korvid_tcp_write_buffer(peer, p.data(), p.size()), 35);
            expect += p;
        }
        korvid_tcp_release();
        drain(far, got);
        EXPECT_EQ(got, "") << "inner release wrote";
        EXPECT_FALSE(write_pending(peer));
        // Past the hold buffer's size the gathered bytes go out before the next packet.
        const size_t packets = KORVID_TCP_HOLD_BYTES / 35 + 100;
        for (size_t i = 100; i < packets; ++i) {
            const std::string p = numbered_packet(2, static_cast<int>(i));
            ASSERT_EQ(korvid_tcp_write_buffer(peer, p.data(), p.size()), 35);
            expect += p;
        }
        drain(far, got);
        EXPECT_FALSE(got.empty()) << "a full hold buffer was not written";
        korvid_tcp_release();
        got += receive(expect.size() - got.size());
        EXPECT_TRUE(got == expect);
        EXPECT_TRUE(pump_until([&] { return !write_pending(peer); }));
        EXPECT_EQ(peer->peer_hold_fill, 0u);
        // No hold: direct again.
        const std::string p = numbered_packet(2, 9999);
        ASSERT_EQ(korvid_tcp_write_buffer(peer, p.data(), p.size()), 35);
        EXPECT_EQ(receive(35), p);
        korvid_tcp_peer_disconnect(peer);
        close(far);
        far = -1;
    }
}

// A peer dropped while its bytes are held is not written, nor read, when the hold ends; the
// other peers' bytes still leave.
TEST_F(DataPathTest, PeerDroppedUnderAHoldIsLeftAlone)
{
    open_pair();
    korvid_peer *gone = peer;
    const int gone_far = far;
    open_pair();
    const std::string p = numbered_packet(2, 1);
    korvid_tcp_hold();
    ASSERT_EQ(korvid_tcp_write_buffer(gone, p.data(), p.size()), 35);
    ASSERT_EQ(korvid_tcp_write_buffer(peer, p.data(), p.size()), 35);
    korvid_tcp_peer_disconnect(gone);
    korvid_tcp_release();
    EXPECT_FALSE(listed(gone));
    EXPECT_EQ(receive(35), p);
    std::string got;
    drain(gone_far, got);
    EXPECT_EQ(got, "");
    close(gone_far);
}

// A client whose kernel keeps the connection alive but which never reads: the server keeps
// queuing its packets until the high-water mark, then gives the peer up through the normal
// disconnect path (its ports get their grace time) instead of growing without end.
TEST_F(DataPathTest, PeerThatNeverReadsIsDroppedAtTheHighWaterMark)
{
    open_pair(4096);
    korvid_interface *intf = make_interface("eth1", htonl(0x1234));
    SLIST_INSERT_HEAD(&peer->peer_interface_list, intf, interface_next);
    const int fd = peer->peer_socket;

    const std::string p = numbered_packet(2, 7);
    size_t accepted = 0, most_queued = 0;
    ssize_t r = 0;
    while (accepted < 2 * KORVID_TCP_QUEUE_LIMIT / 35) {
        r = korvid_tcp_write_buffer(peer, p.data(), p.size());
        if (r != 35)
            break;
        ++accepted;
        most_queued = std::max(most_queued, peer->peer_msg_bytes);
    }
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(listed(peer));
    EXPECT_LE(most_queued, KORVID_TCP_QUEUE_LIMIT);
    // Nearly all of the mark was used: about 30,000 packets wait before the peer goes.
    EXPECT_GT(most_queued, KORVID_TCP_QUEUE_LIMIT - 35);
    EXPECT_GE(accepted, KORVID_TCP_QUEUE_LIMIT / 35);
    const std::string line = "korvid_tcp_write_buffer: korvid_tcp_write_buffer: peer on socket " +
                             std::to_string(fd) + " does not read: " + std::to_string(most_queued) +
                             " bytes queued, limit " + std::to_string(KORVID_TCP_QUEUE_LIMIT) +
                             ", dropping peer\n\n";
    EXPECT_EQ(logged(line, LOG_ERR), 1) << all_logs().substr(0, 2000);
    // Dropped like any lost connection: the port waits under grace, the socket is reset.
    ASSERT_EQ(SLIST_FIRST(&my_interface_list), intf);
    EXPECT_EQ(intf->grace_time_seconds, 30);
    std::string rest;
    char buf[65536];
    ssize_t n;
    while ((n = recv(far, buf, sizeof(buf), 0)) > 0)
        rest.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << strerror(errno);
}

// The mark counts what waits, not what went through: a reader that keeps up is never dropped.
TEST_F(DataPathTest, SlowReaderBelowTheMarkKeepsItsConnection)
{
    open_pair(4096);
    korvid_tcp_queue_limit = 64 * 35;
    std::string expect, got;
    for (int i = 0; i < 2000; ++i) {
        const std::string p = numbered_packet(2, i);
        ASSERT_EQ(korvid_tcp_write_buffer(peer, p.data(), p.size()), 35) << i;
        expect += p;
        if (peer->peer_msg_bytes > 32 * 35) {
            ASSERT_TRUE(pump_until([&] {
                drain(far, got);
                return peer->peer_msg_bytes <= 8 * 35;
            }));
        }
    }
    korvid_tcp_queue_limit = KORVID_TCP_QUEUE_LIMIT;
    got += receive(expect.size() - got.size());
    EXPECT_TRUE(got == expect);
    EXPECT_TRUE(listed(peer));
}

// ---- connections -------------------------------------------------------------------------

class ConnectionTest : public TransportTest
{
  protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        saved_address_ = korvid_cp_address;
        saved_port_ = korvid_cp_port;
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        korvid_cp_address = saved_address_;
        korvid_cp_port = saved_port_;
        TransportTest::TearDown();
    }
    int keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    // A port nobody listens on (bound and released at once).
    static uint16_t free_port()
    {
        uint16_t port = 0;
        close(listen_loopback(&port));
        return port;
    }
    static sockaddr_in6 local_address(int fd)
    {
        sockaddr_in6 sin6{};
        socklen_t len = sizeof(sin6);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin6), &len);
        return sin6;
    }
    static int connect_v4(const char *addr, uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sin.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    char address_[64] = {};

  private:
    std::vector<int> fds_;
    char *saved_address_ = nullptr;
    uint16_t saved_port_ = 0;
};

TEST_F(ConnectionTest, ParseAddress)
{
    struct Case {
        const char *addr;
        int family;
        const char *as_v6; // the resulting address, printed
    };
    const Case cases[] = {
        {"::1", AF_INET6, "::1"},
        {"fe80::1:2", AF_INET6, "fe80::1:2"},
        {"::ffff:10.0.0.1", AF_INET6, "::ffff:10.0.0.1"},
        {"127.0.0.1", AF_INET, "::ffff:127.0.0.1"},
        {"192.168.1.254", AF_INET, "::ffff:192.168.1.254"},
        {"localhost", 0, nullptr},
        {"1.2.3", 0, nullptr},
        {"", 0, nullptr},
        {"fe80::1%lo", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        sockaddr_in6 sin6{};
        EXPECT_EQ(korvid_parse_address(c.addr, &sin6), c.family);
        if (c.as_v6 == nullptr)
            continue;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof(text));
        EXPECT_STREQ(text, c.as_v6);
        EXPECT_EQ(sin6.sin6_scope_id, 0u);
    }
}

TEST_F(ConnectionTest, CommonSocketOptions)
{
    int fd = keep(socket(AF_INET6, SOCK_STREAM, 0));
    ASSERT_EQ(korvid_tcp_common_setsockopt(fd), 0);
    struct Case {
        int level, name, want;
    };
    const Case cases[] = {
        {IPPROTO_TCP, TCP_NODELAY, 1},  {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, 1}, {IPPROTO_TCP, TCP_KEEPINTVL, 1},
        {IPPROTO_TCP, TCP_KEEPCNT, 5},
    };
    for (const Case &c : cases) {
        int v = -1;
        socklen_t len = sizeof(v);
        ASSERT_EQ(getsockopt(fd, c.level, c.name, &v, &len), 0);
        EXPECT_EQ(v, c.want) << c.level << "/" << c.name;
    }
    struct linger l {
    };
    socklen_t len = sizeof(l);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 0);

    // A fatal failure closes the socket.
    int udp = socket(AF_INET6, SOCK_DGRAM, 0);
    EXPECT_EQ(korvid_tcp_common_setsockopt(udp), -1);
    EXPECT_EQ(fcntl(udp, F_GETFD), -1);
    EXPECT_EQ(logged("korvid_tcp_common_setsockopt: korvid_tcp_common_setsockopt: cannot set "
                     "nodelay tcp option: " +
                         std::string(strerror(ENOPROTOOPT)) + "\n\n",
                     LOG_ERR),
              1)
        << all_logs();
}

TEST_F(ConnectionTest, ServerOnIPv4AddressListensOnTheMappedAddress)
{
    korvid_cp_address = strcpy(address_, "127.0.0.1");
    korvid_cp_port = free_port();
    ASSERT_EQ(korvid_tcp_init(), 0) << all_logs();
    ASSERT_GE(korvid_tcp_socket, 0);

    const sockaddr_in6 local = local_address(korvid_tcp_socket);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &local.sin6_addr, text, sizeof(text));
    EXPECT_STREQ(text, "::ffff:127.0.0.1");
    EXPECT_EQ(ntohs(local.sin6_port), korvid_cp_port);
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(korvid_tcp_socket, SOL_SOCKET, SO_REUSEADDR, &v, &len);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(logged("korvid_tcp_init: korvid_tcp_init: listen to port " +
                         std::to_string(korvid_cp_port) + "\n\n",
                     LOG_INFO),
              1);
    EXPECT_EQ(logged("korvid_tcp_init: korvid_tcp_init: no peer_allow configured: any host that "
                     "reaches port " +
                         std::to_string(korvid_cp_port) + " may connect\n\n",
                     LOG_WARNING),
              1)
        << all_logs();

    keep(connect_v4("127.0.0.1", korvid_cp_port));
    ASSERT_TRUE(pump_until([] { return peer_count() == 1; }));
    EXPECT_EQ(logged("korvid_tcp_accept: korvid_tcp_accept: new peer\n\n", LOG_INFO), 1);
    korvid_peer *peer = SLIST_FIRST(&korvid_peer_list);
    EXPECT_TRUE(fcntl(peer->peer_socket, F_GETFL) & O_NONBLOCK);
}

TEST_F(ConnectionTest, ServerOnAnyAddressTakesIPv4AndIPv6Clients)
{
    korvid_cp_address = nullptr;
    korvid_cp_port = free_port();
    ASSERT_EQ(korvid_tcp_init(), 0) << all_logs();

    keep(connect_v4("127.0.0.1", korvid_cp_port));
    ASSERT_TRUE(pump_until([] { return peer_count() == 1; }));

    int v6 = keep(socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(korvid_cp_port);
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(v6, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    ASSERT_TRUE(pump_until([] { return peer_count() == 2; }));

    // Packets from the client reach the new peer's read event.
    korvid_protocol_mode = KORVID_MODE_CLIENT;
    const std::string p = numbered_packet(1, 1);
    ASSERT_EQ(send(v6, p.data(), p.size(), 0), 35);
    EXPECT_TRUE(
        pump_until([] { return logged("korvid_protocol_packet_read: invalid mode\n\n") == 1; }));
}

TEST_F(ConnectionTest, ServerRefusesAnAddressItCannotParseOrBind)
{
    korvid_cp_address = strcpy(address_, "not-an-address");
    korvid_cp_port = free_port();
    EXPECT_EQ(korvid_tcp_init(), -1);
    EXPECT_EQ(
        logged("korvid_tcp_init: korvid_tcp_init: wrong ip address not-an-address\n\n", LOG_ERR),
        1);
    EXPECT_EQ(korvid_tcp_socket, -1);

    uint16_t busy = 0;
    keep(listen_loopback(&busy));
    korvid_cp_address = strcpy(address_, "127.0.0.1");
    korvid_cp_port = busy;
    EXPECT_EQ(korvid_tcp_init(), -1);
    EXPECT_EQ(logged("korvid_tcp_init: korvid_tcp_init: bind: " +
                         std::string(strerror(EADDRINUSE)) + "\n\n",
                     LOG_ERR),
              1)
        << all_logs();
    EXPECT_EQ(korvid_tcp_socket, -1);
}

TEST_F(ConnectionTest, CloseStopsListening)
{
    korvid_cp_address = strcpy(address_, "127.0.0.1");
    korvid_cp_port = free_port();
    ASSERT_EQ(korvid_tcp_init(), 0);
    EXPECT_EQ(korvid_tcp_close(), 0);
    EXPECT_EQ(korvid_tcp_socket, -1);
    EXPECT_EQ(logged("korvid_tcp_close: korvid_tcp_close\n\n", LOG_DEBUG), 1);
    EXPECT_EQ(connect_v4("127.0.0.1", korvid_cp_port), -1);
}

TEST_F(ConnectionTest, ClientNeedsAParsableServerAddress)
{
    korvid_mode = korvid_protocol_mode = KORVID_MODE_CLIENT;
    korvid_cp_port = free_port();
    korvid_cp_address = nullptr;
    EXPECT_EQ(korvid_tcp_init(), -1);
    EXPECT_EQ(logged("korvid_tcp_init: korvid_tcp_init: client mode needs the server address "
                     "(cp_address)\n\n",
                     LOG_ERR),
              1)
        << all_logs();
    korvid_cp_address = strcpy(address_, "cp-blade");
    EXPECT_EQ(korvid_tcp_init(), -1);
    EXPECT_EQ(logged("korvid_tcp_init: korvid_tcp_init: wrong ip address cp-blade\n\n", LOG_ERR),
              1);
    // Neither armed a connection attempt or a timer (the fixture checks the loop is empty).
}

int open_tcp_sockets()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        char path[300], target[64] = {};
        snprintf(path, sizeof(path), "/proc/self/fd/%s", e->d_name);
        if (readlink(path, target, sizeof(target) - 1) > 0 && strncmp(target, "socket:", 7) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

// A client started before its server: start-up goes on, the retry connects once the server
// is there, and a lost connection is retried the same way. One attempt at a time.
// Out of descriptors, a listening socket stays readable: accept must pause instead of firing
// again at once, say so at most once a second, and take the waiting connections once
// descriptors are free again.
TEST_F(ConnectionTest, AcceptPausesWhileDescriptorsAreExhausted)
{
    korvid_cp_address = strcpy(address_, "127.0.0.1");
    korvid_cp_port = free_port();
    ASSERT_EQ(korvid_tcp_init(), 0) << all_logs();
    // The server's backlog is 5; connections past it wait in SYN retries.
    for (int i = 0; i < 4; ++i)
        ASSERT_GE(keep(connect_v4("127.0.0.1", korvid_cp_port)), 0);

    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    int highest = dup(0);
    close(highest);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest); // no descriptor left
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    const std::string line =
        "korvid_tcp_accept: korvid_tcp_accept: accept: " + std::string(strerror(EMFILE)) + "\n\n";
    const bool failed = pump_until([&] { return logged(line, LOG_ERR) == 1; });
    const bool paused = event_pending(&korvid_tcp_event, EV_READ, nullptr) == 0;
    // Over a while of exhaustion: the event keeps coming back, the log does not flood.
    pump_until([] { return false; }, std::chrono::milliseconds(1300));
    int lines = 0;
    for (const auto &[prio, l] : log_lines())
        lines += l.rfind(line.substr(0, line.size() - 2), 0) == 0 && prio == LOG_ERR;
    setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(failed) << all_logs();
    EXPECT_TRUE(paused);
    EXPECT_EQ(peer_count(), 0);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2) << all_logs();
    // Descriptors are back: every waiting connection becomes a peer.
    ASSERT_TRUE(pump_until([] { return peer_count() == 4; })) << all_logs();
    EXPECT_TRUE(event_pending(&korvid_tcp_event, EV_READ, nullptr));
}

TEST_F(ConnectionTest, ClientRetriesUntilTheServerIsThere)
{
    korvid_mode = korvid_protocol_mode = KORVID_MODE_CLIENT;
    korvid_cp_address = strcpy(address_, "127.0.0.1");
    korvid_cp_port = free_port();
    const int sockets_before = open_tcp_sockets();

    ASSERT_EQ(korvid_tcp_init(), 0) << all_logs();
    EXPECT_EQ(korvid_tcp_server, nullptr);
    ASSERT_TRUE(pump_until(
        [] { return logged("korvid_tcp_reconnect: korvid_tcp_reconnect()\n\n", LOG_DEBUG) == 1; },
        std::chrono::seconds(2)))
        << all_logs();
    EXPECT_LE(open_tcp_sockets(), sockets_before);

    uint16_t port = korvid_cp_port;
    int lfd = keep(listen_loopback(&port));
    ASSERT_GE(lfd, 0);
    ASSERT_TRUE(pump_until([] { return korvid_tcp_server != nullptr; }, std::chrono::seconds(5)))
        << all_logs();
    EXPECT_EQ(logged("korvid_tcp_connect_cb: korvid_tcp_connect_cb(): connection success to "
                     "127.0.0.1:" +
                         std::to_string(korvid_cp_port) + "\n\n",
                     LOG_INFO),
              1);
    EXPECT_EQ(SLIST_FIRST(&korvid_peer_list), korvid_tcp_server);

    // The server drops the connection: the client's peer goes, a retry follows in 3 s.
    int conn = accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    close(conn);
    ASSERT_TRUE(pump_until([] { return korvid_tcp_server == nullptr; })) << all_logs();
    EXPECT_EQ(peer_count(), 0);
    EXPECT_EQ(open_tcp_sockets(), sockets_before + 1); // the test's listener
    ASSERT_TRUE(pump_until([] { return korvid_tcp_server != nullptr; }, std::chrono::seconds(5)))
        << all_logs();
    EXPECT_EQ(peer_count(), 1);
}

} // namespace
