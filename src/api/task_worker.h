// TaskWorker<T>: a FIFO queue served by a fixed number of threads that hand
// each item to one handler. The queue's mutex is held only to queue or take
// an item, never while the handler runs. An exception thrown by the handler
// is caught per item, reported, and the thread goes on with the next one.
//
// Handlers may stop their own worker and even have the worker's owner
// destroyed: Stop called on one of the worker's threads joins the other
// threads, lets the calling thread go (it is detached, never joined by
// itself), and that thread leaves its loop as soon as the handler returns
// without touching the worker again. A handler that must destroy the owner
// of the worker hands that last step to DeferToThreadEnd: it runs on the
// same thread once the handler has returned, and the thread then ends.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/api_layer.h"
#include "api/spsc_ring.h"

namespace velmor {

namespace worker_detail {

// The worker whose handler the current thread is running (null elsewhere).
inline thread_local const void* t_current_worker = nullptr;
// Set by Stop on a worker's own thread: the thread leaves its loop once the
// handler returns and touches the worker no more.
inline thread_local bool t_leave = false;
// The last step of the current worker thread (see DeferToThreadEnd).
inline thread_local std::function<void()> t_end_action;

// An item the worker thread may hand back for reuse: a shared pointer that
// nobody else holds. Other item types are never reused.
template <class T>
bool Reusable(const T&) {
    return false;
}
template <class U>
bool Reusable(const std::shared_ptr<U>& item) {
    return item && item.use_count() == 1;
}

// Tests: when set, called before each thread a worker creates; false makes
// that creation fail as a refused thread creation does.
inline std::atomic<bool (*)(int index)> g_thread_create_hook{nullptr};

// A FIFO of items in one ring of slots that doubles when full and keeps its
// size otherwise: once a worker has seen its largest backlog, queueing and
// taking items allocate nothing (a deque allocates and frees a block every
// few dozen items). Not thread-safe; the worker's mutex guards it.
template <class T>
class RingQueue {
public:
    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }

    void push_back(T item) {
        if (m_size == m_slots.size()) Grow();
        m_slots[(m_head + m_size) & (m_slots.size() - 1)] = std::move(item);
        ++m_size;
    }
    // The first item, moved out; its slot is left empty.
    T take_front() {
        T item = std::move(m_slots[m_head]);
        m_slots[m_head] = T();
        m_head = (m_head + 1) & (m_slots.size() - 1);
        --m_size;
        return item;
    }
    // Empties every slot; the ring keeps its size.
    void clear() {
        while (m_size > 0) (void)take_front();
        m_head = 0;
    }

private:
    void Grow() {
        std::vector<T> bigger(m_slots.empty() ? size_t{256} : m_slots.size() * 2);
        for (size_t i = 0; i < m_size; ++i) {
            bigger[i] = std::move(m_slots[(m_head + i) & (m_slots.size() - 1)]);
        }
        m_slots.swap(bigger);
        m_head = 0;
    }

    std::vector<T> m_slots;  // a power of two in size, or empty
    size_t m_head = 0;
    size_t m_size = 0;
};

}  // namespace worker_detail

// Runs fn on the current worker thread after its handler has returned, as
// that thread's last step; the thread then ends. Only inside a handler of a
// worker that was stopped from this very thread. False elsewhere.
inline bool DeferToThreadEnd(std::function<void()> fn) {
    if (worker_detail::t_current_worker == nullptr || !worker_detail::t_leave) return false;
    worker_detail::t_end_action = std::move(fn);
    return true;
}

// Queue: the FIFO the items wait in (empty, size, push_back, take_front,
// clear), guarded by the worker's mutex.
template <class T, class Queue = worker_detail::RingQueue<T>>
class TaskWorker {
public:
    enum State : int { kStopped = 0, kStarting = 1, kRunning = 2 };
    using Handler = std::function<void(T&)>;
    // Told about an exception a handler threw: the worker's name and the
    // exception's text ("unknown" for anything not derived from
    // std::exception). Called on the worker thread.
    using ErrorReporter = std::function<void(const std::string& name, const char* what)>;

