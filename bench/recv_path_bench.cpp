// The connection's receive path alone, over loopback: a writer thread sends
// the same push packets back to back (as fast as the socket takes them) and
// the reader takes them apart in two ways on a CAComm:
//   exact     - per packet, the liveness look (poll and a one-byte peek),
//               then the header and the body with two exact reads: the
//               receive loop as it was;
//   readahead - one receive fills a buffer and packets are sliced from it
//               (ReadAhead over ReadSome), the liveness look only when the
//               buffer is empty: the receive loop now.
// Printed: packets/s of each, receives per packet of the read-ahead path,
// and the ratio. Best of three runs per shape.
//
// Command-line arguments are accepted and ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qzcom/net/a_comm.h"
#include "qzcom/net/read_ahead.h"
#include "qzcom/packet/packet_head.h"

namespace {

using qzbaselib::CAComm;
using qzbaselib::kPacketHeadSize;

std::string Packet(size_t len) {
    std::string p(len, 'r');
    qzbaselib::HeadSetLen(p.data(), static_cast<uint32_t>(len));
    qzbaselib::HeadSetType(p.data(), 3);
    return p;
}

// The liveness look of the receive loop: false when the peer has gone.
bool Alive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

struct Run {
    double packets_per_s = 0;
    double receives_per_packet = 0;
};

Run RunOnce(const std::string& block, int64_t packets_per_block, int64_t total, bool ahead) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t alen = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
    std::thread writer([&] {
        int fd = accept(listener, nullptr, nullptr);
        for (int64_t sent = 0; sent < total; sent += packets_per_block) {
            size_t off = 0;
            while (off < block.size()) {
                const ssize_t r = send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
                if (r <= 0) break;
                off += static_cast<size_t>(r);
            }
            if (off < block.size()) break;
        }
        char drain[256];
        while (recv(fd, drain, sizeof drain, 0) > 0) {
        }
        close(fd);
    });
    CAComm comm("bench");
    Run out;
    if (comm.Open("127.0.0.1", ntohs(a.sin_port), CAComm::kTypeTcp4)) {
        std::vector<char> packet(64 * 1024);
        qzbaselib::ReadAhead ra;
        int64_t receives = 0;
        auto fill = [&](char* at, int room, int had) {
            ++receives;
            return comm.ReadSome(at, room, had);
        };
        int64_t got = 0;
        const auto start = std::chrono::steady_clock::now();
        while (got < total) {
            if (!ahead || ra.Buffered() == 0) {
                if (!Alive(comm.GetSocket())) break;
            }
            char* p = packet.data();
            const int h = ahead ? ra.Read(p, static_cast<int>(kPacketHeadSize), fill)
                                : comm.Read(p, static_cast<int>(kPacketHeadSize));
            if (h != static_cast<int>(kPacketHeadSize)) break;
            const int body = static_cast<int>(qzbaselib::HeadGetLen(p) - kPacketHeadSize);
            const int b = ahead ? ra.Read(p + kPacketHeadSize, body, fill)
                                : comm.Read(p + kPacketHeadSize, body);
            if (b != body) break;
            ++got;
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out.packets_per_s = static_cast<double>(got) / secs;
        out.receives_per_packet =
            ahead ? static_cast<double>(receives) / static_cast<double>(got) : 2.0;
        comm.Close();
    }
    writer.join();
    close(listener);
    return out;
}

}  // namespace

int main(int, char**) {
    constexpr int64_t kPackets = 300000;
    std::printf("receive path benchmark: %lld packets per run over loopback, best of 3\n",
                static_cast<long long>(kPackets));
    std::printf("%-14s %16s %16s %10s %18s\n", "packet bytes", "exact pkt/s", "readahead pkt/s",
                "ratio", "receives/packet");
    // Sizes of a push of 1 and of 10 quote records, and of a small answer.
    for (size_t size : {size_t{297}, size_t{2449}, size_t{120}}) {
        std::string block;
        const int64_t per_block = 256;
        for (int i = 0; i < per_block; ++i) block += Packet(size);
        Run exact, ahead;
        for (int i = 0; i < 3; ++i) {
            Run e = RunOnce(block, per_block, kPackets, false);
            Run r = RunOnce(block, per_block, kPackets, true);
            if (e.packets_per_s > exact.packets_per_s) exact = e;
            if (r.packets_per_s > ahead.packets_per_s) ahead = r;
        }
        std::printf("%-14zu %16.0f %16.0f %9.2fx %18.3f\n", size, exact.packets_per_s,
                    ahead.packets_per_s, ahead.packets_per_s / exact.packets_per_s,
                    ahead.receives_per_packet);
    }
    return 0;
}
