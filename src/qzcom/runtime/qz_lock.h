// Locks of the base library.
//
// CQzLock and CQzMutex are recursive for their owning thread; CQzRWLock is an
// exclusive, non-recursive lock.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace qzbaselib {

// The lock most classes embed. Lock enters only while the lock is alive;
// destruction enters once more so that a thread inside finishes first.
// Unlock leaves only a lock the calling thread holds, so a Lock refused on a
// dying lock is not followed by the release of a mutex the caller never had.
class CQzLock {
public:
    CQzLock();
    ~CQzLock();
    CQzLock(const CQzLock&) = delete;
    CQzLock& operator=(const CQzLock&) = delete;

    void Lock();
    void Unlock();

private:
    // Recursion is counted here rather than by a recursive mutex: re-entry
    // by the holder costs no atomic operation.
    std::mutex m_cs;
    std::atomic<bool> m_alive;
    // Holder and its entry depth; the depth is touched only by the holder.
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0;
};

// Scoped guard: locks on construction, unlocks what it locked on destruction.
class CQzAutoLock {
public:
    explicit CQzAutoLock(CQzLock* lock) : m_lock(lock) {
        if (m_lock) m_lock->Lock();
    }
    ~CQzAutoLock() {
        if (m_lock) m_lock->Unlock();
    }
    CQzAutoLock(const CQzAutoLock&) = delete;
    CQzAutoLock& operator=(const CQzAutoLock&) = delete;

private:
    CQzLock* m_lock;
};

// A lock for critical sections of a few instructions that never block (the
// list links of a buffer pool). Taking it free costs one atomic exchange and
// leaving it a plain store, against two atomic operations of a mutex. A
// waiter spins briefly, then yields its processor until the holder is out.
// Not recursive.
class CQzSpinLock {
public:
    CQzSpinLock() = default;
    CQzSpinLock(const CQzSpinLock&) = delete;
    CQzSpinLock& operator=(const CQzSpinLock&) = delete;

    void Lock() {
        while (m_busy.exchange(true, std::memory_order_acquire)) {
            for (int spins = 0; m_busy.load(std::memory_order_relaxed); ++spins) {
                if (spins < kSpins) {
                    Pause();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void Unlock() { m_busy.store(false, std::memory_order_release); }

private:
    static constexpr int kSpins = 64;
    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    std::atomic<bool> m_busy{false};
};

// Scoped guard of a CQzSpinLock.
class CQzSpinGuard {
public:
    explicit CQzSpinGuard(CQzSpinLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CQzSpinGuard() { m_lock.Unlock(); }
    CQzSpinGuard(const CQzSpinGuard&) = delete;
    CQzSpinGuard& operator=(const CQzSpinGuard&) = delete;

private:
    CQzSpinLock& m_lock;
};

class CQzMutex {
public:
    CQzMutex() = default;
    virtual ~CQzMutex();
    bool Lock() {
        m_cs.lock();
        return true;
    }
    void Unlock() { m_cs.unlock(); }
    const std::string& GetName() const { return m_name; }
    void SetName(const std::string& name) { m_name = name; }

private:
    std::recursive_mutex m_cs;
    std::string m_name;
};

class CQzRWLock {
public:
    CQzRWLock() = default;
    virtual ~CQzRWLock();
    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }

private:
    std::shared_mutex m_lock;
};

}  // namespace qzbaselib
