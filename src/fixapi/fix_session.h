// CFixSession: one request/answer exchange on a connection. The caller gives
// it a function code and tags, sends it, and reads the answer rows (one
// packet per row) the server returns. Pooled in "FixSess" and shared by
// reference count: the caller holds one reference, the connection's waiting
// map another from send until the last answer.
//
// Threads: one caller thread at a time builds, runs and reads the session;
// the receive thread only appends rows (under the rows lock), sets the
// complete flag and signals the answer event.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fix_ref.h"
#include "fixapi.h"
#include "qzcom/packet/io_packet.h"
#include "qzcom/runtime/qz_event.h"
#include "qzcom/runtime/qz_res.h"

namespace fixapi {

class CFixConn;
class CFixSessionAnsItem;
class CFixSession;

// A counted reference to a session: the caller's, the waiting map's, a
// subscription's, the receive loop's while it dispatches.
using SessRef = Ref<CFixSession>;
// A counted reference to an answer row.
using RowRef = Ref<CFixSessionAnsItem>;

// Session codes of local failures.
constexpr int64_t kCodeInit = 1;
constexpr int64_t kCodeSubscribe = -503;
constexpr int64_t kCodeConnReset = -505;
constexpr int64_t kCodeUnzip = -506;
constexpr int64_t kCodeAsyncTimeout = -507;
constexpr int64_t kCodeSendFail = -510;
constexpr int64_t kCodeConnDown = -512;
constexpr int64_t kCodeWaitTimeout = -513;
// An answer packet for the session arrived but could not be read (it does
// not decrypt, or the reader refuses it); the session completes at once.
constexpr int64_t kCodeBadAnswer = -515;
// A synchronous run was asked for on its connection's own receive thread
// (inside a callback), where no answer can arrive while it waits.
constexpr int64_t kCodeOnRecvThread = -516;
// An answer grew beyond kMaxAnswerBytes: its request fails at once and the
// rows it held are freed (later packets of it are dropped as unmatched).
constexpr int64_t kCodeAnswerTooLarge = -517;
// What one answer may hold: the buffers of its packets plus kAnswerRowCost
// for each row (its item and index), 512 MiB.
constexpr uint64_t kMaxAnswerBytes = uint64_t{512} << 20;
constexpr uint64_t kAnswerRowCost = 256;
// Unused bytes a kept answer packet may carry before it is copied into a
// buffer of its own size.
constexpr uint64_t kRowSlack = 64;

class CFixSession : public qzbaselib::CQzRes {
public:
    explicit CFixSession(qzbaselib::CQzResMgrBase* owner = nullptr);
    ~CFixSession() override;

    // Restores every default, releases rows and buffers.
    void Reset() override;
    // True when the last answer packet was refused for the cap on what an
    // answer holds (its rows are freed then).
    bool IsAnswerTooLarge() const { return m_answer_too_large.load(); }
    // Test hook: the cap on what an answer holds (0: kMaxAnswerBytes).
    static void SetMaxAnswerBytesForTest(uint64_t bytes);

    // Binds the session to a connection (start time = now); done by
    // CFixConn::AllocateSession.
    void Bind(CFixConn* conn, const std::string& head_token, uint8_t third_flag);
    // Detaches the session from its connection (the connection is closing);
    // later calls on the session no longer reach the connection.
    void Unbind() { m_conn.store(nullptr); }
    CFixConn* GetConn() const { return m_conn.load(); }

    bool CreateReq(const std::string& func);
    bool CreateReq(int func) { return CreateReq(std::to_string(func)); }
    void ClearAnswers();
    bool SetItem(int tag, const char* value);
    bool SetLong(int tag, int32_t value);
    bool SetInt64(int tag, int64_t value);
    bool SetItemBuf(const void* data, int64_t length);

    bool Send();
    bool Run();
    bool AsyncRun();

    int64_t GetCode();
    std::string GetErrMsg();
    int64_t GetCount() const { return m_row_count.load(); }
    std::string GetItem(int tag, int row);
    bool GetItemEx(int tag, int row, std::string& out);
    int32_t GetInt(int tag, int row);
    int64_t GetLong(int tag, int row);
    // Copies the raw data of the row into out; false when the row has none.
    bool GetItemBuf(int row, std::string& out);
    // Copies the row's raw data into dst when it fits capacity; returns the
    // raw length (0 when none).
    int64_t CopyItemBuf(int row, char* dst, int64_t capacity);
    // Raw length of the row (0 when none).
    int64_t GetItemBufLength(int row);
    // The row's raw data in place (null, length 0 when none): valid while
    // the row stays in the session (a push's row until its callback returns;
    // a complete answer's rows until the next request or the release).
    const char* PeekItemBuf(int row, int64_t& length);

