// TaskWorker and QuoteRecordPool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "api/quote_record_pool.h"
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

TEST(TaskWorkerTest, ThrowingHandlerIsCaughtAndTheWorkerGoesOn) {
    TaskWorker<int> worker;
    std::atomic<int> handled{0};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(worker.Start("thrower", 1, [&](int& v) {
        ++handled;
        if (v == 1) throw std::runtime_error("application fault");
        if (v == 2) throw 7;
    }));
    for (int v : {1, 2, 3}) worker.Push(v);
    const bool all = WaitUntil([&] { return handled.load() == 3; });
    worker.Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(all);
    EXPECT_EQ(out,
              "catch an exception from thrower worker call back.\n"
              "catch an exception from thrower worker call back.\n");
}

TEST(TaskWorkerTest, StopDiscardsQueuedItems) {
    TaskWorker<int> worker;
    std::atomic<bool> release{false};
    std::atomic<int> handled{0};
    ASSERT_TRUE(worker.Start("slow", 1, [&](int&) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++handled;
    }));
    for (int i = 0; i < 5; ++i) worker.Push(i);
    ASSERT_TRUE(WaitUntil([&] { return worker.PushedCount() == 5; }));
    std::thread stopper([&] { worker.Stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.store(true);
    stopper.join();
    EXPECT_LE(handled.load(), 1);  // only the item already taken ran
}

TEST(QuoteRecordPoolTest, RecordsReturnResetAndTheCapacityHolds) {
    auto pool = std::make_shared<velmor::QuoteRecordPool>();
    velmor::bmq_data_v3_t* first = nullptr;
    {
        auto r = pool->Get();
        first = r.get();
        r->code = "600000";
        r->kind = 0;
        r->mask = 0xff;
        r->bidPrice[4] = 5;
        std::memcpy(r->tradingPhase, "T1234567", 8);
    }
    EXPECT_EQ(pool->IdleCount(), 1);
    auto again = pool->Get();
    EXPECT_EQ(again.get(), first);  // recycled
    EXPECT_EQ(again->code, "");
    EXPECT_EQ(again->kind, -1);
    EXPECT_EQ(again->mask, 0u);
    EXPECT_EQ(again->bidPrice[4], 0);
    EXPECT_EQ(again->tradingPhase[0], '\0');
    again.reset();

    std::vector<std::shared_ptr<velmor::bmq_data_v3_t>> many;
    for (int i = 0; i < velmor::QuoteRecordPool::kCapacity + 50; ++i) many.push_back(pool->Get());
    many.clear();
    EXPECT_EQ(pool->IdleCount(), velmor::QuoteRecordPool::kCapacity);
    pool->Drain();
    EXPECT_EQ(pool->IdleCount(), 0);
    // A record outliving the pool's owner still goes back safely.
    auto late = pool->Get();
    pool.reset();
    late.reset();
}

}  // namespace
