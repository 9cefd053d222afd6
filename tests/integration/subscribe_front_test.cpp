// Subscriptions, pushes, the watchdog and the reconnect cycle of the
// messaging client against an in-process quote-front that streams quotes.
#include <memory>
#include <set>
#include <thread>

#include "fixapi/fix_conn.h"
#include "fixapi/fix_session.h"
#include "front_fixture.h"

namespace {

using fixit::FrontTest;

fixapi::CFixSession* Sess(HANDLE_SESSION s) { return reinterpret_cast<fixapi::CFixSession*>(s); }
fixapi::CFixConn* Conn(HANDLE_CONN c) { return fixapi::ToConn(c); }

// What the push callback of one subscription saw.
struct PushLog {
    std::string condition;  // set again on the re-send request (push type 1)
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> types;   // every callback's push type, in order
    int data = 0;             // data pushes with a record as row 0
    int64_t handle_seen = 0;  // the subscription handle of the last call
    int slow_ms = 0;          // the callback takes this long
    bool after_unsubscribe = false;
    int late = 0;  // callbacks after Fix_Unsubscribe returned

    template <class Pred>
    bool WaitFor(Pred pred, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
    // Callers of Count hold the lock (inside WaitFor) or use Locked.
    int Count(int type) {
        int n = 0;
        for (int t : types) n += t == type ? 1 : 0;
        return n;
    }
    template <class Fn>
    auto Locked(Fn fn) {
        std::lock_guard<std::mutex> guard(m);
        return fn();
    }
    int Data() {
        return Locked([&] { return data; });
    }
};

bool OnPush(HANDLE_CONN, HANDLE_SESSION s, int64_t subs, void* user) {
    auto* log = static_cast<PushLog*>(user);
    const int type = Fix_GetPubType(s);
    if (type == FIX_PUB_TYPE_RESUBS_BEFORE) Fix_SetItem(s, 220, log->condition.c_str());
    int size = 0;
    const bool has_row =
        type == FIX_PUB_TYPE_DATA && Fix_GetItemBuf(s, nullptr, &size, 0) && size > 0;
    if (log->slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(log->slow_ms));
    std::lock_guard<std::mutex> guard(log->m);
    log->types.push_back(type);
    log->handle_seen = subs;
    if (has_row) ++log->data;
    if (log->after_unsubscribe) ++log->late;
    log->cv.notify_all();
    return true;
}

class SubscribeTest : public FrontTest {
protected:
    void StartStreaming(double rate = 200) {
        m_options.push_rate = rate;
        m_options.log_stream_stats = false;
        StartFront();
        // The watchdog runs ten times faster than in production.
        fixapi::GData::Get()->checker_tick_ms.store(10);
    }
    // A condition selecting the first n stocks of the universe.
    std::string Condition(size_t n = 2) {
        quotefront::QueryFilter f;
        f.kind = quotefront::kKindStock;
        std::vector<quotefront::Instrument> all = m_front->GetUniverse().Select(f);
        std::string list;
        for (size_t i = 0; i < n && i < all.size(); ++i) {
            if (!list.empty()) list += ",";
            list += all[i].exchange + all[i].code;
        }
        return "getstring(898).in('" + list + "')";
    }
    // Subscribes with a fresh session; the session is kept by the test.
    HANDLE_SESSION Subscribe(HANDLE_CONN c, PushLog& log, int64_t* handle) {
        log.condition = Condition();
        HANDLE_SESSION s = Fix_AllocateSession(c);
        Fix_CreateReq(s, "100088");
        Fix_SetItem(s, 220, log.condition.c_str());
        EXPECT_TRUE(Fix_Subscribe(s, handle, &OnPush, &log)) << ErrMsg(s);
        m_sessions.push_back(s);
        return s;
    }
    // Push logs belong to the fixture: pushes may reach them until TearDown
    // has closed the connection, after the test body's locals are gone.
    PushLog& NewLog() {
        m_logs.push_back(std::make_unique<PushLog>());
        return *m_logs.back();
    }
    void TearDown() override {
        for (HANDLE_SESSION s : m_sessions) Fix_ReleaseSession(s);
        m_sessions.clear();
        FrontTest::TearDown();
    }
    std::vector<HANDLE_SESSION> m_sessions;
    std::vector<std::unique_ptr<PushLog>> m_logs;
};

TEST_F(SubscribeTest, PushesReachTheCallbackUntilUnsubscribeReturns) {
    StartStreaming();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    PushLog& log = NewLog();
    int64_t handle = 0;
    HANDLE_SESSION s = Subscribe(c, log, &handle);
    EXPECT_GT(handle, 0);
    EXPECT_EQ(Conn(c)->GetSubscriptionCount(), 1u);
    EXPECT_FALSE(Sess(s)->GetSubsId().empty());
    EXPECT_EQ(Sess(s)->GetRoute().rfind("qf.", 0), 0u);
    ASSERT_TRUE(log.WaitFor([&] { return log.data >= 3; }));
    log.Locked([&] {
        EXPECT_EQ(log.Count(FIX_PUB_TYPE_DATA), static_cast<int>(log.types.size()));
        EXPECT_EQ(log.handle_seen, handle);
    });

    // The same handle a second time on this connection.
    HANDLE_SESSION again = Fix_AllocateSession(c);
    m_sessions.push_back(again);
    Fix_CreateReq(again, "100088");
    EXPECT_FALSE(Sess(again)->Subscribe(handle, &OnPush, &log, false));
    EXPECT_EQ(Fix_GetCode(again), -503);
    EXPECT_EQ(ErrMsg(again), "failed to subscribe, handle exists: " + std::to_string(handle));

    // Unsubscribe (from another session of the connection): no callback
    // after it has returned, and the server stops the stream.
    HANDLE_SESSION other = Fix_AllocateSession(c);
    m_sessions.push_back(other);
    const int64_t before = m_front->Stats().unsubscriptions;
    EXPECT_TRUE(Fix_Unsubscribe(other, handle));
    {
        std::lock_guard<std::mutex> guard(log.m);
        log.after_unsubscribe = true;
    }
    EXPECT_TRUE(fixit::WaitFor([&] { return m_front->Stats().unsubscriptions == before + 1; }));
    EXPECT_EQ(Conn(c)->GetSubscriptionCount(), 0u);
    EXPECT_FALSE(Fix_Unsubscribe(other, handle));
    EXPECT_EQ(Fix_GetCode(other), -503);
    EXPECT_EQ(ErrMsg(other), "subs handle not found");
    // A later request on the connection is answered after any push the
    // server sent before it stopped: none of them reached the callback.
    HANDLE_SESSION q = QueryRequest(c, ThreeStocks());
    EXPECT_TRUE(Fix_Run(q));
    Fix_ReleaseSession(q);
    std::lock_guard<std::mutex> guard(log.m);
    EXPECT_EQ(log.late, 0);
}

TEST_F(SubscribeTest, CallsInsideAPushCallbackDoNotWaitOnTheReceiveThread) {
    StartStreaming();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    struct Inside {
        std::mutex m;
        std::condition_variable cv;
        int calls = 0;
        bool done = false;
        int64_t run_code = 0;
        bool unsubscribed = false;
    };
    static Inside* inside = nullptr;
    Inside in;
    inside = &in;
    HANDLE_SESSION s = Fix_AllocateSession(c);
    m_sessions.push_back(s);
    Fix_CreateReq(s, "100088");
    Fix_SetItem(s, 220, Condition().c_str());
    int64_t handle = 0;
    const int64_t before = m_front->Stats().unsubscriptions;
    ASSERT_TRUE(Fix_Subscribe(
        s, &handle,
        [](HANDLE_CONN conn, HANDLE_SESSION push, int64_t subs, void*) {
            {
                std::lock_guard<std::mutex> guard(inside->m);
                if (inside->calls++ != 0) return true;
            }
            // A synchronous request fails at once instead of stalling every
            // push; the unsubscribe goes out without waiting.
            HANDLE_SESSION q = QueryRequest(conn, "SH600000");
            Fix_Run(q);
            const int64_t code = Fix_GetCode(q);
            Fix_ReleaseSession(q);
            const bool unsubscribed = Fix_Unsubscribe(push, subs);
            std::lock_guard<std::mutex> guard(inside->m);
            inside->run_code = code;
            inside->unsubscribed = unsubscribed;
            inside->done = true;
            inside->cv.notify_all();
            return true;
        },
        nullptr));
    {
        std::unique_lock<std::mutex> lock(in.m);
        ASSERT_TRUE(in.cv.wait_for(lock, std::chrono::seconds(10), [&] { return in.done; }));
        EXPECT_EQ(in.run_code, fixapi::kCodeOnRecvThread);
        EXPECT_TRUE(in.unsubscribed);
    }
    EXPECT_TRUE(fixit::WaitFor([&] { return m_front->Stats().unsubscriptions == before + 1; }));
    // A request answered after the server stopped the stream: the callback
    // ran once only.
    HANDLE_SESSION q = QueryRequest(c, ThreeStocks());
    EXPECT_TRUE(Fix_Run(q));
    Fix_ReleaseSession(q);
    std::lock_guard<std::mutex> guard(in.m);
    EXPECT_EQ(in.calls, 1);
}

TEST_F(SubscribeTest, RefusedSubscriptionGivesHandleZero) {
    StartStreaming();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    m_front->SetRefuseSubscriptions(true);
    PushLog& log = NewLog();
    HANDLE_SESSION s = Fix_AllocateSession(c);
    m_sessions.push_back(s);
    Fix_CreateReq(s, "100088");
    Fix_SetItem(s, 220, Condition().c_str());
    int64_t handle = -1;
    EXPECT_FALSE(Fix_Subscribe(s, &handle, &OnPush, &log));
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(Fix_GetCode(s), quotefront::kCodeSubscribeRefused);
    EXPECT_EQ(Conn(c)->GetSubscriptionCount(), 0u);
    // A condition the server cannot parse.
    HANDLE_SESSION bad = Fix_AllocateSession(c);
    m_sessions.push_back(bad);
    m_front->SetRefuseSubscriptions(false);
    Fix_CreateReq(bad, "100088");
    Fix_SetItem(bad, 220, "getstring(898).in('SH600000'");
    EXPECT_FALSE(Fix_Subscribe(bad, &handle, &OnPush, &log));
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(Fix_GetCode(bad), quotefront::kCodeBadCondition);
}

TEST_F(SubscribeTest, ServerRemovalIsTypeFourThenNothing) {
    StartStreaming();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    PushLog& log = NewLog();
    int64_t handle = 0;
    Subscribe(c, log, &handle);
    ASSERT_TRUE(log.WaitFor([&] { return log.data >= 1; }));
    EXPECT_EQ(m_front->RemoveAllSubscriptions(), 1);
    ASSERT_TRUE(log.WaitFor([&] { return log.Count(FIX_PUB_TYPE_SERVER_REMOVE) == 1; }));
    EXPECT_EQ(Conn(c)->GetSubscriptionCount(), 0u);
    // A request answered after the removal: nothing of the subscription
    // arrived after its type 4.
    HANDLE_SESSION q = QueryRequest(c, ThreeStocks());
    EXPECT_TRUE(Fix_Run(q));
    Fix_ReleaseSession(q);
    std::lock_guard<std::mutex> guard(log.m);
    EXPECT_EQ(log.types.back(), FIX_PUB_TYPE_SERVER_REMOVE);
    EXPECT_NE(
        CommLogText().find("subscribe remove by server down, subid: " + std::to_string(handle)),
        std::string::npos);
}

struct Events {
    std::mutex m;
    std::condition_variable cv;
    int up = 0;
    int down = 0;
};

void OnEvent(HANDLE_CONN, int64_t ev, void* user) {
    auto* e = static_cast<Events*>(user);
    std::lock_guard<std::mutex> guard(e->m);
    (ev == 0 ? e->up : e->down) += 1;
    e->cv.notify_all();
}

TEST_F(SubscribeTest, AfterADropEachSubscriptionIsSentAgain) {
    StartStreaming();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    Events ev;
    Fix_SetConnEvent(c, &OnEvent, &ev);
    PushLog& a = NewLog();
    PushLog& b = NewLog();
    int64_t ha = 0, hb = 0;
    Subscribe(c, a, &ha);
    Subscribe(c, b, &hb);
    ASSERT_TRUE(a.WaitFor([&] { return a.data >= 1; }));
    EXPECT_EQ(m_front->DropAllConnections(), 1);
    for (PushLog* log : {&a, &b}) {
        ASSERT_TRUE(log->WaitFor([&] { return log->Count(FIX_PUB_TYPE_RESUBS_OK) == 1; }));
        std::lock_guard<std::mutex> guard(log->m);
        // 1 then 2 (data pushes of the renewed stream may come between).
        auto before = std::find(log->types.begin(), log->types.end(), FIX_PUB_TYPE_RESUBS_BEFORE);
        auto ok = std::find(log->types.begin(), log->types.end(), FIX_PUB_TYPE_RESUBS_OK);
        ASSERT_NE(before, log->types.end());
        EXPECT_LT(before, ok);
        EXPECT_EQ(log->Count(FIX_PUB_TYPE_RESUBS_BEFORE), 1);
    }
    {
        std::lock_guard<std::mutex> guard(ev.m);
        EXPECT_EQ(ev.down, 1);
        EXPECT_EQ(ev.up, 1);
    }
    EXPECT_EQ(Conn(c)->GetSubscriptionCount(), 2u);
    EXPECT_EQ(Conn(c)->GetReconnectCount(), 1);
    // Pushes flow again, under the same handles.
    const int seen = a.Data();
    ASSERT_TRUE(a.WaitFor([&] { return a.data > seen; }));
    EXPECT_EQ(a.Locked([&] { return a.handle_seen; }), ha);

    // A restarted server that refuses: push type 3.
    m_front->SetRefuseSubscriptions(true);
    ASSERT_TRUE(m_front->Restart());
    for (PushLog* log : {&a, &b}) {
        ASSERT_TRUE(log->WaitFor([&] { return log->Count(FIX_PUB_TYPE_RESUBS_FAIL) == 1; }));
    }
    EXPECT_EQ(Conn(c)->GetSubscriptionCount(), 0u);
}

TEST_F(SubscribeTest, UnansweredAsyncRequestTimesOutWithoutBlockingItsCallback) {
    StartStreaming(0);
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    m_front->SetFault({"QE0053", quotefront::Fault::kWithhold, 0});
    struct Reply {
        std::mutex m;
        std::condition_variable cv;
        std::vector<int64_t> codes;
        std::vector<std::string> texts;
        HANDLE_SESSION follow_up = nullptr;
    };
    static Reply* reply = nullptr;
    Reply r;
    reply = &r;
    auto on_reply = [](HANDLE_CONN conn, HANDLE_SESSION s, int64_t) {
        char buf[128];
        int size = sizeof buf;
        Fix_GetErrMsg(s, buf, &size);
        std::lock_guard<std::mutex> guard(reply->m);
        reply->codes.push_back(Fix_GetCode(s));
        reply->texts.push_back(size > 0 ? buf : "");
        if (reply->follow_up == nullptr) {
            // A new request on the same connection from inside the callback.
            reply->follow_up = QueryRequest(conn, "SH600000");
            Sess(reply->follow_up)->SetTimeoutMsForTest(50);
            Fix_AsyncRun(reply->follow_up);
        }
        reply->cv.notify_all();
    };
    HANDLE_SESSION s = QueryRequest(c, ThreeStocks());
    Sess(s)->SetTimeoutMsForTest(50);
    ASSERT_TRUE(Fix_SetReplyCallback(s, on_reply));
    ASSERT_TRUE(Fix_AsyncRun(s));
    {
        std::unique_lock<std::mutex> lock(r.m);
        ASSERT_TRUE(
            r.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !r.codes.empty(); }));
        EXPECT_EQ(r.codes[0], -507);
        EXPECT_EQ(r.texts[0], "async wait for reply timeout");
    }
    // The follow-up went out and timed out too (its own callback is none).
    EXPECT_TRUE(fixit::WaitFor([&] { return Conn(c)->GetWaitingCount() == 0; }, 10000));
    EXPECT_NE(CommLogText().find("check async req wait for reply timeout, func:[QE0053]"),
              std::string::npos);
    Fix_ReleaseSession(s);
    Fix_ReleaseSession(r.follow_up);
}

