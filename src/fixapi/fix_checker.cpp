// The watchdog thread, and the connection's side of it: asynchronous
// timeouts, heartbeats and the silence close, callback timing.
#include "fix_checker.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "fix_conn.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/clock.h"

namespace fixapi {

namespace {

// Forwards to the process globals' comm log; while no globals exist the line is dropped.
void CommLog(int type, int64_t pkid, const void* obj, const std::string& text) {
    if (GData* g = GData::Get()) g->CommLog(type, pkid, obj, text);
}

}  // namespace

FixConnChecker::FixConnChecker(GData* globals)
    : qzbaselib::CQzThread("FixConnChecker"), m_globals(globals) {}

// Stopping here keeps the thread from running on past the object whose members it reads.
FixConnChecker::~FixConnChecker() { StopAndJoin(); }

// The stop flag is set before the event, so a thread blocked in its tick wait wakes at once and
// sees the request at its next check, not at the end of the tick.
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
    // Counts ticks since the last ten-tick pass: ticks one to nine raise it from 0 to 9, and the
    // tenth tick finds 9, runs the heartbeat and statistics work, and resets it to 0.
    int pass = 0;
    while (!IsStopRequested()) {
        const int tick = m_globals->checker_tick_ms.load();
        // A tick of 0 or less is waited as 1 ms, so the loop never spins with a zero wait.
        m_event.Wait(static_cast<unsigned>(tick > 0 ? tick : 1));
        // Checked again after waking, so a StopAndJoin issued during the wait ends the thread
        // without one more pass.
        if (IsStopRequested()) break;
        // Passes are counted even with checks switched off, so the count shows the thread is
        // alive.
        m_globals->checker_loops.fetch_add(1);
        if (m_globals->no_check) continue;
        try {
            if (pass == 9) {
                if (m_globals->check_lan) {
                    // A positive microsecond override wins; otherwise the setting in seconds is
                    // scaled, e.g. 30 gives 30,000,000 us.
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
            // One clock reading serves every connection in this pass.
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
    // A caller passing 0 or less gets the current monotonic time.
    if (now_us <= 0) now_us = qzbaselib::GetMonoTimeUs();
    // Collected under the map's lock, called back after it: a callback may
    // send a new request on this connection.
    std::vector<SessRef> expired = m_waiting.TakeExpired(now_us);
    for (SessRef& s : expired) {
        CommLog(kCommError, s->GetPacketId(), s.get(),
                "check async req wait for reply timeout, func:[" + s->GetFunc() + "]");
        // The session is failed first and then called back with 1, and no map lock is held by
        // then.
        s->FailTimeout(kCodeAsyncTimeout);
        s->CallReply(1);
    }
}

void CFixConn::CheckHeartbeat(int64_t timeout_us) {
    const int64_t last_recv = m_last_recv.load();
    // Data arrived since the last visit: the receive time becomes the new check mark and no
    // heartbeat is needed.
    if (last_recv > m_last_check.load()) {
        m_last_check.store(last_recv);
        return;
    }
    // Only an open, authenticated socket gets a heartbeat or a silence close.
    if (GetSocket() < 0 || !IsAuthenticated()) return;
    // Silence is measured to the last heartbeat's send time, not to now. E.g. last receipt at 100
    // s, heartbeat sent at 131 s, timeout 30 s: 131 - 100 = 31 > 30, so the next visit closes.
    if (m_last_check.load() - last_recv > timeout_us) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "connect close and try reconnect, check heartbeat timeout %d(s), socket: %s",
                      static_cast<int>(timeout_us / 1000000), GetSocketDesc().c_str());
        CommLog(kCommInfo, 0, this, text);
        // The flag is set before the socket goes, so whoever handles the loss can tell a silence
        // close from a lost socket.
        m_silence_close.store(true);
        CloseSocketLocked();
        return;
    }
    // A heartbeat is a request of function "10" run asynchronously, so the watchdog never blocks
    // on its answer.
    SessRef hb = AllocateSession();
    if (hb) {
        hb->CreateReq("10");
        hb->SetTimeout(5);
        hb->AsyncRun();
    }
    // The mark becomes the heartbeat's send time, which the next silent visit measures against.
    m_last_check.store(qzbaselib::GetMonoTimeUs());
}

void CFixConn::LogCallbackStats() {
    // Exchange reads and zeroes each counter at once, so each line covers only the period since
    // the last tenth tick.
    const int32_t over1 = m_cb_over_1ms.exchange(0);
    const int32_t over32 = m_cb_over_32ms.exchange(0);
    if (over1 == 0 && over32 == 0) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "user have callback timeout, stat count >1ms: %d, >32ms: %d (times)", over1,
                  over32);
    CommLog(kCommInfo, 0, this, text);
}

// Sorts the callback's duration into tiers. E.g. 1,000 us counts nowhere, 5,000 us counts over 1
// ms, and 50,000 us counts in both counters and may be logged.
int64_t CFixConn::OnCallbackDone(int64_t start_us) {
    const int64_t end = qzbaselib::GetMonoTimeUs();
    const int64_t d = end - start_us;
    if (d <= 1000) return end;
    m_cb_over_1ms.fetch_add(1);
    if (d <= 32000) return end;
    m_cb_over_32ms.fetch_add(1);
    int64_t last = m_last_slow_log.load();
    // At most one slow line per second. The compare-exchange lets only one of several threads that
    // pass the time test at once write it.
    if (end - last > 1000000 && m_last_slow_log.compare_exchange_strong(last, end)) {
        char text[96];
        std::snprintf(text, sizeof text, "user callback proc timeout > 1s: %lld(us)",
                      static_cast<long long>(d));
        CommLog(kCommInfo, 0, this, text);
    }
    return end;
}

// Both marks are set to the same moment, so the silence of a new socket is measured from now and
// not from before the loss.
void CFixConn::RestartLiveness(int64_t now_us) {
    m_silence_close.store(false);
    m_last_recv.store(now_us);
    m_last_check.store(now_us);
}

}  // namespace fixapi
