// The one-line text form of a packet IO buffer that the log prints.
#include "io_buffer_dump.h"

#include <cstdio>
#include <cstring>

#include "../runtime/codec.h"
#include "../runtime/qz_log.h"
#include "io_buffer.h"
#include "packet_head.h"

namespace qzbaselib {

// The text is built once, when the log variable is made.
QzLogVar::QzLogVar(const CIOBuffer* buffer)
    : m_type(kIOBuffer), m_text(GetIOBufferString(buffer)) {}

std::string PacketHeadText(const char* head28) { return PacketHeadToText(head28); }

std::string GetIOBufferString(const CIOBuffer* buffer) {
    if (buffer == nullptr) return "buffer is null";
    const char* data = buffer->GetData();
    const uint64_t used = buffer->GetUsed();
    char text[160];

    // A buffer too short for a header cannot be read as a packet; its length
    // field counts only when its bytes are there.
    const uint32_t head_len =
        (data != nullptr && used >= kHeadOffLen + sizeof(uint32_t)) ? HeadGetLen(data) : 0;
    // Example: used 40 with a length field of 40 is printed as a packet; a field of 41 prints the
    // failure line with size:41.
    if (data == nullptr || used < kPacketHeadSize || head_len != used) {
        std::snprintf(text, sizeof text,
                      "failed to GetIOBufferString, size:%u, used:%llu, ref:%lld", head_len,
                      static_cast<unsigned long long>(used),
                      static_cast<long long>(buffer->GetRef()));
        return text;
    }

    const char* body = data + kPacketHeadSize;
    const uint64_t body_len = used - kPacketHeadSize;
    std::string out;
    if (HeadGetMark(data) & kMarkStruct) {
        out = "(struct packet)";
        out += PacketHeadText(data);
        std::snprintf(text, sizeof text, ", size:%llu, body_base64:[",
                      static_cast<unsigned long long>(body_len));
        out += text;
        // Above 32767 used bytes the body is not encoded.
        if (used > 32767) {
            out += "data > 32k";
        } else if (body_len == 0) {
            out += "data len < head";
        } else {
            out += Base64Encode(body, body_len);
        }
        out += "]";
        return out;
    }

    out = PacketHeadText(data);
    std::snprintf(text, sizeof text, " use:%llu data:", static_cast<unsigned long long>(used));
    out += text;
    const size_t start = out.size();
    // The body is appended raw, zero bytes included.
    out.append(body, body_len);
    for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\x01') out[i] = '#';
    }
    return out;
}

}  // namespace qzbaselib