    // Receive-thread entry points. AddAnswer takes its own reference on the
    // packet buffer; with complete_on_end false a last packet is appended
    // without completing the session (inner packets of a compressed answer).
    // AddCompressedAnswer decodes the zlib body holding complete inner
    // packets; `level` is the outer packet's level; the session completes
    // only with the outer packet that ends the answer (outer_end).
    bool AddAnswer(qzbaselib::CIOBuffer* packet, bool complete_on_end = true);
    bool AddCompressedAnswer(const char* body, uint64_t length, uint8_t level, bool outer_end);
    void Fail(int64_t code, const std::string& text);
    void FailTimeout(int64_t code);
    // Calls the reply callback; the end call (end 1) is made at most once
    // per request. Exceptions of the callback are caught and logged.
    void CallReply(int64_t end);

    // --- subscriptions ---
    // Subscribes with the created request: the handle, callback and user
    // pointer are kept; with resend the callback first sees push type 1 on
    // this session. On success the subscription is registered under the
    // server's id (tag 384) with its route (tag 246). Failures: -503
    // ("conn is null", "failed to subscribe, handle exists: %lld"), the codes
    // of Run, or a message ending in ". recv subsid is empty".
    bool Subscribe(int64_t handle, FixPushCallback cb, void* user, bool resend);
    // Cancels the subscription with the handle on this session's connection
    // (parked ones are dropped too); -503 "subs handle not found" when it is
    // not active. Once it returns no push callback of the handle runs any
    // more (unless it is called from inside that very callback).
    bool Unsubscribe(int64_t handle);
    // The receive thread: the last packet of a subscribe answer arrived;
    // records tag 384 and tag 246 and registers the subscription.
    void RecordSubscription();
    // Calls the push callback with the push type set for the duration of the
    // call (timed for the connection's statistics from start_us, or from now
    // when 0; the time it returned goes to end_us when given); false when
    // there is none or it threw (caught and logged).
    bool CallPush(int type, int64_t start_us = 0, int64_t* end_us = nullptr);
    int GetPubType() const { return m_push_type.load(); }
    int64_t GetSubsHandle() const { return m_subs_handle.load(); }
    std::string GetSubsId() const;
    std::string GetRoute() const;
    const std::string& GetCondition() const { return m_condition; }
    FixPushCallback GetPushCallback() const { return m_push_cb; }
    // An unsubscribe came while the subscribe answer was awaited (set under
    // the subscription table's lock).
    void MarkSubsCancelled() { m_subs_cancelled.store(true); }
    bool IsSubsCancelled() const { return m_subs_cancelled.load(); }
    // True when the request failed because the connection went down under
    // it (reset, send failed, down while waiting), not by the server's
    // answer or a time-out.
    bool IsConnectLost() const {
        const int64_t code = GetSessionCode();
        return code == kCodeConnReset || code == kCodeSendFail || code == kCodeConnDown;
    }
    void* GetPushUser() const { return m_push_user; }
    // Copies what a push or a re-subscription needs from a subscription
    // (condition, subscription packet id, handle, user pointer, callback).
    void CopySubscription(const CFixSession& from);

    // --- the connection's reusable data-push session ---
    // Takes what a data push needs from its subscription: handle, user
    // pointer, callback and subscription packet id (the condition is only
    // needed to subscribe, and stays with the subscription).
    void PreparePush(const CFixSession& sub);
    // After a data push: true when the callback left nothing on the session
    // but the push itself (no request built or run, no result, user data,
    // text or reply callback set); such a session can carry the next push
    // once ClearPush has run.
    bool KeepsOnlyPush() const;
    // Drops the push's row (its item is kept for the next push) and its
    // subscription fields. The head fields are reloaded before a request is
    // built on the session, since defaults and token may have changed.
    void ClearPush();
    void SetThird(uint8_t v) { m_third = v; }
    void SetRequestType(uint8_t type) { m_type = type; }
    int64_t GetTimeoutUs() const { return m_timeout_us; }

