// Packet path benchmark: packets per second between two processes on loopback, through the
// daemon's write path (send function, korvid_tcp_write_buffer and its queue) and read path
// (event loop, korvid_tcp_read: header and payload receives, reassembly, type check),
// against a floor that does only write(35) on one side and two receives per packet on the
// other.
//
//   packet_bench [PACKETS] [ROUNDS]      defaults: 1000000 packets, 5 rounds
//
// The reader runs in client mode and the writer sends create packets, which a client reads
// whole and skips: the protocol's handlers are not part of the measurement.
#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "korvid_conf.h"
#include "korvid_packet.h"
#include "korvid_peer.h"
#include "korvid_protocol.h"
#include "korvid_tcp.h"

namespace
{

using clock_type = std::chrono::steady_clock;

struct result {
    double write_pps;
    double read_pps;
    long packets_read;
};

int listen_any_port(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 || listen(fd, 1) < 0) {
        perror("bind/listen");
        exit(1);
    }
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

int connect_to(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

void nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

double per_second(long n, clock_type::time_point t0, clock_type::time_point t1)
{
    return static_cast<double>(n) / std::chrono::duration<double>(t1 - t0).count();
}

// ---- floor -------------------------------------------------------------------------------

double floor_write(int fd, long n)
{
    char pkt[35] = {1, 35};
    const auto t0 = clock_type::now();
    for (long i = 0; i < n; ++i) {
        if (write(fd, pkt, sizeof(pkt)) != static_cast<ssize_t>(sizeof(pkt))) {
            perror("write");
            exit(1);
        }
    }
    const auto t1 = clock_type::now();
    close(fd);
    return per_second(n, t0, t1);
}

// recv with MSG_WAITALL: two receives per packet, however the bytes arrive.
long floor_read(int fd, double *pps)
{
    char hdr[2], payload[33];
    long n = 0;
    clock_type::time_point t0{};
    for (;;) {
        if (recv(fd, hdr, sizeof(hdr), MSG_WAITALL) != static_cast<ssize_t>(sizeof(hdr)))
            break;
        if (n == 0)
            t0 = clock_type::now();
        if (recv(fd, payload, sizeof(payload), MSG_WAITALL) !=
            static_cast<ssize_t>(sizeof(payload)))
            break;
        ++n;
    }
    *pps = per_second(n, t0, clock_type::now());
    return n;
}

// ---- korvid ------------------------------------------------------------------------------

double korvid_write(int fd, long n)
{
    event_init();
    korvid_mode = korvid_protocol_mode = KORVID_MODE_CLIENT;
    ifd_loglevel = 0; // the queue's debug and EAGAIN lines are not what is measured
    nodelay(fd);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    korvid_tcp_server = korvid_peer_add(fd, korvid_tcp_read);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    const auto t0 = clock_type::now();
    for (long i = 0; i < n; ++i) {
        if (korvid_protocol_packet_interface_create_send(
                korvid_tcp_server, "eth0", mac, static_cast<uint32_t>(i), 0x1043, 1500, 1) < 0) {
            fprintf(stderr, "send failed at %ld\n", i);
            exit(1);
        }
        // Back-pressure: let the loop drain what the socket takes before going on.
        while (!TAILQ_EMPTY(&korvid_tcp_server->peer_msg_head))
            event_loop(EVLOOP_ONCE);
    }
    const auto t1 = clock_type::now();
    korvid_peer_flush(0);
    return per_second(n, t0, t1);
}

bool korvid_started;
clock_type::time_point korvid_first;

// korvid_tcp_read, timed from its first call; the peer goes at the end of the stream, after
// every packet was handled.
void counting_read(int fd, short ev, void *arg)
{
    auto *peer = static_cast<korvid_peer *>(arg);
    if (!korvid_started) {
        korvid_started = true;
        korvid_first = clock_type::now();
    }
    korvid_tcp_read(fd, ev, arg);
    // At end of stream the peer is gone (and a client would schedule a reconnection).
    if (korvid_peer_list.slh_first != peer)
        event_loopbreak();
}

long korvid_read(int fd, long n, double *pps)
{
    event_init();
    korvid_mode = korvid_protocol_mode = KORVID_MODE_CLIENT;
    ifd_loglevel = 0; // the skipped packets' log line is not what is measured
    nodelay(fd);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (korvid_peer_add(fd, counting_read) == nullptr)
        exit(1);
    event_dispatch();
    // The loop ends at the end of the stream, when all n packets were handled.
    *pps = per_second(n, korvid_first, clock_type::now());
    return n;
}

// ---- one round: a writer process and a reader process ------------------------------------

result round(bool korvid_writer, bool korvid_reader, long n)
{
    uint16_t port;
    int lfd = listen_any_port(&port);
    int pipes[2][2];
    if (pipe(pipes[0]) < 0 || pipe(pipes[1]) < 0)
        exit(1);

    pid_t reader = fork();
    if (reader == 0) {
        int fd = accept(lfd, nullptr, nullptr);
        close(lfd);
        double pps = 0;
        long got = korvid_reader ? korvid_read(fd, n, &pps) : floor_read(fd, &pps);
        result r{0, pps, got};
        if (write(pipes[0][1], &r, sizeof(r)) < 0)
            _exit(1);
        _exit(0);
    }
    pid_t writer = fork();
    if (writer == 0) {
        close(lfd);
        int fd = connect_to(port);
        double pps = korvid_writer ? korvid_write(fd, n) : floor_write(fd, n);
        if (write(pipes[1][1], &pps, sizeof(pps)) < 0)
            _exit(1);
        _exit(0);
    }
    close(lfd);
    result r{};
    double wpps = 0;
    if (read(pipes[0][0], &r, sizeof(r)) != sizeof(r) ||
        read(pipes[1][0], &wpps, sizeof(wpps)) != sizeof(wpps)) {
        fprintf(stderr, "a benchmark process failed\n");
        exit(1);
    }
    waitpid(reader, nullptr, 0);
    waitpid(writer, nullptr, 0);
    for (auto &p : pipes) {
        close(p[0]);
        close(p[1]);
    }
    r.write_pps = wpps;
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const long packets = argc > 1 ? atol(argv[1]) : 1000000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    // Each path is measured against the floor on the other side, so that it alone differs
    // from the floor-to-floor run. Throughput is what the reader sees, first to last packet.
    std::vector<double> floor_pps, write_pps, read_pps, writer_floor, writer_korvid;
    for (int i = 0; i < rounds; ++i) {
        // Interleaved, so that drift on a shared machine hits all three alike.
        const result f = round(false, false, packets);
        const result w = round(true, false, packets);
        const result r = round(false, true, packets);
        for (const result *x : {&f, &w, &r}) {
            if (x->packets_read != packets) {
                fprintf(stderr, "lost packets: read %ld of %ld\n", x->packets_read, packets);
                return 1;
            }
        }
        floor_pps.push_back(f.read_pps);
        write_pps.push_back(w.read_pps);
        read_pps.push_back(r.read_pps);
        writer_floor.push_back(f.write_pps);
        writer_korvid.push_back(w.write_pps);
    }
    const double base = median(floor_pps);
    printf("packets %ld, rounds %d, medians, packets/s end to end (reader side):\n", packets,
           rounds);
    printf("  floor -> floor:   %10.0f\n", base);
    printf("  korvid write path -> floor:  %10.0f  ratio %.2f  (writer alone: %.0f vs %.0f)\n",
           median(write_pps), median(write_pps) / base, median(writer_korvid),
           median(writer_floor));
    printf("  floor -> korvid read path:   %10.0f  ratio %.2f\n", median(read_pps),
           median(read_pps) / base);
    return 0;
}
