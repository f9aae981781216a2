// Wire format: the bytes of the two packets as they leave, and the packet reader's rules
// for modes and types (every packet consumed whole, whatever its type).
#include "transport_test_util.h"

#include "korvid_packet.h"

using namespace transport_test;

namespace
{

class PacketTest : public TransportTest
{
  protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
        peer = korvid_peer_add(fds_[0], korvid_tcp_read);
        ASSERT_NE(peer, nullptr);
        far = fds_[1];
    }
    void TearDown() override
    {
        close(far);
        TransportTest::TearDown();
    }
    std::string received()
    {
        std::string out;
        drain(far, out);
        return out;
    }
    void feed(const std::string &bytes)
    {
        ASSERT_EQ(send(far, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    korvid_peer *peer = nullptr;
    int far = -1;

  private:
    int fds_[2] = {-1, -1};
};

std::string packet(uint8_t type, uint8_t len = 35, char fill = 'x')
{
    std::string p(35, fill);
    p[0] = static_cast<char>(type);
    p[1] = static_cast<char>(len);
    return p;
}

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0xff};

TEST_F(PacketTest, UpdateCarriesEveryFieldAtItsOffset)
{
    uint32_t uid;
    memcpy(&uid, "\x11\x22\x33\x44", 4); // as ifname2ifuid leaves it in memory
    ASSERT_EQ(korvid_protocol_packet_interface_update_send(peer, "eth1", mac, uid, 0x41, 1500, 7),
              35);
    const std::string got = received();
    ASSERT_EQ(got.size(), 35u);

    struct Field {
        const char *name;
        size_t offset;
        std::string want;
    };
    const Field fields[] = {
        {"type", 0, bytes({2})},
        {"length", 1, bytes({35})},
        {"uid in memory order", 2, bytes({0x11, 0x22, 0x33, 0x44})},
        {"mtu 1500 big-endian", 6, bytes({0x00, 0x00, 0x05, 0xdc})},
        {"flags 0x41 big-endian", 10, bytes({0x00, 0x41})},
        {"name, NUL padded", 12, std::string("eth1\0\0\0\0\0\0\0\0\0\0\0\0", 16)},
        {"mac first byte first", 28, bytes({0x02, 0x00, 0x5e, 0x10, 0x20, 0xff})},
        {"blade id", 34, bytes({7})},
    };
    for (const Field &f : fields)
        EXPECT_EQ(got.substr(f.offset, f.want.size()), f.want) << f.name;
}

TEST_F(PacketTest, LongNamesAreCutToFifteenCharactersAndANul)
{
    const struct {
        const char *name;
        std::string field;
    } cases[] = {
        {"abcdefghijklmno", std::string("abcdefghijklmno\0", 16)},
        {"abcdefghijklmnop", std::string("abcdefghijklmno\0", 16)},
        {"abcdefghijklmnopqrstuvwxyz", std::string("abcdefghijklmno\0", 16)},
        {"", std::string(16, '\0')},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(korvid_protocol_packet_interface_update_send(peer, c.name, mac, 0, 0, 0, 0), 35);
        EXPECT_EQ(received().substr(12, 16), c.field) << c.name;
    }
}

TEST_F(PacketTest, CreateGoesToTheServerAndUpdateWithoutPeerToo)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    korvid_tcp_server = korvid_peer_add(fds[0], korvid_tcp_read);
    ASSERT_NE(korvid_tcp_server, nullptr);

    // The create names another peer, yet it always goes to the server.
    EXPECT_EQ(korvid_protocol_packet_interface_create_send(peer, "eth0", mac, 1, 1, 9000, 3), 35);
    EXPECT_EQ(korvid_protocol_packet_interface_update_send(nullptr, "eth0", mac, 1, 1, 9000, 3),
              35);
    std::string at_server;
    drain(fds[1], at_server);
    ASSERT_EQ(at_server.size(), 70u);
    EXPECT_EQ(at_server[0], 1);
    EXPECT_EQ(at_server[35], 2);
    EXPECT_EQ(at_server.substr(6, 4), bytes({0x00, 0x00, 0x23, 0x28}));
    EXPECT_TRUE(received().empty());
    close(fds[1]);
}

TEST_F(PacketTest, SendingWithoutAnyPeerFails)
{
    ASSERT_EQ(korvid_tcp_server, nullptr);
    EXPECT_EQ(korvid_protocol_packet_interface_create_send(nullptr, "eth0", mac, 1, 1, 1500, 3),
              -1);
    EXPECT_EQ(korvid_protocol_packet_interface_update_send(nullptr, "eth0", mac, 1, 1, 1500, 3),
              -1);
}

// Packets the reader logs and skips leave the stream on the next packet's first byte,
// whatever their pkt_len says.
TEST_F(PacketTest, SkippedPacketsAreConsumedWhole)
{
    struct Case {
        const char *what;
        uint32_t mode;
        std::string pkt;
        const char *line;
    };
    const Case cases[] = {
        {"create at a client", KORVID_MODE_CLIENT, packet(1, 35, '\x01'),
         "korvid_protocol_packet_read: invalid mode\n\n"},
        {"type 0", KORVID_MODE_SERVER, packet(0, 35, '\x02'),
         "korvid_protocol_packet_read: invalid packet type\n\n"},
        {"type 3, pkt_len 2", KORVID_MODE_CLIENT, packet(3, 2, '\x01'),
         "korvid_protocol_packet_read: invalid packet type\n\n"},
        {"type 255, pkt_len 0", KORVID_MODE_SERVER, packet(255, 0, '\x02'),
         "korvid_protocol_packet_read: invalid packet type\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvid_protocol_mode = c.mode;
        log_lines().clear();
        // Three of them back to back: payload bytes that looked like headers would show up
        // as extra or different lines.
        // One read event takes them all in.
        feed(c.pkt + c.pkt + c.pkt);
        korvid_tcp_read(peer->peer_socket, EV_READ, peer);
        EXPECT_EQ(logged(c.line, LOG_ERR), 3) << all_logs();
        EXPECT_EQ(log_lines().size(), 3u) << all_logs();
        EXPECT_EQ(peer->peer_rx_fill, 0u);
        EXPECT_TRUE(listed(peer));
    }
}

TEST_F(PacketTest, HandlerFailureDropsThePeer)
{
    // No record holds this uid: the update handler refuses it.
    feed(packet(2, 35, '\0'));
    korvid_tcp_read(peer->peer_socket, EV_READ, peer);
    EXPECT_EQ(logged("korvid_tcp_read: korvid_tcp_read: drop peer\n\n", LOG_INFO), 1) << all_logs();
    EXPECT_FALSE(listed(peer));
    char c;
    EXPECT_EQ(recv(far, &c, 1, 0), 0);
}

// A name field with no NUL in its 16 bytes reaches the handler cut at 15 characters (an
// address sanitizer build also shows that nothing reads past the field).
TEST_F(PacketTest, NameWithoutNulIsCutForTheHandler)
{
    std::string p = packet(1, 35, '\0');
    memcpy(&p[12], "ABCDEFGHIJKLMNOP", 16);
    feed(p);
    korvid_tcp_read(peer->peer_socket, EV_READ, peer);
    int cut = 0;
    for (const auto &[prio, line] : log_lines()) {
        EXPECT_EQ(line.find("ABCDEFGHIJKLMNOP"), std::string::npos) << line;
        cut += line.find("ABCDEFGHIJKLMNO") != std::string::npos;
    }
    EXPECT_GT(cut, 0) << all_logs();
}

TEST_F(PacketTest, PeerClosingMidPacketCostsOnlyItsConnection)
{
    feed(packet(3).substr(0, 20));
    korvid_tcp_read(peer->peer_socket, EV_READ, peer); // header and 18 payload bytes kept
    EXPECT_TRUE(listed(peer));
    shutdown(far, SHUT_WR);
    korvid_tcp_read(peer->peer_socket, EV_READ, peer);
    EXPECT_FALSE(listed(peer));
    EXPECT_EQ(logged("korvid_tcp_read_buffer: korvid_tcp_read_buffer: peer closed\n\n", LOG_INFO),
              1);
    EXPECT_EQ(logged("korvid_protocol_packet_read: invalid packet type\n\n"), 0);
}

} // namespace
