// The application's code running on each library thread: Release called,
// or an exception thrown, from inside a callback on "async_msg_proc" (a
// login answer), "market_data_proc" (a record), the receive thread (the
// loss of the connection) and the re-authentication thread (the connection
// back after a reconnect). A Release there finishes the object: its
// connection, its threads and nothing more reaches the application. A throw
// there is caught and the object keeps working.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

int CountThreads() { return CountEntries("/proc/self/task"); }

enum class Point { kLoginAnswer, kRecord, kLoss, kBackAfterReconnect };
enum class Action { kRelease, kThrow };

struct ActionCase {
    const char* name;
    Point point;
    Action action;
    const char* thread;  // the thread the callback is expected on
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

// Acts once, at its point, on the thread the point names.
class ActingSpi : public Recorder {
public:
    ActingSpi(Point point, Action action) : m_point(point), m_action(action) {}

    // Each callback reads and writes this object's own fields before the
    // recorder's locked entry: the test learns of everything through those
    // entries, so once the library is done the object may go.
    void OnFrontConnected() override {
        const bool act = ++m_connects == 2 && m_point == Point::kBackAfterReconnect;
        Recorder::OnFrontConnected();
        if (act) Act();
    }
    void OnFrontDisconnected(int reason) override {
        const bool act = m_point == Point::kLoss;
        Recorder::OnFrontDisconnected(reason);
        if (act) Act();
    }
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        const bool act = m_point == Point::kLoginAnswer;
        Recorder::OnRspStockUserLogin(r, e);
        if (act) Act();
    }
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        const bool act = m_point == Point::kRecord;
        Recorder::OnStockMarketData(d);
        if (act) Act();
    }

    std::atomic<MERIQSECMdApi*> api{nullptr};

private:
    void Act() {
        if (m_acted.exchange(true)) return;
        Add("acted-on:" + ThreadName());
        if (m_action == Action::kThrow) throw std::runtime_error("application fault");
        MERIQSECMdApi* a = api.exchange(nullptr);
        a->Release();
        Add("released");
    }

    const Point m_point;
    const Action m_action;
    std::atomic<int> m_connects{0};
    std::atomic<bool> m_acted{false};
};

class CallbackActionTest : public E2ETest, public testing::WithParamInterface<ActionCase> {
protected:
    void Adjust(quotefront::FrontOptions& o) override { o.push_rate = 200; }
};

TEST_P(CallbackActionTest, ReleaseFinishesTheObjectAndAThrowLeavesItWorking) {
    const ActionCase& c = GetParam();
    StartFront();
    const int threads_before = CountThreads();
    auto& spi = NewSpi<ActingSpi>(c.point, c.action);
    // Created outside the fixture's list: the release may be the callback's.
    MERIQSECMdApi* api = Library::Get().Create(m_log_dir.c_str());
    ASSERT_NE(api, nullptr);
    spi.api = api;
    ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
    ASSERT_TRUE(spi.WaitEvent("connected"));

    // Bring the callback about.
    switch (c.point) {
        case Point::kLoginAnswer: {
            MERIQSECReqUserLoginField login;
            LoginReq(&login, kAccount, kPassword);
            ASSERT_EQ(api->ReqStockUserLogin(&login), 0);
            break;
        }
        case Point::kRecord: {
            // The exchange's current quotes reach "market_data_proc" while
            // the subscription is still on its way: a Release there may come
            // before the call has returned, which then fails (-1) instead of
            // using a destroyed object.
            char sh[] = "SH";
            const int rc = api->SubscribeStockMarketDataByExchange(sh, 1);
            EXPECT_TRUE(rc == 0 || (rc == -1 && c.action == Action::kRelease)) << rc;
            break;
        }
        case Point::kLoss:
        case Point::kBackAfterReconnect:
            ASSERT_EQ(m_front->DropAllConnections(), 1);
            break;
    }
    ASSERT_TRUE(spi.WaitEvent(std::string("acted-on:") + c.thread))
        << testing::PrintToString(spi.Events());

    if (c.action == Action::kRelease) {
        ASSERT_TRUE(spi.WaitEvent("released"));
        // The connection goes, no reconnect follows, and the object's
        // threads and the library's end with it. With them gone nothing can
        // call the application any more: what it heard is final, and the
        // close it asked for was not reported as a loss.
        EXPECT_TRUE(WaitUntil([&] { return m_front->ConnectionCount() == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return CountThreads() == threads_before; }))
            << CountThreads() << " threads, " << threads_before << " before";
        const std::vector<std::string> events = spi.Events();
        EXPECT_EQ(events.back(), "released") << testing::PrintToString(events);
        EXPECT_EQ(std::count(events.begin(), events.end(), "disconnected:0"),
                  c.point == Point::kLoss || c.point == Point::kBackAfterReconnect ? 1 : 0)
            << testing::PrintToString(events);
        return;
    }

    // The throw was caught: the object still answers, and quotes of a new
    // subscription arrive (after a loss once the library has reconnected).
    m_apis.push_back(api);  // released by the fixture
    if (c.point == Point::kLoss || c.point == Point::kBackAfterReconnect) {
        ASSERT_TRUE(spi.WaitFor([&] {
            int n = 0;
            for (const std::string& e : spi.events) n += e == "connected" ? 1 : 0;
            return n >= 2;
        })) << testing::PrintToString(spi.Events());
    }
    char sz[] = "SZ000001";
    char* ids[] = {sz};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 1, 2), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0:SZ:000001")) << testing::PrintToString(spi.Events());
    ASSERT_TRUE(spi.WaitFor([&] {
        for (const auto& r : spi.stock) {
            if (Text(r.staticData.securityID) == "000001") return true;
        }
        return false;
    }));
    EXPECT_TRUE(Contains(WaitLog("application fault"), "application fault"));
}

INSTANTIATE_TEST_SUITE_P(
    Threads, CallbackActionTest,
    testing::Values(
        ActionCase{"ReleaseOnLoginAnswer", Point::kLoginAnswer, Action::kRelease, "async_msg_proc"},
        ActionCase{"ThrowOnLoginAnswer", Point::kLoginAnswer, Action::kThrow, "async_msg_proc"},
        ActionCase{"ReleaseOnRecord", Point::kRecord, Action::kRelease, "market_data_pro"},
        ActionCase{"ThrowOnRecord", Point::kRecord, Action::kThrow, "market_data_pro"},
        ActionCase{"ReleaseOnLoss", Point::kLoss, Action::kRelease, "fixconn_recv"},
        ActionCase{"ThrowOnLoss", Point::kLoss, Action::kThrow, "fixconn_recv"},
        ActionCase{"ReleaseWhenBack", Point::kBackAfterReconnect, Action::kRelease,
                   "fixapi_reauth"},
        ActionCase{"ThrowWhenBack", Point::kBackAfterReconnect, Action::kThrow, "fixapi_reauth"}),
    [](const testing::TestParamInfo<ActionCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
