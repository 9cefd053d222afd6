#include "qz_lock.h"

namespace qzbaselib {

CQzLock::CQzLock() : m_alive(true) {}

CQzLock::~CQzLock() {
    if (m_alive.load(std::memory_order_acquire)) {
        // Wait for a thread still inside, then refuse every later Lock.
        Lock();
        m_alive.store(false, std::memory_order_release);
        m_depth = 0;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_cs.unlock();
    }
}

void CQzLock::Lock() {
    if (!m_alive.load(std::memory_order_acquire)) return;
    const std::thread::id me = std::this_thread::get_id();
    // Only this thread can have stored its own id, so the test is exact.
    if (m_owner.load(std::memory_order_relaxed) == me) {
        ++m_depth;
        return;
    }
    m_cs.lock();
    m_owner.store(me, std::memory_order_relaxed);
    m_depth = 1;
}

void CQzLock::Unlock() {
    if (m_owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    if (--m_depth > 0) return;
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_cs.unlock();
}

CQzMutex::~CQzMutex() = default;

CQzRWLock::~CQzRWLock() = default;

}  // namespace qzbaselib
