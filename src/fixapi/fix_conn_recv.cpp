// CFixConn's receive path: reading one packet, deciphering and dispatching
// it, the synchronous reads, and the connection-down handling.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fix_conn.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/qz_packet.h"
#include "qzcom/runtime/clock.h"
#include "qzcom/runtime/qz_exception.h"
#include "qzcom/runtime/qz_log.h"

namespace fixapi {

using qzbaselib::CIOBuffer;
using qzbaselib::kPacketHeadSize;

namespace {

void CommLog(int type, int64_t pkid, const void* obj, const std::string& text) {
    if (GData* g = GData::Get()) g->CommLog(type, pkid, obj, text);
}

}  // namespace

bool CFixConn::IsConnectDown() {
    const int fd = GetSocket();
    if (fd < 0) return true;
    // Packets already read ahead are taken first, as bytes waiting in the
    // kernel would be; the socket's state is looked at once they are gone.
    if (m_transport.HasReadAhead()) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char byte;
    const ssize_t r = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return false;
    const int err = r == 0 ? 0 : errno;
    if (r == 0 || err == ENETRESET || err == ECONNABORTED || err == ECONNRESET || err == EINVAL) {
        CommLog(kCommInfo, 0, this,
                "connect down. socket:" + GetSocketDesc() + ", errno:" + std::to_string(err) +
                    ", errmsg:" + (err != 0 ? qzbaselib::SystemErrorText(err) : "") + ".");
        return true;
    }
    return false;
}

void CFixConn::HandleConnectDown() {
    // A socket the liveness check found closed by the peer is closed here,
    // so it is reported once and does not linger half closed.
    if (GetSocket() >= 0) CloseSocketLocked();
    // The loss is reported once, and only when the connection was ready.
    MarkDown();
    // Every waiting session fails with -505; subscriptions are parked for
    // the re-subscription.
    FailWaiting(false);
    ParkSubscriptions();
    // A new socket and a re-authentication, unless the connection is
    // closing (no receive thread runs in synchronous mode).
    if (m_recv.IsStopRequested() || IsClosing() || IsSyncMode()) return;
    if (m_reconnector.TryReconnect()) {
        CommLog(kCommInfo, 0, this, "reconnect tarvo server. socket:" + GetSocketDesc() + ".");
    }
}

bool CFixConn::RecvPacketSync(int64_t limit_us) {
    // Several callers may wait in synchronous mode: one reads at a time, and
    // only briefly, so an answer it dispatches to another caller's session
    // is seen by that caller soon.
    constexpr int64_t kSlice = 50 * 1000;
    if (!m_transport.EnterReader(kSlice)) return false;
    bool got = false;
    try {
        const int64_t now = qzbaselib::GetMonoTimeUs();
        const int64_t idle = limit_us - now < kSlice ? limit_us : now + kSlice;
        got = RecvPacketImpl(idle > now ? idle : now + 1);
    } catch (...) {
        m_transport.LeaveReader();
        throw;
    }
    m_transport.LeaveReader();
    return got;
}

bool CFixConn::RecvPacketImpl(int64_t idle_deadline_us) {
    GData* g = GData::Get();
    // A packet still held from the previous read (a push, or one refused on
    // the way) goes now.
    if (m_current != nullptr) {
        m_current->Release();
        m_current = nullptr;
    }
    // A packet taken whole from bytes read before the last push's callback
    // returned was there by then: that return time stamps it, and no clock
    // is read while a stream is read ahead.
    const int64_t push_end = m_push_end_us;
    m_push_end_us = 0;
    const uint64_t socket_reads = m_transport.GetSocketReads();
    char head[kPacketHeadSize];
    const int rec =
        m_transport.ReadExactly(head, static_cast<int>(kPacketHeadSize), idle_deadline_us);
    // Synchronous mode, nothing arrived before the waiting session's
    // deadline: no packet, the connection is fine.
    if (rec == FixTransport::kReadIdle) return false;
    if (rec <= 0) {
        const bool by_client = IsClosing() || m_silence_close.load();
        const int err = errno;
        CommLog(kCommInfo, 0, this,
                std::string("connect down, ") +
                    (by_client ? "close by client" : "failed to recv head data") +
                    ", socket:" + GetSocketDesc() + ", errno:" + std::to_string(err) +
                    ", errmsg:" + qzbaselib::SystemErrorText(err) + ", ret=" + std::to_string(rec) +
                    ". AComm code:" + std::to_string(m_transport.Socket().GetLastErrorCode()) +
                    " msg:" + m_transport.Socket().GetLastErrorText());
        CloseSocketLocked();
        MarkDown();
        return false;
    }
    // A length below the header size would make the body length
    // negative and is refused like 0.
    const uint32_t len = qzbaselib::HeadGetLen(head);
    const uint64_t max = qzbaselib::GDataBase::GetMaxSize();
    if (rec < static_cast<int>(kPacketHeadSize) || len < kPacketHeadSize || len > max) {
        CommLog(kCommInfo, 0, this,
                "recv packet size invaild. socket:" + GetSocketDesc() +
                    ", rec:" + std::to_string(rec) + ", len:" + std::to_string(len) +
                    ", max:" + std::to_string(max) + ".");
        CloseSocketLocked();
        return false;
    }
    CIOBuffer* buf = g != nullptr ? g->GetPacketBuffer(static_cast<uint64_t>(len) + 1) : nullptr;
    if (buf == nullptr) {
        CommLog(kCommInfo, 0, this,
                "fixconn allocate buffer is null. socket:" + GetSocketDesc() +
                    ", rec:" + std::to_string(rec) + ", len:" + std::to_string(len) + ".");
        CloseSocketLocked();
        return false;
    }
    m_current = buf;
    // A packet of just a header has no body.
    std::memcpy(buf->GetData(), head, kPacketHeadSize);
    const int body_len = static_cast<int>(len - kPacketHeadSize);
    if (body_len > 0) {
        const int r = m_transport.ReadExactly(buf->GetData() + kPacketHeadSize, body_len);
        if (r <= 0) {
            const int err = errno;
            CommLog(kCommInfo, 0, this,
                    "connect down. failed to recv body data. socket:" + GetSocketDesc() +
                        ", errno:" + std::to_string(err) +
                        ", errmsg:" + qzbaselib::SystemErrorText(err) + "." +
                        " AComm code:" + std::to_string(m_transport.Socket().GetLastErrorCode()) +
                        " msg:" + m_transport.Socket().GetLastErrorText());
            CloseSocketLocked();
            MarkDown();
            return false;
        }
    }
    // The receive time: liveness, and the start of a push callback's
    // timing.
    const int64_t received = push_end != 0 && m_transport.GetSocketReads() == socket_reads
                                 ? push_end
                                 : qzbaselib::GetMonoTimeUs();
    m_last_recv.store(received);
    buf->SetUsed(len);
    if ((qzbaselib::HeadGetEnc(buf->GetData()) & qzbaselib::kEncCipher) != 0) {
        if (!m_transport.Decrypt(buf)) {
            const uint32_t pkid = qzbaselib::HeadGetPacketId(head);
            CommLog(kCommInfo, static_cast<int64_t>(pkid), this,
                    "recv packet decrypt failed, packet dropped. socket:" + GetSocketDesc());
            // An answer nobody can read still ends its request's wait.
            const uint8_t def = qzbaselib::HeadGetDef(head);
            if ((def & qzbaselib::kDefAns) != 0 && qzbaselib::HeadGetType(head) != 3) {
                FailAnswer(pkid, "failed to decrypt answer packet");
            }
            return true;
        }
    }
    buf->GetData()[buf->GetUsed()] = '\0';
    const char* h = buf->GetData();
    if (qzbaselib::HeadGetType(h) == 3) {
        OnPublish(buf, received);
        return true;
    }
    // Requests from the server (system ones are ignored silently).
    const uint8_t def = qzbaselib::HeadGetDef(h);
    if ((def & qzbaselib::kDefAns) == 0) {
        if ((def & qzbaselib::kDefSys) == 0) DispatchServerRequest(buf);
        return true;
    }
    // Answers: one routing level less on the way back; anything but 0 left
    // is logged.
    const uint8_t level = static_cast<uint8_t>(qzbaselib::HeadGetLevel(h) - 1);
    qzbaselib::HeadSetLevel(buf->GetData(), level);
    if (level != 0 && g != nullptr && g->comm_log.IsOn()) {
        CommLog(
            kCommInfo, static_cast<int64_t>(qzbaselib::HeadGetPacketId(h)), this,
            qzbaselib::QzLog::Format({"recv ans packet invalid. level:{1}, socket:{2}, buf:{3}.",
                                      static_cast<int>(level), GetSocketDesc(),
                                      static_cast<const CIOBuffer*>(buf)}));
    }
    DispatchAnswer(buf);
    if (m_current != nullptr) {
        m_current->Release();
        m_current = nullptr;
    }
    return true;
}

void CFixConn::DispatchServerRequest(CIOBuffer* packet) {
    GData* g = GData::Get();
    if (g == nullptr || !g->comm_log.IsOn()) return;
    // No service is registered on the client side: the request is logged
    // and otherwise ignored.
    qzbaselib::CQzPacket request;
    std::string service;
    if (request.InitPacket(packet)) service = std::string(request.GetItem(386));
    g->CommLogDump(kCommComm, static_cast<int64_t>(qzbaselib::HeadGetPacketId(packet->GetData())),
                   this, "proc req failed, SvcId=" + service, packet);
}

void CFixConn::FailAnswer(uint32_t packet_id, const std::string& text) {
    SessRef sess = TakeWaitingSession(packet_id, true);
    if (!sess) return;
    sess->Fail(kCodeBadAnswer, text);
    sess->CallReply(1);
}

void CFixConn::DispatchAnswer(CIOBuffer* packet) {
    GData* g = GData::Get();
    const char* h = packet->GetData();
    const uint32_t pkid = qzbaselib::HeadGetPacketId(h);
    const uint8_t def = qzbaselib::HeadGetDef(h);
    const uint8_t enc = qzbaselib::HeadGetEnc(h);
    const uint8_t level = qzbaselib::HeadGetLevel(h);
    const bool end = (def & qzbaselib::kDefEnd) != 0;
    const bool compressed = (enc & qzbaselib::kEncCompressed) != 0;
    const uint64_t body_len = packet->GetUsed() - kPacketHeadSize;

    // The waiting session; the last packet of the answer takes it out of
    // the map.
    SessRef sess = TakeWaitingSession(pkid, end);
    if (!sess) {
        // Unmatched: the default reply callback sees it, else dropped.
        FixReplyCallback cb = g != nullptr ? g->default_reply.load() : nullptr;
        if (cb == nullptr) return;
        SessRef tmp = AllocateSession();
        if (!tmp) return;
        tmp->SetPacketId(pkid);
        tmp->SetReplyOn(false);  // the callback below is the only call
        if (compressed) {
            tmp->AddCompressedAnswer(packet->GetBody(), body_len, level, end);
        } else {
            tmp->AddAnswer(packet);
        }
        try {
            cb(ToHandle(this), reinterpret_cast<HANDLE_SESSION>(tmp.get()), end ? 1 : 0);
        } catch (const std::exception& e) {
            CommLog(kCommError, pkid, this,
                    std::string("reply callback threw an exception: ") + e.what());
        } catch (...) {
            CommLog(kCommError, pkid, this, "reply callback threw an exception: unknown");
        }
        return;
    }
    if (g != nullptr && g->comm_log.Wants(kCommComm) && qzbaselib::HeadGetType(h) == 0 &&
        (def & qzbaselib::kDefSys) == 0) {
        g->CommLogDump(kCommComm, pkid, this, "recv ans", packet);
    }
    bool failed = false;
    if (compressed) {
        if (!sess->AddCompressedAnswer(packet->GetBody(), body_len, level, end)) failed = true;
    } else if (!sess->AddAnswer(packet)) {
        failed = true;
    }
    if (failed && sess->IsAnswerTooLarge()) {
        // The rows it held are freed already; the rest of it is dropped.
        CommLog(kCommError, pkid, this,
                "recv ans too large, request failed. socket:" + GetSocketDesc());
        sess->Fail(kCodeAnswerTooLarge, "answer too large");
    } else if (failed && compressed) {
        sess->Fail(kCodeUnzip, "failed uncompress answer packet");
    } else if (failed) {
        CommLog(kCommInfo, pkid, this, "recv ans packet refused. socket:" + GetSocketDesc());
        sess->Fail(kCodeBadAnswer, "failed to parse answer packet");
    }
    if (failed) {
        // The request is over: its entry leaves the map (later packets of it
        // are not appended), and an asynchronous caller learns of it once.
        if (!end) RemoveWaitingSession(sess.get());
        sess->CallReply(1);
    }
}

}  // namespace fixapi
