#include "fix_recv_loop.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "fix_conn.h"
#include "gdata.h"
#include "qzcom/packet/gdata_base.h"

namespace fixapi {

FixRecvLoop::FixRecvLoop(CFixConn& conn) : qzbaselib::CQzThread("fixconn_recv"), m_conn(conn) {}

FixRecvLoop::~FixRecvLoop() = default;

bool FixRecvLoop::Start(int cpu, Ref<CFixConn> hold) {
    m_cpu = cpu;
    m_hold = std::move(hold);
    if (CQzThread::Start()) return true;
    m_hold.reset();
    return false;
}

void FixRecvLoop::RequestStop() {
    m_stop.store(true);
    m_idle.Set();
}

void FixRecvLoop::StopAndJoin() {
    RequestStop();
    if (!IsCurrentThread()) Stop(true);
}

bool FixRecvLoop::IsCurrentThread() const {
    return GetThreadId() != 0 && GetThreadId() == static_cast<uint32_t>(syscall(SYS_gettid));
}

unsigned FixRecvLoop::Run() {
    Ref<CFixConn> hold = std::move(m_hold);
    auto log_error = [this](const std::string& text) {
        if (GData* g = GData::Get()) g->CommLog(kCommError, 0, &m_conn, text);
    };
    // Nothing thrown on this thread may leave it: every pass of the loop
    // catches, logs, and carries on with the connection as it stands (a
    // packet half dispatched is released by the next read).
    try {
        if (m_cpu >= 0) {
            qzbaselib::GDataBase::SetThrName("fixrecv");
            pthread_setname_np(pthread_self(), "fixrecv");
            BindCurrentThreadToCpu(m_cpu);
        }
    } catch (...) {
    }
    while (!IsStopRequested()) {
        try {
            if (m_conn.IsConnectDown()) {
                m_conn.HandleConnectDown();
                m_idle.Wait(500);
                continue;
            }
            m_conn.RecvPacket();
        } catch (const std::exception& e) {
            log_error(std::string("receive loop caught an exception: ") + e.what());
            m_idle.Wait(10);
        } catch (...) {
            log_error("receive loop caught an exception: unknown");
            m_idle.Wait(10);
        }
    }
    m_conn.Transport().Socket().FreeThreadError();
    // The last step: when the connection was closed from this thread (a
    // callback), it is freed here, after the loop has ended (and this loop
    // with it: nothing of it is used afterwards).
    hold.reset();
    return 0;
}

}  // namespace fixapi
