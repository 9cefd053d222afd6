// CFixConn: construction, the connect sequence, addresses, sending, the
// waiting map, token and charsets, closing.
#include "fix_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "fix_auth.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/crypto/v_crypto.h"
#include "qzcom/runtime/clock.h"

namespace fixapi {

using qzbaselib::CIOBuffer;

namespace {

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

void CommLog(int type, int64_t pkid, const void* obj, const std::string& text) {
    if (GData* g = GData::Get()) g->CommLog(type, pkid, obj, text);
}

// A port: decimal digits only, 1 to 65535.
bool ParsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = v;
    return true;
}

}  // namespace

const char* const kConnStateNames[kConnStateCount] = {
    "created", "connecting", "authenticating", "ready", "down", "reconnecting", "closing", "closed",
};

const char* ConnStateName(ConnState state) {
    const int i = static_cast<int>(state);
    return i >= 0 && i < kConnStateCount ? kConnStateNames[i] : "unknown";
}

std::atomic<int64_t> CFixConn::s_live{0};

CFixConn::CFixConn() : qzbaselib::CAComm("fixconn"), qzbaselib::CQzThread("fixconn_recv") {
    s_live.fetch_add(1);
    if (GData* g = GData::Get()) {
        m_app_name = g->app_name.empty() ? "cxru0gq" : g->app_name;
        m_app_version = g->app_version;
        m_third = g->third_flag;
        m_client_charset = g->client_charset;
    } else {
        m_app_name = "cxru0gq";
        m_app_version = "5.0";
    }
}

CFixConn::~CFixConn() {
    CloseConn();
    SetCrypto(nullptr, false);
    {
        std::lock_guard<std::mutex> guard(m_cipher_lock);
        m_cipher.reset();
        m_decrypt_on = false;
    }
    s_live.fetch_sub(1);
}

void CFixConn::Destroy(CFixConn* conn) {
    if (conn == nullptr) return;
    conn->CloseConn();
    bool now;
    {
        std::lock_guard<std::mutex> guard(conn->m_hold_lock);
        now = conn->m_holds == 0;
        if (!now) conn->m_delete_when_free = true;
    }
    if (now) delete conn;
}

void CFixConn::Hold() {
    std::lock_guard<std::mutex> guard(m_hold_lock);
    ++m_holds;
}

void CFixConn::Unhold() {
    bool last;
    {
        std::lock_guard<std::mutex> guard(m_hold_lock);
        --m_holds;
        last = m_delete_when_free && m_holds == 0;
    }
    if (last) delete this;
}

bool CFixConn::StartReceiveThread() {
    Hold();  // let go by the receive thread as its very last step
    if (Start()) return true;
    Unhold();
    return false;
}

bool CFixConn::Transition(ConnState to, ConnState* from) {
    return TransitionImpl(to, from, nullptr);
}

bool CFixConn::TransitionFrom(ConnState expected, ConnState to) {
    return TransitionImpl(to, nullptr, &expected);
}

bool CFixConn::TransitionImpl(ConnState to, ConnState* from, const ConnState* expected) {
    ConnState old;
    {
        std::lock_guard<std::mutex> guard(m_state_lock);
        old = m_state.load();
        if (from != nullptr) *from = old;
        if (expected != nullptr && old != *expected) return false;
        if (old == to) return false;
        if (old == ConnState::kClosed) return false;
        if (old == ConnState::kClosing && to != ConnState::kClosed) return false;
        m_state.store(to);
    }
    CommLog(kCommInfo, 0, this,
            std::string("conn state change. from:") + ConnStateName(old) +
                ", to:" + ConnStateName(to) + ".");
    return true;
}

bool CFixConn::IsReceiveThread() const {
    return GetThreadId() != 0 && GetThreadId() == static_cast<uint32_t>(syscall(SYS_gettid));
}

void CFixConn::MarkReady() {
    if (TransitionFrom(ConnState::kAuthenticating, ConnState::kReady)) CallConnEvent(0);
}

void CFixConn::MarkDown() {
    // A reconnect attempt whose socket never opened stays reconnecting.
    ConnState from = GetState();
    if (from != ConnState::kReady && from != ConnState::kAuthenticating) return;
    if (TransitionFrom(from, ConnState::kDown) && from == ConnState::kReady) CallConnEvent(1);
}

void CFixConn::SetHeadToken(const std::string& token) {
    std::lock_guard<std::mutex> guard(m_auth_lock);
    m_head_token = token;
}

std::string CFixConn::GetHeadToken() {
    std::lock_guard<std::mutex> guard(m_auth_lock);
    return m_head_token;
}

void CFixConn::SetKeyText(const std::string& key) {
    std::lock_guard<std::mutex> guard(m_auth_lock);
    m_key_text = key;
}

