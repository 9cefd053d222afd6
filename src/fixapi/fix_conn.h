// CFixConn: one client connection to a quote front server, composed of
// parts it owns:
//   FixTransport          the socket (CAComm), the body cipher, exact reads
//   FixRecvLoop           the receive thread
//   FixWaitingMap         requests waiting for their answer (packet id)
//   FixSubscriptionTable  active and parked subscriptions, push in progress
//   FixReconnector        reconnect and the re-authentication thread
// The connection itself keeps the address list, the one state (changed only
// by Transition, which logs it), the values the handshake negotiates (it is
// the handshake's FixHandshakePeer), the token, the connection event
// callback, and the receive path: reading a packet, deciphering it and
// dispatching it (answers, pushes, server requests).
//
// Threads: the caller's threads (Fix_ operations, session sends, close),
// the receive thread (RecvPacket, HandleConnectDown, reconnect), the
// re-authentication thread, the watchdog (timeouts, heartbeats). Locks of
// the connection itself: the state lock, the handshake-values lock, the
// token lock, the event-callback lock, the error lock; each part has its
// own (see its header). No path holds two of them at once. Callbacks are
// called with no lock held, and every callback call catches what the
// application throws (logged as an error).
//
// Lifetime: counted references (ConnRef). The creator holds the first and
// lets it go through Destroy (Fix_Close, the globals' shut-down) after
// closing; the receive loop, the re-authentication thread, every
// synchronous Run and the watchdog's visit hold one while they use the
// object; the last to let go frees it. So a close from inside a callback on
// any of these threads never frees the object under its own loop, and a
// thread never joins itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fix_handshake_peer.h"
#include "fix_reconnector.h"
#include "fix_recv_loop.h"
#include "fix_session.h"
#include "fix_subscription_table.h"
#include "fix_transport.h"
#include "fix_waiting_map.h"
#include "fixapi.h"

namespace qzbaselib {
class CVCrypto;
}

namespace fixapi {

class CFixAuth;

enum class AddrFamily { kNone = 0, kTcp = 1, kTcp6 = 2, kSpx = 3 };

// The state of a connection. Changed only by CFixConn::Transition, which
// logs every change to the comm log. kClosing and kClosed are final: once a
// close has begun no other state is entered.
enum class ConnState : uint8_t {
    kCreated = 0,
    kConnecting,      // socket being opened
    kAuthenticating,  // socket open, handshake running
    kReady,           // authenticated; requests may be sent
    kDown,            // socket lost; waiting sessions failed
    kReconnecting,    // a new socket is being opened after a loss
    kClosing,         // closed on purpose; the close is in progress
    kClosed,          // closed on purpose; nothing is left running
};
constexpr int kConnStateCount = 8;
const char* ConnStateName(ConnState state);

class CFixConn final : public FixHandshakePeer {
public:
    CFixConn();
    ~CFixConn();
    CFixConn(const CFixConn&) = delete;
    CFixConn& operator=(const CFixConn&) = delete;

    // Closes the connection and lets go of the creator's reference: the
    // object is freed at once when nothing else holds it, otherwise by the
    // last holder (the receive loop, the re-authentication thread, a
    // synchronous Run, the watchdog's visit) when it lets go.
    static void Destroy(CFixConn* conn);
    // Number of connection objects alive in the process (for tests).
    static int64_t LiveCount() { return s_live.load(); }