TEST_F(SubscribeTest, NoCheckLeavesAsyncRequestsWaiting) {
    StartStreaming(0);
    Fix_SetOption("fixapi-nocheck", "on");
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    m_front->SetFault({"QE0053", quotefront::Fault::kWithhold, 0});
    HANDLE_SESSION s = QueryRequest(c, ThreeStocks());
    Sess(s)->SetTimeoutMsForTest(20);
    ASSERT_TRUE(Fix_AsyncRun(s));
    // Fifty watchdog ticks later the request still waits.
    const int64_t loops = fixapi::GData::Get()->checker_loops.load();
    ASSERT_TRUE(fixit::WaitFor(
        [&] { return fixapi::GData::Get()->checker_loops.load() >= loops + 50; }, 10000));
    EXPECT_FALSE(Sess(s)->IsComplete());
    EXPECT_EQ(Conn(c)->GetWaitingCount(), 1u);
    Fix_ReleaseSession(s);
}

TEST_F(SubscribeTest, SilentServerGetsHeartbeatsThenTheConnectionIsClosed) {
    StartStreaming(0);
    fixapi::GData::Get()->check_lan_timeout_us.store(300 * 1000);
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    Events ev;
    Fix_SetConnEvent(c, &OnEvent, &ev);
    m_front->SetSilent(true);
    {
        std::unique_lock<std::mutex> lock(ev.m);
        ASSERT_TRUE(ev.cv.wait_for(lock, std::chrono::seconds(10), [&] { return ev.down == 1; }));
    }
    EXPECT_GE(m_front->Stats().silent_requests, 1);  // heartbeats went out meanwhile
    EXPECT_NE(CommLogText().find("connect close and try reconnect, check heartbeat timeout"),
              std::string::npos);
}

