// Subscriptions and pushes: subscribe and unsubscribe on a session, the
// connection's side of its subscription table, push dispatch, and the
// re-subscription after a reconnect.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fix_conn.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_scan.h"
#include "qzcom/packet/packet_zip.h"
#include "qzcom/runtime/clock.h"

namespace fixapi {

using qzbaselib::CIOBuffer;
using qzbaselib::kPacketHeadSize;

namespace {

constexpr int kTagCondition = 220;
constexpr int kTagRoute = 246;
constexpr int kTagSubsId = 384;
constexpr int kTagSubsPacketId = 401;
constexpr int kTagFunc = 35;
// Room for a decoded push body.
constexpr uint64_t kPushUnzipSize = 20480;

void CommLog(int type, int64_t pkid, const void* obj, const std::string& text) {
    if (GData* g = GData::Get()) g->CommLog(type, pkid, obj, text);
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Cancels the subscription `id` at the server (request type 9); without
// waiting for the answer on the receive thread.
void SendUnsubscribe(CFixConn* conn, const std::string& func, const std::string& route,
                     const std::string& id);
std::string Format(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

void SendUnsubscribe(CFixConn* conn, const std::string& func, const std::string& route,
                     const std::string& id) {
    SessRef req = conn->AllocateSession();
    if (!req) return;
    req->CreateReq(func);
    if (!route.empty()) {
        req->RequestPacket().SetRoute(true);
        req->SetItem(kTagRoute, route.c_str());
    }
    req->SetItem(kTagSubsId, id.c_str());
    req->SetRequestType(9);
    if (conn->IsReceiveThread()) {
        // Inside a callback on the receive thread: sent without waiting
        // (the answer is not used either way).
        req->SetReplyOn(false);
        req->AsyncRun();
    } else {
        req->Run();
    }
}

}  // namespace

// --- session side ---

std::string CFixSession::GetSubsId() const {
    std::lock_guard<std::mutex> guard(m_info_lock);
    return m_subs_id;
}

std::string CFixSession::GetRoute() const {
    std::lock_guard<std::mutex> guard(m_info_lock);
    return m_route;
}

void CFixSession::CopySubscription(const CFixSession& from) {
    m_condition = from.m_condition;
    m_subs_pkid = from.m_subs_pkid;
    m_subs_handle.store(from.m_subs_handle.load());
    m_push_user = from.m_push_user;
    m_push_cb = from.m_push_cb;
}

bool CFixSession::CallPush(int type, int64_t start_us, int64_t* end_us) {
    GData* g = GData::Get();
    FixPushCallback cb = m_push_cb;
    if (cb == nullptr && type == FIX_PUB_TYPE_DATA && g != nullptr) cb = g->default_push;
    if (cb == nullptr) return false;
    CFixConn* conn = m_conn.load();
    const int previous = m_push_type.exchange(type);
    bool result = false;
    const int64_t start = start_us > 0 ? start_us : qzbaselib::GetMonoTimeUs();
    try {
        result = cb(ToHandle(conn), reinterpret_cast<HANDLE_SESSION>(this), m_subs_handle.load(),
                    m_push_user);
    } catch (const std::exception& e) {
        CommLog(kCommError, m_packet_id.load(), this,
                std::string("push callback threw an exception: ") + e.what());
    } catch (...) {
        CommLog(kCommError, m_packet_id.load(), this, "push callback threw an exception: unknown");
    }
    if (conn != nullptr) {
        const int64_t end = conn->OnCallbackDone(start);
        if (end_us != nullptr) *end_us = end;
    }
    m_push_type.store(previous);
    return result;
}

void CFixSession::RecordSubscription() {
    CFixConn* conn = m_conn.load();
    if (conn == nullptr || !m_subs_pending.load()) return;
    const size_t rows = RowCount();
    if (rows == 0) return;
    std::string id, route;
    if (!GetItemEx(kTagSubsId, static_cast<int>(rows - 1), id) || id.empty()) return;
    GetItemEx(kTagRoute, static_cast<int>(rows - 1), route);
    {
        std::lock_guard<std::mutex> guard(m_info_lock);
        m_subs_id = id;
        m_route = route;
    }
    conn->AddSubscription(this);
}

bool CFixSession::Subscribe(int64_t handle, FixPushCallback cb, void* user, bool resend) {
    const ConnRef use = ConnRef::Share(m_conn.load());
    CFixConn* conn = use.get();
    if (conn == nullptr) {
        SetResult(kCodeSubscribe, "conn is null");
        return false;
    }
    if (conn->FindSubscription(handle)) {
        SetResult(kCodeSubscribe, Format("failed to subscribe, handle exists: %lld",
                                         static_cast<long long>(handle)));
        return false;
    }
    m_subs_handle.store(handle);
    m_push_cb = cb;
    m_push_user = user;
    m_type = 2;
    m_subs_pending.store(true);
    m_subs_cancelled.store(false);
    m_route_stamp = 1;
    // A re-subscription takes its condition from the push callback; one the
    // callback refuses (its owner holds the subscription no more) is never
    // sent without it.
    if (resend && !CallPush(FIX_PUB_TYPE_RESUBS_BEFORE) && m_push_cb != nullptr) {
        m_subs_pending.store(false);
        m_subs_cancelled.store(true);
        SetResult(kCodeSubscribe, "re-subscription refused: no condition");
        return false;
    }
    if (!m_condition.empty()) SetItem(kTagCondition, m_condition.c_str());
    if (m_subs_pkid > 0) SetInt64(kTagSubsPacketId, m_subs_pkid);
    conn->AddPendingSubscription(this);
    const bool answered = Run();
    conn->RemovePendingSubscription(this);
    if (IsSubsCancelled()) {
        // Unsubscribed while the answer was awaited: never registered; the
        // server's side goes too.
        m_subs_pending.store(false);
        const std::string id = GetSubsId();
        if (answered && !id.empty()) SendUnsubscribe(conn, m_func, GetRoute(), id);
        CommLog(kCommInfo, m_packet_id.load(), this,
                Format("subscription cancelled before its answer, handle:%lld, id:%s, func:%s, "
                       "socket:%s",
                       static_cast<long long>(handle), id.c_str(), m_func.c_str(),
                       conn->GetSocketDesc().c_str()));
        {
            std::lock_guard<std::mutex> guard(m_info_lock);
            m_subs_id.clear();
            m_route.clear();
        }
        SetResult(kCodeSubscribe, "subscription cancelled");
        return false;
    }
    bool ok = false;
    if (answered) {
        // The receive thread registered it already when the answer's last
        // packet carried the id; this finds the same.
        RecordSubscription();
        ok = !GetSubsId().empty();
        if (!ok) {
            std::lock_guard<std::mutex> guard(m_info_lock);
            m_message += ". recv subsid is empty";
        }
    }
    m_subs_pending.store(false);
    const std::string id = GetSubsId();
    if (ok) {
        CommLog(kCommInfo, m_packet_id.load(), this,
                Format("successfully subscribe, handle:%lld, id:%s, func:%s, condi:%s, pkid:%lld, "
                       "path:%s, socket:%s",
                       static_cast<long long>(handle), id.c_str(), m_func.c_str(),
                       m_condition.c_str(), static_cast<long long>(m_subs_pkid), GetRoute().c_str(),
                       conn->GetSocketDesc().c_str()));
        return true;
    }
    CommLog(kCommError, m_packet_id.load(), this,
            Format("failed to resubscribe, handle:%lld, id:%s, func:%s, condi:%s, pkid:%lld, "
                   "code:%d, error:%s, socket:%s",
                   static_cast<long long>(handle), id.c_str(), m_func.c_str(), m_condition.c_str(),
                   static_cast<long long>(m_subs_pkid), static_cast<int>(GetCode()),
                   GetErrMsg().c_str(), conn->GetSocketDesc().c_str()));
    if (!id.empty()) conn->RemoveSubscription(id, this);
    {
        std::lock_guard<std::mutex> guard(m_info_lock);
        m_subs_id.clear();
        m_route.clear();
    }
    return false;
}

bool CFixSession::Unsubscribe(int64_t handle) {
    const ConnRef use = ConnRef::Share(m_conn.load());
    CFixConn* conn = use.get();
    if (conn == nullptr) return false;
    // Parked while the connection is down: it is simply not restored.
    const bool parked = conn->RemoveBackupSubscription(handle);
    SessRef sub = conn->FindSubscription(handle);
    if (!sub && !parked && conn->CancelPendingSubscription(handle)) {
        CommLog(kCommInfo, m_packet_id.load(), this,
                Format("successfully unsubscribe, handle:%lld cancelled before its answer",
                       static_cast<long long>(handle)));
        return true;
    }
    // Registered meanwhile, between the two looks.
    if (!sub && !parked) sub = conn->FindSubscription(handle);
    if (!sub) {
        if (parked) {
            CommLog(kCommInfo, m_packet_id.load(), this,
                    Format("successfully unsubscribe, handle:%lld parked, not restored",
                           static_cast<long long>(handle)));
            return true;
        }
        SetResult(kCodeSubscribe, "subs handle not found");
        return false;
    }
    const std::string id = sub->GetSubsId();
    const std::string route = sub->GetRoute();
    conn->RemoveSubscription(id, sub.get());
    // No push of the subscription is delivered after this call returns.
    conn->WaitPushDone(handle);
    SendUnsubscribe(conn, sub->GetFunc(), route, id);
    CommLog(kCommInfo, m_packet_id.load(), this,
            Format("successfully unsubscribe, func:%s, condi:%s, route:%s, subsid:%s, socket:%s",
                   sub->GetFunc().c_str(), sub->GetCondition().c_str(), route.c_str(), id.c_str(),
                   conn->GetSocketDesc().c_str()));
    return true;
}

// --- connection side ---

void CFixConn::AddSubscription(CFixSession* sess) {
    const std::string id = sess->GetSubsId();
    if (id.empty()) return;
    if (m_subs.Add(id, sess) == FixSubscriptionTable::AddResult::kReplaced) {
        CommLog(kCommInfo, 0, this,
                Format("failed to add subs, remove old_id:%s, new_id:%s, subid:%lld", id.c_str(),
                       id.c_str(), static_cast<long long>(sess->GetSubsHandle())));
    }
}

SessRef CFixConn::FindSubscription(int64_t handle) { return m_subs.Find(handle); }

bool CFixConn::RemoveSubscription(const std::string& id, const CFixSession* sess) {
    return m_subs.Remove(id, sess);
}

bool CFixConn::RemoveBackupSubscription(int64_t handle) { return m_subs.RemoveParked(handle); }

void CFixConn::AddPendingSubscription(CFixSession* sess) { m_subs.AddPending(sess); }

void CFixConn::RemovePendingSubscription(const CFixSession* sess) { m_subs.RemovePending(sess); }

bool CFixConn::CancelPendingSubscription(int64_t handle) { return m_subs.CancelPending(handle); }

size_t CFixConn::GetSubscriptionCount() { return m_subs.Count(); }

size_t CFixConn::GetBackupSubscriptionCount() { return m_subs.ParkedCount(); }

void CFixConn::ParkSubscriptions() { m_subs.ParkAll(); }

void CFixConn::WaitPushDone(int64_t handle) {
    if (IsReceiveThread()) return;
    m_subs.WaitPushDone(handle);
}

SessRef CFixConn::TakePushSession() {
    if (CFixSession* kept = m_push_sess.exchange(nullptr)) return SessRef(kept);
    return AllocateSession();
}

void CFixConn::KeepPushSession(SessRef sess) {
    // Kept only while nobody else holds it and the callback left nothing on
    // it; otherwise the reference goes and the pool resets the session.
    if (!sess || sess->GetRef() != 1 || !sess->KeepsOnlyPush()) return;
    sess->ClearPush();
    if (IsClosing()) return;
    if (CFixSession* old = m_push_sess.exchange(sess.release())) old->Release();
    // A close that began meanwhile may have emptied the slot before this
    // session went in: it goes now.
    if (IsClosing()) DropPushSession();
}

void CFixConn::DropPushSession() {
    if (CFixSession* kept = m_push_sess.exchange(nullptr)) kept->Release();
}

void CFixConn::OnPublish(CIOBuffer* packet, int64_t recv_us) {
    GData* g = GData::Get();
    if (g == nullptr) return;
    CIOBuffer* decoded = nullptr;
    const char* h = packet->GetData();
    const uint32_t len = qzbaselib::HeadGetLen(h);
    // Compressed pushes are inflated into room for 20,480 bytes; one
    // that does not inflate or needs more is dropped.
    if ((qzbaselib::HeadGetEnc(h) & qzbaselib::kEncCompressed) != 0) {
        decoded = g->GetZip() != nullptr ? g->GetZip()->Allocate(0) : nullptr;
        if (decoded == nullptr || decoded->GetCapacity() < kPacketHeadSize + kPushUnzipSize + 1) {
            if (decoded != nullptr) decoded->Release();
            CommLog(kCommInfo, 0, this, "recv publish packet, no buffer to uncompress, dropped");
            return;
        }
        uint64_t out_len = kPushUnzipSize;
        const int rc = qzbaselib::InflateZlib(decoded->GetData() + kPacketHeadSize, out_len,
                                              packet->GetBody(), len - kPacketHeadSize);
        if (rc != qzbaselib::kInflateOk) {
            CommLog(kCommInfo, 0, this,
                    Format("recv publish packet uncompress failed, packet dropped. len:%u, "
                           "zlib:%d, socket:%s",
                           len, rc, GetSocketDesc().c_str()));
            decoded->Release();
            return;
        }
        std::memcpy(decoded->GetData(), h, kPacketHeadSize);
        qzbaselib::HeadSetLen(decoded->GetData(), static_cast<uint32_t>(kPacketHeadSize + out_len));
        qzbaselib::HeadSetEnc(decoded->GetData(), static_cast<uint8_t>(qzbaselib::HeadGetEnc(h) &
                                                                       ~qzbaselib::kEncCompressed));
        decoded->SetUsed(kPacketHeadSize + out_len);
        decoded->GetData()[kPacketHeadSize + out_len] = '\0';
        packet = decoded;
        h = packet->GetData();
    }
    struct Releaser {
        CIOBuffer* b;
        ~Releaser() {
            if (b != nullptr) b->Release();
        }
    } release_decoded{decoded};

    // Struct pushes have no handler here.
    if ((qzbaselib::HeadGetMark(h) & qzbaselib::kMarkStruct) != 0) {
        CommLog(kCommDebug, 0, this, "recv struct publish packet, no handler, dropped");
        return;
    }
    // The subscription, by a direct scan for tag 384 (no full parse of a
    // push nobody waits for).
    const char* body = packet->GetBody();
    const int64_t body_len = static_cast<int64_t>(packet->GetUsed() - kPacketHeadSize);
    int64_t id_len = 0;
    const char* id_ptr = qzbaselib::Qz_GetData(body, body_len, kTagSubsId, &id_len);
    if (id_ptr == nullptr || id_len <= 0) {
        CommLog(kCommDebug, 0, this, "recv publish packet without subs id, dropped");
        return;
    }
    const std::string_view id(id_ptr, static_cast<size_t>(id_len));
    SessRef sub = m_subs.BeginPush(id);
    if (!sub) return;  // unknown or cancelled: dropped
    // The push in progress ends here, whatever happens below.
    struct PushDone {
        FixSubscriptionTable& table;
        ~PushDone() { table.EndPush(); }
    } push_done{m_subs};

    // System pushes: function 14 removes the subscription; others are
    // ignored.
    if ((qzbaselib::HeadGetDef(h) & qzbaselib::kDefSys) != 0) {
        int64_t func_len = 0;
        const char* func = qzbaselib::Qz_GetData(body, body_len, kTagFunc, &func_len);
        if (func == nullptr || std::string_view(func, static_cast<size_t>(func_len)) != "14")
            return;
        CommLog(kCommInfo, 0, this,
                Format("subscribe remove by server down, subid: %lld",
                       static_cast<long long>(sub->GetSubsHandle())));
        // Out of the map first: nothing of it is delivered after type 4.
        m_subs.Remove(id, sub.get());
        sub->CallPush(FIX_PUB_TYPE_SERVER_REMOVE);
        return;
    }
    // Data: the connection's push session holding the push as its row 0
    // (kept from the previous push when the callback left it as it was).
    SessRef push = TakePushSession();
    if (!push) return;
    push->PreparePush(*sub.get());
    if (push->AddAnswer(packet)) push->CallPush(FIX_PUB_TYPE_DATA, recv_us, &m_push_end_us);
    KeepPushSession(std::move(push));
}

void CFixConn::ResubscribeAll() {
    // A re-subscription cut short by another loss parks its subscription
    // again; when the connection is back and authenticated by the time it
    // is parked (the next re-authentication may have looked already), it
    // is sent again from here.
    for (int round = 0; round < 8; ++round) {
        if (m_recv.IsStopRequested() || IsClosing()) return;
        std::vector<SessRef> parked = m_subs.TakeParked();
        bool reparked = false;
        for (SessRef& s : parked) {
            if (Resubscribe(s.get()) == ResubscribeResult::kReparked) reparked = true;
        }
        if (!reparked || !IsAuthenticated()) return;
    }
}

CFixConn::ResubscribeResult CFixConn::Resubscribe(CFixSession* parked) {
    SessRef fresh = AllocateSession();
    if (!fresh) {
        CommLog(kCommError, 0, this,
                Format("failed to resubscribe, fixconn is null, handle: %lld, func:%s, condi:%s, "
                       "pkid:%lld",
                       static_cast<long long>(parked->GetSubsHandle()), parked->GetFunc().c_str(),
                       parked->GetCondition().c_str(), 0LL));
        return ResubscribeResult::kFailed;
    }
    fresh->CreateReq(parked->GetFunc());
    fresh->CopySubscription(*parked);
    fresh->SetThird(0);
    const bool ok = fresh->Subscribe(parked->GetSubsHandle(), parked->GetPushCallback(),
                                     parked->GetPushUser(), true);
    if (ok) {
        fresh->CallPush(FIX_PUB_TYPE_RESUBS_OK);
        CommLog(kCommInfo, 0, this,
                Format("successfully resubscribe, handle: %lld, func:%s, socket:%s",
                       static_cast<long long>(parked->GetSubsHandle()), parked->GetFunc().c_str(),
                       GetSocketDesc().c_str()));
        return ResubscribeResult::kRestored;
    }
    if (fresh->IsSubsCancelled()) {
        // Unsubscribed meanwhile, or its owner holds it no more: nobody is
        // left to tell.
        CommLog(kCommInfo, 0, this,
                Format("resubscribe dropped, handle: %lld, func:%s, msg:%s, socket:%s",
                       static_cast<long long>(parked->GetSubsHandle()), parked->GetFunc().c_str(),
                       fresh->GetErrMsg().c_str(), GetSocketDesc().c_str()));
        return ResubscribeResult::kDropped;
    }
    if (fresh->IsConnectLost()) {
        // The connection went down (or the answer never came) while the
        // request was out: the server holds nothing of it. The subscription
        // waits for the next re-authentication instead of being given up.
        m_subs.Repark(parked);
        CommLog(kCommInfo, 0, this,
                Format("resubscribe cut short by a connection loss, parked for the next "
                       "reconnect, handle: %lld, func:%s, msg:%s, socket:%s",
                       static_cast<long long>(parked->GetSubsHandle()), parked->GetFunc().c_str(),
                       fresh->GetErrMsg().c_str(), GetSocketDesc().c_str()));
        return ResubscribeResult::kReparked;
    }
    CommLog(kCommError, 0, this,
            Format("failed to resubscribe, handle: %lld, func:%s, code:%i, msg:%s, socket:%s",
                   static_cast<long long>(parked->GetSubsHandle()), parked->GetFunc().c_str(),
                   static_cast<int>(fresh->GetCode()), fresh->GetErrMsg().c_str(),
                   GetSocketDesc().c_str()));
    fresh->CallPush(FIX_PUB_TYPE_RESUBS_FAIL);
    return ResubscribeResult::kFailed;
}

}  // namespace fixapi