std::string CFixConn::GetKeyText() {
    std::lock_guard<std::mutex> guard(m_auth_lock);
    return m_key_text;
}

void CFixConn::SetServerValue(int value) {
    std::lock_guard<std::mutex> guard(m_auth_lock);
    m_server_value = value;
}

int CFixConn::GetServerValue() {
    std::lock_guard<std::mutex> guard(m_auth_lock);
    return m_server_value;
}

size_t CFixConn::GetRetainedCipherCount() {
    std::lock_guard<std::mutex> guard(m_cipher_lock);
    return m_cipher ? 1 : 0;
}

void CFixConn::SetSslSettings(const std::string& protocol, const std::string& cert_file,
                              const std::string& cert_password, const std::string& ca_file,
                              bool verify) {
    m_ssl_on = SameNoCase(protocol, "SSLv3") || SameNoCase(protocol, "TLSv1");
    m_cert_file = cert_file;
    m_cert_password = cert_password;
    m_ca_file = ca_file;
    m_verify = verify;
}

void CFixConn::SetLastError(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_error_lock);
    m_last_error = text;
}

std::string CFixConn::GetLastError() {
    std::lock_guard<std::mutex> guard(m_error_lock);
    return m_last_error;
}

void CFixConn::SetConnEvent(FixConnEventCallback cb, void* user) {
    std::lock_guard<std::mutex> guard(m_cb_lock);
    m_event_cb = cb;
    m_event_user = user;
}

void CFixConn::CallConnEvent(int64_t event) {
    FixConnEventCallback cb;
    void* user;
    {
        std::lock_guard<std::mutex> guard(m_cb_lock);
        cb = m_event_cb;
        user = m_event_user;
    }
    if (cb == nullptr) return;
    try {
        cb(ToHandle(this), event, user);
    } catch (const std::exception& e) {
        CommLog(kCommError, 0, this,
                "connect event callback threw an exception. event:" + std::to_string(event) +
                    ", what:" + e.what());
    } catch (...) {
        CommLog(kCommError, 0, this,
                "connect event callback threw an exception. event:" + std::to_string(event) +
                    ", what:unknown");
    }
}

bool CFixConn::ParseAddress() {
    if (m_current_address.empty()) return false;
    std::string text = m_current_address;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text = Trim(text);
    AddrFamily family;
    if (EndsWith(text, "/TCP")) {
        text.resize(text.size() - 4);
        family = AddrFamily::kTcp;
    } else if (EndsWith(text, "/TCP6")) {
        text.resize(text.size() - 5);
        family = AddrFamily::kTcp6;
    } else if (EndsWith(text, "/SPX")) {
        text.resize(text.size() - 4);
        m_host = text;
        m_port = 0;
        m_family = AddrFamily::kSpx;
        return true;
    } else {
        SetLastError("link addr format invalid");
        return false;
    }
    const size_t at = text.find('@');
    if (at == std::string::npos || at < 1) return false;
    int port = 0;
    if (!ParsePort(text.substr(at + 1), port)) return false;
    m_host = text.substr(0, at);
    m_port = port;
    m_family = family;
    return true;
}

void CFixConn::NextAddress(const std::string& text) {
    if (text.empty()) {
        if (m_addresses.empty()) {
            m_current_address.clear();
            return;
        }
        if (m_address_index >= m_addresses.size()) m_address_index = 0;
        m_current_address = m_addresses[m_address_index];
        ++m_address_index;
        return;
    }
    m_current_address = text;
    bool present = false;
    for (const std::string& a : m_addresses) present = present || SameNoCase(a, text);
    if (!present) m_addresses.push_back(text);
    m_address_index = m_addresses.size();
}

const char* CFixConn::CharsetName(int cs, std::string& scratch) const {
    if (cs == 0) return "gbk";
    if (cs == 1) return "utf-8";
    scratch = "unknow charset " + std::to_string(cs);
    return scratch.c_str();
}

