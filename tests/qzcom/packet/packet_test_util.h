// Shared helpers of the packet tests: base library start-up with the
// messaging client's IO buffer sizes, packet bytes built by hand, and
// buffers whose capacity is exactly their content so that a read past the
// used length lands outside the heap block (and trips AddressSanitizer).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qzcom/log_capture.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/io_buffer.h"
#include "qzcom/packet/packet_head.h"

namespace qztest {

// Switches the IO buffer sizes to those the messaging client sets at
// start-up (base 4096, max 838860800) and restores the previous ones.
class ClientBufferSizes {
public:
    ClientBufferSizes()
        : m_size(qzbaselib::GDataBase::GetIOBufferUnit()),
          m_medium(qzbaselib::GDataBase::GetMediumSize()),
          m_max(qzbaselib::GDataBase::GetMaxSize()),
          m_free(qzbaselib::GDataBase::GetFreeCount()),
          m_medium_free(qzbaselib::GDataBase::GetMediumFreeCount()) {
        qzbaselib::GDataBase::SetIOBufferSize(4096, 65536, 838860800, 1000, 2);
    }
    ~ClientBufferSizes() {
        qzbaselib::GDataBase::SetIOBufferSize(m_size, m_medium, m_max, m_free, m_medium_free);
    }
    ClientBufferSizes(const ClientBufferSizes&) = delete;
    ClientBufferSizes& operator=(const ClientBufferSizes&) = delete;

private:
    uint64_t m_size, m_medium, m_max;
    int64_t m_free, m_medium_free;
};

class PacketTest : public ::testing::Test {
protected:
    ScopedInit<qzbaselib::GDataBase> m_init;
    ClientBufferSizes m_sizes;
};

// The text with every "|" turned into SOH (0x01).
inline std::string Soh(std::string text) {
    for (char& c : text) {
        if (c == '|') c = '\x01';
    }
    return text;
}

// Header fields a hand-made packet may set; `len` is always computed.
struct Head {
    uint64_t pkid = 0;
    uint8_t type = 0;
    uint8_t enc = 0;
    uint8_t def = 0;
    uint8_t mark = 0;
    uint8_t level = 0;
};

// 28 header bytes followed by `body`, `len` = 28 + body size.
inline std::string MakePacket(const std::string& body, const Head& h = Head{}) {
    qzbaselib::PacketHead head{};
    head.len = static_cast<uint32_t>(qzbaselib::kPacketHeadSize + body.size());
    head.pkid = h.pkid;
    head.type = h.type;
    head.enc = h.enc;
    head.def = h.def;
    head.mark = h.mark;
    head.level = h.level;
    std::string bytes(qzbaselib::kPacketHeadSize, '\0');
    qzbaselib::HeadStore(bytes.data(), head);
    return bytes + body;
}

// Hands out buffers of exactly the content's size; releases them at the end.
class ExactBuffers {
public:
    ExactBuffers() : m_alloc("wire_test_exact", 1, 0) {}
    qzbaselib::CIOBuffer* Make(const std::string& bytes) {
        qzbaselib::CIOBuffer* b = m_alloc.AllocateInSize(bytes.empty() ? 1 : bytes.size());
        if (b == nullptr) return nullptr;
        b->AddData(bytes.data(), bytes.size());
        return b;
    }

private:
    qzbaselib::CIOBuffer::Alloc m_alloc;
};

inline std::string Bytes(const qzbaselib::CIOBuffer* b) {
    return std::string(b->GetData(), b->GetUsed());
}

}  // namespace qztest
