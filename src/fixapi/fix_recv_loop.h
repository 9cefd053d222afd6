// FixRecvLoop: the receive thread of one connection. Each pass either reads
// and dispatches one packet, or, when the socket is found down, runs the
// connection-down handling (which starts a reconnect) and pauses half a
// second. Nothing thrown inside a pass leaves the thread: it is logged and
// the loop carries on.
//
// Threads: Start, RequestStop and StopAndJoin come from the thread that
// connects or closes; the loop calls into its connection on its own thread.
// A close from inside a callback on the loop's thread never joins it: the
// loop sees the stop request after the callback and ends by itself.
//
// Lifetime: the running thread holds a reference to its connection and lets
// it go as its very last step, so a connection released from inside one of
// its own callbacks is freed only after the loop has ended.
#pragma once

#include <cstdint>

#include "fix_ref.h"
#include "qzcom/runtime/qz_event.h"
#include "qzcom/runtime/qz_thread.h"

namespace fixapi {

class CFixConn;

class FixRecvLoop : private qzbaselib::CQzThread {
public:
    explicit FixRecvLoop(CFixConn& conn);
    ~FixRecvLoop() override;

    // Starts the thread (bound to `cpu` when it is 0 or more), which keeps
    // `hold` (a reference to the connection) until its very last step;
    // false when the system refuses it.
    bool Start(int cpu, Ref<CFixConn> hold);
    // Asks the loop to end and wakes its pauses.
    void RequestStop();
    // RequestStop, then joins the thread unless called on it.
    void StopAndJoin();
    // True also while no thread was ever started.
    bool IsStopRequested() const { return CQzThread::IsStopRequested(); }
    // True on the loop's own thread (inside the connection's callbacks).
    bool IsCurrentThread() const;
    // The kernel's id of the thread; 0 until one runs.
    uint32_t GetThreadId() const { return CQzThread::GetThreadId(); }
    // Ends a pause early (the re-authentication has finished).
    void Wake() { m_idle.Set(); }

private:
    unsigned Run() override;

    CFixConn& m_conn;
    int m_cpu = -1;
    Ref<CFixConn> m_hold;        // handed from Start to the thread
    qzbaselib::CQzEvent m_idle;  // interrupts the loop's pauses
};

}  // namespace fixapi
