// The watchdog thread, and the connection's side of it: asynchronous
// timeouts, heartbeats and the silence close, callback timing, and the
// reconnect cycle run by the receive thread.
#include "fix_checker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "fix_auth.h"
#include "fix_conn.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/clock.h"

namespace fixapi {

namespace {

void CommLog(int type, int64_t pkid, const void* obj, const std::string& text) {
    if (GData* g = GData::Get()) g->CommLog(type, pkid, obj, text);
}

}  // namespace

FixConnChecker::FixConnChecker(GData* globals)
    : qzbaselib::CQzThread("FixConnChecker"), m_globals(globals) {}

FixConnChecker::~FixConnChecker() { StopAndJoin(); }

void FixConnChecker::StopAndJoin() {
    m_stop.store(true);
    m_event.Set();
    // Never from the watchdog itself (a callback it runs): the thread then
    // ends on its own after the callback.
    if (GetThreadId() != static_cast<uint32_t>(syscall(SYS_gettid))) Stop(true);
}

unsigned FixConnChecker::Run() {
    qzbaselib::GDataBase::SetThrName("thr_fixconn_checker");
    const int cpu = m_globals->checker_cpu.load();
    if (cpu >= 0) BindCurrentThreadToCpu(cpu);
    int pass = 0;
    while (!IsStopRequested()) {
        const int tick = m_globals->checker_tick_ms.load();
        m_event.Wait(static_cast<unsigned>(tick > 0 ? tick : 1));
        if (IsStopRequested()) break;
        m_globals->checker_loops.fetch_add(1);
        if (m_globals->no_check) continue;
        try {
            if (pass == 9) {
                if (m_globals->check_lan) {
                    const int64_t override_us = m_globals->check_lan_timeout_us.load();
                    const int64_t timeout_us =
                        override_us > 0
                            ? override_us
                            : static_cast<int64_t>(m_globals->check_lan_timeout.load()) * 1000000;
                    m_globals->ForEachConnection(
                        [&](CFixConn* c) { c->CheckHeartbeat(timeout_us); });
                }
                m_globals->ForEachConnection([](CFixConn* c) { c->LogCallbackStats(); });
                pass = 0;
            } else {
                ++pass;
            }
            const int64_t now = qzbaselib::GetMonoTimeUs();
            m_globals->ForEachConnection([&](CFixConn* c) { c->CheckAsyncTimeout(now); });
        } catch (const std::exception& e) {
            CommLog(kCommError, 0, this, std::string("watchdog caught an exception: ") + e.what());
        } catch (...) {
            CommLog(kCommError, 0, this, "watchdog caught an exception: unknown");
        }
    }
    return 0;
}

// --- the connection's side ---

void CFixConn::CheckAsyncTimeout(int64_t now_us) {
    if (now_us <= 0) now_us = qzbaselib::GetMonoTimeUs();
    // Collected under the lock, called back after it: a callback may send a
    // new request on this connection (which takes the same lock).
    std::vector<SessRef> expired;
    {
        std::lock_guard<std::mutex> guard(m_wait_lock);
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            CFixSession* s = it->second.get();
            if (!s->IsComplete() && !s->IsWaiting() &&
                s->GetTimeoutUs() < now_us - s->GetStartTime()) {
                expired.push_back(std::move(it->second));
                it = m_waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (SessRef& s : expired) {
        CommLog(kCommError, s->GetPacketId(), s.get(),
                "check async req wait for reply timeout, func:[" + s->GetFunc() + "]");
        s->FailTimeout(kCodeAsyncTimeout);
        s->CallReply(1);
    }
}

void CFixConn::CheckHeartbeat(int64_t timeout_us) {
    const int64_t last_recv = m_last_recv.load();
    if (last_recv > m_last_check.load()) {
        m_last_check.store(last_recv);
        return;
    }
    if (GetSocket() < 0 || !IsAuthenticated()) return;
    if (m_last_check.load() - last_recv > timeout_us) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "connect close and try reconnect, check heartbeat timeout %d(s), socket: %s",
                      static_cast<int>(timeout_us / 1000000), GetSocketDesc().c_str());
        CommLog(kCommInfo, 0, this, text);
        m_silence_close.store(true);
        CloseSocketLocked();
        return;
    }
    SessRef hb(AllocateSession());
    if (hb) {
        hb->CreateReq("10");
        hb->SetTimeout(5);
        hb->AsyncRun();
    }
    m_last_check.store(qzbaselib::GetMonoTimeUs());
}

void CFixConn::LogCallbackStats() {
    const int32_t over1 = m_cb_over_1ms.exchange(0);
    const int32_t over32 = m_cb_over_32ms.exchange(0);
    if (over1 == 0 && over32 == 0) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "user have callback timeout, stat count >1ms: %d, >32ms: %d (times)", over1,
                  over32);
    CommLog(kCommInfo, 0, this, text);
}

