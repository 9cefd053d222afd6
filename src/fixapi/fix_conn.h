// CFixConn: one client connection to a quote front server. Owns the socket
// (CAComm), parses the address text, runs the authentication handshake right
// after the socket opens, and runs the receive thread that reads packets,
// deciphers and decompresses them and hands each to the session waiting for
// it. Also owns the waiting map (packet id -> session), the connection token,
// the negotiated charsets and the connection event callback.
//
// Threads: the caller's threads (Fix_ operations, session sends), the
// receive thread (Run, RecvPacket, HandleConnectDown). Locks: the socket lock
// (closing the socket), the waiting-map lock, the token lock, the error lock;
// no path holds two of them at once. Callbacks are called with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fixapi.h"
#include "qzcom/net/a_comm.h"
#include "qzcom/runtime/qz_event.h"
#include "qzcom/runtime/qz_thread.h"

namespace qzbaselib {
class CVCrypto;
}

namespace fixapi {

class CFixSession;
class CFixAuth;

enum class AddrFamily { kNone = 0, kTcp = 1, kTcp6 = 2, kSpx = 3 };

class CFixConn : public qzbaselib::CAComm, public qzbaselib::CQzThread {
public:
    CFixConn();
    ~CFixConn() override;

    // The whole connect sequence: address list, socket, blocking mode,
    // keep-alive, receive thread (unless synchronous), handshake.
    bool Connect(const std::string& address, const std::string& user, const std::string& password);
    // Ends the connection for good: token and key cleared, socket closed,
    // receive thread stopped and joined. Not for the receive thread itself.
    void CloseConn() override;

    // Receive thread body.
    unsigned Run() override;
    // Reads and dispatches one packet; false when the connection failed.
    bool RecvPacket();
    bool IsConnectDown();
    // Fails every waiting session with -505 and marks the connection not
    // authenticated (receive thread, when the socket is down).
    void HandleConnectDown();

    // Writes a finished packet (enciphered on the way while encryption is
    // on). -1 without writing when not authenticated and not forced.
    int Send(const char* data, int length, bool force);

    CFixSession* AllocateSession();
    int64_t NextPacketId() { return ++m_packet_id; }
    void AddWaitingSession(CFixSession* sess);
    CFixSession* TakeWaitingSession(int64_t packet_id, bool remove);
    bool RemoveWaitingSession(CFixSession* sess);
    size_t GetWaitingCount();

    void SetToken(const std::string& token);
    std::string GetToken();
    void SetServerCharset(const std::string& name);
    int GetServerCharset() const { return m_server_charset.load(); }
    int GetClientCharset() const { return m_client_charset; }

    // Address handling (exposed for tests).
    bool ParseAddress();
    void NextAddress(const std::string& text);
    const std::vector<std::string>& GetAddressList() const { return m_addresses; }
    const std::string& GetHost() const { return m_host; }
    int GetPort() const { return m_port; }
    AddrFamily GetFamily() const { return m_family; }
    const std::string& GetCurrentAddress() const { return m_current_address; }
    void SetAddressForTest(const std::string& address) { m_current_address = address; }

    void SetLastError(const std::string& text);
    std::string GetLastError();

    void SetConnEvent(FixConnEventCallback cb, void* user);
    void CallConnEvent(int64_t event);

    bool IsAuthenticated() const { return m_authenticated.load(); }
    bool IsSyncMode() const { return m_sync_mode; }
    // Synchronous mode: a header read that has seen no byte by this time
    // (monotonic microseconds, 0 for none) gives up without touching the
    // socket, so a session's wait ends at its own timeout. Caller's thread.
    void SetSyncDeadline(int64_t us) { m_sync_deadline_us = us; }
    void SetSyncMode(bool on) { m_sync_mode = on; }
    void SetRecvCpu(int cpu) { m_recv_cpu = cpu; }
    void SetSslSettings(const std::string& protocol, const std::string& cert_file,
                        const std::string& cert_password, const std::string& ca_file, bool verify);
    bool IsSslOn() const { return m_ssl_on; }
    const std::string& GetCertFile() const { return m_cert_file; }
    const std::string& GetHeadToken() const { return m_head_token; }
    const std::string& GetKeyText() const { return m_key_text; }
    int GetServerValue() const { return m_server_value; }
    int64_t GetLastRecvTime() const { return m_last_recv.load(); }
    int64_t GetLastSendTime() const { return m_last_send.load(); }
    uint8_t GetThirdFlag() const { return m_third; }

private:
    friend class CFixAuth;

