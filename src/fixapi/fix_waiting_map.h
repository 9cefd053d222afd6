// FixWaitingMap: the requests of one connection that wait for an answer,
// keyed by the packet id as the wire carries it (32 bits). An entry holds a
// reference to its session from the send until the last answer packet, a
// failure, a give-up or a timeout; it matches only its session's current
// request, so an entry of an older request is replaced on a new send.
//
// Threads: callers' threads add and remove (send, give-up), the receive
// thread takes (answers, connection down), the watchdog takes expired
// entries, the closing thread takes all. One lock guards the map and no
// session is called while it is held: the Take functions hand the
// references out, and the caller fails or calls the sessions back after
// the lock is released (a callback may send again on the connection).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fix_session.h"

namespace fixapi {

class FixWaitingMap {
public:
    // Stores the session under its current packet id; an entry already
    // there is replaced (and released once the lock is let go).
    void Add(CFixSession* sess);
    // The session waiting for the packet id (a new reference), taken out of
    // the map when `remove`; none when nobody waits for it.
    SessRef Take(uint32_t packet_id, bool remove);
    // Drops the session's entry when it is the one stored under its id.
    bool Remove(CFixSession* sess);
    // Empties the map.
    std::vector<SessRef> TakeAll();
    // Takes every asynchronous request (no caller waits in Run) still
    // incomplete after its timeout.
    std::vector<SessRef> TakeExpired(int64_t now_us);
    size_t Size();

private:
    std::mutex m_lock;
    std::unordered_map<uint32_t, SessRef> m_map;
};

}  // namespace fixapi
