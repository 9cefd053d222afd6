// Named thread with a fixed start / stop / join protocol.
//
// Start, Stop and Wait may be called from any thread; only one thread joins a
// given object at a time. The destructor neither stops nor joins: owners stop
// and join first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "qz_event.h"
#include "qz_lock.h"

namespace qzbaselib {

class CQzThread {
public:
    explicit CQzThread(std::string name);
    virtual ~CQzThread();
    CQzThread(const CQzThread&) = delete;
    CQzThread& operator=(const CQzThread&) = delete;

    // The thread body; its result is the exit code.
    virtual unsigned Run() = 0;
    // Called by Start on the starting thread before the new thread exists;
    // non-zero for success.
    virtual int Init() { return 1; }

    // Creates and starts the thread; false (and an ERROR line) when a thread
    // is still held, Init fails or the system refuses the thread. Returns
    // once the new thread is held, before Run begins.
    bool Start();
    // Requests the stop and, with wait, joins. False only when this call set
    // the request and did not wait. Does not wake a Run that sleeps.
    bool Stop(bool wait);
    // True when no thread is held or it ended within the time (the handle
    // stays held); 0 polls, CQzEvent::kInfinite waits without limit.
    bool Wait(unsigned milliseconds);
    // Joins without limit and lets the handle go, so the object can be
    // started again. Called from the thread itself it throws
    // CQzExceptionSys (EDEADLK) instead of waiting forever.
    bool Wait();

    std::string GetName() const;
    void SetName(const std::string& name);
    bool IsStopRequested() const { return m_stop.load(std::memory_order_acquire); }
    // The kernel's id of the thread (as the log prints it); 0 until one is
    // created.
    uint32_t GetThreadId() const { return m_thread_id.load(std::memory_order_acquire); }
    bool IsHeld() const { return m_handle.load() != nullptr; }

protected:
    // Binds the calling thread to one processor; a number past the last
    // processor means the last one. Nothing happens when the count is unknown.
    static void BindCurrentThreadToCpu(int cpu);

    std::atomic<bool> m_stop{true};

private:
    struct Handle;
    static void* Entry(void* arg);

    CQzLock m_lock;
    // Shared with the running thread, which keeps its own reference until it
    // has signalled its end; null while no thread is held.
    std::atomic<std::shared_ptr<Handle>> m_handle;
    std::atomic<uint32_t> m_thread_id{0};
    mutable std::mutex m_name_mutex;
    std::string m_name;
};

}  // namespace qzbaselib
