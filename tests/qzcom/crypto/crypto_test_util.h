// Helpers shared by the crypto tests: packets in IO buffers, hex, and the
// GBK texts turned back into UTF-8 for comparison.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "qzcom/packet/io_buffer.h"
#include "qzcom/packet/packet_head.h"

namespace qztest {

inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A packet with a recognisable header (type 7, packet id 0x0102030405060708,
// def 0x05, level 3) and the given body; len is the used length.
inline qzbaselib::CIOBuffer* MakePacket(qzbaselib::CIOBuffer::Alloc& pool,
                                        const std::string& body) {
    using namespace qzbaselib;
    CIOBuffer* b = pool.AllocateInSize(kPacketHeadSize + body.size() + 64);
    char head[kPacketHeadSize] = {};
    HeadSetType(head, 7);
    HeadSetPacketId(head, 0x0102030405060708ull);
    HeadSetDef(head, 0x05);
    HeadSetLevel(head, 3);
    HeadSetLen(head, static_cast<uint32_t>(kPacketHeadSize + body.size()));
    b->AddData(head, kPacketHeadSize);
    b->AddData(body.data(), body.size());
    return b;
}

inline std::string Body(const qzbaselib::CIOBuffer* b) {
    return std::string(b->GetBody(), b->GetUsed() - qzbaselib::kPacketHeadSize);
}

inline std::string Whole(const qzbaselib::CIOBuffer* b) {
    return std::string(b->GetData(), b->GetUsed());
}

// The header bytes a cipher must not touch: all but enc (15) and len (2..5).
inline std::string HeadWithoutEncLen(const qzbaselib::CIOBuffer* b) {
    std::string h(b->GetData(), qzbaselib::kPacketHeadSize);
    h.erase(15, 1);
    h.erase(2, 4);
    return h;
}

inline std::string GbkToUtf8(const std::string& gbk) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv unavailable>";
    std::string out(gbk.size() * 2 + 8, '\0');
    char* src = const_cast<char*>(gbk.data());
    size_t src_left = gbk.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<not GBK>";
    out.resize(out.size() - dst_left);
    return out;
}

}  // namespace qztest
