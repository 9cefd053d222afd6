// CIOPacket: the sender-side packet object of a session. It owns a
// PacketOut labelled "CIOPacket" and guards every change with a read-only
// flag: while the flag is set, setters log "Failed to set iopacket.
// readonly." and change nothing (SetAns excepted).
//
// Used by one thread at a time; no lock.
#pragma once

#include <cstdint>

#include "packet_out.h"

namespace qzbaselib {

class CIOPacket {
public:
    CIOPacket();
    virtual ~CIOPacket();
    CIOPacket(const CIOPacket&) = delete;
    CIOPacket& operator=(const CIOPacket&) = delete;

    // Header setters; each returns false (and changes nothing) when the
    // packet is read-only or the value is out of range.
    bool SetDataType(uint8_t v);
    bool SetPacketId(uint32_t v);
    bool SetLevel(uint8_t v);
    bool SetSystemId(uint8_t v);
    bool SetNodeId(uint16_t v);
    bool SetAns(bool on);  // no read-only check
    bool SetSys(bool on);
    bool SetEnd(bool on);
    bool SetRoute(bool on);
    bool SetDebug(bool on);
    bool Set3rd(bool on);
    bool SetESB(bool on);
    bool SetNeedRouteStamp(bool on);

    // Body operations of the writer under the same read-only rule.
    bool SetHead(const char* head);
    bool CreateHead(const char* func, int code);
    bool SetItem(int tag, const char* value);
    bool SetItem(int tag, int32_t value);
    bool SetItem(int tag, int64_t value);
    bool SetItemBuf(const void* data, int64_t length);

    // The finished packet (owned by the writer, valid until Reset or the
    // next CreateHead), or null.
    CIOBuffer* GetBuffer() { return m_out->GetBuffer(); }
    bool HasHead() const { return m_out->HasHead(); }
    // Clears the read-only flag and resets the writer.
    void Reset();

    bool IsReadOnly() const { return m_readonly; }
    // Nothing in the library sets the flag; owners that freeze a packet may.
    void SetReadOnly(bool on) { m_readonly = on; }

    PacketOut& Out() { return *m_out; }
    const PacketOut& Out() const { return *m_out; }

private:
    bool m_readonly = false;
    PacketOut* m_out;
};

}  // namespace qzbaselib