bool CFixConn::Connect(const std::string& address, const std::string& user,
                       const std::string& password) {
    GData* g = GData::Get();
    // 1. Any earlier socket and receive thread go first.
    {
        std::lock_guard<std::mutex> guard(m_socket_lock);
        Close();
    }
    m_stop.store(true);
    Stop(true);
    Transition(ConnState::kConnecting);

    // 2. Address list.
    m_addresses.clear();
    m_address_index = 0;
    m_addresses.push_back(address);
    if (g != nullptr) {
        for (const std::string& extra : g->extra_addresses) {
            bool present = false;
            for (const std::string& a : m_addresses) present = present || SameNoCase(a, extra);
            if (!present) m_addresses.push_back(extra);
        }
    }

    // 3. Each entry in turn.
    bool opened = false;
    const size_t tries = m_addresses.size();
    for (size_t i = 0; i < tries && !opened; ++i) {
        NextAddress("");
        if (!ParseAddress()) continue;
        m_last_connect = qzbaselib::GetMonoTimeUs();
        if (m_family == AddrFamily::kSpx) {
            CommLog(
                kCommError, 0, this,
                "failed to connect server, addr:" + m_host + ", port:" + std::to_string(m_port));
            continue;
        }
        const int type = m_family == AddrFamily::kTcp6 ? kTypeTcp6 : kTypeTcp4;
        if (Open(m_host, m_port, type)) {
            CommLog(kCommInfo, 0, this, "connect to server, socket:" + GetSocketDesc());
            opened = true;
        } else {
            CommLog(
                kCommError, 0, this,
                "failed to connect server, addr:" + m_host + ", port:" + std::to_string(m_port));
        }
    }
    // 4. Nothing connected.
    if (!opened) {
        SetLastError("failed to connect tarvo server, no valid addr");
        CommLog(kCommError, 0, this, "failed to connect tarvo server, no valid addr");
        return false;
    }
    Transition(ConnState::kAuthenticating);
    // 5. TLS set-up when SSL is on.
    if (!CFixAuth::InitSsl(*this)) {
        CommLog(kCommError, 0, this, "failed to init ssl after connect server");
        CloseConn();
        return false;
    }
    // 6. Blocking mode; credentials.
    SetBlocking();
    if (!user.empty()) {
        m_user = user;
        m_password = password;
    }
    // 7. Keep-alive.
    if (g == nullptr || !g->no_keepalive) {
        int on = 1;
        setsockopt(GetSocket(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    // 8. Receive thread, or polling reads in synchronous mode.
    if (m_sync_mode) {
        SetNonBlocking();
    } else if (!StartReceiveThread()) {
        SetLastError("failed to start the receive thread");
        CommLog(kCommError, 0, this, "failed to start the receive thread");
        CloseConn();
        return false;
    }
    // 9. Handshake.
    if (!CFixAuth::Authenticate(*this)) {
        CommLog(kCommError, 0, this, "failed to auth after connect server");
        CloseConn();
        return false;
    }
    // 10. Done.
    if (g != nullptr && g->comm_log.IsOn()) {
        std::string s1, s2;
        CommLog(kCommInfo, 0, this,
                "connected tarvo server. socket:" + GetSocketDesc() +
                    ". server charset:" + CharsetName(m_server_charset.load(), s1) +
                    ", client charset:" + CharsetName(m_client_charset, s2));
    }
    return true;
}

void CFixConn::CloseSocketLocked() {
    std::lock_guard<std::mutex> guard(m_socket_lock);
    Close();
}

void CFixConn::CloseConn() {
    // 1. Closing on purpose: from here on a lost socket is no loss to report.
    Transition(ConnState::kClosing);
    SetToken("");
    SetKeyText("");
    m_stop.store(true);
    m_idle_event.Set();
    // 2. The socket.
    if (GetSocket() >= 0) {
        CommLog(kCommInfo, 0, this,
                "client close fixconnect. socket:" + GetSocketDesc() +
                    ", subs_count:" + std::to_string(GetSubscriptionCount()) +
                    ", subs_bk_count:" + std::to_string(GetBackupSubscriptionCount()) + ".");
        CloseSocketLocked();
    }
    // 3. The receive thread (never joined from itself); once it has ended,
    // the packet it dispatched last goes back to its pool.
    if (GetThreadId() != static_cast<uint32_t>(syscall(SYS_gettid))) {
        Stop(true);
        // A synchronous reader on another thread finishes its packet first
        // (its socket is closed, so that is quick).
        const bool reader = EnterReader(INT64_C(30) * 1000000);
        if (m_current != nullptr) {
            m_current->Release();
            m_current = nullptr;
        }
        if (reader) LeaveReader();
    }
    // 4. Nobody will answer what is still awaited: each waiting session
    // fails with -505 (a synchronous wait wakes up) and is called back.
    FailWaiting(true);
    // 5. A re-authentication in progress ends (its requests have just
    // failed); what it sent meanwhile fails too.
    JoinReauth(false);
    FailWaiting(true);
    // 6. Every subscription, active or parked, is let go.
    std::vector<SessRef> subs;
    {
        std::lock_guard<std::mutex> guard(m_subs_lock);
        for (auto& kv : m_subs_backup) subs.push_back(std::move(kv.second));
        for (auto& kv : m_subs) subs.push_back(std::move(kv.second));
        m_subs_backup.clear();
        m_subs.clear();
    }
    // A subscriber's session no longer reaches the closed connection.
    for (SessRef& sub : subs) sub->Unbind();
    subs.clear();
    Transition(ConnState::kClosed);
}

void CFixConn::FailWaiting(bool unbind) {
    std::vector<SessRef> waiting;
    {
        std::lock_guard<std::mutex> guard(m_wait_lock);
        waiting.reserve(m_waiting.size());
        for (auto& kv : m_waiting) waiting.push_back(std::move(kv.second));
        m_waiting.clear();
    }
    for (SessRef& s : waiting) {
        s->Fail(kCodeConnReset, "connect reset by server");
        s->CallReply(1);
        if (unbind) s->Unbind();
    }
}

int CFixConn::Send(const char* data, int length, bool force) {
    if (!IsAuthenticated() && !force) return -1;
    if (data == nullptr || length <= 0) return -1;
    GData* g = GData::Get();
    if (g == nullptr || g->GetFixBuffer() == nullptr) return -1;
    // The copy is enciphered in place: room for the cipher's padding and
    // trailer beyond the packet.
    CIOBuffer* copy = g->GetFixBuffer()->Allocate(static_cast<int64_t>(length) + 64);
    if (copy == nullptr) return -1;
    std::memcpy(copy->GetData(), data, static_cast<size_t>(length));
    copy->SetUsed(static_cast<uint64_t>(length));
    const int written = BlockWrite(copy);
    // The count on the wire includes what the cipher added; the caller
    // compares with its own length.
    const bool whole = written > 0 && static_cast<uint64_t>(written) == copy->GetUsed();
    copy->Release();
    m_last_send.store(qzbaselib::GetMonoTimeUs());
    if (whole) return length;
    return written > 0 ? std::min(written, length - 1) : written;
}

CFixSession* CFixConn::AllocateSession() {
    GData* g = GData::Get();
    CFixSession* sess = g != nullptr ? g->AllocSession() : nullptr;
    if (sess == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(m_auth_lock);
    sess->Bind(this, m_head_token, m_third);
    return sess;
}

void CFixConn::AddWaitingSession(CFixSession* sess) {
    SessRef ref = SessRef::Share(sess);
    const uint32_t key = static_cast<uint32_t>(sess->GetPacketId());
    std::lock_guard<std::mutex> guard(m_wait_lock);
    // An entry already stored under the id is replaced (and released when
    // `ref` goes).
    std::swap(m_waiting[key], ref);
}

SessRef CFixConn::TakeWaitingSession(uint32_t packet_id, bool remove) {
    std::lock_guard<std::mutex> guard(m_wait_lock);
    auto it = m_waiting.find(packet_id);
    if (it == m_waiting.end()) return SessRef();
    if (remove) {
        SessRef out = std::move(it->second);
        m_waiting.erase(it);
        return out;
    }
    return SessRef::Share(it->second.get());
}

bool CFixConn::RemoveWaitingSession(CFixSession* sess) {
    SessRef found;
    std::lock_guard<std::mutex> guard(m_wait_lock);
    auto it = m_waiting.find(static_cast<uint32_t>(sess->GetPacketId()));
    if (it == m_waiting.end() || it->second.get() != sess) return false;
    found = std::move(it->second);
    m_waiting.erase(it);
    return true;
}

size_t CFixConn::GetWaitingCount() {
    std::lock_guard<std::mutex> guard(m_wait_lock);
    return m_waiting.size();
}

void CFixConn::SetToken(const std::string& token) {
    std::lock_guard<std::mutex> guard(m_token_lock);
    m_token = token;
}

std::string CFixConn::GetToken() {
    std::lock_guard<std::mutex> guard(m_token_lock);
    return m_token;
}

void CFixConn::SetServerCharset(const std::string& name) {
    if (name == "utf-8") {
        m_server_charset.store(1);
    } else if (name == "gbk") {
        m_server_charset.store(0);
    }
}

void CFixConn::InstallCipher(std::unique_ptr<qzbaselib::CVCrypto> cipher, bool on) {
    qzbaselib::CVCrypto* raw = cipher.get();
    // Writers switch under the socket's write lock; the reader deciphers
    // under the cipher lock, so the cipher replaced here is no longer in use
    // once both have switched.
    SetCrypto(raw, on);
    std::unique_ptr<qzbaselib::CVCrypto> old;
    std::lock_guard<std::mutex> guard(m_cipher_lock);
    old = std::move(m_cipher);
    m_cipher = std::move(cipher);
    m_decrypt_on = on && raw != nullptr;
}

void CFixConn::DiscardCipher() {
    SetCrypto(nullptr, false);
    std::unique_ptr<qzbaselib::CVCrypto> old;
    std::lock_guard<std::mutex> guard(m_cipher_lock);
    old = std::move(m_cipher);
    m_decrypt_on = false;
}

}  // namespace fixapi
