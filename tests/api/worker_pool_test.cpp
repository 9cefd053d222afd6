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

namespace {

struct Tagged {
    int producer = -1;
    int seq = -1;
};

}  // namespace

TEST(TaskWorkerTest, LockFreeHandOffKeepsEachProducersOrderThroughAFullRing) {
    // The worker's thread is held in its first item while three producers
    // queue far more than the ring holds: the rest waits in the queue and
    // must come after the ring's items, each producer's items in order.
    TaskWorker<Tagged> worker;
    worker.SetLockFreeHandOff(true);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<Tagged> seen;
    ASSERT_TRUE(worker.Start("lockfree", 1, [&](Tagged& t) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        seen.push_back(t);
    }));
    constexpr int kProducers = 3;
    constexpr int kEach = 6000;  // 18,000 items: well beyond the 4,096 ring slots
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&worker, p] {
            for (int i = 0; i < kEach; ++i) worker.Push(Tagged{p, i});
        });
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(worker.PushedCount(), static_cast<uint64_t>(kProducers * kEach));
    // At most one batch is out of the queue, in the worker's hands.
    EXPECT_GE(worker.QueuedCount(), static_cast<size_t>(kProducers * kEach - 256));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return seen.size() == static_cast<size_t>(kProducers * kEach);
        },
        10000));
    int next[kProducers] = {};
    for (const Tagged& t : seen) {
        ASSERT_TRUE(t.producer >= 0 && t.producer < kProducers);
        ASSERT_EQ(t.seq, next[t.producer]) << "producer " << t.producer;
        ++next[t.producer];
    }
    EXPECT_EQ(worker.QueuedCount(), 0u);
    // The ring is usable again after the queue was emptied: order still kept.
    for (int i = 0; i < 100; ++i) worker.Push(Tagged{0, kEach + i});
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return seen.size() == static_cast<size_t>(kProducers * kEach + 100);
    }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[kProducers * kEach + i].seq, kEach + i);
    worker.Stop();
}

TEST(TaskWorkerTest, LockFreeHandOffWakesAParkedThreadEveryTime) {
    // Without a spin the thread parks after each item: every item must still
    // wake it (a lost wake-up hangs here), with and without a spin.
    for (int spin_us : {0, 50}) {
        TaskWorker<int> worker;
        worker.SetLockFreeHandOff(true);
        worker.SetSpinMicros(spin_us);
        std::atomic<int> handled{0};
        ASSERT_TRUE(worker.Start("park", 1, [&](int&) { handled.fetch_add(1); }));
        for (int i = 0; i < 2000; ++i) {
            worker.Push(i);
            if (i % 5 == 0) {
                ASSERT_TRUE(WaitUntil([&] { return handled.load() == i + 1; }, 5000))
                    << "spin " << spin_us << " item " << i;
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return handled.load() == 2000; }));
        worker.Stop();
    }
}

TEST(TaskWorkerTest, LockFreeHandOffStopReleasesWaitingItemsAndAHandlerMayStopIt) {
    auto watched = std::make_shared<int>(1);
    {
        TaskWorker<std::shared_ptr<int>> worker;
        worker.SetLockFreeHandOff(true);
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool release = false;
        ASSERT_TRUE(worker.Start("stop", 1, [&](std::shared_ptr<int>&) {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }));
        worker.Push(std::make_shared<int>(0));
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return entered; });
        }
        for (int i = 0; i < 5000; ++i) worker.Push(watched);  // ring and queue
        EXPECT_EQ(watched.use_count(), 5001);
        std::thread stopper([&] { worker.Stop(); });
        while (worker.GetState() != TaskWorker<std::shared_ptr<int>>::kStopped)
            std::this_thread::yield();
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        stopper.join();
        EXPECT_EQ(watched.use_count(), 1);
    }
    // A handler stops its own worker and destroys its owner as the thread's
    // last step.
    struct Owner {
        TaskWorker<int> worker;
    };
    std::atomic<int> finished{0};
    auto* owner = new Owner();
    owner->worker.SetLockFreeHandOff(true);
    ASSERT_TRUE(owner->worker.Start("self", 1, [&](int&) {
        owner->worker.Stop();
        EXPECT_TRUE(velmor::DeferToThreadEnd([&, owner] {
            delete owner;
            ++finished;
        }));
    }));
    // One item: the worker may be gone as soon as it is handled.
    owner->worker.Push(1);
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == 1; }));
}

TEST(TaskWorkerTest, LockFreeHandOffReusesItemsNobodyElseHolds) {
    TaskWorker<std::shared_ptr<int>> worker;
    // PushWith needs the lock-free hand-off.
    EXPECT_FALSE(worker.PushWith([] { return std::make_shared<int>(0); },
                                 [](std::shared_ptr<int>&) { ADD_FAILURE(); }));
    worker.SetLockFreeHandOff(true, 8);
    std::mutex m;
    std::vector<int> seen;
    std::shared_ptr<int> kept;  // the handler keeps the item holding 3
    ASSERT_TRUE(worker.Start("reuse", 1, [&](std::shared_ptr<int>& item) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(*item);
        if (*item == 3) kept = item;
    }));
    std::atomic<int> made{0};
    std::set<int*> storage;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(worker.PushWith(
            [&] {
                ++made;
                return std::make_shared<int>(-1);
            },
            [&](std::shared_ptr<int>& item) {
                *item = i;
                storage.insert(item.get());
            }));
        // One at a time: each item is back for reuse before the next push,
        // but for the one the handler keeps.
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return seen.size() == static_cast<size_t>(i + 1);
        }));
        const size_t back = i == 3 ? 0 : 1;
        ASSERT_TRUE(WaitUntil([&] { return worker.ReusableCount() == back; })) << i;
    }
    // The first item is reused throughout, the one the handler kept never.
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(storage.size(), 2u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(*kept, 3);
    EXPECT_EQ(kept.use_count(), 1);
}
