// CFixSessionAnsItem: one received answer packet of a session (one row),
// pooled in "AnsItem" and shared by reference count.
#pragma once

#include "qzcom/packet/qz_packet.h"
#include "qzcom/runtime/qz_res.h"

namespace fixapi {

class CFixSessionAnsItem : public qzbaselib::CQzRes {
public:
    explicit CFixSessionAnsItem(qzbaselib::CQzResMgrBase* owner = nullptr)
        : qzbaselib::CQzRes(owner) {}
    // Drops the held packet.
    void Reset() override { m_packet.Reset(); }
    qzbaselib::CQzPacket& Packet() { return m_packet; }

private:
    qzbaselib::CQzPacket m_packet;
};

}  // namespace fixapi
