// Threads, events, locks and the exceptions of the system primitives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qzcom/log_capture.h"
#include "qzcom/runtime/g_runtime.h"
#include "qzcom/runtime/qz_event.h"
#include "qzcom/runtime/qz_exception.h"
#include "qzcom/runtime/qz_lock.h"
#include "qzcom/runtime/qz_thread.h"

namespace qzbaselib {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Runs until a stop is requested, recording what it sees of itself.
class Worker : public CQzThread {
public:
    explicit Worker(std::string name, int init_result = 1)
        : CQzThread(std::move(name)), init_result(init_result) {}

    int Init() override {
        ++inits;
        return init_result;
    }
    unsigned Run() override {
        ++runs;
        thr_name = GRuntime::GetThrName();
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        sys_name = buf;
        run_tid = static_cast<uint32_t>(gettid());
        started.Set();
        while (!IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 7;
    }

    int init_result;
    std::atomic<int> inits{0};
    std::atomic<int> runs{0};
    std::string thr_name;
    std::string sys_name;
    uint32_t run_tid = 0;
    CQzEvent started;
};

// The thread names go to the settings' per-thread record, which needs Init.
class ThreadTest : public ::testing::Test {
private:
    qztest::ScopedBaseInit m_init;
};

TEST_F(ThreadTest, StartRefusedWhileRunningThenStopAndRestart) {
    Worker t("market_data_proc_worker");
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.started.Wait(10000));
    EXPECT_TRUE(t.IsHeld());
    EXPECT_FALSE(t.IsStopRequested());
    EXPECT_FALSE(t.Wait(0));  // running: a poll answers at once
    EXPECT_EQ(t.GetThreadId(), t.run_tid);
    EXPECT_EQ(t.thr_name, "market_data_proc_worker");
    EXPECT_EQ(t.sys_name, "market_data_pro");  // the system keeps 15 characters

    std::string log;
    {
        qztest::LogCapture capture;
        EXPECT_FALSE(t.Start());
        log = capture.Take();
    }
    EXPECT_THAT(log, HasSubstr("ERROR"));
    EXPECT_THAT(log, HasSubstr("Failed to start thread. already running."));
    EXPECT_THAT(log, HasSubstr("qzbaselib::CQzThread::Start"));
    // The running thread is untouched: no second Init or Run, still running.
    EXPECT_EQ(t.inits.load(), 1);
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_FALSE(t.Wait(0));

    EXPECT_TRUE(t.Stop(true));
    EXPECT_FALSE(t.IsHeld());
    EXPECT_TRUE(t.Wait(0));

    // Joined: the same object starts a new thread under the same name.
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.started.Wait(10000));
    EXPECT_EQ(t.runs.load(), 2);
    EXPECT_EQ(t.thr_name, "market_data_proc_worker");
    EXPECT_EQ(t.GetThreadId(), t.run_tid);
    EXPECT_TRUE(t.Stop(true));
    EXPECT_FALSE(t.IsHeld());
}

// A thread body that throws ends its thread, not the process: the exception
// is logged with the thread's name and a joiner is released.
TEST_F(ThreadTest, ExceptionEscapingRunEndsOnlyThatThread) {
    struct Thrower : CQzThread {
        explicit Thrower(std::string name, int kind) : CQzThread(std::move(name)), kind(kind) {}
        unsigned Run() override {
            if (kind == 0) throw CQzException("Thrower::Run", "sys wrapper failed");
            if (kind == 1) throw std::runtime_error("bad state in body");
            throw 42;
        }
        int kind;
    };
    const struct {
        const char* name;
        const char* what;
    } cases[] = {{"throw_qz_exc", "where:Thrower::Run, what:sys wrapper failed"},
                 {"throw_std_exc", "what:bad state in body"},
                 {"throw_other", "what:unknown exception"}};
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(cases[kind].name);
        Thrower t(cases[kind].name, kind);
        std::string log;
        {
            qztest::LogCapture capture;
            ASSERT_TRUE(t.Start());
            EXPECT_TRUE(t.Wait());  // released, and joined
            log = capture.Take();
        }
        EXPECT_FALSE(t.IsHeld());
        EXPECT_THAT(log, HasSubstr("[ERROR]"));
        EXPECT_THAT(log, HasSubstr(std::string("thread ended by an uncaught exception. name:") +
                                   cases[kind].name));
        EXPECT_THAT(log, HasSubstr(cases[kind].what));
        // The line is written from the ending thread, under its name.
        EXPECT_THAT(log, HasSubstr(std::string("(") + cases[kind].name + "_tid:"));
    }
}

TEST_F(ThreadTest, InitFailureLeavesNoThread) {
    Worker t("init_fails", 0);
    std::string log;
    {
        qztest::LogCapture capture;
        EXPECT_FALSE(t.Start());
        log = capture.Take();
    }
    EXPECT_THAT(log, HasSubstr("Failed to start thread. init failed."));
    EXPECT_FALSE(t.IsHeld());
    EXPECT_EQ(t.runs.load(), 0);

    auto begin = Clock::now();
    EXPECT_TRUE(t.Wait(60000));  // nothing held: true at once, not after a minute
    EXPECT_TRUE(t.Wait());
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(30));

    // A failed start may be started again.
    t.init_result = 1;
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.started.Wait(10000));
    EXPECT_TRUE(t.Stop(true));
}

