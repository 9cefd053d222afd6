/*
 * Builds one request packet at a time, sends it on its bound connection, waits for the answer
 * rows, and serves reads of those rows. A caller goes CreateReq, the Set calls, then Run (send and
 * wait) or AsyncRun (send only), then the Get calls, with Run called again to step through rows.
 * The receive thread feeds AddAnswer or AddCompressedAnswer, which append rows under m_rows_lock
 * and, on the packet that ends the answer, run Complete: it sets m_complete, signals m_event and
 * calls the reply callback. Code and message are guarded by m_info_lock; the flags that pass
 * between threads are atomics.
 */
#include "fix_session.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fix_ans_item.h"
#include "fix_conn.h"
#include "gdata.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_text.h"
#include "qzcom/packet/packet_zip.h"
#include "qzcom/runtime/charset.h"
#include "qzcom/runtime/clock.h"

namespace fixapi {

using qzbaselib::CIOBuffer;

namespace {
// Tags read from answer rows (code, message) and the token tag, which is both written into
// requests and read back from answers.
constexpr int kTagCode = 507;
constexpr int kTagMessage = 508;
constexpr int kTagToken = 64;
constexpr char kHeadSeparator = '|';
// Atomic, so the test hook can change the cap while receive threads read it.
std::atomic<uint64_t> g_max_answer_bytes{kMaxAnswerBytes};
}  // namespace

// A value of 0 puts back kMaxAnswerBytes rather than a cap that would refuse every answer.
void CFixSession::SetMaxAnswerBytesForTest(uint64_t bytes) {
    g_max_answer_bytes.store(bytes > 0 ? bytes : kMaxAnswerBytes);
}

// A session is usable only after Reset has loaded its head fields, so the constructor runs it.
CFixSession::CFixSession(qzbaselib::CQzResMgrBase* owner) : qzbaselib::CQzRes(owner) { Reset(); }

// Releasing each RowRef lets its item go back to its pool, or be freed, as its count allows.
CFixSession::~CFixSession() {
    std::lock_guard<std::mutex> guard(m_rows_lock);
    m_rows.clear();
    m_spare_row.reset();
}

void CFixSession::Reset() {
    m_type = 0;
    m_system = 0;
    m_created = 0;
    m_sent = 0;
    // SetResult also raises m_result_set, so the flag is cleared again further down; without that,
    // KeepsOnlyPush would be false after every Reset.
    SetResult(kCodeInit, "init state, no req");
    m_func.clear();
    m_force_send = 0;
    m_row_count.store(0);
    m_conn.store(nullptr);
    m_packet_id.store(0);
    m_timeout_us = 60LL * 1000000;
    m_replied.store(false);
    {
        std::lock_guard<std::mutex> guard(m_rows_lock);
        m_rows.clear();
        m_answer_bytes = 0;
    }
    m_answer_too_large.store(false);
    m_request.Reset();
    m_connect_down.store(false);
    m_complete.store(false);
    m_waiting.store(false);
    m_current_row = 0;
    m_event.Reset();
    m_start_time = 0;
    m_user_text.clear();
    m_reply_on = 1;
    m_user_data = nullptr;
    m_push_type.store(0);
    m_subs_handle.store(-1);
    {
        std::lock_guard<std::mutex> guard(m_info_lock);
        m_subs_id.clear();
        m_route.clear();
    }
    m_condition.clear();
    m_subs_pkid = 0;
    m_push_cb = nullptr;
    m_push_user = nullptr;
    m_subs_pending.store(false);
    m_subs_cancelled.store(false);
    m_route_stamp = 0;
    m_result_set.store(false);
    m_spare_row.reset();
    m_head_stale = false;
    m_head_text.clear();
    m_head_token.clear();
    m_reply = nullptr;
    // Without global data the head fields stay empty and the third flag falls back to 1.
    if (GData* g = GData::Get()) {
        m_third = g->third_flag;
        GData::CleanHeadTextInto(g->def_operator, m_head_operator);
        GData::CleanHeadTextInto(g->def_channel, m_head_channel);
        GData::CleanHeadTextInto(g->def_branch, m_head_branch);
        GData::CleanHeadTextInto(g->def_dest_branch, m_head_dest_branch);
    } else {
        m_third = 1;
        m_head_operator.clear();
        m_head_channel.clear();
        m_head_branch.clear();
        m_head_dest_branch.clear();
    }
}

// The timeout is compared with the 60-second default that Reset restores, so any SetTimeout call,
// even one setting 60 again through a different path, counts only when it changed the value.
bool CFixSession::KeepsOnlyPush() const {
    // What Reset restores and a callback could have changed through the
    // session's handle; any of it sends the session back to the pool.
    return m_created == 0 && m_sent == 0 && m_type == 0 && m_system == 0 && m_force_send == 0 &&
           m_func.empty() && m_packet_id.load() == 0 && m_timeout_us == 60LL * 1000000 &&
           !m_replied.load() && !m_answer_too_large.load() && !m_connect_down.load() &&
           !m_complete.load() && !m_waiting.load() && m_current_row == 0 && m_user_text.empty() &&
           m_reply_on == 1 && m_user_data == nullptr && m_reply == nullptr &&
           !m_subs_pending.load() && !m_subs_cancelled.load() && m_route_stamp == 0 &&
           m_condition.empty() && !m_result_set.load();
}

// The condition is left out on purpose, as the header explains; only the four fields a push
// callback reads are copied.
void CFixSession::PreparePush(const CFixSession& sub) {
    m_subs_pkid = sub.m_subs_pkid;
    m_subs_handle.store(sub.m_subs_handle.load());
    m_push_user = sub.m_push_user;
    m_push_cb = sub.m_push_cb;
}

// Marking the head stale means the next CreateReq calls ReloadHead before it builds a head.
void CFixSession::ClearPush() {
    {
        std::lock_guard<std::mutex> guard(m_rows_lock);
        // The row's item is kept when nothing else holds it; its packet lets
        // the receive buffer go now.
        if (m_rows.size() == 1 && m_rows.front()->GetRef() == 1 && !m_spare_row) {
            // The item is kept only when it is the single row and only m_rows holds it (count 1),
            // so no reader still sees it; AddAnswer takes it from m_spare_row for the next push.
            m_spare_row = std::move(m_rows.front());
            m_spare_row->Reset();
        }
        m_rows.clear();
        m_answer_bytes = 0;
    }
    m_row_count.store(0);
    m_subs_handle.store(-1);
    m_subs_pkid = 0;
    m_push_cb = nullptr;
    m_push_user = nullptr;
    m_head_stale = true;
}

// Rebinding refreshes the connection's head token and third flag; it also resets m_start_time to
// now.
void CFixSession::ReloadHead() {
    m_head_stale = false;
    if (GData* g = GData::Get()) {
        GData::CleanHeadTextInto(g->def_operator, m_head_operator);
        GData::CleanHeadTextInto(g->def_channel, m_head_channel);
        GData::CleanHeadTextInto(g->def_branch, m_head_branch);
        GData::CleanHeadTextInto(g->def_dest_branch, m_head_dest_branch);
    }
    if (CFixConn* conn = m_conn.load()) Bind(conn, conn->GetHeadToken(), conn->GetThirdFlag());
}

// The head token is cleaned into m_head_token the same way as the default head fields.
void CFixSession::Bind(CFixConn* conn, const std::string& head_token, uint8_t third_flag) {
    m_conn.store(conn);
    m_third = third_flag;
    m_start_time = qzbaselib::GetMonoTimeUs();
    GData::CleanHeadTextInto(head_token, m_head_token);
}

// m_waiting is raised here, so a Run after a fresh CreateReq waits for an answer. The code is set
// directly, not through SetResult, so m_result_set stays as it was.
void CFixSession::ClearAnswers() {
    m_row_count.store(0);
    m_complete.store(false);
    m_waiting.store(true);
    m_current_row = 0;
    m_event.Reset();
    m_replied.store(false);
    {
        std::lock_guard<std::mutex> info(m_info_lock);
        m_code = kCodeInit;
    }
    m_answer_too_large.store(false);
    std::lock_guard<std::mutex> guard(m_rows_lock);
    m_rows.clear();
    m_answer_bytes = 0;
}

// Always returns true; any earlier rows and completion state are dropped before the new head is
// built.
bool CFixSession::CreateReq(const std::string& func) {
    if (m_head_stale) ReloadHead();
    m_func = func;
    ClearAnswers();
    CreateHead();
    m_created = 1;
    m_sent = 0;
    return true;
}

// Uses the packet id stored at this point, which is 0 after Reset; Send writes the real id into
// the request separately. With operator "op", channel "ch", token "tk", branches "b1" and "b2" and
// id 0, the text is "5|op|ch|tk|b1|b2|0|0|"; snprintf cuts anything past 1023 characters.
void CFixSession::CreateHead() {
    char text[1024];
    // Version 5; after the packet id come the head number (0) and the extra
    // text (empty).
    std::snprintf(text, sizeof text, "5%c%s%c%s%c%s%c%s%c%s%c%llu%c0%c", kHeadSeparator,
                  m_head_operator.c_str(), kHeadSeparator, m_head_channel.c_str(), kHeadSeparator,
                  m_head_token.c_str(), kHeadSeparator, m_head_branch.c_str(), kHeadSeparator,
                  m_head_dest_branch.c_str(), kHeadSeparator,
                  static_cast<unsigned long long>(m_packet_id.load()), kHeadSeparator,
                  kHeadSeparator);
    m_head_text = text;
    m_request.Reset();
    m_request.SetHead(m_head_text.c_str());
    m_request.CreateHead(m_func.c_str(), -1);
    // Function "10" is sent as a system request: no debug/ESB clearing in Send and no reply
    // callback.
    if (m_func == "10") m_system = 1;
}

// Items can be set only between CreateReq and Send; a null value is stored as an empty string.
bool CFixSession::SetItem(int tag, const char* value) {
    if (!m_created || m_sent) return false;
    return m_request.SetItem(tag, value != nullptr ? value : "");
}

bool CFixSession::SetLong(int tag, int32_t value) {
    if (!m_created || m_sent) return false;
    return m_request.SetItem(tag, value);
}

bool CFixSession::SetInt64(int tag, int64_t value) {
    if (!m_created || m_sent) return false;
    return m_request.SetItem(tag, value);
}

bool CFixSession::SetItemBuf(const void* data, int64_t length) {
    if (!m_created || m_sent) return false;
    return m_request.SetItemBuf(data, length);
}

// Checks run in order (already sent, not created, no connection), each logged at debug level and
// returning false without touching the code.
bool CFixSession::Send() {
    GData* g = GData::Get();
    auto debug_log = [&](const char* text) {
        if (g != nullptr) g->CommLog(kCommDebug, m_packet_id.load(), this, text);
    };
    if (m_sent) {
        debug_log("sess send failed, m_bSend == true");
        return false;
    }
    if (!m_created) {
        debug_log("sess send failed, m_bCreateData == false");
        return false;
    }
    CFixConn* conn = m_conn.load();
    if (conn == nullptr) {
        debug_log("sess send failed, m_pFixConn == null");
        return false;
    }
    // Each send takes a fresh id from the connection; the waiting map and answer matching rely on
    // it.
    const int64_t id = conn->NextPacketId();
    m_packet_id.store(id);
    m_request.SetPacketId(static_cast<uint32_t>(id));
    m_request.SetAns(false);
    m_request.SetDataType(m_type);
    m_request.SetSys(m_system != 0);
    m_request.SetSystemId(static_cast<uint8_t>(g == nullptr ? 0 : g->system_id));
    m_request.SetNodeId(static_cast<uint16_t>(g == nullptr ? 0 : g->node_id));
    // A token held by the connection, often one learned from an earlier answer, travels as tag 64.
    const std::string token = conn->GetToken();
    if (!token.empty()) m_request.SetItem(kTagToken, token.c_str());
    m_request.Set3rd(m_third != 0);
    if (!m_system) {
        m_request.SetDebug(false);
        m_request.SetESB(false);
    }
    if (m_route_stamp != 0) m_request.SetNeedRouteStamp(true);
    // The session enters the waiting map before its bytes are written, so an answer that arrives
    // before Send returns still finds it. Type 3 requests are not registered at all.
    if (m_type != 3) conn->AddWaitingSession(this);
    m_request.SetLevel(0);
    CIOBuffer* buffer = m_request.GetBuffer();
    if (buffer == nullptr) {
        debug_log("sess send failed, pBufferWrite == null");
        conn->RemoveWaitingSession(this);
        return false;
    }
    const int length = static_cast<int>(buffer->GetUsed());
    const int written = conn->Send(buffer->GetData(), length, m_force_send != 0);
    if (g != nullptr && !m_system && g->comm_log.Wants(kCommComm)) {
        g->CommLogDump(kCommComm, id, this,
                       written == length ? "sess send req ok" : "sess send req failed", buffer);
    }
    // A short write counts as failure: the waiting entry is removed and the code becomes
    // kCodeSendFail.
    if (written == length) return true;
    conn->RemoveWaitingSession(this);
    {
        std::lock_guard<std::mutex> info(m_info_lock);
        m_code = kCodeSendFail;
    }
    if (g != nullptr) g->CommLogDump(kCommInfo, id, this, "sess send failed", buffer);
    return false;
}

// The first call sends and waits and returns the complete flag; each later call, with m_waiting
// false, steps m_current_row. With three rows: the first call leaves row 0 current, the next two
// return true for rows 1 and 2, and the fourth returns false.
bool CFixSession::Run() {
    GData* g = GData::Get();
    auto fail = [&](int64_t code, const char* text) {
        const std::string message = std::string(text) + FuncSuffix();
        SetResult(code, message);
        if (g != nullptr) g->CommLog(kCommError, m_packet_id.load(), this, message);
        return false;
    };
    const int64_t begin = qzbaselib::GetMonoTimeUs();
    // The connection stays alive while this call uses it, even when another
    // thread closes it meanwhile (the close wakes the wait below).
    const ConnRef use = ConnRef::Share(m_conn.load());
    CFixConn* conn = use.get();
    // The receive thread reads the answers: inside one of its callbacks a
    // wait could only run into its timeout while every push stalls.
    const bool must_wait = !m_sent || m_waiting.load();
    if (must_wait && conn != nullptr && !conn->IsSyncMode() && conn->IsReceiveThread()) {
        return fail(kCodeOnRecvThread,
                    "sess more failed, can not wait for reply on the receive thread, func:[");
    }
    if (!m_sent) {
        m_waiting.store(true);
        const bool ok = Send();
        // m_sent is set even when Send failed, so a retry needs a new CreateReq.
        m_sent = 1;
        m_created = 0;
        if (!ok) return fail(kCodeSendFail, "sess more failed, send req data failed, func:[");
    }
    if (!m_waiting.load()) {
        ++m_current_row;
        if (m_current_row < m_row_count.load()) {
            StoreRowToken(conn, m_current_row);
            return true;
        }
        return false;
    }

    bool signalled = false;
    if (conn != nullptr && conn->IsSyncMode()) {
        // No receive thread: read our own answers (one reader at a time; an
        // answer read by another caller reaches this session through the
        // waiting map). The wait ends at the session timeout, or at once
        // when the socket has gone.
        const int64_t limit = m_timeout_us > 0 ? begin + m_timeout_us : INT64_MAX;
        while (!m_complete.load()) {
            if (conn->GetSocket() < 0) {
                m_connect_down.store(true);
                break;
            }
            // A false read is retried after 10 ms until the answer completes or the limit passes.
            if (!conn->RecvPacketSync(limit)) {
                if (m_complete.load()) break;
                if (qzbaselib::GetMonoTimeUs() >= limit) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (qzbaselib::GetMonoTimeUs() >= limit) break;
        }
        signalled = m_complete.load();
    } else if (m_timeout_us <= 0) {
        signalled = m_event.Wait(qzbaselib::CQzEvent::kInfinite);
    } else {
        // With a 60 s timeout and 2.5 ms already spent, left_us is 59,997,500, which gives 59,997
        // ms. Below 1 ms the wait is rounded up to 1, so the timeout never turns into a
        // zero-length wait.
        const int64_t left_us = m_timeout_us - (qzbaselib::GetMonoTimeUs() - begin);
        const int64_t left_ms = left_us / 1000 < 1 ? 1 : left_us / 1000;
        signalled = m_event.Wait(static_cast<unsigned>(left_ms));
    }
    // Clearing the event keeps a stale signal from satisfying the next wait on this session.
    m_event.Reset();
    m_waiting.store(false);
    if (!signalled && m_complete.load()) signalled = true;  // completed as the wait ended
    if (signalled) {
        m_current_row = 0;
        StoreRowToken(conn, 0);
        // Fail and FailTimeout also set complete and signal, so a failed request arrives here as
        // complete; the session code tells the outcome apart.
        return m_complete.load();
    }
    // The request is given up: its entry leaves the waiting map, so a late
    // answer can neither complete a later request of this session nor stay
    // behind until the connection closes.
    if (conn != nullptr) conn->RemoveWaitingSession(this);
    // A connection loss seen in sync mode, or through Fail, is reported apart from a plain
    // timeout.
    if (m_connect_down.load()) {
        return fail(kCodeConnDown, "sess more failed, connect down on wait reply, func:[");
    }
    return fail(kCodeWaitTimeout, "sess more failed, wait for reply timeout, func:[");
}

// Sends without waiting: m_waiting stays false and answers reach the caller through the reply
// callback. A second call returns true without sending again.
bool CFixSession::AsyncRun() {
    if (m_sent) return true;
    m_waiting.store(false);
    const bool ok = Send();
    m_sent = 1;
    m_created = 0;
    if (!ok) {
        const std::string message = "async send req data failed, func:[" + FuncSuffix();
        SetResult(kCodeSendFail, message);
        if (GData* g = GData::Get()) g->CommLog(kCommError, m_packet_id.load(), this, message);
        return false;
    }
    return true;
}

// The tag-64 token of a non-struct row becomes the connection's token, so the next Send carries
// it.
void CFixSession::StoreRowToken(CFixConn* conn, int row) {
    if (conn == nullptr) return;
    RowRef item = TakeRow(row);
    if (!item) return;
    if (!item->Packet().IsStruct()) {
        std::string token;
        if (item->Packet().GetItemEx(kTagToken, token) && !token.empty()) conn->SetToken(token);
    }
}

// The shared reference keeps the item alive after the lock is dropped, even if the receive thread
// clears m_rows meanwhile.
RowRef CFixSession::TakeRow(int row) {
    std::lock_guard<std::mutex> guard(m_rows_lock);
    if (row < 0) row = m_current_row;
    if (row < 0 || static_cast<size_t>(row) >= m_rows.size()) return RowRef();
    return RowRef::Share(m_rows[static_cast<size_t>(row)].get());
}

size_t CFixSession::RowCount() {
    std::lock_guard<std::mutex> guard(m_rows_lock);
    return m_rows.size();
}

// Returns false once the session is unbound or an answer has gone over the cap; every later packet
// of that answer is refused.
bool CFixSession::AddAnswer(CIOBuffer* packet, bool complete_on_end) {
    if (m_conn.load() == nullptr || m_answer_too_large.load()) return false;
    GData* g = GData::Get();
    RowRef item =
        m_spare_row ? std::move(m_spare_row) : RowRef(g != nullptr ? g->AllocAnsItem() : nullptr);
    if (!item || g == nullptr) return false;
    // From its second row on, a packet in a buffer much larger than itself
    // (the receive buffers come in size classes) is copied into one of its
    // own size, so that a long answer holds little more than its wire bytes.
    // The first row (and so every push, an answer of one row) is held as it
    // came: nothing is allocated for it.
    CIOBuffer* held = packet;
    // For example, a second row of 300 bytes in a 4096-byte buffer (4096 > 300 + 64) is copied
    // into a buffer sized for 300 bytes, and only that buffer's capacity counts toward the cap.
    if (m_row_count.load() > 0 && packet->GetCapacity() > packet->GetUsed() + kRowSlack) {
        if (CIOBuffer* tight = g->AllocRowBuffer(packet->GetUsed())) {
            std::memcpy(tight->GetData(), packet->GetData(), packet->GetUsed());
            tight->SetUsed(packet->GetUsed());
            held = tight;
        }
    }
    const bool loaded = item->Packet().InitPacket(held);
    if (held != packet) held->Release();  // the row holds its own reference
    if (!loaded) return false;
    const uint64_t held_bytes = item->Packet().GetBuffer() != nullptr
                                    ? item->Packet().GetBuffer()->GetCapacity()
                                    : packet->GetCapacity();
    const uint8_t def = qzbaselib::HeadGetDef(packet->GetData());
    std::vector<RowRef> dropped;  // released after the lock
    {
        std::lock_guard<std::mutex> guard(m_rows_lock);
        // Each row costs its buffer capacity plus 256 bytes; the cap applies to the running total
        // of the whole answer.
        m_answer_bytes += held_bytes + kAnswerRowCost;
        if (m_answer_bytes > g_max_answer_bytes.load()) {
            // The rows are swapped out and released only when dropped goes out of scope, after the
            // lock is released.
            dropped.swap(m_rows);
            m_answer_bytes = 0;
            m_answer_too_large.store(true);
        } else {
            m_rows.push_back(std::move(item));
        }
    }
    // The session is not completed here; the caller sees false and decides.
    if (m_answer_too_large.load()) {
        m_row_count.store(0);
        return false;
    }
    // Packets flagged kDefNoRow are stored but not counted as rows.
    if ((def & qzbaselib::kDefNoRow) == 0) ++m_row_count;
    if ((def & qzbaselib::kDefEnd) == 0 || !complete_on_end) return true;
    Complete((def & qzbaselib::kDefCode) != 0);
    return true;
}

// For three counted rows where the last one carries the code, GetCount becomes 2, so the code
// packet is not read as data.
void CFixSession::Complete(bool last_has_code) {
    if (last_has_code) {
        int64_t n = m_row_count.load();
        m_row_count.store(n > 0 ? n - 1 : 0);
    }
    // A subscribe answer registers its subscription before anyone is woken
    // (rows are read by one thread at a time), so the pushes that follow it
    // find the subscription.
    if (m_subs_pending.load()) RecordSubscription();
    m_complete.store(true);
    // The event is signalled before the reply callback, so a waiting Run can go on while the
    // callback runs.
    m_event.Set();
    CallReply(1);
}

// The compressed body must be non-empty, within the runtime's zip buffer size, and the session
// must be bound.
bool CFixSession::AddCompressedAnswer(const char* body, uint64_t length, uint8_t level,
                                      bool outer_end) {
    if (body == nullptr || length == 0) return false;
    GData* g = GData::Get();
    if (m_conn.load() == nullptr) {
        if (g != nullptr) {
            g->CommLog(kCommError, m_packet_id.load(), this,
                       "sess unzip buf failed, m_pFixConn == null");
        }
        return false;
    }
    if (g == nullptr) return false;
    // Compressed answers are bounded by the runtime's compressed-data limit.
    if (length > qzbaselib::GDataBase::GetZipBufferSize()) return false;
    CIOBuffer* output = qzbaselib::InflateAnswerBody(body, length, g->GetZip());
    if (output == nullptr) return false;
    // The answer is complete only with the outer packet that ends it: inner
    // packets are appended without completing, and the last one decides
    // whether the final row carries the code.
    bool last_end_code = false;
    bool added = true;
    const bool ok =
        qzbaselib::SplitAnswerPackets(output, g->GetFixBuffer(), level, [&](CIOBuffer* inner) {
            // AddAnswer comes first in the &&, so every inner packet is still offered after one
            // fails; added only records that a failure happened.
            added = AddAnswer(inner, false) && added;
            const uint8_t def = qzbaselib::HeadGetDef(inner->GetData());
            // Only the last inner packet's flags survive the loop; they decide whether Complete
            // removes a code row.
            last_end_code = (def & qzbaselib::kDefEnd) != 0 && (def & qzbaselib::kDefCode) != 0;
        });
    // The inflated buffer is released once split; rows that were kept hold their own references.
    output->Release();
    if (!ok || !added) return false;
    if (outer_end) Complete(last_end_code);
    return true;
}

void CFixSession::SetResult(int64_t code, std::string_view text) {
    std::lock_guard<std::mutex> guard(m_info_lock);
    m_code = code;
    m_message.assign(text.data(), text.size());  // reuses the pooled session's storage
    m_result_set.store(true);
}

int64_t CFixSession::GetSessionCode() const {
    std::lock_guard<std::mutex> guard(m_info_lock);
    return m_code;
}

std::string CFixSession::GetMessage() const {
    std::lock_guard<std::mutex> guard(m_info_lock);
    return m_message;
}

// Marks the session as lost with its connection and wakes any waiter; Run then returns true, and
// the code holds the failure.
void CFixSession::Fail(int64_t code, const std::string& text) {
    SetResult(code, text);
    m_connect_down.store(true);
    m_complete.store(true);
    m_event.Set();
}

// Unlike Fail, this keeps the previous message and leaves m_result_set untouched.
void CFixSession::FailTimeout(int64_t code) {
    {
        std::lock_guard<std::mutex> guard(m_info_lock);
        m_code = code;
    }
    m_connect_down.store(true);
    m_complete.store(true);
    m_event.Set();
}

// Callbacks are skipped for system requests and when replies are off; a callback set on the
// session takes precedence over the global default.
void CFixSession::CallReply(int64_t end) {
    if (m_system || !m_reply_on) return;
    FixReplyCallback cb = m_reply;
    GData* g = GData::Get();
    if (cb == nullptr && g != nullptr) cb = g->default_reply.load();
    if (cb == nullptr) return;
    // One end call per request, whoever completes it (answer, failure,
    // close).
    if (end != 0 && m_replied.exchange(true)) return;
    CFixConn* conn = m_conn.load();
    const int64_t start = qzbaselib::GetMonoTimeUs();
    try {
        cb(ToHandle(conn), reinterpret_cast<HANDLE_SESSION>(this), end);
        // Callback time is reported to the connection only when the callback returned normally.
        if (conn != nullptr) conn->OnCallbackDone(start);
    } catch (const std::exception& e) {
        if (g != nullptr) {
            g->CommLog(kCommError, m_packet_id.load(), this,
                       std::string("reply callback threw an exception: ") + e.what());
        }
    } catch (...) {
        if (g != nullptr) {
            g->CommLog(kCommError, m_packet_id.load(), this,
                       "reply callback threw an exception: unknown");
        }
    }
}

// When row 0 carries a code, the code comes from the last row: with three rows, tag 507 is read
// from row 2, then from row 0, then the session code is used. Otherwise tag 507 is read from the
// current row.
int64_t CFixSession::GetCode() {
    std::string v;
    const size_t rows = RowCount();
    RowRef first = TakeRow(0);
    const bool first_has_code = first && first->Packet().HasCode();
    first.reset();
    if (rows > 0 && first_has_code) {
        if (GetItemEx(kTagCode, static_cast<int>(rows - 1), v)) {
            return qzbaselib::ParseInt64(v.data(), v.size());
        }
        if (rows < 2) return GetSessionCode();
        if (GetItemEx(kTagCode, 0, v)) return qzbaselib::ParseInt64(v.data(), v.size());
        return GetSessionCode();
    }
    if (GetItemEx(kTagCode, -1, v)) return qzbaselib::ParseInt64(v.data(), v.size());
    return GetSessionCode();
}

// Follows the same row order as GetCode for tag 508; without one it falls back to the session
// message, or to a fixed text for an async timeout.
std::string CFixSession::GetErrMsg() {
    std::string v;
    const size_t rows = RowCount();
    RowRef first = TakeRow(0);
    const bool first_has_code = first && first->Packet().HasCode();
    first.reset();
    bool found = false;
    if (rows > 0 && first_has_code) {
        found = GetItemEx(kTagMessage, static_cast<int>(rows - 1), v);
        if (!found && rows >= 2) found = GetItemEx(kTagMessage, 0, v);
    } else {
        found = GetItemEx(kTagMessage, -1, v);
    }
    if (found) return v;
    std::lock_guard<std::mutex> guard(m_info_lock);
    if (m_code == kCodeAsyncTimeout) return "async wait for reply timeout";
    return m_message;
}

// Client charset 1 means gbk is converted to utf-8; any other client charset means utf-8 is
// converted to gbk. A failed conversion returns the text unchanged.
std::string CFixSession::ToClientCharset(const std::string& text) {
    CFixConn* conn = m_conn.load();
    if (conn == nullptr) return text;
    const int server = conn->GetServerCharset();
    const int client = conn->GetClientCharset();
    if (server == client) return text;
    std::string out, error;
    const bool to_utf8 = client == 1;
    if (qzbaselib::ConvertCharset(text, out, to_utf8 ? "gbk" : "utf-8", to_utf8 ? "utf-8" : "gbk",
                                  error) < 0) {
        return text;
    }
    return out;
}

// A missing row or tag clears out and returns false; conversion happens only when a value was
// found and the charsets differ.
bool CFixSession::GetItemEx(int tag, int row, std::string& out) {
    RowRef item = TakeRow(row);
    if (!item) {
        out.clear();
        return false;
    }
    std::string_view view;
    const bool found = item->Packet().GetItemEx(tag, view);
    CFixConn* conn = m_conn.load();
    const bool convert =
        found && conn != nullptr && conn->GetServerCharset() != conn->GetClientCharset();
    if (!found) {
        out.clear();
    } else if (convert) {
        out = ToClientCharset(std::string(view));
    } else {
        out.assign(view.data(), view.size());
    }
    return found;
}

std::string CFixSession::GetItem(int tag, int row) {
    std::string out;
    GetItemEx(tag, row, out);
    return out;
}

// A missing row and a value of 0 both give 0.
int32_t CFixSession::GetInt(int tag, int row) {
    RowRef item = TakeRow(row);
    if (!item) return 0;
    const int32_t v = item->Packet().GetInt(tag);
    return v;
}

int64_t CFixSession::GetLong(int tag, int row) {
    RowRef item = TakeRow(row);
    if (!item) return 0;
    const int64_t v = item->Packet().GetLong(tag);
    return v;
}

// An empty payload also gives false.
bool CFixSession::GetItemBuf(int row, std::string& out) {
    out.clear();
    RowRef item = TakeRow(row);
    if (!item) return false;
    int64_t length = 0;
    const char* data = item->Packet().GetItemBuf(length);
    if (data != nullptr && length > 0) out.assign(data, static_cast<size_t>(length));
    return !out.empty();
}

// The length is returned even when it exceeds capacity and nothing was copied, so a caller can
// size a buffer and try again.
int64_t CFixSession::CopyItemBuf(int row, char* dst, int64_t capacity) {
    RowRef item = TakeRow(row);
    if (!item) return 0;
    int64_t length = 0;
    const char* data = item->Packet().GetItemBuf(length);
    if (data == nullptr) length = 0;
    if (length > 0 && length <= capacity) std::memcpy(dst, data, static_cast<size_t>(length));
    return length;
}

// No reference is taken: the pointer relies on the row staying in m_rows once the lock is dropped.
const char* CFixSession::PeekItemBuf(int row, int64_t& length) {
    length = 0;
    std::lock_guard<std::mutex> guard(m_rows_lock);
    if (row < 0) row = m_current_row;
    if (row < 0 || static_cast<size_t>(row) >= m_rows.size()) return nullptr;
    const char* data = m_rows[static_cast<size_t>(row)]->Packet().GetItemBuf(length);
    if (data == nullptr) length = 0;
    return data;
}

// Returns only the length, without copying the data.
int64_t CFixSession::GetItemBufLength(int row) {
    RowRef item = TakeRow(row);
    if (!item) return 0;
    int64_t length = 0;
    const char* data = item->Packet().GetItemBuf(length);
    return data != nullptr ? length : 0;
}

}  // namespace fixapi
