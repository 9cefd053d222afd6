// Decompression of packet bodies (zlib data after the 28-byte header, marked
// by enc bit 0x02). Three framings share the code here:
//   - a compressed push: the zlib data is the body of that one packet
//     (UnzipPacketBody);
//   - a compressed answer: the zlib data holds complete answer packets end
//     to end (InflateAnswerBody, then SplitAnswerPackets);
//   - a compressed packet given to the packet reader: packets end to end as
//     in an answer, inflated and split by UnZipBuffer.
// An inner packet is at least 29 bytes and its `len` counts its own header;
// output that breaks this is refused as malformed.
//
// All functions are free of shared state beyond the allocators they draw
// from and may run on any thread. None throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "io_buffer.h"
#include "packet_head.h"

namespace qzbaselib {

// Smallest inner packet: a header and one body byte.
constexpr uint32_t kMinInnerPacket = kPacketHeadSize + 1;

// Most bytes one compressed packet may inflate to, whatever the maximum IO
// buffer size: 32 MiB. zlib reaches ratios near 1000:1, so without this a
// packet under 1 MB could make the receive thread inflate gigabytes. Bigger
// output is refused like any other output that does not fit (UnZipBuffer
// with message 1057, a compressed answer with its decompression failure).
constexpr uint64_t kMaxUnzipOutput = uint64_t{32} << 20;

// Result codes of InflateZlib (the values of zlib's codes of the same
// meaning, so that log lines print the same numbers).
constexpr int kInflateOk = 0;         // the whole stream inflated and fit
constexpr int kInflateNoRoom = -5;    // the output does not fit in dst
constexpr int kInflateBadData = -3;   // corrupt, truncated or bad checksum
constexpr int kInflateNoMemory = -4;  // out of memory

// Inflates the zlib stream at src (header, deflate data, Adler-32) into dst,
// which has room for dst_len bytes; dst_len is set to the bytes made on
// success. Bytes after the end of the stream are ignored. Results, output
// and refusals are zlib's uncompress's: a stream the fast decoder refuses is
// handed to zlib for the verdict. One decompressor per thread, made on the
// thread's first call, so that steady-state calls allocate nothing.
int InflateZlib(char* dst, uint64_t& dst_len, const char* src, uint64_t src_len);

// A compressed packet for the packet reader. Inflates the body of `zipped`
// into a "qzcom_zip" buffer (first the unzip size; on "output too small" the
// next size is the previous capacity plus the base IO buffer size, up to the
// maximum IO buffer size and never beyond kMaxUnzipOutput) and splits the
// output into its packets, each in its own buffer carrying the outer `pkid`
// (an output that is one single packet is handed on without a copy).
// Appends at most `keep` packets to `out` (each with one reference for the
// caller) while still checking all of them. True when the body inflated and
// split into at least one packet; on false nothing is appended and the
// failure is logged.
bool UnZipBuffer(CIOBuffer* zipped, std::vector<CIOBuffer*>& out,
                 size_t keep = std::numeric_limits<size_t>::max());

// A compressed push. Inflates the body of `zipped` (at most the unzip size) into a
// new buffer of `alloc` holding the unzip size plus 120 bytes, puts the 28
// header bytes in front with `len` set and enc bit 0x02 cleared. Null on any
// zlib error (the caller drops the packet) or without a buffer. `zipped` is
// left to the caller.
CIOBuffer* UnzipPacketBody(const CIOBuffer* zipped, CIOBuffer::Allocator* alloc);

// A compressed answer, first half. Inflates `zip` into a buffer of `alloc`:
// first with room for the unzip size, doubling the room while zlib reports
// the output too small, at most 10 attempts in all and never beyond
// kMaxUnzipOutput. The result's used length is the decompressed length; null
// when every attempt failed.
CIOBuffer* InflateAnswerBody(const char* zip, uint64_t zip_len, CIOBuffer::Allocator* alloc);

// Checks the inner packet at data[pos, size).
enum class InnerPacketCheck {
    kOk,
    kShortHead,  // fewer than 29 bytes left
    kBadLen,     // the inner `len` is below 29
    kShortBody,  // fewer bytes left than the inner `len`
};
inline InnerPacketCheck CheckInnerPacket(const char* data, uint64_t size, uint64_t pos,
                                         uint32_t& len) {
    const uint64_t left = size - pos;
    if (left < kMinInnerPacket) return InnerPacketCheck::kShortHead;
    len = HeadGetLen(data + pos);
    if (len < kMinInnerPacket) return InnerPacketCheck::kBadLen;
    if (left < len) return InnerPacketCheck::kShortBody;
    return InnerPacketCheck::kOk;
}

// A compressed answer, second half. Copies each inner packet of `output`
// into a fresh buffer of `alloc`, sets the copy's `level` byte to `level`,
// calls handle(copy) and releases the copy afterwards (a handler that keeps
// it takes its own reference). False when the output is empty, ends inside a
// packet, holds a packet shorter than 29 bytes or no buffer can be had;
// packets before the fault have been handled by then.
template <class Handler>
bool SplitAnswerPackets(const CIOBuffer* output, CIOBuffer::Allocator* alloc, uint8_t level,
                        Handler&& handle) {
    const char* data = output->GetData();
    const uint64_t size = output->GetUsed();
    if (size == 0 || alloc == nullptr) return false;
    uint64_t pos = 0;
    while (pos < size) {
        uint32_t len = 0;
        if (CheckInnerPacket(data, size, pos, len) != InnerPacketCheck::kOk) return false;
        CIOBuffer* copy = alloc->Allocate(len);
        if (copy == nullptr) return false;
        std::memcpy(copy->GetData(), data + pos, len);
        copy->SetUsed(len);
        HeadSetLevel(copy->GetData(), level);
        handle(copy);
        copy->Release();
        pos += len;
    }
    return true;
}

}  // namespace qzbaselib
