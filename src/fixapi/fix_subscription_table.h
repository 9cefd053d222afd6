// FixSubscriptionTable: the subscriptions of one connection. Active ones
// are keyed by the server's subscription id (tag 384); a connection loss
// parks them (same keys) until the re-authentication sends them again. The
// table also knows which subscription's push callback runs right now, so an
// unsubscribe can wait until that call has returned.
//
// Threads: callers' threads (subscribe, unsubscribe, close), the receive
// thread (registration from a subscribe answer, push dispatch, parking on a
// loss) and the re-authentication thread (taking the parked ones). One lock
// guards both maps and the start of a push; no session is called while it
// is held, and a session dropped from the table is released after the lock.
// A push ends without the lock: the lock and a wake-up are only taken when
// an unsubscribe waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fix_session.h"

namespace fixapi {

class FixSubscriptionTable {
public:
    enum class AddResult {
        kAdded,      // registered
        kSame,       // the session was registered under the id already
        kReplaced,   // an older session under the same id was dropped
        kCancelled,  // the session's subscription was cancelled: not registered
    };
    // Registers the session under `id`.
    AddResult Add(const std::string& id, CFixSession* sess);
    // The active subscription with the handle (a new reference), or none.
    SessRef Find(int64_t handle);
    // Drops the active entry of the id when it holds `sess` (any session
    // with null).
    bool Remove(std::string_view id, const CFixSession* sess);
    // Drops every parked entry with the handle; true when there was one.
    bool RemoveParked(int64_t handle);
    // Subscriptions whose answer is awaited. A pending one can be cancelled
    // before its answer registers it: it is then never registered, and the
    // subscriber cancels it at the server once the answer is in.
    void AddPending(CFixSession* sess);
    void RemovePending(const CFixSession* sess);
    // True when a pending, not yet registered subscription with the handle
    // was marked cancelled.
    bool CancelPending(int64_t handle);
    size_t Count();
    size_t ParkedCount();
    // Moves every active subscription to the parked ones (a parked entry
    // under the same id is dropped).
    void ParkAll();
    // Empties the parked entries.
    std::vector<SessRef> TakeParked();
    // Parks a subscription taken by TakeParked again (its re-subscription
    // was cut short by another connection loss), under its own id; an
    // entry already parked under that id stays.
    void Repark(CFixSession* sess);
    // Empties the table: parked entries first, then active ones.
    std::vector<SessRef> TakeAll();

    // A push for `id` begins: the active subscription (a new reference),
    // marked as the one whose push callback runs; none when the id is not
    // active. Each push begun is ended with EndPush.
    SessRef BeginPush(std::string_view id);
    void EndPush();
    // Returns once no push callback of the handle runs.
    void WaitPushDone(int64_t handle);

private:
    // Ids are looked up by view, so a push builds no string for its id.
    struct IdHash {
        using is_transparent = void;
        size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    };
    using IdMap = std::unordered_map<std::string, SessRef, IdHash, std::equal_to<>>;

    std::mutex m_lock;
    std::condition_variable m_push_cv;
    IdMap m_active;
    IdMap m_parked;
    std::vector<SessRef> m_pending;
    // Handle whose push callback runs now (-1: none). Set under the lock by
    // BeginPush, so an unsubscribe that removed the entry sees it; cleared
    // without it by EndPush, which wakes waiters only when there are any
    // (both sides use sequentially consistent order: either EndPush sees
    // the waiter counted, or the waiter sees the handle cleared).
    std::atomic<int64_t> m_push_handle{-1};
    std::atomic<int> m_push_waiters{0};
};

}  // namespace fixapi
