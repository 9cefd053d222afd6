// The 28-byte packet header that starts every packet on the wire, its flag
// bits, accessors that read and write single fields of a header lying in a
// byte buffer, and the header's one-line text form printed by the logs.
//
// Layout (packed, every multi-byte field little-endian):
//   0 r  1 mark  2 len(4)  6 pkid(8)  14 type  15 enc  16 def  17 level
//   18 thr  19 sysid  20 nodeid(2)  22 r1  23 r2  24 r3(2)  26 r4(2)
// `len` counts the whole packet, header included.
//
// The accessors take a pointer to the first header byte and copy the field
// out (or in) bytewise, so any alignment of the buffer is fine. They do no
// bounds checks: the caller guarantees 28 readable (writable) bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "io_buffer.h"

namespace qzbaselib {

static_assert(std::endian::native == std::endian::little,
              "the wire header is little-endian and is copied field by field");

#pragma pack(push, 1)
struct PacketHead {
    uint8_t r;        // reserved, 0
    uint8_t mark;     // kMark* bits
    uint32_t len;     // total packet length, header included
    uint64_t pkid;    // packet id
    uint8_t type;     // data type
    uint8_t enc;      // kEnc* bits: how the body travels
    uint8_t def;      // kDef* bits: request/answer, end, code present, ...
    uint8_t level;    // priority level
    uint8_t thr;      // reserved for a thread number, 0
    uint8_t sysid;    // system id, below MAX_NUM_SYS
    uint16_t nodeid;  // node id, below MAX_NUM_NODE
    uint8_t r1;
    uint8_t r2;
    uint16_t r3;
    uint16_t r4;
};

// The writer's in-memory header: the 28 wire bytes, the function id of a
// struct packet and reserved bytes. Only `head` goes on the wire.
struct PacketHeadRecord {
    PacketHead head;
    int16_t struct_func;
    uint8_t reserved[11];
};
#pragma pack(pop)

static_assert(sizeof(PacketHead) == kPacketHeadSize, "wire header is 28 bytes");
static_assert(sizeof(PacketHeadRecord) == 41, "header record is 41 bytes");

// Field offsets inside the 28 header bytes.
constexpr size_t kHeadOffMark = 1;
constexpr size_t kHeadOffLen = 2;
constexpr size_t kHeadOffPacketId = 6;
constexpr size_t kHeadOffType = 14;
constexpr size_t kHeadOffEnc = 15;
constexpr size_t kHeadOffDef = 16;
constexpr size_t kHeadOffLevel = 17;
constexpr size_t kHeadOffThr = 18;
constexpr size_t kHeadOffSysId = 19;
constexpr size_t kHeadOffNodeId = 20;

// `mark` bits.
constexpr uint8_t kMark3rd = 0x08;
constexpr uint8_t kMarkESB = 0x10;
constexpr uint8_t kMarkStruct = 0x40;
constexpr uint8_t kMarkNeedRouteStamp = 0x80;

// `enc` bits. Undoing a transformation clears its bit.
constexpr uint8_t kEncCipher = 0x01;      // body enciphered by the connection's cipher
constexpr uint8_t kEncCompressed = 0x02;  // body is zlib data
constexpr uint8_t kEncDebug = 0x80;

// `def` bits.
constexpr uint8_t kDefAns = 0x01;    // answer (clear: request)
constexpr uint8_t kDefSys = 0x02;    // system packet
constexpr uint8_t kDefEnd = 0x04;    // last answer of a request
constexpr uint8_t kDefCode = 0x08;   // code present (tag 55)
constexpr uint8_t kDefNoRow = 0x10;  // answer without a data row
constexpr uint8_t kDefRoute = 0x40;

constexpr int MAX_NUM_SYS = 100;
constexpr int MAX_NUM_NODE = 1000;

// --- field accessors on raw header bytes ---

inline uint8_t HeadGetMark(const char* head) { return static_cast<uint8_t>(head[kHeadOffMark]); }
inline void HeadSetMark(char* head, uint8_t v) { head[kHeadOffMark] = static_cast<char>(v); }

inline uint32_t HeadGetLen(const char* head) {
    uint32_t v;
    std::memcpy(&v, head + kHeadOffLen, sizeof v);
    return v;
}
inline void HeadSetLen(char* head, uint32_t v) { std::memcpy(head + kHeadOffLen, &v, sizeof v); }

inline uint64_t HeadGetPacketId(const char* head) {
    uint64_t v;
    std::memcpy(&v, head + kHeadOffPacketId, sizeof v);
    return v;
}
inline void HeadSetPacketId(char* head, uint64_t v) {
    std::memcpy(head + kHeadOffPacketId, &v, sizeof v);
}

inline uint8_t HeadGetType(const char* head) { return static_cast<uint8_t>(head[kHeadOffType]); }
inline void HeadSetType(char* head, uint8_t v) { head[kHeadOffType] = static_cast<char>(v); }

inline uint8_t HeadGetEnc(const char* head) { return static_cast<uint8_t>(head[kHeadOffEnc]); }
inline void HeadSetEnc(char* head, uint8_t v) { head[kHeadOffEnc] = static_cast<char>(v); }

inline uint8_t HeadGetDef(const char* head) { return static_cast<uint8_t>(head[kHeadOffDef]); }
inline void HeadSetDef(char* head, uint8_t v) { head[kHeadOffDef] = static_cast<char>(v); }

inline uint8_t HeadGetLevel(const char* head) { return static_cast<uint8_t>(head[kHeadOffLevel]); }
inline void HeadSetLevel(char* head, uint8_t v) { head[kHeadOffLevel] = static_cast<char>(v); }

inline uint8_t HeadGetSysId(const char* head) { return static_cast<uint8_t>(head[kHeadOffSysId]); }
inline void HeadSetSysId(char* head, uint8_t v) { head[kHeadOffSysId] = static_cast<char>(v); }

inline uint16_t HeadGetNodeId(const char* head) {
    uint16_t v;
    std::memcpy(&v, head + kHeadOffNodeId, sizeof v);
    return v;
}
inline void HeadSetNodeId(char* head, uint16_t v) {
    std::memcpy(head + kHeadOffNodeId, &v, sizeof v);
}

// Function id of a struct packet: the first two body bytes, signed 16-bit.
// The caller guarantees the packet holds at least 30 bytes.
inline int16_t HeadGetStructFunc(const char* packet) {
    int16_t v;
    std::memcpy(&v, packet + kPacketHeadSize, sizeof v);
    return v;
}

// Whole-header copies between raw bytes and the struct.
inline PacketHead HeadLoad(const char* head) {
    PacketHead h;
    std::memcpy(&h, head, sizeof h);
    return h;
}
inline void HeadStore(char* head, const PacketHead& h) { std::memcpy(head, &h, sizeof h); }

// One-line text form of the 28 header bytes at `head`:
// "type:%i, sysid:%i, nodeid:%i, len:%i, pkid:%llu, attr:%s, enc:0x%02x, ..."
// where attr is "req", "ans-end" or "ans-next". Null gives the empty text.
std::string PacketHeadToText(const char* head);

}  // namespace qzbaselib
