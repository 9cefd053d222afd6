/*
 * Checks the one-line text that the dump helpers make of a packet header and of a whole buffer.
 * Head writes raw header bytes at fixed offsets, and HeadText builds the matching expected text
 * from the same values, so each case compares helper output against text assembled in parallel.
 * DumpTest fills buffers from its own pool, and each test releases every buffer it takes. The
 * cases cover a text body, a struct body in base64, length mismatches, null input and the log
 * formatter reusing the same text.
 */
#include "qzcom/packet/io_buffer_dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qzcom/packet/io_buffer.h"
#include "qzcom/runtime/qz_log.h"

using namespace qzbaselib;

namespace {

// 28 header bytes: type 3, sysid 5, nodeid 700, pkid 42, enc 0x02, level 2,
// the given def and mark, and len = 28 + body_len.
std::string Head(uint32_t len, uint8_t def, uint8_t mark) {
    // Bytes not written below, including thr and the reserved fields, stay zero, which is why
    // HeadText prints them all as 0.
    std::string h(28, '\0');
    h[1] = static_cast<char>(mark);
    std::memcpy(&h[2], &len, 4);
    const uint64_t pkid = 42;
    std::memcpy(&h[6], &pkid, 8);
    h[14] = 3;
    h[15] = 0x02;
    h[16] = static_cast<char>(def);
    h[17] = 2;
    h[19] = 5;
    const uint16_t node = 700;
    std::memcpy(&h[20], &node, 2);
    return h;
}

std::string HeadText(uint32_t len, const char* attr, const char* def, const char* mark) {
    return std::string("type:3, sysid:5, nodeid:700, len:") + std::to_string(len) +
           ", pkid:42, attr:" + attr + ", enc:0x02, def:" + def + ", mark:" + mark +
           ", level:2, thr:0, r:0, r1:0, r2:0, r3:0, r4:0";
}

class DumpTest : public ::testing::Test {
protected:
    CIOBuffer* Packet(const std::string& bytes) {
        CIOBuffer* b = m_pool.AllocateInSize(bytes.size());
        EXPECT_TRUE(b->AddData(bytes.data(), bytes.size()));
        return b;
    }
    // Pool buffers hold 40000 bytes, so the 32768-byte packet in the struct test still fits a
    // pooled buffer.
    CIOBuffer::Alloc m_pool{"dump-test", 40000, 4};
};

}  // namespace

TEST(PacketHeadText, AttrFromDefBits) {
    // attr follows def alone: 0x05 reads ans-end, 0x01 ans-next, and 0x04 without 0x01 is still
    // req.
    EXPECT_EQ(PacketHeadText(Head(28, 0x05, 0).data()), HeadText(28, "ans-end", "0x05", "0x00"));
    EXPECT_EQ(PacketHeadText(Head(28, 0x01, 0).data()), HeadText(28, "ans-next", "0x01", "0x00"));
    EXPECT_EQ(PacketHeadText(Head(28, 0x04, 0).data()), HeadText(28, "req", "0x04", "0x00"));
    // A null header gives empty text rather than a failure message.
    EXPECT_EQ(PacketHeadText(nullptr), "");
}

TEST_F(DumpTest, TextPacketShowsSeparatorsAsHash) {
    const std::string body =
        "8=FIX\x01"
        "35=A\x01";
    // len 39 is 28 header bytes plus 11 body bytes, 6 for 8=FIX and its SOH and 5 for 35=A and its
    // SOH; each SOH prints as #.
    CIOBuffer* b = Packet(Head(28 + body.size(), 0x05, 0) + body);
    EXPECT_EQ(GetIOBufferString(b),
              HeadText(39, "ans-end", "0x05", "0x00") + " use:39 data:8=FIX#35=A#");
    b->Release();

    CIOBuffer* empty = Packet(Head(28, 0x00, 0));
    EXPECT_EQ(GetIOBufferString(empty), HeadText(28, "req", "0x00", "0x00") + " use:28 data:");
    empty->Release();
}

TEST_F(DumpTest, StructPacketShowsBodyInBase64) {
    // mark 0x40 makes the dump print the body as base64 behind a "(struct packet)" prefix; len 32
    // is 28 plus the 4 body bytes.
    CIOBuffer* b = Packet(Head(32, 0x00, 0x40) + std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(GetIOBufferString(b), "(struct packet)" + HeadText(32, "req", "0x00", "0x40") +
                                        ", size:4, body_base64:[AQIDBA==]");
    b->Release();

    // With no body bytes, a note replaces the base64 text.
    CIOBuffer* bare = Packet(Head(28, 0x00, 0x40));
    EXPECT_EQ(GetIOBufferString(bare), "(struct packet)" + HeadText(28, "req", "0x00", "0x40") +
                                           ", size:0, body_base64:[data len < head]");
    bare->Release();

    const uint32_t big_len = 28 + 32740;  // used 32768, above 32767
    CIOBuffer* big = Packet(Head(big_len, 0x00, 0x40) + std::string(32740, 'x'));
    EXPECT_EQ(GetIOBufferString(big), "(struct packet)" + HeadText(big_len, "req", "0x00", "0x40") +
                                          ", size:32740, body_base64:[data > 32k]");
    big->Release();
}

TEST_F(DumpTest, LengthMismatchAndNull) {
    EXPECT_EQ(GetIOBufferString(nullptr), "buffer is null");

    CIOBuffer* b = Packet(Head(40, 0x00, 0) + "ab");  // header says 40, 30 used
    b->AddRef();
    // The mismatch message carries the header length, the used bytes and the reference count,
    // which is 2 after the AddRef.
    EXPECT_EQ(GetIOBufferString(b), "failed to GetIOBufferString, size:40, used:30, ref:2");
    b->Release();
    b->Release();

    // Fewer bytes than a header: its length field is only read when present.
    CIOBuffer* tiny = Packet(std::string("\x00\x00\x05\x00", 4));
    EXPECT_EQ(GetIOBufferString(tiny), "failed to GetIOBufferString, size:0, used:4, ref:1");
    tiny->Release();
    std::string short_head = Head(20, 0, 0).substr(0, 20);
    CIOBuffer* cut = Packet(short_head);
    // The header's len of 20 matches the 20 used bytes, yet the dump still fails, because 20 bytes
    // fall short of a full 28-byte header.
    EXPECT_EQ(GetIOBufferString(cut), "failed to GetIOBufferString, size:20, used:20, ref:1");
    cut->Release();
}

// A buffer handed to the log as a value prints as its one-line text form.
TEST_F(DumpTest, BufferAsALogValue) {
    EXPECT_EQ(QzLog::Format({"buf:{1}", static_cast<CIOBuffer*>(nullptr)}), "buf:buffer is null");
    CIOBuffer* b = Packet(Head(30, 0x04, 0) + "ab");
    // {1} takes the buffer's GetIOBufferString text unchanged.
    EXPECT_EQ(QzLog::Format({"buf:{1}.", b}), "buf:" + GetIOBufferString(b) + ".");
    EXPECT_EQ(QzLogVar(b).GetType(), QzLogVar::kIOBuffer);
    b->Release();
}
