/*
 * Wraps a PacketIn reader and decodes header fields of the loaded packet. Every header accessor
 * reads through GetHead and answers 0 or false while no header is present.
 */
#include "qz_packet.h"

namespace qzbaselib {

// Both constructors give PacketIn the same label; only the starting slot count differs.
CQzPacket::CQzPacket() : m_in("CQzPacket") {}

CQzPacket::CQzPacket(int slot_bits) : m_in("CQzPacket", slot_bits) {}

CQzPacket::~CQzPacket() = default;

uint64_t CQzPacket::GetPacketId() const {
    const char* head = m_in.GetHead();
    return head != nullptr ? HeadGetPacketId(head) : 0;
}

uint8_t CQzPacket::GetLevel() const {
    const char* head = m_in.GetHead();
    return head != nullptr ? HeadGetLevel(head) : 0;
}

uint8_t CQzPacket::GetDataType() const {
    const char* head = m_in.GetHead();
    return head != nullptr ? HeadGetType(head) : 0;
}

bool CQzPacket::IsStruct() const {
    const char* head = m_in.GetHead();
    return head != nullptr && (HeadGetMark(head) & kMarkStruct) != 0;
}

bool CQzPacket::HasDef(uint8_t bit) const {
    const char* head = m_in.GetHead();
    return head != nullptr && (HeadGetDef(head) & bit) != 0;
}

}  // namespace qzbaselib