    // Fields the call interface and the connection read and set.
    const std::string& GetFunc() const { return m_func; }
    int64_t GetPacketId() const { return m_packet_id.load(); }
    void SetPacketId(int64_t id) { m_packet_id.store(id); }
    bool IsComplete() const { return m_complete.load(); }
    bool IsWaiting() const { return m_waiting.load(); }
    bool IsSystem() const { return m_system != 0; }
    void SetSystem(bool on) { m_system = on ? 1 : 0; }
    void SetForceSend(bool on) { m_force_send = on ? 1 : 0; }
    void SetTimeout(int64_t seconds) { m_timeout_us = seconds * 1000000; }
    // Test-only: a wait limit below one second.
    void SetTimeoutMsForTest(int64_t ms) { m_timeout_us = ms * 1000; }
    int64_t GetStartTime() const { return m_start_time; }
    void SetReplyCallback(FixReplyCallback cb) { m_reply = cb; }
    void SetReplyOn(bool on) { m_reply_on = on ? 1 : 0; }
    void SetUserData(void* p) { m_user_data = p; }
    void* GetUserData() const { return m_user_data; }
    void SetUserText(const std::string& t) { m_user_text = t; }
    const std::string& GetUserText() const { return m_user_text; }
    int64_t GetSessionCode() const;
    std::string GetMessage() const;
    // Test hook: consumes a pending answer signal (false when none).
    bool TakeAnswerSignalForTest() { return m_event.Wait(0u); }
    bool IsSent() const { return m_sent != 0; }
    qzbaselib::CIOPacket& RequestPacket() { return m_request; }

private:
    void CreateHead();
    std::string FuncSuffix() const { return m_func + "]"; }
    // The item of a row (below 0: the current row), or none.
    RowRef TakeRow(int row);
    size_t RowCount();
    // Converts a received text to the client charset when the server's
    // differs.
    std::string ToClientCharset(const std::string& text);
    void StoreRowToken(CFixConn* conn, int row);
    // Sets the session code and message (under the info lock).
    void SetResult(int64_t code, std::string_view text);
    // Reloads the head fields (defaults, the connection's token and flag).
    void ReloadHead();
    // Marks the answer complete (last packet arrived): row count adjusted for
    // a code packet, event signalled, reply callback called.
    void Complete(bool last_has_code);

    // Request state.
    uint8_t m_type = 0;
    uint8_t m_system = 0;
    uint8_t m_created = 0;
    uint8_t m_sent = 0;
    // Code and message are written by the caller's thread and by the
    // receive / closing threads: under the info lock.
    mutable std::mutex m_info_lock;
    std::string m_message;
    int64_t m_code = kCodeInit;
    std::string m_func;
    uint8_t m_force_send = 0;
    std::atomic<int64_t> m_row_count{0};
    std::atomic<CFixConn*> m_conn{nullptr};
    std::atomic<int64_t> m_packet_id{0};
    int64_t m_timeout_us = 60LL * 1000000;
    std::atomic<bool> m_replied{false};
    std::mutex m_rows_lock;
    std::vector<RowRef> m_rows;
    uint64_t m_answer_bytes = 0;  // what m_rows holds (under m_rows_lock)
    std::atomic<bool> m_answer_too_large{false};
    qzbaselib::CIOPacket m_request;
    std::atomic<bool> m_connect_down{false};
    std::atomic<bool> m_complete{false};
    std::atomic<bool> m_waiting{false};
    int m_current_row = 0;
    qzbaselib::CQzEvent m_event;
    int64_t m_start_time = 0;
    std::string m_user_text;
    uint8_t m_reply_on = 1;
    void* m_user_data = nullptr;
    std::atomic<int> m_push_type{0};
    // Subscription (id and route under the info lock).
    std::atomic<int64_t> m_subs_handle{-1};
    std::string m_subs_id;
    std::string m_route;
    std::string m_condition;
    int64_t m_subs_pkid = 0;
    FixPushCallback m_push_cb = nullptr;
    void* m_push_user = nullptr;
    std::atomic<bool> m_subs_pending{false};
    std::atomic<bool> m_subs_cancelled{false};
    uint8_t m_route_stamp = 0;
    // A result was set since the last Reset (KeepsOnlyPush).
    std::atomic<bool> m_result_set{false};
    // A push's row item kept by ClearPush for the next push.
    RowRef m_spare_row;

    // Fields of the head text (cleaned); the text is built by CreateHead.
    std::string m_head_text;
    std::string m_head_operator, m_head_channel, m_head_token, m_head_branch, m_head_dest_branch;
    // The head fields are to be reloaded before the next request is built.
    bool m_head_stale = false;

    FixReplyCallback m_reply = nullptr;
    uint8_t m_third = 1;
};

}  // namespace fixapi
