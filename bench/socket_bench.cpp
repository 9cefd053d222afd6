// Loopback throughput of whole packets (28-byte header + 200-byte body)
// through CAComm, side by side with bare send/recv loops moving the same
// bytes in the same run (the yardstick).
//
//   write path: BlockWrite per packet      vs  send per packet
//               (the other end drains with large recv calls in both runs)
//   read path:  Read header, then body     vs  recv header, then body
//               (the other end sends large batches in both runs)
//
// Prints packets/s for each and the ratio CAComm / bare.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qzcom/net/a_comm.h"
#include "qzcom/packet/gdata_base.h"

using namespace qzbaselib;

namespace {

// One packet is 28 + 200 = 228 bytes, so a run moves 300000 × 228 = 68,400,000 bytes one way.
constexpr int kHead = 28;
constexpr int kBody = 200;
constexpr int kPacket = kHead + kBody;
constexpr int64_t kPackets = 300000;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

// Bytes 2 to 5 of the otherwise zero header carry the packet length, 228, in host byte order, and
// the read paths size the body from them. Body byte i holds the low 8 bits of i.
std::string MakePacket() {
    std::string p(kPacket, '\0');
    uint32_t len = kPacket;
    std::memcpy(&p[2], &len, 4);
    for (int i = kHead; i < kPacket; ++i) p[i] = static_cast<char>(i);
    return p;
}

// The zeroed address leaves port 0, so the kernel picks a free loopback port and getsockname
// reports it. Every run accepts its own connection on this one listener.
int Listen(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Returns -1 when connect fails. TCP_NODELAY keeps each small per-packet send from being held back
// to merge with later ones.
int ConnectRaw(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Ignores the data it reads and returns early if the peer closes or recv fails.
void Drain(int fd, int64_t bytes) {
    std::vector<char> buf(1 << 16);
    int64_t got = 0;
    while (got < bytes) {
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) return;
        got += r;
    }
}

// Batches hold up to 256 packets (58,368 bytes), so 300000 packets make 1171 full batches and a
// last one of 224. MSG_NOSIGNAL turns a closed peer into an error return, which stops sending,
// instead of SIGPIPE.
void SendBatches(int fd, const std::string& packet, int64_t packets) {
    std::string batch;
    for (int i = 0; i < 256; ++i) batch += packet;
    int64_t left = packets;
    while (left > 0) {
        int64_t n = std::min<int64_t>(left, 256);
        size_t size = static_cast<size_t>(n) * kPacket, sent = 0;
        while (sent < size) {
            ssize_t r = send(fd, batch.data() + sent, size - sent, MSG_NOSIGNAL);
            if (r <= 0) return;
            sent += static_cast<size_t>(r);
        }
        left -= n;
    }
}

bool RecvExact(int fd, char* dst, int n) {
    int got = 0;
    while (got < n) {
        ssize_t r = recv(fd, dst + got, static_cast<size_t>(n - got), 0);
        if (r <= 0) return false;
        got += static_cast<int>(r);
    }
    return true;
}

// Counts the full kPackets whether or not all were moved; the read paths return 0 instead when
// fewer arrived.
double Rate(Clock::time_point start) {
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(kPackets) / s;
}

// --- write path ---

double WriteComm(int listener, int port, const std::string& packet) {
    CAComm comm("bench");
    if (!comm.Open("127.0.0.1", port, CAComm::kTypeTcp4)) return 0;
    // Open connected to this listener's port, so accept returns the server end of that connection.
    int peer = accept(listener, nullptr, nullptr);
    // Draining starts before the timed loop so that full kernel buffers do not stall the writes.
    std::thread drain(Drain, peer, kPackets * kPacket);
    // One buffer is written kPackets times and released once after the loop; any BlockWrite result
    // other than 228 ends the loop.
    CIOBuffer* buffer = GDataBase::GetIOBuffer(kPacket);
    buffer->AddData(packet.data(), packet.size());
    auto start = Clock::now();
    for (int64_t i = 0; i < kPackets; ++i) {
        if (comm.BlockWrite(buffer) != kPacket) break;
    }
    // Joining first makes the timed span end when the receiver has the last byte, as in WriteBare.
    drain.join();
    double rate = Rate(start);
    buffer->Release();
    close(peer);
    return rate;
}

double WriteBare(int listener, int port, const std::string& packet) {
    int fd = ConnectRaw(port);
    int peer = accept(listener, nullptr, nullptr);
    std::thread drain(Drain, peer, kPackets * kPacket);
    auto start = Clock::now();
    for (int64_t i = 0; i < kPackets; ++i) {
        if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != kPacket) break;
    }
    drain.join();
    double rate = Rate(start);
    close(peer);
    close(fd);
    return rate;
}

// --- read path ---

double ReadComm(int listener, int port, const std::string& packet) {
    CAComm comm("bench");
    if (!comm.Open("127.0.0.1", port, CAComm::kTypeTcp4)) return 0;
    comm.SetBlocking();
    int peer = accept(listener, nullptr, nullptr);
    // std::thread copies its arguments, so the sender works on its own copy of packet.
    std::thread sender(SendBatches, peer, packet, kPackets);
    char head[kHead];
    char body[kBody];
    int64_t good = 0;
    auto start = Clock::now();
    for (int64_t i = 0; i < kPackets; ++i) {
        if (comm.Read(head, kHead) != kHead) break;
        uint32_t len;
        std::memcpy(&len, head + 2, 4);
        // The body length comes from the header: 228 − 28 = 200, which must equal kBody for the
        // packet to count.
        if (comm.Read(body, static_cast<int>(len) - kHead) != kBody) break;
        ++good;
    }
    double rate = Rate(start);
    sender.join();
    close(peer);
    // A short run reports 0, not a rate.
    return good == kPackets ? rate : 0;
}

double ReadBare(int listener, int port, const std::string& packet) {
    int fd = ConnectRaw(port);
    int peer = accept(listener, nullptr, nullptr);
    std::thread sender(SendBatches, peer, packet, kPackets);
    char head[kHead];
    char body[kBody];
    int64_t good = 0;
    auto start = Clock::now();
    for (int64_t i = 0; i < kPackets; ++i) {
        if (!RecvExact(fd, head, kHead)) break;
        uint32_t len;
        std::memcpy(&len, head + 2, 4);
        if (!RecvExact(fd, body, static_cast<int>(len) - kHead)) break;
        ++good;
    }
    double rate = Rate(start);
    sender.join();
    close(peer);
    close(fd);
    return good == kPackets ? rate : 0;
}

void Report(const char* what, double comm, double bare) {
    // The ratio prints as 0 when the bare figure is 0.
    std::printf("%-11s CAComm %10.0f packets/s   bare %10.0f packets/s   ratio %.2f\n", what, comm,
                bare, bare > 0 ? comm / bare : 0.0);
}

}  // namespace

