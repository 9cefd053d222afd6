// ReadAhead: packets sliced out of a stream whose receives end anywhere,
// and a broken stream in the middle of a buffered run. The stream source is
// a script of receive sizes, so every split point is reached exactly.
#include "qzcom/net/read_ahead.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qzcom/packet/packet_head.h"

using namespace qzbaselib;

namespace {

// A packet of `len` bytes (header included) whose body bytes name the packet.
std::string Packet(uint32_t len, int index) {
    std::string p(len, '\0');
    HeadSetLen(p.data(), len);
    for (uint32_t i = kPacketHeadSize; i < len; ++i) {
        p[i] = static_cast<char>('a' + (index * 7 + static_cast<int>(i)) % 26);
    }
    return p;
}

// Hands out the stream in receives of the scripted sizes (the last size
// repeats), then the end code; notes each call.
struct ScriptedStream {
    ScriptedStream(std::string b, std::vector<int> s, int end = -2)
        : bytes(std::move(b)), sizes(std::move(s)), end_code(end) {}
    std::string bytes;
    std::vector<int> sizes;
    int end_code;
    size_t at = 0;
    size_t call = 0;
    std::vector<int> had;  // the had argument of each call

    int operator()(char* dst, int room, int had_now) {
        had.push_back(had_now);
        if (at >= bytes.size()) return end_code;
        int n = sizes.empty() ? room : sizes[call < sizes.size() ? call : sizes.size() - 1];
        ++call;
        if (n > room) n = room;
        if (static_cast<size_t>(n) > bytes.size() - at) n = static_cast<int>(bytes.size() - at);
        bytes.copy(dst, static_cast<size_t>(n), at);
        at += static_cast<size_t>(n);
        return n;
    }
};

// Header, then body, as the receive loop reads: the packets in order, or
// the first code (with the number of packets read before it).
struct Sliced {
    std::vector<std::string> packets;
    int code = 0;
};

Sliced Slice(ReadAhead& ra, ScriptedStream& s, size_t count) {
    Sliced out;
    for (size_t i = 0; i < count; ++i) {
        char head[kPacketHeadSize];
        int r = ra.Read(head, static_cast<int>(kPacketHeadSize), s);
        if (r != static_cast<int>(kPacketHeadSize)) {
            out.code = r;
            return out;
        }
        const uint32_t len = HeadGetLen(head);
        std::string p(head, kPacketHeadSize);
        p.resize(len);
        const int body = static_cast<int>(len - kPacketHeadSize);
        r = ra.Read(&p[kPacketHeadSize], body, s);
        if (r != body) {
            out.code = r;
            return out;
        }
        out.packets.push_back(p);
    }
    return out;
}

}  // namespace

TEST(ReadAheadTest, PacketsComeOutWholeWhereverTheReceivesEnd) {
    // Header-only, small and a body larger than half the buffer (read past
    // the buffer straight into the packet).
    const int kCapacity = 256;
    std::vector<std::string> packets = {Packet(28, 0),  Packet(60, 1), Packet(28, 2),
                                        Packet(700, 3), Packet(29, 4), Packet(200, 5)};
    std::string stream;
    for (const std::string& p : packets) stream += p;

    std::vector<std::vector<int>> scripts = {{1}, {3}, {28}, {kCapacity}};
    // Two receives split at every position of the stream.
    for (int cut = 1; cut < static_cast<int>(stream.size()); ++cut) {
        scripts.push_back({cut, static_cast<int>(stream.size())});
    }
    for (const std::vector<int>& sizes : scripts) {
        ReadAhead ra(kCapacity);
        ScriptedStream s(stream, sizes);
        Sliced got = Slice(ra, s, packets.size());
        ASSERT_EQ(got.code, 0) << "first size " << sizes[0];
        EXPECT_EQ(got.packets, packets) << "first size " << sizes[0];
        EXPECT_EQ(ra.Buffered(), 0);
        // Nothing more: the end of the stream shows on the next header.
        char head[kPacketHeadSize];
        EXPECT_EQ(ra.Read(head, static_cast<int>(kPacketHeadSize), s), -2);
    }
}

TEST(ReadAheadTest, ManySmallPacketsCostOneReceivePerBufferful) {
    std::vector<std::string> packets;
    std::string stream;
    for (int i = 0; i < 500; ++i) {
        packets.push_back(Packet(28 + static_cast<uint32_t>(i % 40), i));
        stream += packets.back();
    }
    ReadAhead ra(4096);
    ScriptedStream s(stream, {});  // each receive fills what room there is
    Sliced got = Slice(ra, s, packets.size());
    ASSERT_EQ(got.code, 0);
    EXPECT_EQ(got.packets, packets);
    // A receive per 4096 bytes, give or take the partial packet left at each
    // buffer's end.
    EXPECT_LE(s.call, stream.size() / 4000 + 2) << stream.size();
}

TEST(ReadAheadTest, ABrokenStreamInsideABufferedRunKeepsThePacketsBeforeIt) {
    // Three whole packets and 10 bytes of a fourth's header arrive in one
    // receive; then the stream fails. Also: the failure inside the fourth's
    // body, and inside a large body read past the buffer.
    struct Case {
        uint32_t fourth_len;
        size_t fourth_bytes;  // of the fourth packet that arrive
        int code;
        int had;  // bytes of the failing read held when it failed
    } cases[] = {
        {60, 10, -2, 10},      // inside the header
        {60, 40, -1, 12},      // inside the body (28 + 12 arrived)
        {900, 300, -10, 272},  // inside a large body
        {60, 0, -2, 0},        // right at a packet boundary
    };
    for (const Case& c : cases) {
        std::vector<std::string> packets = {Packet(40, 0), Packet(28, 1), Packet(100, 2)};
        std::string stream;
        for (const std::string& p : packets) stream += p;
        stream += Packet(c.fourth_len, 3).substr(0, c.fourth_bytes);
        ReadAhead ra(512);
        ScriptedStream s(stream, {static_cast<int>(stream.size())}, c.code);
        Sliced got = Slice(ra, s, 4);
        EXPECT_EQ(got.packets, packets) << c.fourth_len << "/" << c.fourth_bytes;
        EXPECT_EQ(got.code, c.code) << c.fourth_len << "/" << c.fourth_bytes;
        ASSERT_FALSE(s.had.empty());
        EXPECT_EQ(s.had.back(), c.had) << c.fourth_len << "/" << c.fourth_bytes;
        EXPECT_EQ(ra.Buffered(), 0);  // a broken stream leaves nothing behind
    }
}