    TaskWorker() = default;
    ~TaskWorker() { Stop(); }
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // Set before Start: how long an idle thread looks for a new item before
    // it parks (0, the default: it parks at once).
    void SetSpinMicros(int us) { m_spin_us = us > 0 ? us : 0; }
    // Set before Start.
    void SetErrorReporter(ErrorReporter reporter) { m_reporter = std::move(reporter); }
    // Set before Start: with one thread, items pass through a lock-free ring
    // (the queue then holds only what arrives while the ring is full), so a
    // producer and the worker thread share no lock per item, and a producer
    // takes the worker's mutex only to wake a parked thread. Ignored with
    // more than one thread. Producers on several threads are serialised
    // among themselves by a mutex of their own.
    // ring_capacity: items the ring holds (and items kept for reuse).
    void SetLockFreeHandOff(bool on, size_t ring_capacity = 4096) {
        m_lock_free_wanted = on;
        m_ring.Resize(ring_capacity);
        m_reuse.Resize(ring_capacity);
    }

    // False when the worker is not stopped, count is below 1, or a thread
    // cannot be created; in the last case the threads already created are
    // stopped and joined again and the worker stays stopped. *error (when
    // given) receives the reason of a failed thread creation.
    bool Start(const std::string& name, int count, Handler handler, std::string* error = nullptr) {
        if (m_state.load() != kStopped || count < 1) return false;
        m_name = name;
        m_handler = std::move(handler);
        m_waiting = 0;
        m_pushed.store(0, std::memory_order_relaxed);
        m_thread_count = count;
        m_lock_free = m_lock_free_wanted && count == 1;
        m_state.store(kStarting);
        try {
            m_threads.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                auto hook = worker_detail::g_thread_create_hook.load();
                if (hook != nullptr && !hook(i)) {
                    throw std::system_error(EAGAIN, std::generic_category(),
                                            "thread creation refused");
                }
                m_threads.emplace_back([this] { Run(); });
            }
        } catch (const std::exception& e) {
            if (error != nullptr) *error = e.what();
            Stop();
            return false;
        }
        m_state.store(kRunning);
        return true;
    }

    void Push(T item) {
        if (m_lock_free) {
            PushLockFree(item);
            return;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queue.push_back(std::move(item));
        m_queued.store(m_queue.size(), std::memory_order_relaxed);
        // Only a parked thread needs waking; a busy or spinning one finds
        // the item by itself.
        if (m_waiting > 0) m_cond.notify_one();
        m_pushed.fetch_add(1, std::memory_order_relaxed);
    }

    // Lock-free hand-off only (see SetLockFreeHandOff; false otherwise,
    // and fill is not called): fills an item in place and queues it. The
    // item is one the worker thread handed back after its handler (kept in
    // a ring of its own, so that its storage is reused without a lock or an
    // allocation), else make(). fill(T&) runs with the producers' mutex
    // held and must not call back into the worker.
    template <class Make, class Fill>
    bool PushWith(Make&& make, Fill&& fill) {
        if (!m_lock_free) return false;
        T item;
        {
            std::lock_guard<std::mutex> producers(m_push_mutex);
            if (!m_reuse.TryPop(item)) item = make();
            fill(item);
            QueueLockFree(item);
            WakeIfParked();
        }
        return true;
    }
    // Items handed back by the worker thread and not yet reused.
    size_t ReusableCount() const { return m_reuse.Size(); }
    // True when the worker hands items over through the lock-free ring.
    bool LockFree() const { return m_lock_free; }

    // Stops and joins the threads; items still queued are discarded
    // unhandled. On one of the worker's own threads, that thread is let go
    // instead of joined and leaves its loop when its handler returns.
    void Stop() {
        m_state.store(kStopped);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_cond.notify_all();
        }
        const std::thread::id self = std::this_thread::get_id();
        for (std::thread& t : m_threads) {
            if (!t.joinable()) continue;
            if (t.get_id() == self) {
                worker_detail::t_leave = true;
                t.detach();
            } else {
                t.join();
            }
        }
        m_threads.clear();
        // The worker's threads are gone (or this is the last one, leaving):
        // this thread is the ring's only consumer now.
        m_ring.Clear();
        {
            std::lock_guard<std::mutex> producers(m_push_mutex);
            m_reuse.Clear();
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queue.clear();
        m_overflow.store(false, std::memory_order_relaxed);
        m_queued.store(0, std::memory_order_relaxed);
        m_name.clear();
        m_waiting = -1;
        m_pushed.store(0, std::memory_order_relaxed);
    }

    // Runs fn(queue) under the queue's mutex (settings before Start).
    template <class F>
    void WithQueue(F&& fn) {
        std::lock_guard<std::mutex> guard(m_mutex);
        fn(m_queue);
    }
    // The queue itself, for counters it keeps as atomics; its other members
    // only under WithQueue.
    const Queue& QueueForStats() const { return m_queue; }
    // Items waiting (those in the queue as last seen under the mutex).
    size_t QueuedCount() const { return m_ring.Size() + m_queued.load(std::memory_order_relaxed); }

    // True on one of this worker's threads.
    bool OnOwnThread() const { return worker_detail::t_current_worker == this; }

    int GetState() const { return m_state.load(); }
    size_t ThreadCount() const { return m_threads.size(); }
    const std::string& Name() const { return m_name; }
    uint64_t PushedCount() const { return m_pushed.load(std::memory_order_relaxed); }

private:
    void Run() {
        worker_detail::t_current_worker = this;
        while (m_state.load() == kStarting) std::this_thread::yield();
        std::string name;  // Stop clears the member
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            name = m_name;
        }
        // The system shows the worker's name (cut to the 15 characters a
        // thread name holds), for debuggers and for tests of delivery paths.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        // One thread takes everything waiting (up to kBatch) per hold of the
        // mutex, keeping the order; of several threads each takes one item
        // at a time, so that they share the work.
        std::vector<T> batch;
        batch.reserve(m_thread_count > 1 ? 1 : kBatch);
        while (m_state.load() == kRunning) {
            if (!(m_lock_free ? TakeLockFree(batch) : TakeLocked(batch))) break;
            for (size_t i = 0; i < batch.size(); ++i) {
                // Stopped from another thread: the rest is discarded, as
                // the items still queued are.
                if (i > 0 && m_state.load() != kRunning) break;
                try {
                    m_handler(batch[i]);
                } catch (const std::exception& e) {
                    Report(name, e.what());
                } catch (...) {
                    Report(name, "unknown");
                }
                // The item goes before the thread looks at the worker again:
                // whatever its destruction runs belongs to the handler's turn.
                // With the lock-free hand-off an item nobody else holds goes
                // back to the producers for reuse (when there is room).
                if (!(m_lock_free && !worker_detail::t_leave && worker_detail::Reusable(batch[i]) &&
                      m_reuse.TryPush(batch[i]))) {
                    batch[i] = T();
                }
                if (worker_detail::t_leave) {
                    // Stopped from this thread: the worker (and maybe its
                    // owner) may be gone once the last step has run.
                    batch.clear();
                    std::function<void()> last = std::move(worker_detail::t_end_action);
                    worker_detail::t_end_action = nullptr;
                    worker_detail::t_current_worker = nullptr;
                    if (last) last();
                    return;
                }
            }
            batch.clear();
        }
        worker_detail::t_current_worker = nullptr;
    }

    // Takes the next items into batch under the mutex, parking while there
    // are none; false when the worker stops.
    bool TakeLocked(std::vector<T>& batch) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state.load() != kRunning) return false;
        if (m_queue.empty() && m_spin_us > 0) {
            // A short spin before parking: an item queued within it is
            // taken without the cost of a wake-up.
            lock.unlock();
            SpinForItem();
            lock.lock();
            if (m_state.load() != kRunning) return false;
        }
        if (m_queue.empty()) {
            ++m_waiting;
            m_cond.wait(lock);
            --m_waiting;
            if (m_queue.empty()) return true;
        }
        const size_t take = m_thread_count > 1 ? 1 : std::min(m_queue.size(), kBatch);
        for (size_t i = 0; i < take; ++i) batch.push_back(m_queue.take_front());
        m_queued.store(m_queue.size(), std::memory_order_relaxed);
        return true;
    }

    // Producer side of the lock-free hand-off. The items are in the ring
    // unless the ring was full: from then on they go to the queue, in order,
    // until the worker thread has emptied the ring and taken the queue.
    // The producer touches the worker last under m_push_mutex, which Stop
    // takes too: a handler that stops the worker (and has its owner
    // destroyed) waits until a push that is still waking it has finished.
    void PushLockFree(T& item) {
        std::lock_guard<std::mutex> producers(m_push_mutex);
        QueueLockFree(item);
        WakeIfParked();
    }

    // Under m_push_mutex; takes m_mutex inside it (never the reverse).
    void QueueLockFree(T& item) {
        if (m_overflow.load(std::memory_order_relaxed) || !m_ring.TryPush(item)) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_queue.push_back(std::move(item));
            m_queued.store(m_queue.size(), std::memory_order_relaxed);
            m_overflow.store(true, std::memory_order_relaxed);
        }
        m_pushed.fetch_add(1, std::memory_order_relaxed);
    }

    void WakeIfParked() {
        // The worker thread sets m_parked by a read-modify-write and then
        // looks at the ring once more; this thread published the item and
        // then reads m_parked by a read-modify-write too: the two are
        // ordered on m_parked, so either this thread sees the flag or the
        // worker thread sees the item.
        if (m_parked.fetch_add(0) != 0 && m_parked.exchange(0) != 0) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_cond.notify_one();
        }
    }

    // Worker side of the lock-free hand-off: everything the ring holds (up
    // to kBatch), else the queue filled while the ring was full, else a
    // spin and then a park until a producer wakes it. False when stopping.
    bool TakeLockFree(std::vector<T>& batch) {
        for (;;) {
            if (m_state.load() != kRunning) return false;
            if (m_ring.TakeInto(batch, kBatch) > 0) return true;
            // The ring is empty: items queued while it was full are next.
            if (m_overflow.load(std::memory_order_acquire)) {
                std::lock_guard<std::mutex> guard(m_mutex);
                const size_t take = std::min(m_queue.size(), kBatch);
                for (size_t i = 0; i < take; ++i) batch.push_back(m_queue.take_front());
                m_queued.store(m_queue.size(), std::memory_order_relaxed);
                // Producers go back to the ring once the queue is empty;
                // they saw the flag under m_push_mutex, and the ring is
                // empty, so nothing they put there can pass these items.
                if (m_queue.empty()) m_overflow.store(false, std::memory_order_relaxed);
                if (take > 0) return true;
                continue;
            }
            if (m_spin_us > 0 && SpinForRing()) continue;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_parked.exchange(1);
            if (m_state.load() == kRunning && m_ring.Empty() &&
                !m_overflow.load(std::memory_order_relaxed)) {
                m_cond.wait(lock);
            }
            m_parked.store(0, std::memory_order_relaxed);
        }
    }

    // True when an item arrived within the spin.
    bool SpinForRing() {
        return Spin(
            [this] { return !m_ring.Empty() || m_overflow.load(std::memory_order_relaxed); });
    }

    void SpinForItem() {
        Spin([this] { return m_queued.load(std::memory_order_relaxed) != 0; });
    }

    // Looks for an item (found()) for up to m_spin_us; true when one came,
    // false when the time ran out or the worker stops.
    template <class Found>
    bool Spin(Found found) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(m_spin_us);
        for (int i = 1;; ++i) {
            if (found()) return true;
            if (m_state.load() != kRunning) return false;
            if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }

    void Report(const std::string& name, const char* what) {
        std::printf("catch an exception from %s worker call back.\n", name.c_str());
        std::fflush(stdout);
        if (m_reporter) {
            try {
                m_reporter(name, what);
            } catch (...) {
            }
        }
    }

    // The most items one thread takes per hold of the mutex.
    static constexpr size_t kBatch = 256;

    std::string m_name;
    Queue m_queue;
    // The queue's length as last seen under the mutex, for the spin.
    std::atomic<size_t> m_queued{0};
    int m_spin_us = 0;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::thread> m_threads;
    std::atomic<int> m_state{kStopped};
    Handler m_handler;
    ErrorReporter m_reporter;
    int m_waiting = -1;
    std::atomic<uint64_t> m_pushed{0};
    int m_thread_count = 0;
    bool m_lock_free_wanted = false;
    bool m_lock_free = false;
    // The lock-free hand-off: the ring, the producers' own mutex, whether
    // items go to the queue because the ring was full, and whether the
    // worker thread is parked (or about to park) on m_cond.
    SpscRing<T> m_ring;
    // Items the worker thread handed back, taken by producers (under
    // m_push_mutex) in PushWith.
    SpscRing<T> m_reuse;
    std::mutex m_push_mutex;
    std::atomic<bool> m_overflow{false};
    std::atomic<int> m_parked{0};
};

}  // namespace velmor
