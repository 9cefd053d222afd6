#include "fix_reconnector.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <string>

#include "fix_auth.h"
#include "fix_conn.h"
#include "gdata.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/clock.h"

namespace fixapi {

namespace {

void CommLog(int type, const void* obj, const std::string& text) {
    if (GData* g = GData::Get()) g->CommLog(type, 0, obj, text);
}

// The local address of the socket, the head token until the handshake
// gives one: dotted IPv4, or the last six bytes of the IPv6 address in hex.
std::string LocalAddressText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char text[64] = {0};
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        const auto* b = reinterpret_cast<const unsigned char*>(&a->sin_addr);
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        const unsigned char* b = a->sin6_addr.s6_addr + 10;
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4],
                      b[5]);
    }
    return text;
}

}  // namespace

FixReconnector::~FixReconnector() { Join(false); }

void FixReconnector::Join(bool only_finished) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_reauth.joinable()) return;
    if (m_reauth.get_id() == std::this_thread::get_id()) {
        m_reauth.detach();  // the thread itself lets go
        return;
    }
    if (only_finished && !m_done.load()) return;
    m_reauth.join();
}

bool FixReconnector::TryReconnect() {
    const int64_t now = qzbaselib::GetMonoTimeUs();
    if (now - m_last_connect < m_interval_us) return false;
    if (!m_done.load()) return false;
    Join(true);
    m_conn.NextAddress("");
    if (!m_conn.ParseAddress() || m_conn.GetFamily() == AddrFamily::kSpx) return false;
    m_last_connect = now;
    if (!m_conn.Transition(ConnState::kReconnecting) &&
        m_conn.GetState() != ConnState::kReconnecting) {
        return false;  // closing
    }
    FixTransport& transport = m_conn.Transport();
    const int type = m_conn.GetFamily() == AddrFamily::kTcp6 ? qzbaselib::CAComm::kTypeTcp6
                                                             : qzbaselib::CAComm::kTypeTcp4;
    if (!transport.Open(m_conn.GetHost(), m_conn.GetPort(), type)) return false;
    transport.Socket().SetBlocking();
    GData* g = GData::Get();
    if (g == nullptr || !g->no_keepalive) transport.SetKeepAlive();
    // TLS again on the new socket; a failure leaves it closed for the next try.
    if (!CFixAuth::InitSsl(m_conn)) {
        transport.Close();
        return false;
    }
    m_conn.SetHeadToken(LocalAddressText(transport.GetSocket()));
    m_conn.RestartLiveness(now);
    if (!m_conn.Transition(ConnState::kAuthenticating)) {
        transport.Close();
        return false;
    }
    // The re-authentication thread lets go of it as its last step; the
    // receive thread, which runs this, holds the connection too, so a
    // thread that cannot start never frees it here.
    ConnRef hold = ConnRef::Share(&m_conn);
    m_done.store(false);
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        m_reauth = std::thread([this](ConnRef conn_ref) { ReauthMain(std::move(conn_ref)); },
                               std::move(hold));
    } catch (...) {
        m_done.store(true);
        transport.Close();
        return false;
    }
    m_reconnects.fetch_add(1);
    return true;
}

void FixReconnector::ReauthMain(ConnRef hold) {
    qzbaselib::GDataBase::SetThrName("fixapi_reauth");
    CFixConn& conn = m_conn;
    try {
        if (!conn.IsReceiveStopRequested() && !conn.IsClosing() && !m_running.exchange(true)) {
            const bool ok = CFixAuth::Authenticate(conn);
            m_running.store(false);
            if (ok) {
                conn.ResubscribeAll();
            } else {
                CommLog(kCommError, &conn, "failed to auth after reconnect server");
                conn.Transport().Close();
            }
        }
    } catch (const std::exception& e) {
        m_running.store(false);
        CommLog(kCommError, &conn,
                std::string("re-authentication caught an exception: ") + e.what());
        conn.Transport().Close();
    } catch (...) {
        m_running.store(false);
        CommLog(kCommError, &conn, "re-authentication caught an exception: unknown");
        conn.Transport().Close();
    }
    conn.Transport().Socket().FreeThreadError();
    m_done.store(true);
    conn.WakeReceiveLoop();  // the receive thread looks again at once
    hold.reset();            // may free the connection: nothing after this
}

}  // namespace fixapi
