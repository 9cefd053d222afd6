// CFixSessionAnsItem: one received answer packet of a session (one row),
// pooled in "AnsItem" and shared by reference count.
//
// An answer may hold many thousand rows at once, so a row is kept small: its
// packet in a buffer of its own size (CFixSession::AddAnswer) and a tag index
// that starts with 8 slots and grows only for rows with more tags.
#pragma once

#include "qzcom/packet/qz_packet.h"
#include "qzcom/runtime/qz_res.h"

namespace fixapi {

class CFixSessionAnsItem : public qzbaselib::CQzRes {
public:
    explicit CFixSessionAnsItem(qzbaselib::CQzResMgrBase* owner = nullptr)
        : qzbaselib::CQzRes(owner), m_packet(kRowSlotBits) {}
    // Drops the held packet.
    void Reset() override { m_packet.Reset(); }
    qzbaselib::CQzPacket& Packet() { return m_packet; }

private:
    static constexpr int kRowSlotBits = 3;
    qzbaselib::CQzPacket m_packet;
};

}  // namespace fixapi
