// TaskWorker<T>: a FIFO queue served by a fixed number of threads that hand
// each item to one handler. The queue's mutex is held only to queue or take
// an item, never while the handler runs. An exception thrown by the handler
// is caught per item; the thread goes on with the next one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor {

template <class T>
class TaskWorker {
public:
    enum State : int { kStopped = 0, kStarting = 1, kRunning = 2 };
    using Handler = std::function<void(T&)>;

    TaskWorker() = default;
    ~TaskWorker() { Stop(); }
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // False when the worker is not stopped or count is below 1.
    bool Start(const std::string& name, int count, Handler handler) {
        if (m_state.load() != kStopped || count < 1) return false;
        m_name = name;
        m_handler = std::move(handler);
        m_waiting = 0;
        m_pushed = 0;
        m_thread_count = count;
        m_state.store(kStarting);
        for (int i = 0; i < count; ++i) m_threads.emplace_back([this] { Run(); });
        m_state.store(kRunning);
        return true;
    }

    void Push(T item) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queue.push_back(std::move(item));
        m_cond.notify_one();
        ++m_pushed;
    }

    // Stops and joins the threads; items still queued are discarded
    // unhandled. Not from one of the worker's own threads.
    void Stop() {
        m_state.store(kStopped);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_cond.notify_all();
        }
        for (std::thread& t : m_threads) {
            if (t.joinable()) t.join();
        }
        m_threads.clear();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queue.clear();
        m_name.clear();
        m_waiting = -1;
        m_pushed = 0;
    }

    int GetState() const { return m_state.load(); }
    size_t ThreadCount() const { return m_threads.size(); }
    const std::string& Name() const { return m_name; }
    uint64_t PushedCount() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_pushed;
    }

private:
    void Run() {
        while (m_state.load() == kStarting) std::this_thread::yield();
        while (m_state.load() == kRunning) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_state.load() != kRunning) break;
            if (m_queue.empty()) {
                ++m_waiting;
                m_cond.wait(lock);
                --m_waiting;
                if (m_queue.empty()) continue;
            }
            T item = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            try {
                m_handler(item);
            } catch (...) {
                std::printf("catch an exception from %s worker call back.\n", m_name.c_str());
                std::fflush(stdout);
            }
        }
    }

    std::string m_name;
    std::deque<T> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::thread> m_threads;
    std::atomic<int> m_state{kStopped};
    Handler m_handler;
    int m_waiting = -1;
    uint64_t m_pushed = 0;
    int m_thread_count = 0;
};

}  // namespace velmor
