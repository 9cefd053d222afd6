/*
 * Forwards each CIOPacket setter to the owned PacketOut after a read-only check made by a local
 * macro that logs and returns false; the macro is undefined at the end of the file. Setters whose
 * PacketOut counterpart returns a result pass that result on; the rest return true once the change
 * is made.
 */
#include "io_packet.h"

#include "../runtime/qz_log.h"

namespace qzbaselib {

// Refuses the calling setter on a read-only packet; the log names the
// setter as the function of the message.
#define IOPACKET_CHECK_READONLY()                                       \
    do {                                                                \
        if (m_readonly) {                                               \
            QZLOG(QZLOG_ERROR, 0, "Failed to set iopacket. readonly."); \
            return false;                                               \
        }                                                               \
    } while (0)

// The writer is owned and deleted in the destructor; copying is deleted, so no two packets share
// it.
CIOPacket::CIOPacket() : m_out(new PacketOut("CIOPacket")) {}

CIOPacket::~CIOPacket() { delete m_out; }

bool CIOPacket::SetDataType(uint8_t v) {
    IOPACKET_CHECK_READONLY();
    m_out->SetDataType(v);
    return true;
}

bool CIOPacket::SetPacketId(uint32_t v) {
    IOPACKET_CHECK_READONLY();
    m_out->SetPacketId(v);
    return true;
}

bool CIOPacket::SetLevel(uint8_t v) {
    IOPACKET_CHECK_READONLY();
    m_out->SetLevel(v);
    return true;
}

bool CIOPacket::SetSystemId(uint8_t v) {
    // The range check is the writer's; its false is passed on unchanged.
    IOPACKET_CHECK_READONLY();
    return m_out->SetSystemId(v);
}

bool CIOPacket::SetNodeId(uint16_t v) {
    IOPACKET_CHECK_READONLY();
    return m_out->SetNodeId(v);
}

// Takes effect even on a read-only packet.
bool CIOPacket::SetAns(bool on) {
    m_out->SetAns(on);
    return true;
}

bool CIOPacket::SetSys(bool on) {
    IOPACKET_CHECK_READONLY();
    m_out->SetSys(on);
    return true;
}

bool CIOPacket::SetEnd(bool on) {
    IOPACKET_CHECK_READONLY();
    m_out->SetEnd(on);
    return true;
}

bool CIOPacket::SetRoute(bool on) {
    IOPACKET_CHECK_READONLY();
    m_out->SetRoute(on);
    return true;
}

bool CIOPacket::SetDebug(bool on) {
    IOPACKET_CHECK_READONLY();
    m_out->SetDebug(on);
    return true;
}

bool CIOPacket::Set3rd(bool on) {
    IOPACKET_CHECK_READONLY();
    m_out->Set3rd(on);
    return true;
}

bool CIOPacket::SetESB(bool on) {
    IOPACKET_CHECK_READONLY();
    m_out->SetESB(on);
    return true;
}

bool CIOPacket::SetNeedRouteStamp(bool on) {
    IOPACKET_CHECK_READONLY();
    m_out->SetNeedRouteStamp(on);
    return true;
}

bool CIOPacket::SetHead(const char* head) {
    IOPACKET_CHECK_READONLY();
    m_out->SetHead(head);
    return true;
}

bool CIOPacket::CreateHead(const char* func, int code) {
    IOPACKET_CHECK_READONLY();
    return m_out->CreateHead(func, code);
}

bool CIOPacket::SetItem(int tag, const char* value) {
    IOPACKET_CHECK_READONLY();
    return m_out->SetItem(tag, value);
}

bool CIOPacket::SetItem(int tag, int32_t value) {
    IOPACKET_CHECK_READONLY();
    return m_out->SetItem(tag, value);
}

bool CIOPacket::SetItem(int tag, int64_t value) {
    IOPACKET_CHECK_READONLY();
    return m_out->SetItem(tag, value);
}

bool CIOPacket::SetItemBuf(const void* data, int64_t length) {
    IOPACKET_CHECK_READONLY();
    return m_out->SetItemBuf(data, length);
}

void CIOPacket::Reset() {
    // The flag is cleared first, so setters work again as soon as Reset returns.
    m_readonly = false;
    m_out->Reset();
}

#undef IOPACKET_CHECK_READONLY

}  // namespace qzbaselib