    // Counted references (ConnRef). A new object holds one, its creator's;
    // the last Release frees the object.
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // The whole connect sequence: address list, socket, blocking mode,
    // keep-alive, receive thread (unless synchronous), handshake.
    bool Connect(const std::string& address, const std::string& user, const std::string& password);
    // Ends the connection for good: state closing, token and key cleared,
    // socket closed, receive thread stopped and joined (unless called on it),
    // every waiting session failed with -505 and called back, state closed.
    // Never reports a connection loss.
    void CloseConn();
    // Starts the receive thread, which holds the object until it ends.
    bool StartReceiveThread();
    uint32_t GetReceiveThreadId() const { return m_recv.GetThreadId(); }
    bool IsReceiveStopRequested() const { return m_recv.IsStopRequested(); }
    void WakeReceiveLoop() { m_recv.Wake(); }
    // A new socket was opened at `now_us`: the heartbeat starts afresh.
    void RestartLiveness(int64_t now_us);
    // Reads and dispatches one packet; false when the connection failed.
    bool RecvPacket() { return RecvPacketImpl(0); }
    // Synchronous mode: one reader at a time; waits at most briefly for the
    // read lock and for a header (never past `limit_us`, monotonic
    // microseconds). False when no packet was dispatched.
    bool RecvPacketSync(int64_t limit_us);
    bool IsConnectDown();
    // The connection is down (receive thread): closes a socket still open,
    // reports the loss once (event 1, only when it was ready), fails every
    // waiting session with -505.
    void HandleConnectDown();

    // --- subscriptions (fix_subscribe.cpp) ---
    // Registers the session under its subscription id (an older session under
    // the same id is dropped with a log line).
    void AddSubscription(CFixSession* sess);
    // The active subscription with the handle (a new reference), or none.
    SessRef FindSubscription(int64_t handle);
    // Drops the entry of the id when it holds `sess` (any session with null).
    bool RemoveSubscription(const std::string& id, const CFixSession* sess = nullptr);
    // Drops every parked entry with the handle; true when there was one.
    bool RemoveBackupSubscription(int64_t handle);
    // Subscriptions whose answer is awaited (see FixSubscriptionTable).
    void AddPendingSubscription(CFixSession* sess);
    void RemovePendingSubscription(const CFixSession* sess);
    bool CancelPendingSubscription(int64_t handle);
    size_t GetSubscriptionCount();
    size_t GetBackupSubscriptionCount();
    // Push dispatch of the current packet (header type 3) received at
    // recv_us (the start of the callback's timing; 0: now).
    void OnPublish(qzbaselib::CIOBuffer* packet, int64_t recv_us = 0);
    // Returns once no push callback of the handle runs on the receive
    // thread (at once when called on the receive thread itself).
    void WaitPushDone(int64_t handle);
    // Re-sends every parked subscription (after a re-authentication).
    void ResubscribeAll();
    enum class ResubscribeResult { kRestored, kDropped, kReparked, kFailed };
    ResubscribeResult Resubscribe(CFixSession* parked);

    // --- watchdog and heartbeat (fix_checker.cpp) ---
    // Fails with -507 every asynchronous request older than its timeout;
    // the callbacks run after the waiting-map lock is released.
    void CheckAsyncTimeout(int64_t now_us);
    // Heartbeat after silence; closes the socket after `timeout_us` of it.
    void CheckHeartbeat(int64_t timeout_us);
    void LogCallbackStats();
    // A user callback that began at `start_us` has returned; the time it
    // returned.
    int64_t OnCallbackDone(int64_t start_us);
    int64_t GetReconnectCount() const { return m_reconnector.GetCount(); }

    // Writes a finished packet (enciphered on the way while encryption is
    // on). -1 without writing when not ready and not forced.
    int Send(const char* data, int length, bool force);

    // The byte stream, and what callers read of it.
    FixTransport& Transport() { return m_transport; }
    int GetSocket() const override { return m_transport.GetSocket(); }
    std::string GetSocketDesc() const override { return m_transport.GetSocketDesc(); }
    bool HasSsl() const override { return m_transport.Socket().HasSsl(); }
    bool IsCryptoOn() const { return m_transport.Socket().IsCryptoOn(); }
    int64_t GetRecvBytes() const { return m_transport.Socket().GetRecvBytes(); }