TEST_F(SubscribeTest, SlowCallbacksAreCountedAndLoggedOncePerSecond) {
    StartStreaming();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    PushLog& log = NewLog();
    log.slow_ms = 40;
    int64_t handle = 0;
    Subscribe(c, log, &handle);
    ASSERT_TRUE(log.WaitFor([&] { return log.data >= 3; }));
    // Three 40 ms callbacks take well under a second: one line.
    const std::string text = CommLogText();
    size_t lines = 0;
    for (size_t at = text.find("user callback proc timeout > 1s: "); at != std::string::npos;
         at = text.find("user callback proc timeout > 1s: ", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u);  // a second line only once a second has passed
    // The statistics pass reports and resets the counters.
    EXPECT_TRUE(fixit::WaitFor(
        [&] {
            return CommLogText().find("user have callback timeout, stat count >1ms: ") !=
                   std::string::npos;
        },
        10000));
    Fix_Unsubscribe(m_sessions[0], handle);
}

TEST_F(SubscribeTest, SoakOfForcedDrops) {
    StartStreaming(400);
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    PushLog& a = NewLog();
    PushLog& b = NewLog();
    int64_t ha = 0, hb = 0;
    Subscribe(c, a, &ha);
    Subscribe(c, b, &hb);
    ASSERT_TRUE(a.WaitFor([&] { return a.data >= 1; }));
    const int64_t threads_before = fixit::CountThreads();
    const int64_t fds_before = fixit::CountFds();
    constexpr int kDrops = 100;
    for (int i = 1; i <= kDrops; ++i) {
        // Wait until both are live again and a push arrived after it.
        ASSERT_TRUE(a.WaitFor([&] { return a.Count(FIX_PUB_TYPE_RESUBS_OK) >= i - 1; })) << i;
        ASSERT_TRUE(b.WaitFor([&] { return b.Count(FIX_PUB_TYPE_RESUBS_OK) >= i - 1; })) << i;
        const int seen = a.Data();
        ASSERT_TRUE(a.WaitFor([&] { return a.data > seen; })) << i;
        ASSERT_GE(m_front->DropAllConnections(), 1) << i;  // an old one may still be ending
    }
    ASSERT_TRUE(a.WaitFor([&] { return a.Count(FIX_PUB_TYPE_RESUBS_OK) == kDrops; }));
    ASSERT_TRUE(b.WaitFor([&] { return b.Count(FIX_PUB_TYPE_RESUBS_OK) == kDrops; }));
    const int seen = b.Data();
    ASSERT_TRUE(b.WaitFor([&] { return b.data > seen; }));
    EXPECT_EQ(Conn(c)->GetReconnectCount(), kDrops);
    EXPECT_EQ(Conn(c)->GetSubscriptionCount(), 2u);
    EXPECT_EQ(a.Locked([&] { return a.Count(FIX_PUB_TYPE_RESUBS_FAIL); }) +
                  b.Locked([&] { return b.Count(FIX_PUB_TYPE_RESUBS_FAIL); }),
              0);
    // No growth in threads or descriptors (the last re-authentication
    // thread, and the simulator's side of the dropped sockets, may still be
    // ending: both are in this process).
    EXPECT_TRUE(fixit::WaitFor([&] { return fixit::CountThreads() <= threads_before; }, 5000))
        << fixit::CountThreads() << " vs " << threads_before;
    EXPECT_TRUE(fixit::WaitFor([&] { return fixit::CountFds() <= fds_before; }, 5000))
        << fixit::CountFds() << " vs " << fds_before;
    EXPECT_LE(fixapi::GData::Get()->GetPooledSessionsInUse(), 10);
}

}  // namespace
