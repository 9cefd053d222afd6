/*
 * Holds a connection's subscriptions under one mutex in three groups: active sessions keyed by
 * subscription id, parked ones kept by id while the connection is down, and pending ones whose
 * subscribe request still awaits its answer. ParkAll moves every active entry to parked,
 * TakeParked hands them out for re-subscription, and Repark puts back one that was cut short.
 * BeginPush records the handle being pushed and EndPush clears it, so WaitPushDone can block an
 * unsubscriber until that push ends. Each removed reference is moved into a local declared before
 * the guard, so it is released only after the lock is dropped.
 */
#include "fix_subscription_table.h"

#include <utility>

namespace fixapi {

// Checking the cancel flag under the lock orders it against CancelPending: a session cancelled
// first is never made active.
FixSubscriptionTable::AddResult FixSubscriptionTable::Add(const std::string& id,
                                                          CFixSession* sess) {
    SessRef old;
    std::lock_guard<std::mutex> guard(m_lock);
    if (sess->IsSubsCancelled()) return AddResult::kCancelled;
    AddResult result = AddResult::kAdded;
    auto it = m_active.find(id);
    if (it != m_active.end()) {
        if (it->second.get() == sess) return AddResult::kSame;
        // The displaced session is released when the function returns, after the guard unlocks.
        old = std::move(it->second);
        result = AddResult::kReplaced;
    }
    m_active[id] = SessRef::Share(sess);
    return result;
}

// Linear scan by handle; if two entries share a handle, the first in map order wins, and an empty
// reference means none.
SessRef FixSubscriptionTable::Find(int64_t handle) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& kv : m_active) {
        if (kv.second->GetSubsHandle() == handle) return SessRef::Share(kv.second.get());
    }
    return SessRef();
}

bool FixSubscriptionTable::Remove(std::string_view id, const CFixSession* sess) {
    SessRef gone;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_active.find(id);
    // A null sess removes whatever holds the id; otherwise only that exact session, so a newer
    // owner of the id survives.
    if (it == m_active.end() || (sess != nullptr && it->second.get() != sess)) return false;
    gone = std::move(it->second);
    m_active.erase(it);
    return true;
}

// Removes every parked entry with this handle; true if at least one was there.
bool FixSubscriptionTable::RemoveParked(int64_t handle) {
    std::vector<SessRef> gone;
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_parked.begin(); it != m_parked.end();) {
        if (it->second->GetSubsHandle() == handle) {
            gone.push_back(std::move(it->second));
            it = m_parked.erase(it);
        } else {
            ++it;
        }
    }
    return !gone.empty();
}

void FixSubscriptionTable::AddPending(CFixSession* sess) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.push_back(SessRef::Share(sess));
}

void FixSubscriptionTable::RemovePending(const CFixSession* sess) {
    SessRef gone;
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->get() == sess) {
            gone = std::move(*it);
            m_pending.erase(it);
            return;
        }
    }
}

// Only sets the flag; Subscribe reads it after its Run returns and undoes the subscription itself.
bool FixSubscriptionTable::CancelPending(int64_t handle) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (SessRef& s : m_pending) {
        if (s->GetSubsHandle() != handle) continue;
        // Registered already: an ordinary unsubscribe takes it.
        for (auto& kv : m_active) {
            if (kv.second.get() == s.get()) return false;
        }
        s->MarkSubsCancelled();
        return true;
    }
    return false;
}

size_t FixSubscriptionTable::Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_active.size();
}

size_t FixSubscriptionTable::ParkedCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_parked.size();
}

void FixSubscriptionTable::ParkAll() {
    std::vector<SessRef> overwritten;
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& kv : m_active) {
        // A parked entry already under this id is replaced, and the older one is released after
        // the unlock.
        SessRef& slot = m_parked[kv.first];
        if (slot) overwritten.push_back(std::move(slot));
        slot = std::move(kv.second);
    }
    m_active.clear();
}

std::vector<SessRef> FixSubscriptionTable::TakeParked() {
    std::vector<SessRef> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& kv : m_parked) out.push_back(std::move(kv.second));
    m_parked.clear();
    return out;
}

void FixSubscriptionTable::Repark(CFixSession* sess) {
    const std::string id = sess->GetSubsId();
    if (id.empty()) return;
    std::lock_guard<std::mutex> guard(m_lock);
    SessRef& slot = m_parked[id];
    // An entry already parked under the id is kept, and a session without an id is never parked.
    if (!slot) slot = SessRef::Share(sess);
}

// Pending sessions are left in place.
std::vector<SessRef> FixSubscriptionTable::TakeAll() {
    std::vector<SessRef> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& kv : m_parked) out.push_back(std::move(kv.second));
    for (auto& kv : m_active) out.push_back(std::move(kv.second));
    m_parked.clear();
    m_active.clear();
    return out;
}

SessRef FixSubscriptionTable::BeginPush(std::string_view id) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_active.find(id);
    if (it == m_active.end()) return SessRef();
    // A single slot, so only the most recent push's handle is tracked.
    m_push_handle.store(it->second->GetSubsHandle());
    return SessRef::Share(it->second.get());
}

void FixSubscriptionTable::EndPush() {
    m_push_handle.store(-1);
    if (m_push_waiters.load() == 0) return;
    // A waiter counted itself under the lock before it looked at the
    // handle: taking the lock here orders this wake-up after its look, so
    // it is either woken or saw the handle cleared.
    { std::lock_guard<std::mutex> guard(m_lock); }
    m_push_cv.notify_all();
}

void FixSubscriptionTable::WaitPushDone(int64_t handle) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_push_waiters.fetch_add(1);
    // Returns at once unless this handle is the one being pushed.
    m_push_cv.wait(lock, [&] { return m_push_handle.load() != handle; });
    m_push_waiters.fetch_sub(1);
}

}  // namespace fixapi
