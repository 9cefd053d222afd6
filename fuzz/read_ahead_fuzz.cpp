// Read-ahead slicing against slicing the whole stream at once. The first
// bytes of the input script the receive sizes (1..64 each, the stream can
// end inside any of them); the rest is the byte stream. Packets are sliced
// as the receive loop does (header, len checked, body) with a small buffer
// so that reads past it are reached too; every packet and the point where
// slicing stops must match the direct slicing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qzcom/net/read_ahead.h"
#include "qzcom/packet/packet_head.h"

using qzbaselib::kPacketHeadSize;

namespace {
constexpr uint32_t kMaxLen = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t script_len = 1 + data[0] % 16;
    if (size < 1 + script_len) return 0;
    std::vector<int> sizes;
    for (size_t i = 0; i < script_len; ++i) sizes.push_back(1 + data[1 + i] % 64);
    const std::string stream(reinterpret_cast<const char*>(data + 1 + script_len),
                             size - 1 - script_len);

    // Direct slicing.
    std::vector<std::string> expected;
    size_t pos = 0;
    while (stream.size() - pos >= kPacketHeadSize) {
        const uint32_t len = qzbaselib::HeadGetLen(stream.data() + pos);
        if (len < kPacketHeadSize || len > kMaxLen || stream.size() - pos < len) break;
        expected.push_back(stream.substr(pos, len));
        pos += len;
    }

    // Through the read-ahead buffer.
    qzbaselib::ReadAhead ra(128);
    size_t at = 0;
    size_t call = 0;
    auto fill = [&](char* dst, int room, int) {
        if (at >= stream.size()) return -2;
        int n = sizes[call++ % sizes.size()];
        if (n > room) n = room;
        if (static_cast<size_t>(n) > stream.size() - at) n = static_cast<int>(stream.size() - at);
        stream.copy(dst, static_cast<size_t>(n), at);
        at += static_cast<size_t>(n);
        return n;
    };
    std::vector<std::string> got;
    char packet[kMaxLen];
    for (;;) {
        if (ra.Read(packet, static_cast<int>(kPacketHeadSize), fill) !=
            static_cast<int>(kPacketHeadSize)) {
            break;
        }
        const uint32_t len = qzbaselib::HeadGetLen(packet);
        if (len < kPacketHeadSize || len > kMaxLen) break;
        const int body = static_cast<int>(len - kPacketHeadSize);
        if (ra.Read(packet + kPacketHeadSize, body, fill) != body) break;
        got.emplace_back(packet, len);
        if (ra.Buffered() < 0 || ra.Buffered() > ra.Capacity()) std::abort();
    }
    if (got != expected) std::abort();
    return 0;
}