int main() {
    GDataBase::Init();
    int port = 0;
    int listener = Listen(&port);
    const std::string packet = MakePacket();
    std::printf("%lld packets of %d bytes per run, best of %d rounds, loopback\n",
                static_cast<long long>(kPackets), kPacket, kRounds);

    // Each figure keeps its best run and stays 0 only if every run of it failed, in which case
    // main exits with 1.
    double wc = 0, wb = 0, rc = 0, rb = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate the order so neither side always runs warm.
        if (round % 2 == 0) {
            wc = std::max(wc, WriteComm(listener, port, packet));
            wb = std::max(wb, WriteBare(listener, port, packet));
            rc = std::max(rc, ReadComm(listener, port, packet));
            rb = std::max(rb, ReadBare(listener, port, packet));
        } else {
            wb = std::max(wb, WriteBare(listener, port, packet));
            wc = std::max(wc, WriteComm(listener, port, packet));
            rb = std::max(rb, ReadBare(listener, port, packet));
            rc = std::max(rc, ReadComm(listener, port, packet));
        }
    }
    Report("write path", wc, wb);
    Report("read path", rc, rb);
    close(listener);
    GDataBase::Exit();
    return (wc > 0 && wb > 0 && rc > 0 && rb > 0) ? 0 : 1;
}