    // A new session bound to the connection (the caller's reference), or
    // none when the pool is gone.
    SessRef AllocateSession();
    int64_t NextPacketId() { return ++m_packet_id; }
    // The waiting map is keyed by the packet id as the wire carries it (32
    // bits); an entry matches only its session's current request.
    void AddWaitingSession(CFixSession* sess);
    SessRef TakeWaitingSession(uint32_t packet_id, bool remove);
    bool RemoveWaitingSession(CFixSession* sess);
    size_t GetWaitingCount();

    void SetToken(const std::string& token);
    std::string GetToken();
    void SetServerCharset(const std::string& name) override;
    int GetServerCharset() const { return m_server_charset.load(); }
    int GetClientCharset() const { return m_client_charset; }

    // Address handling (exposed for tests).
    bool ParseAddress();
    void NextAddress(const std::string& text);
    const std::vector<std::string>& GetAddressList() const { return m_addresses; }
    const std::string& GetHost() const { return m_host; }
    int GetPort() const { return m_port; }
    AddrFamily GetFamily() const { return m_family; }
    const std::string& GetCurrentAddress() const override { return m_current_address; }
    void SetAddressForTest(const std::string& address) { m_current_address = address; }

    void SetLastError(const std::string& text) override;
    std::string GetLastError();

    void SetConnEvent(FixConnEventCallback cb, void* user);
    void CallConnEvent(int64_t event);

    // One transition: false (nothing changes) when the state is already
    // `to` or a close has begun and `to` is not kClosed. Logs the change.
    bool Transition(ConnState to, ConnState* from = nullptr);
    // The same, only when the state is `expected`.
    bool TransitionFrom(ConnState expected, ConnState to);
    ConnState GetState() const { return m_state.load(); }
    bool IsAuthenticated() const { return m_state.load() == ConnState::kReady; }
    bool IsClosing() const { return m_state.load() >= ConnState::kClosing; }
    // The handshake succeeded: ready (only from authenticating), event 0.
    void MarkReady() override;
    // The socket was lost: down; event 1 when the connection was ready.
    void MarkDown();

    bool IsSyncMode() const { return m_transport.IsSyncMode(); }
    // True on the connection's own receive thread (inside its callbacks).
    bool IsReceiveThread() const { return m_recv.IsCurrentThread(); }
    void SetSyncMode(bool on) { m_transport.SetSyncMode(on); }
    void SetRecvCpu(int cpu) { m_recv_cpu = cpu; }
    void SetSslSettings(const std::string& protocol, const std::string& cert_file,
                        const std::string& cert_password, const std::string& ca_file, bool verify);
    bool IsSslOn() const { return m_settings.ssl_on; }
    const std::string& GetCertFile() const { return m_settings.cert_file; }

    // Values of the handshake, set by it and read by caller threads.
    void SetHeadToken(const std::string& token) override;
    std::string GetHeadToken();
    void SetKeyText(const std::string& key) override;
    std::string GetKeyText();
    void SetServerValue(int value) override;
    int GetServerValue();

    uint8_t GetThirdFlag() const { return m_third.load(); }
    // Installs a cipher for both directions (the handshake, once per
    // authentication); the one it replaces is freed, so a connection keeps
    // at most one however often it authenticates.
    void InstallCipher(std::unique_ptr<qzbaselib::CVCrypto> cipher, bool on) override;
    void DiscardCipher() override { m_transport.DiscardCipher(); }