TEST_F(ThreadTest, StopProtocol) {
    Worker t("stopper");
    // Fresh object: the stop flag is already set, so nothing happens.
    EXPECT_TRUE(t.IsStopRequested());
    EXPECT_TRUE(t.Stop(false));
    EXPECT_TRUE(t.Stop(true));
    EXPECT_FALSE(t.IsHeld());

    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.started.Wait(10000));
    // This call sets the request and does not wait: false.
    EXPECT_FALSE(t.Stop(false));
    EXPECT_TRUE(t.IsStopRequested());
    EXPECT_TRUE(t.Wait(10000));  // Run sees the flag and ends
    EXPECT_TRUE(t.IsHeld());     // ended but not joined yet
    // Flag already set, thread held: joins.
    EXPECT_TRUE(t.Stop(true));
    EXPECT_FALSE(t.IsHeld());
}

// A thread waiting for its own end would hang forever; it gets an error.
TEST_F(ThreadTest, JoiningItselfThrowsInsteadOfHanging) {
    class SelfJoin : public CQzThread {
    public:
        SelfJoin() : CQzThread("self_join") {}
        unsigned Run() override {
            try {
                Wait();
            } catch (const CQzExceptionSys& e) {
                code = e.GetErrorCode();
                where = e.GetWhere();
            }
            return 0;
        }
        uint32_t code = 0;
        std::string where;
    } t;
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.Wait());
    EXPECT_EQ(t.code, static_cast<uint32_t>(EDEADLK));
    EXPECT_EQ(t.where, "CQzThread::Wait() - WaitForSingleObject");
}

TEST(EventTest, OneSetReleasesExactlyOneOfTwoWaiters) {
    CQzEvent event;
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (event.Wait(30000)) ++released;
    };
    std::thread a(waiter);
    std::thread b(waiter);
    event.Set();
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (released.load() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(released.load(), 1);
    // Give a wrongly released second waiter time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(released.load(), 1);
    event.Set();  // the second signal releases the other waiter
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_FALSE(event.Wait(0));  // both signals consumed
}

TEST(EventTest, SignalIsKeptUntilOneWaitConsumesIt) {
    CQzEvent event;
    EXPECT_FALSE(event.Wait(0));  // created not signalled
    EXPECT_FALSE(event.Wait(20));

    event.Set();  // nobody waiting: kept
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));  // consumed by the first wait

    event.Set();
    event.Set();  // not counted: still one signal
    EXPECT_TRUE(event.Wait());
    EXPECT_FALSE(event.Wait(0));

    event.Set();
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(LockTest, ExcludesOtherThreadsAndIsRecursive) {
    CQzLock lock;
    CQzMutex mutex;
    int64_t lock_count = 0;
    int64_t mutex_count = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                CQzAutoLock outer(&lock);
                CQzAutoLock inner(&lock);  // the owner may enter again
                ++lock_count;
                mutex.Lock();
                mutex.Lock();
                ++mutex_count;
                mutex.Unlock();
                mutex.Unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lock_count, int64_t{kThreads} * kRounds);
    EXPECT_EQ(mutex_count, int64_t{kThreads} * kRounds);
}

// Unlock from a thread that does not hold the lock must not open it for a
// third thread while the holder is still inside.
TEST(LockTest, UnlockByNonHolderLeavesHolderInside) {
    CQzLock lock;
    lock.Lock();
    std::thread stranger([&] { lock.Unlock(); });
    stranger.join();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        CQzAutoLock guard(&lock);
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered.load());
    lock.Unlock();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(ExceptionTest, CarriesWhereWhatAndSystemText) {
    CQzException plain("CQzThread::Wait()", "Unexpected timeout on infinite wait");
    EXPECT_EQ(plain.GetWhere(), "CQzThread::Wait()");
    EXPECT_EQ(plain.GetWhat(), "Unexpected timeout on infinite wait");

    struct Case {
        uint32_t code;
        std::string what;
    } cases[] = {
        {EACCES, "Permission denied"},
        {ECONNRESET, "Connection reset by peer"},
        {987654, ""},  // the system has no text for it
    };
    for (const auto& c : cases) {
        try {
            throw CQzExceptionSys("CQzEvent::Set()", c.code);
        } catch (const CQzException& e) {  // caught through the base
            EXPECT_EQ(e.GetWhere(), "CQzEvent::Set()");
            EXPECT_EQ(e.GetWhat(), c.what) << c.code;
            EXPECT_EQ(dynamic_cast<const CQzExceptionSys&>(e).GetErrorCode(), c.code);
        }
    }
}

}  // namespace
}  // namespace qzbaselib
