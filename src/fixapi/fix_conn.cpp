// CFixConn: construction and references, the state, the connect sequence,
// addresses, sending, the handshake's values, token and charsets, closing.
#include "fix_conn.h"

#include <cctype>
#include <cstdio>

#include "fix_auth.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/crypto/v_crypto.h"
#include "qzcom/runtime/clock.h"

namespace fixapi {

using qzbaselib::CIOBuffer;

namespace {

// Strips leading and trailing whitespace; an all-space string gives an empty one.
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

// ASCII case-insensitive equality; strings of different length never match.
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
    // Over five characters is rejected before the loop, so the value cannot overflow an int.
    // "99999" passes the loop but fails the range check. Leading zeros are allowed: "080" gives
    // 80.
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

// Names of the states in enum order, as the comm log shows them.
static const char* const kConnStateNames[kConnStateCount] = {
    "created", "connecting", "authenticating", "ready", "down", "reconnecting", "closing", "closed",
};

const char* ConnStateName(ConnState state) {
    const int i = static_cast<int>(state);
    // A value outside the enum's range yields "unknown" instead of reading past the table.
    return i >= 0 && i < kConnStateCount ? kConnStateNames[i] : "unknown";
}

std::atomic<int64_t> CFixConn::s_live{0};

// Application name, version, third-party flag and client charset come from the globals. A fixed
// name replaces an empty one, and a fixed name and version are used when no globals exist.
CFixConn::CFixConn() {
    s_live.fetch_add(1);
    if (GData* g = GData::Get()) {
        m_settings.app_name = g->AppName();
        if (m_settings.app_name.empty()) m_settings.app_name = "cxru0gq";
        m_settings.app_version = g->AppVersion();
        m_third.store(g->third_flag);
        m_client_charset = g->client_charset;
    } else {
        m_settings.app_name = "cxru0gq";
        m_settings.app_version = "5.0";
    }
}

CFixConn::~CFixConn() {
    // CloseConn is harmless when a close already ran: from kClosed every transition is refused,
    // and its other steps find nothing left to do.
    CloseConn();
    s_live.fetch_sub(1);
}

void CFixConn::Destroy(CFixConn* conn) {
    if (conn == nullptr) return;
    // The close comes before the reference drops, so other holders keep a closed object until they
    // let go.
    conn->CloseConn();
    conn->Release();
}

void CFixConn::Release() {
    // The call that takes the count from 1 to 0 deletes. Acquire-release ordering makes every
    // earlier holder's writes visible to it.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The receive thread gets its own reference, so the object outlives its loop.
bool CFixConn::StartReceiveThread() { return m_recv.Start(m_recv_cpu, ConnRef::Share(this)); }

bool CFixConn::Transition(ConnState to, ConnState* from) {
    return TransitionImpl(to, from, nullptr);
}

bool CFixConn::TransitionFrom(ConnState expected, ConnState to) {
    return TransitionImpl(to, nullptr, &expected);
}

bool CFixConn::TransitionImpl(ConnState to, ConnState* from, const ConnState* expected) {
    ConnState old;
    {
        // Example: from kClosing, a move to kReady is refused and one to kClosed succeeds; from
        // kClosed nothing is accepted, and moving to the current state is refused.
        std::lock_guard<std::mutex> guard(m_state_lock);
        old = m_state.load();
        if (from != nullptr) *from = old;
        if (expected != nullptr && old != *expected) return false;
        if (old == to) return false;
        if (old == ConnState::kClosed) return false;
        if (old == ConnState::kClosing && to != ConnState::kClosed) return false;
        m_state.store(to);
    }
    // Logged after the state lock is released, so no log call runs under it.
    CommLog(kCommInfo, 0, this,
            std::string("conn state change. from:") + ConnStateName(old) +
                ", to:" + ConnStateName(to) + ".");
    return true;
}

void CFixConn::MarkReady() {
    // The event fires only when this call made the change, so a close that won the race reports
    // nothing.
    if (TransitionFrom(ConnState::kAuthenticating, ConnState::kReady)) CallConnEvent(0);
}

void CFixConn::MarkDown() {
    // A reconnect attempt whose socket never opened stays reconnecting.
    ConnState from = GetState();
    if (from != ConnState::kReady && from != ConnState::kAuthenticating) return;
    // The state read above may have changed since (e.g. a close began); then TransitionFrom
    // refuses and no event fires. Event 1 is reported only for a loss from ready.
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

void CFixConn::SetSslSettings(const std::string& protocol, const std::string& cert_file,
                              const std::string& cert_password, const std::string& ca_file,
                              bool verify) {
    // SSL is on only for these two names, in any case; any other protocol text turns it off.
    m_settings.ssl_on = SameNoCase(protocol, "SSLv3") || SameNoCase(protocol, "TLSv1");
    m_settings.cert_file = cert_file;
    m_settings.cert_password = cert_password;
    m_settings.ca_file = ca_file;
    m_settings.verify = verify;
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
        // The callback and its user pointer are copied under the lock and called without it, so
        // the callback may call SetConnEvent or close.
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

// Upper-cases and trims, then picks the family by suffix. E.g. " host@8080/tcp " becomes
// "HOST@8080/TCP": family TCP, host "HOST" (upper-cased), port 8080. "/TCP6" does not end in
// "/TCP", so the order of tests is safe.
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
        // An SPX address needs no '@': the whole rest is the host and the port is 0.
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
    // The first '@' splits host from port; it must exist and have at least one character before
    // it.
    if (at == std::string::npos || at < 1) return false;
    int port = 0;
    if (!ParsePort(text.substr(at + 1), port)) return false;
    m_host = text.substr(0, at);
    m_port = port;
    m_family = family;
    return true;
}

void CFixConn::NextAddress(const std::string& text) {
    // An empty text steps round the list. With [A, B] the index goes 0 to A, 1 to B, then wraps
    // back to A.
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
    // A given address becomes current and is added when new. The index moves to the end, so the
    // next empty call wraps to the first entry.
    m_current_address = text;
    bool present = false;
    for (const std::string& a : m_addresses) present = present || SameNoCase(a, text);
    if (!present) m_addresses.push_back(text);
    m_address_index = m_addresses.size();
}

const char* CFixConn::CharsetName(int cs, std::string& scratch) const {
    if (cs == 0) return "gbk";
    if (cs == 1) return "utf-8";
    // The text for an unknown value lives in the caller's scratch, and the pointer stays valid
    // only as long as that string.
    scratch = "unknow charset " + std::to_string(cs);
    return scratch.c_str();
}

bool CFixConn::Connect(const std::string& address, const std::string& user,
                       const std::string& password) {
    GData* g = GData::Get();
    // An object may be connected again: its earlier socket and receive
    // thread go first.
    m_transport.Close();
    m_recv.StopAndJoin();
    Transition(ConnState::kConnecting);

    // The address given first, then the configured extra addresses.
    m_addresses.clear();
    // The index is reset, so the loop below starts with the address given here.
    m_address_index = 0;
    m_addresses.push_back(address);
    if (g != nullptr) {
        for (const std::string& extra : g->extra_addresses) {
            bool present = false;
            for (const std::string& a : m_addresses) present = present || SameNoCase(a, extra);
            if (!present) m_addresses.push_back(extra);
        }
    }

    bool opened = false;
    const size_t tries = m_addresses.size();
    // Each address is tried at most once, in list order, stopping at the first socket that opens.
    for (size_t i = 0; i < tries && !opened; ++i) {
        NextAddress("");
        if (!ParseAddress()) continue;
        m_reconnector.NoteConnectAttempt(qzbaselib::GetMonoTimeUs());
        // SPX addresses are never opened: they are logged as failures and skipped, though the
        // attempt was already noted.
        if (m_family == AddrFamily::kSpx) {
            CommLog(
                kCommError, 0, this,
                "failed to connect server, addr:" + m_host + ", port:" + std::to_string(m_port));
            continue;
        }
        const int type = m_family == AddrFamily::kTcp6 ? qzbaselib::CAComm::kTypeTcp6
                                                       : qzbaselib::CAComm::kTypeTcp4;
        if (m_transport.Open(m_host, m_port, type)) {
            CommLog(kCommInfo, 0, this, "connect to server, socket:" + GetSocketDesc());
            opened = true;
        } else {
            CommLog(
                kCommError, 0, this,
                "failed to connect server, addr:" + m_host + ", port:" + std::to_string(m_port));
        }
    }
    if (!opened) {
        SetLastError("failed to connect tarvo server, no valid addr");
        CommLog(kCommError, 0, this, "failed to connect tarvo server, no valid addr");
        return false;
    }
    Transition(ConnState::kAuthenticating);
    if (!CFixAuth::InitSsl(*this)) {
        CommLog(kCommError, 0, this, "failed to init ssl after connect server");
        CloseConn();
        return false;
    }
    // Credentials given here replace those of an earlier connect.
    m_transport.Socket().SetBlocking();
    // An empty user keeps the credentials of an earlier connect.
    if (!user.empty()) {
        m_settings.user = user;
        m_settings.password = password;
    }
    if (g == nullptr || !g->no_keepalive) m_transport.SetKeepAlive();
    // A receive thread, or, in synchronous mode, callers poll for their
    // own answers.
    if (IsSyncMode()) {
        m_transport.Socket().SetNonBlocking();
    } else if (!StartReceiveThread()) {
        SetLastError("failed to start the receive thread");
        CommLog(kCommError, 0, this, "failed to start the receive thread");
        CloseConn();
        return false;
    }
    // The handshake runs last, once the socket mode and any receive thread are in place. Any
    // failure goes through CloseConn, leaving the state closed.
    if (!CFixAuth::Authenticate(*this)) {
        CommLog(kCommError, 0, this, "failed to auth after connect server");
        CloseConn();
        return false;
    }
    if (g != nullptr && g->comm_log.IsOn()) {
        // Two scratch strings, because both charset names appear in one expression and each must
        // stay alive.
        std::string s1, s2;
        CommLog(kCommInfo, 0, this,
                "connected tarvo server. socket:" + GetSocketDesc() +
                    ". server charset:" + CharsetName(m_server_charset.load(), s1) +
                    ", client charset:" + CharsetName(m_client_charset, s2));
    }
    return true;
}

void CFixConn::CloseConn() {
    // Closing on purpose: from here on a lost socket is no loss to report.
    Transition(ConnState::kClosing);
    SetToken("");
    SetKeyText("");
    // Stop is requested before the socket closes, so the request is already set when the loop's
    // read fails.
    m_recv.RequestStop();
    if (GetSocket() >= 0) {
        CommLog(kCommInfo, 0, this,
                "client close fixconnect. socket:" + GetSocketDesc() +
                    ", subs_count:" + std::to_string(GetSubscriptionCount()) +
                    ", subs_bk_count:" + std::to_string(GetBackupSubscriptionCount()) + ".");
        CloseSocketLocked();
    }
    // The receive thread (never joined from itself); once it has ended,
    // the packet it dispatched last goes back to its pool.
    if (!m_recv.IsCurrentThread()) {
        m_recv.StopAndJoin();
        // A synchronous reader on another thread finishes its packet first
        // (its socket is closed, so that is quick).
        const bool reader = m_transport.EnterReader(INT64_C(30) * 1000000);
        if (m_current != nullptr) {
            m_current->Release();
            m_current = nullptr;
        }
        if (reader) m_transport.LeaveReader();
    }
    // Nobody will answer what is still awaited: each waiting session
    // fails with -505 (a synchronous wait wakes up) and is called back.
    FailWaiting(true);
    // A re-authentication in progress ends (its requests have just
    // failed); what it sent meanwhile fails too.
    m_reconnector.Join(false);
    // Run again after the join: requests the re-authentication sent before it ended are failed
    // too.
    FailWaiting(true);
    // Every subscription, active or parked, is let go.
    DropPushSession();
    // The table is emptied at once, and each session loses its link to this connection before the
    // final state is set.
    std::vector<SessRef> subs = m_subs.TakeAll();
    // A subscriber's session no longer reaches the closed connection.
    for (SessRef& sub : subs) sub->Unbind();
    subs.clear();
    Transition(ConnState::kClosed);
}

void CFixConn::FailWaiting(bool unbind) {
    // Each waiting session fails with kCodeConnReset and is called back with 1; with unbind it is
    // detached afterwards.
    for (SessRef& s : m_waiting.TakeAll()) {
        s->Fail(kCodeConnReset, "connect reset by server");
        s->CallReply(1);
        if (unbind) s->Unbind();
    }
}

int CFixConn::Send(const char* data, int length, bool force) {
    // Not ready and not forced: -1 with nothing written.
    if (!IsAuthenticated() && !force) return -1;
    return m_transport.Write(data, length);
}

SessRef CFixConn::AllocateSession() {
    GData* g = GData::Get();
    SessRef sess(g != nullptr ? g->AllocSession() : nullptr);
    if (!sess) return sess;
    // Binding reads the head token under the handshake lock, so a session never sees a token
    // half-written by the handshake.
    std::lock_guard<std::mutex> guard(m_auth_lock);
    sess->Bind(this, m_head_token, m_third.load());
    return sess;
}

void CFixConn::AddWaitingSession(CFixSession* sess) { m_waiting.Add(sess); }

SessRef CFixConn::TakeWaitingSession(uint32_t packet_id, bool remove) {
    return m_waiting.Take(packet_id, remove);
}

bool CFixConn::RemoveWaitingSession(CFixSession* sess) { return m_waiting.Remove(sess); }

size_t CFixConn::GetWaitingCount() { return m_waiting.Size(); }

void CFixConn::SetToken(const std::string& token) {
    std::lock_guard<std::mutex> guard(m_token_lock);
    m_token = token;
}

std::string CFixConn::GetToken() {
    std::lock_guard<std::mutex> guard(m_token_lock);
    return m_token;
}

void CFixConn::SetServerCharset(const std::string& name) {
    // Only the exact names "utf-8" and "gbk" change the value; any other name leaves it as it was.
    if (name == "utf-8") {
        m_server_charset.store(1);
    } else if (name == "gbk") {
        m_server_charset.store(0);
    }
}

void CFixConn::InstallCipher(std::unique_ptr<qzbaselib::CVCrypto> cipher, bool on) {
    m_transport.InstallCipher(std::move(cipher), on);
}

SessRef CFixConn::NewSession() { return AllocateSession(); }

void CFixConn::AdoptTls(SSL_CTX* ctx, SSL* ssl) { m_transport.Socket().SetSsl(ctx, ssl); }

void CFixConn::ClearThirdFlag() { m_third.store(0); }

}  // namespace fixapi