    // The rest of the handshake's view (FixHandshakePeer).
    const FixHandshakeSettings& GetHandshakeSettings() const override { return m_settings; }
    SessRef NewSession() override;
    void AdoptTls(SSL_CTX* ctx, SSL* ssl) override;
    void ClearThirdFlag() override;
    const void* GetLogObject() const override { return this; }
    // Ciphers the connection keeps (0 or 1).
    size_t GetRetainedCipherCount() { return m_transport.GetRetainedCipherCount(); }

private:
    bool RecvPacketImpl(int64_t idle_deadline_us);
    void CloseSocketLocked() { m_transport.Close(); }
    // Answers: hands the current packet to its waiting session.
    void DispatchAnswer(qzbaselib::CIOBuffer* packet);
    void DispatchServerRequest(qzbaselib::CIOBuffer* packet);
    // A waiting answer could not be read: its session fails at once.
    void FailAnswer(uint32_t packet_id, const std::string& text);
    // Takes every waiting session out of the map, fails it with -505 and
    // calls it back; with unbind the session is detached afterwards.
    void FailWaiting(bool unbind);
    const char* CharsetName(int cs, std::string& scratch) const;

    static std::atomic<int64_t> s_live;

    bool TransitionImpl(ConnState to, ConnState* from, const ConnState* expected);

    // Moves every active subscription to the parked ones.
    void ParkSubscriptions();
    // The session data pushes are delivered on: the kept one (taken out of
    // its slot while a push uses it, so a push nested in a callback gets
    // a fresh one) or a new one; KeepPushSession puts it back for the next
    // push when it is fit; DropPushSession lets the kept one go (close).
    SessRef TakePushSession();
    void KeepPushSession(SessRef sess);
    void DropPushSession();

    // The socket and the cipher (destroyed after everything that uses them).
    FixTransport m_transport;
    // The receive thread (stopped and joined by CloseConn).
    FixRecvLoop m_recv{*this};
    FixReconnector m_reconnector{*this};
    FixSubscriptionTable m_subs;
    std::atomic<CFixSession*> m_push_sess{nullptr};

    // The socket was closed for silence (heartbeat), not lost.
    std::atomic<bool> m_silence_close{false};

    // Watchdog and callback timing.
    std::atomic<int64_t> m_last_check{0};
    std::atomic<int32_t> m_cb_over_1ms{0};
    std::atomic<int32_t> m_cb_over_32ms{0};
    std::atomic<int64_t> m_last_slow_log{0};

    // Address.
    std::vector<std::string> m_addresses;
    size_t m_address_index = 0;
    std::string m_current_address;
    std::string m_host;
    int m_port = 0;
    AddrFamily m_family = AddrFamily::kNone;

    // Login, application and security settings of the handshake; the
    // third-party flag new sessions carry (cleared by a first-party
    // certificate).
    FixHandshakeSettings m_settings;
    std::atomic<uint8_t> m_third{1};

    // Handshake values.
    std::mutex m_auth_lock;
    std::string m_key_text;
    std::string m_head_token;
    int m_server_value = 0;

    std::atomic<int> m_server_charset{0};
    int m_client_charset = 0;

    std::mutex m_token_lock;
    std::string m_token;

    std::atomic<int64_t> m_packet_id{0};
    FixWaitingMap m_waiting;

    // State.
    std::mutex m_state_lock;
    std::atomic<ConnState> m_state{ConnState::kCreated};

    // References; the creator's is the first.
    std::atomic<int64_t> m_refs{1};

    std::atomic<int64_t> m_last_recv{0};
    // The reader's: when the callback of the push dispatched last returned
    // (0: the packet dispatched last was no push, or nothing was).
    int64_t m_push_end_us = 0;
    int m_recv_cpu = -1;

    qzbaselib::CIOBuffer* m_current = nullptr;

    std::mutex m_cb_lock;
    FixConnEventCallback m_event_cb = nullptr;
    void* m_event_user = nullptr;

    std::mutex m_error_lock;
    std::string m_last_error;
};

// A counted reference to a connection.
using ConnRef = Ref<CFixConn>;

// Opaque handle conversions of the call interface.
inline CFixConn* ToConn(HANDLE_CONN h) { return reinterpret_cast<CFixConn*>(h); }
inline HANDLE_CONN ToHandle(CFixConn* c) { return reinterpret_cast<HANDLE_CONN>(c); }

}  // namespace fixapi