void CFixConn::OnCallbackDone(int64_t start_us) {
    const int64_t end = qzbaselib::GetMonoTimeUs();
    const int64_t d = end - start_us;
    if (d <= 1000) return;
    m_cb_over_1ms.fetch_add(1);
    if (d <= 32000) return;
    m_cb_over_32ms.fetch_add(1);
    int64_t last = m_last_slow_log.load();
    if (end - last > 1000000 && m_last_slow_log.compare_exchange_strong(last, end)) {
        char text[96];
        std::snprintf(text, sizeof text, "user callback proc timeout > 1s: %lld(us)",
                      static_cast<long long>(d));
        CommLog(kCommInfo, 0, this, text);
    }
}

std::string CFixConn::LocalAddressText() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(GetSocket(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char text[64] = {0};
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        const auto* b = reinterpret_cast<const unsigned char*>(&a->sin_addr);
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        const unsigned char* b = a->sin6_addr.s6_addr + 10;  // the last six bytes
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4],
                      b[5]);
    }
    return text;
}

void CFixConn::JoinReauth(bool only_finished) {
    std::lock_guard<std::mutex> guard(m_reauth_lock);
    if (!m_reauth.joinable()) return;
    if (m_reauth.get_id() == std::this_thread::get_id()) {
        m_reauth.detach();  // the thread itself lets go
        return;
    }
    if (only_finished && !m_reauth_done.load()) return;
    m_reauth.join();
}

bool CFixConn::Reconnect() {
    const int64_t now = qzbaselib::GetMonoTimeUs();
    if (now - m_last_connect < m_reconnect_interval_us) return false;
    // One re-authentication at a time: the previous one must have ended.
    if (!m_reauth_done.load()) return false;
    JoinReauth(true);
    NextAddress("");
    if (!ParseAddress() || m_family == AddrFamily::kSpx) return false;
    m_last_connect = now;
    if (!Transition(ConnState::kReconnecting) && GetState() != ConnState::kReconnecting) {
        return false;  // closing
    }
    const int type = m_family == AddrFamily::kTcp6 ? kTypeTcp6 : kTypeTcp4;
    if (!Open(m_host, m_port, type)) return false;
    SetBlocking();
    GData* g = GData::Get();
    if (g == nullptr || !g->no_keepalive) {
        int on = 1;
        setsockopt(GetSocket(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    // TLS again on the new socket; a failure leaves it closed for the next try.
    if (!CFixAuth::InitSsl(*this)) {
        CloseSocketLocked();
        return false;
    }
    SetHeadToken(LocalAddressText());
    m_silence_close.store(false);
    m_last_recv.store(now);
    m_last_check.store(now);
    if (!Transition(ConnState::kAuthenticating)) {
        CloseSocketLocked();
        return false;
    }
    Hold();  // let go by the re-authentication thread as its last step
    m_reauth_done.store(false);
    try {
        std::lock_guard<std::mutex> guard(m_reauth_lock);
        m_reauth = std::thread([this] { ReauthMain(); });
    } catch (...) {
        m_reauth_done.store(true);
        CloseSocketLocked();
        Unhold();
        return false;
    }
    m_reconnects.fetch_add(1);
    return true;
}

void CFixConn::ReauthMain() {
    qzbaselib::GDataBase::SetThrName("fixapi_reauth");
    try {
        if (!IsStopRequested() && !IsClosing() && !m_reauth_running.exchange(true)) {
            const bool ok = CFixAuth::Authenticate(*this);
            m_reauth_running.store(false);
            if (ok) {
                ResubscribeAll();
            } else {
                CommLog(kCommError, 0, this, "failed to auth after reconnect server");
                CloseSocketLocked();
            }
        }
    } catch (const std::exception& e) {
        m_reauth_running.store(false);
        CommLog(kCommError, 0, this,
                std::string("re-authentication caught an exception: ") + e.what());
        CloseSocketLocked();
    } catch (...) {
        m_reauth_running.store(false);
        CommLog(kCommError, 0, this, "re-authentication caught an exception: unknown");
        CloseSocketLocked();
    }
    FreeThreadError();
    m_reauth_done.store(true);
    m_idle_event.Set();  // the receive thread looks again at once
    Unhold();            // may delete the connection: nothing after this
}

}  // namespace fixapi
