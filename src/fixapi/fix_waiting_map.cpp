/*
 * Implements the waiting map. Each operation holds the one lock only briefly. A reference leaving
 * the map is moved into a local declared before the lock guard, so it is released only after the
 * lock is let go.
 */
#include "fix_waiting_map.h"

#include <utility>

namespace fixapi {

void FixWaitingMap::Add(CFixSession* sess) {
    SessRef ref = SessRef::Share(sess);
    // The packet id is cut to 32 bits, the same width as the key Take is given.
    const uint32_t key = static_cast<uint32_t>(sess->GetPacketId());
    std::lock_guard<std::mutex> guard(m_lock);
    // The entry replaced goes with `ref`, after the lock.
    std::swap(m_map[key], ref);
}

SessRef FixWaitingMap::Take(uint32_t packet_id, bool remove) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_map.find(packet_id);
    if (it == m_map.end()) return SessRef();
    if (remove) {
        SessRef out = std::move(it->second);
        m_map.erase(it);
        return out;
    }
    // Without remove, the entry stays for further answer packets and the caller gets a reference
    // of its own.
    return SessRef::Share(it->second.get());
}

bool FixWaitingMap::Remove(CFixSession* sess) {
    SessRef found;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_map.find(static_cast<uint32_t>(sess->GetPacketId()));
    // Only this exact session is dropped; a newer session stored under the same id stays.
    if (it == m_map.end() || it->second.get() != sess) return false;
    found = std::move(it->second);
    m_map.erase(it);
    return true;
}

std::vector<SessRef> FixWaitingMap::TakeAll() {
    std::vector<SessRef> out;
    std::lock_guard<std::mutex> guard(m_lock);
    out.reserve(m_map.size());
    for (auto& kv : m_map) out.push_back(std::move(kv.second));
    m_map.clear();
    return out;
}

std::vector<SessRef> FixWaitingMap::TakeExpired(int64_t now_us) {
    std::vector<SessRef> expired;
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_map.begin(); it != m_map.end();) {
        CFixSession* s = it->second.get();
        // Skips complete sessions and those a caller waits on in Run. The comparison is strict:
        // with start 1,000,000 us and timeout 500,000 us, the entry stays at now 1,500,000 and is
        // taken at 1,500,001.
        if (!s->IsComplete() && !s->IsWaiting() && s->GetTimeoutUs() < now_us - s->GetStartTime()) {
            expired.push_back(std::move(it->second));
            it = m_map.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

size_t FixWaitingMap::Size() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_map.size();
}

}  // namespace fixapi
