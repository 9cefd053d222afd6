// Locks of the base library.
//
// CQzLock and CQzMutex are recursive for their owning thread; CQzRWLock is an
// exclusive, non-recursive lock.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace qzbaselib {

// The lock most classes embed. Lock enters only while the lock is alive;
// destruction enters once more so that a thread inside finishes first.
class CQzLock {
public:
    CQzLock();
    ~CQzLock();
    CQzLock(const CQzLock&) = delete;
    CQzLock& operator=(const CQzLock&) = delete;

    void Lock();
    void Unlock();

private:
    std::recursive_mutex m_cs;
    std::atomic<bool> m_alive;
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
