// FixReconnector: brings a connection back after its socket was lost. The
// receive thread, after the connection-down handling, asks for a reconnect;
// at most one attempt per interval, and only once the previous
// re-authentication has ended: a new socket to the next address of the
// list (TLS again when on), then a re-authentication thread
// ("fixapi_reauth") that runs the handshake and re-sends the parked
// subscriptions, or closes the socket for the next try.
//
// Threads: TryReconnect runs on the receive thread; the re-authentication
// runs on its own thread, one at a time; Join comes from the receive thread
// or the closing thread. The thread object is under the reconnector's lock,
// the flags are atomic; no other lock is taken while it is held.
//
// Lifetime: the re-authentication thread holds a reference to its
// connection and lets it go as its very last step; a thread never joins
// itself (a close from one of its callbacks detaches it).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fix_ref.h"

namespace fixapi {

class CFixConn;

class FixReconnector {
public:
    explicit FixReconnector(CFixConn& conn) : m_conn(conn) {}
    ~FixReconnector();
    FixReconnector(const FixReconnector&) = delete;
    FixReconnector& operator=(const FixReconnector&) = delete;

    // A socket was opened (or tried) at `now_us`: the next reconnect waits
    // for the interval from here.
    void NoteConnectAttempt(int64_t now_us) { m_last_connect = now_us; }
    // One reconnect attempt; false when nothing was started (too soon, a
    // re-authentication still running, no usable address, closing, or the
    // socket or TLS failed).
    bool TryReconnect();
    // Joins the re-authentication thread; with only_finished, only one that
    // has ended already. Called on that thread itself it is detached.
    void Join(bool only_finished);
    int64_t GetCount() const { return m_reconnects.load(); }

private:
    void ReauthMain(Ref<CFixConn> hold);

    CFixConn& m_conn;
    std::mutex m_lock;  // the thread object
    std::thread m_reauth;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_done{true};
    std::atomic<int64_t> m_reconnects{0};
    int64_t m_interval_us = 3 * 1000;
    int64_t m_last_connect = 0;  // receive thread, or the connecting thread
};

}  // namespace fixapi
