// CQzPacket: the holder of one received packet (an answer row or a push),
// reading it through a PacketIn labelled "CQzPacket" and exposing the
// header fields the sessions route by. Without a loaded packet every
// accessor returns 0, false or empty.
//
// One thread at a time; no lock. Views and pointers it returns live until
// Reset, the next InitPacket or destruction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packet_in.h"

namespace qzbaselib {

class CQzPacket {
public:
    CQzPacket();
    // A reader whose index starts with 2^slot_bits slots (see PacketIn).
    explicit CQzPacket(int slot_bits);
    virtual ~CQzPacket();
    CQzPacket(const CQzPacket&) = delete;
    CQzPacket& operator=(const CQzPacket&) = delete;

    // Takes its own reference on `buffer` (the caller may release its own
    // right after). False when the packet is refused.
    bool InitPacket(CIOBuffer* buffer) { return m_in.InitPacket(buffer); }
    void Reset() { m_in.Reset(); }

    std::string_view GetItem(int tag) { return m_in.GetItem(tag); }
    bool GetItemEx(int tag, std::string_view& out) { return m_in.GetItemEx(tag, out); }
    bool GetItemEx(int tag, std::string& out) { return m_in.GetItemEx(tag, out); }
    int32_t GetInt(int tag) { return m_in.GetInt(tag); }
    int64_t GetLong(int tag) { return m_in.GetLong(tag); }
    const char* GetItemBuf(int64_t& length) { return m_in.GetItemBuf(length); }

    // Header accessors.
    int GetFunc() const { return m_in.GetFuncId(); }
    uint64_t GetPacketId() const;
    uint8_t GetLevel() const;
    uint8_t GetDataType() const;
    bool IsAns() const { return HasDef(kDefAns); }
    bool IsSys() const { return HasDef(kDefSys); }
    bool IsEnd() const { return HasDef(kDefEnd); }
    bool HasCode() const { return HasDef(kDefCode); }
    bool IsNoRow() const { return HasDef(kDefNoRow); }
    bool IsStruct() const;

    bool IsLoaded() const { return m_in.IsLoaded(); }
    const char* GetHead() const { return m_in.GetHead(); }
    CIOBuffer* GetBuffer() const { return m_in.GetBuffer(); }
    PacketIn& In() { return m_in; }

private:
    bool HasDef(uint8_t bit) const;

    PacketIn m_in;
};

}  // namespace qzbaselib
