// TaskWorker and QuoteRecordPool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/task_worker.h"

namespace {

using velmor::TaskWorker;

template <class Pred>
bool WaitUntil(Pred pred, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TaskWorkerTest, StartRulesAndFifoOrderOnOneThread) {
    TaskWorker<int> worker;
    std::vector<int> seen;
    std::mutex m;
    EXPECT_FALSE(worker.Start("w", 0, [](int&) {}));
    ASSERT_TRUE(worker.Start("w", 1, [&](int& v) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(v);
    }));
    EXPECT_FALSE(worker.Start("w", 1, [](int&) {}));  // already running
    EXPECT_EQ(worker.GetState(), TaskWorker<int>::kRunning);
    for (int i = 0; i < 200; ++i) worker.Push(i);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return seen.size() == 200;
    }));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    worker.Stop();
    EXPECT_EQ(worker.GetState(), TaskWorker<int>::kStopped);
    EXPECT_EQ(worker.ThreadCount(), 0u);
    // A stopped worker starts again.
    EXPECT_TRUE(worker.Start("w2", 3, [](int&) {}));
    EXPECT_EQ(worker.ThreadCount(), 3u);
}

TEST(TaskWorkerTest, ThrowingHandlerIsCaughtReportedAndTheWorkerGoesOn) {
    TaskWorker<int> worker;
    std::atomic<int> handled{0};
    std::mutex m;
    std::vector<std::string> reports;
    worker.SetErrorReporter([&](const std::string& name, const char* what) {
        std::lock_guard<std::mutex> g(m);
        reports.push_back(name + ": " + what);
    });
    ASSERT_TRUE(worker.Start("thrower", 1, [&](int& v) {
        ++handled;
        if (v == 1) throw std::runtime_error("application fault");
        if (v == 2) throw 7;
    }));
    for (int v : {1, 2, 3}) worker.Push(v);
    ASSERT_TRUE(WaitUntil([&] { return handled.load() == 3; }));
    worker.Stop();
    EXPECT_EQ(reports,
              (std::vector<std::string>{"thrower: application fault", "thrower: unknown"}));
}

TEST(TaskWorkerTest, StopDiscardsQueuedItems) {
    TaskWorker<int> worker;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<int> handled{0};
    ASSERT_TRUE(worker.Start("slow", 1, [&](int&) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        ++handled;
    }));
    for (int i = 0; i < 5; ++i) worker.Push(i);
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    // Stop waits for the handler that runs; the four queued items go.
    std::thread stopper([&] { worker.Stop(); });
    while (worker.GetState() != TaskWorker<int>::kStopped) std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    stopper.join();
    EXPECT_EQ(handled.load(), 1);
}

TEST(TaskWorkerTest, StopFromAHandlerLetsItsThreadGoAndRunsTheLastStepThere) {
    // The owner of the worker is destroyed by the worker's own thread after
    // the handler has returned; the other threads are joined by Stop.
    struct Owner {
        TaskWorker<int> worker;
        std::atomic<int>* finished = nullptr;
    };
    std::atomic<int> finished{0};
    std::atomic<bool> stop_returned{false};
    std::atomic<bool> deferred{false};
    std::thread::id handler_thread;
    std::thread::id last_step_thread;
    auto* owner = new Owner();
    owner->finished = &finished;
    ASSERT_TRUE(owner->worker.Start("self", 3, [&](int&) {
        handler_thread = std::this_thread::get_id();
        EXPECT_TRUE(owner->worker.OnOwnThread());
        owner->worker.Stop();  // must not join this thread
        stop_returned = true;
        deferred = velmor::DeferToThreadEnd([&, owner] {
            last_step_thread = std::this_thread::get_id();
            delete owner;
            ++finished;
        });
    }));
    EXPECT_FALSE(owner->worker.OnOwnThread());
    EXPECT_FALSE(velmor::DeferToThreadEnd([] {}));  // not inside a handler
    owner->worker.Push(1);
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == 1; }));
    EXPECT_TRUE(stop_returned.load());
    EXPECT_TRUE(deferred.load());
    EXPECT_EQ(last_step_thread, handler_thread);
}

}  // namespace

TEST(RingQueueTest, KeepsOrderAcrossWrapAndGrowthAndClearReleasesItems) {
    velmor::worker_detail::RingQueue<std::shared_ptr<int>> q;
    int next_in = 0;
    int next_out = 0;
    // Uneven rounds of queueing and taking make the ring wrap before it grows.
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 37 * (round % 5 + 1); ++i)
            q.push_back(std::make_shared<int>(next_in++));
        for (int i = 0; i < 29 * (round % 3 + 1) && !q.empty(); ++i) {
            std::shared_ptr<int> item = q.take_front();
            ASSERT_TRUE(item);
            ASSERT_EQ(*item, next_out++);
        }
    }
    ASSERT_EQ(q.size(), static_cast<size_t>(next_in - next_out));
    auto watched = std::make_shared<int>(next_in);
    q.push_back(watched);
    EXPECT_EQ(watched.use_count(), 2);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(watched.use_count(), 1);
    q.push_back(std::make_shared<int>(7));
    EXPECT_EQ(*q.take_front(), 7);
}

TEST(TaskWorkerTest, SpinningThreadsTakeItemsInOrderAndStopDoesNotWaitForTheSpin) {
    TaskWorker<int> worker;
    // A spin far longer than the test: items must still arrive, and Stop
    // must end a spin in progress.
    worker.SetSpinMicros(60 * 1000 * 1000);
    std::vector<int> seen;
    std::mutex m;
    ASSERT_TRUE(worker.Start("spin", 2, [&](int& v) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(v);
    }));
    for (int burst = 0; burst < 3; ++burst) {
        // The threads are idle (spinning) when each burst comes.
        for (int i = 0; i < 50; ++i) worker.Push(burst * 50 + i);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> g(m);
            return seen.size() == static_cast<size_t>(50 * (burst + 1));
        }));
    }
    std::vector<int> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 150; ++i) EXPECT_EQ(sorted[i], i);
    auto stopped = std::async(std::launch::async, [&] { worker.Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