    // Reads exactly `length` bytes; in synchronous mode by polling the
    // non-blocking socket (10 ms sleeps, -2 after the read limit, -3 on
    // other errors).
    // allow_idle: may return kReadIdle when nothing at all arrived before the
    // synchronous deadline.
    int ReadExactly(char* dst, int length, bool allow_idle = false);
    static constexpr int kReadIdle = -100;
    void CloseSocketLocked();
    // Answers: hands the current packet to its waiting session.
    void DispatchAnswer(qzbaselib::CIOBuffer* packet);
    void DispatchServerRequest(qzbaselib::CIOBuffer* packet);
    // Installs a cipher for both directions, keeping earlier ones alive
    // until destruction.
    void InstallCipher(std::unique_ptr<qzbaselib::CVCrypto> cipher, bool on);
    void DiscardCipher();
    const char* CharsetName(int cs, std::string& scratch) const;

    // Address.
    std::vector<std::string> m_addresses;
    size_t m_address_index = 0;
    std::string m_current_address;
    std::string m_host;
    int m_port = 0;
    AddrFamily m_family = AddrFamily::kNone;

    // Identity.
    std::string m_user, m_password;
    std::string m_app_name, m_app_version;
    uint8_t m_third = 1;

    // Security.
    bool m_ssl_on = false;
    bool m_verify = false;
    std::string m_cert_file, m_cert_password, m_ca_file;
    std::atomic<qzbaselib::CVCrypto*> m_cipher{nullptr};
    std::vector<std::unique_ptr<qzbaselib::CVCrypto>> m_ciphers;
    std::string m_key_text;
    std::atomic<bool> m_decrypt_ready{false};
    std::string m_head_token;

    std::atomic<int> m_server_charset{0};
    int m_client_charset = 0;
    int m_server_value = 0;

    std::mutex m_token_lock;
    std::string m_token;

    std::atomic<int64_t> m_packet_id{0};
    std::mutex m_wait_lock;
    std::unordered_map<int64_t, CFixSession*> m_waiting;

    std::atomic<bool> m_authenticated{false};
    std::atomic<bool> m_auto_reconnect{true};
    std::atomic<bool> m_closed_by_client{false};
    bool m_sync_mode = false;

    std::atomic<int64_t> m_last_recv{0};
    std::atomic<int64_t> m_last_send{0};
    int64_t m_last_connect = 0;
    int64_t m_sync_read_limit_us = 30LL * 1000000;
    int64_t m_sync_deadline_us = 0;
    int m_recv_cpu = -1;

    qzbaselib::CIOBuffer* m_current = nullptr;
    qzbaselib::CQzEvent m_idle_event;  // interrupts the receive thread's pauses

    std::mutex m_cb_lock;
    FixConnEventCallback m_event_cb = nullptr;
    void* m_event_user = nullptr;
    int64_t m_cb_start = 0;

    std::mutex m_socket_lock;
    std::mutex m_error_lock;
    std::string m_last_error;
};

// Opaque handle conversions of the call interface.
inline CFixConn* ToConn(HANDLE_CONN h) { return reinterpret_cast<CFixConn*>(h); }
inline HANDLE_CONN ToHandle(CFixConn* c) { return reinterpret_cast<HANDLE_CONN>(c); }

}  // namespace fixapi
