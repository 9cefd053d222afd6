// Faults of the server and the connection while quotes stream in, seen
// through the public API: after each fault the application sees the
// disconnection and the new connection in order, the library subscribes
// again by itself, and the stream of the new subscription arrives whole:
// record k of it is the k-th record delivered after its start, none lost,
// none twice (records are told apart by instrument and traded volume, which
// grows with every step of the price walk).
#include <algorithm>
#include <cstdlib>
#include <set>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

enum class Kind {
    kMidPushDrop,
    kRestart,
    kDropSubscribeAnswer,
    kDropLogin,
    kDropQuery,
    kSilent,  // the connection stays open, nothing is answered or pushed
};

struct Case {
    const char* name;
    Kind kind;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FaultCatalogueTest : public E2ETest, public testing::WithParamInterface<Case> {
protected:
    void Adjust(quotefront::FrontOptions& o) override {
        o.push_rate = 2000;
        o.records_per_push = 4;
    }
    void TearDown() override {
        E2ETest::TearDown();
        ::unsetenv("VELMOR_TEST_WATCHDOG_TICK_MS");
        ::unsetenv("VELMOR_TEST_CHECKLAN_TIMEOUT_MS");
    }
    // The watchdog of the library's messaging client (read when the first
    // API object starts it) ticks every 10 ms, so its liveness pass runs
    // every 100 ms, and closes a connection after 500 ms of silence.
    static void FastWatchdog() {
        ::setenv("VELMOR_TEST_WATCHDOG_TICK_MS", "10", 1);
        ::setenv("VELMOR_TEST_CHECKLAN_TIMEOUT_MS", "500", 1);
    }
    // The SH stocks in universe order: what a subscription to SH selects.
    std::vector<size_t> ShStocks() {
        std::vector<size_t> sel;
        quotefront::Universe& u = m_front->GetUniverse();
        for (size_t i = 0; i < u.Size(); ++i) {
            const quotefront::Instrument& in = u.BaseAt(i);
            if (in.exchange == "SH" && in.kind == quotefront::kKindStock) sel.push_back(i);
        }
        return sel;
    }
    static std::string Key(const MERIQStockDepthMarketDataField& r) {
        return Text(r.staticData.exchangeID) + Text(r.staticData.securityID) + "/" +
               std::to_string(r.sharedData.tradeQty);
    }
    static std::string Key(const quotefront::Instrument& in) {
        return in.exchange + in.code + "/" + std::to_string(in.quote.volume);
    }
    // Index of record 0 of the subscription's stream among the delivered
    // records (after the current quotes a subscription starts with).
    size_t FirstOfStream(const std::vector<MERIQStockDepthMarketDataField>& got) {
        const std::string first = Key(m_front->StreamInstrument(ShStocks(), 0));
        size_t i = 0;
        while (i < got.size() && Key(got[i]) != first) ++i;
        return i;
    }
    size_t Connects(Recorder& spi) {
        return static_cast<size_t>(std::count(spi.events.begin(), spi.events.end(), "connected"));
    }
};

TEST_P(FaultCatalogueTest, ReconnectsResubscribesAndLosesNothingAfterwards) {
    const Kind kind = GetParam().kind;
    if (kind == Kind::kSilent) FastWatchdog();
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH";

    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(sh, 1), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0:SH:"));
    ASSERT_TRUE(spi.WaitStock(50));
    MERIQSECReqUserLoginField login;
    MERIQReqQuotQryField query;
    switch (kind) {
        case Kind::kMidPushDrop:
            ASSERT_EQ(m_front->DropAllConnections(), 1);
            break;
        case Kind::kRestart: {
            std::string err;
            ASSERT_TRUE(m_front->Restart(&err)) << err;
            break;
        }
        case Kind::kDropSubscribeAnswer: {
            // A second subscription whose answer never comes: it fails, the
            // first one comes back after the reconnect.
            m_front->SetFault({"100088", quotefront::Fault::kDrop, 0});
            char sz[] = "SZ";
            EXPECT_NE(api->SubscribeStockMarketDataByExchange(sz, 2), 0);
            break;
        }
        case Kind::kDropLogin:
            m_front->SetFault({"QE0054", quotefront::Fault::kDrop, 0});
            LoginReq(&login, kAccount, kPassword, 7);
            // The login waits for its answer and fails with the connection.
            EXPECT_NE(api->ReqStockUserLogin(&login), 0);
            break;
        case Kind::kDropQuery:
            m_front->SetFault({"QE0053", quotefront::Fault::kDrop, 0});
            QueryReq(&query, 8, "SH");
            ASSERT_EQ(api->ReqStockAvailableQuotQry(&query), 0);
            break;
        case Kind::kSilent:
            // Logged in, then the front goes quiet on this connection; only
            // the watchdog's heartbeats and silence close can notice.
            LoginReq(&login, kAccount, kPassword, 7);
            ASSERT_EQ(api->ReqStockUserLogin(&login), 0);
            ASSERT_TRUE(spi.WaitEvent("login0:ok:1001:7"));
            ASSERT_EQ(m_front->SilenceConnections(), 1);
            break;
    }
    ASSERT_TRUE(spi.WaitFor([&] { return spi.Has("disconnected:0") || Connects(spi) >= 1; }));
    ASSERT_TRUE(spi.WaitEvent("disconnected:0")) << ::testing::PrintToString(spi.Events());
    m_front->ClearFaults();
    ASSERT_TRUE(spi.WaitFor([&] { return Connects(spi) >= 2; }, 20000));

    // The events in order: connected, (answers), disconnected, connected.
    const std::vector<std::string> events = spi.Events();
    const auto first_drop = std::find(events.begin(), events.end(), "disconnected:0");
    ASSERT_NE(first_drop, events.end());
    EXPECT_EQ(events.front(), "connected");
    EXPECT_EQ(std::count(events.begin(), first_drop, "connected"), 1);
    EXPECT_NE(std::find(first_drop, events.end(), "connected"), events.end());
    if (kind == Kind::kSilent) {
        EXPECT_GE(m_front->Stats().silent_requests, 1);  // heartbeats, unanswered
        LoginReq(&login, kAccount, kPassword, 8);
        ASSERT_EQ(api->ReqStockUserLogin(&login), 0);
        ASSERT_TRUE(spi.WaitEvent("login0:ok:1001:8"));
    }

    // The subscription comes back and streams: 400 records of the new stream.
    const std::vector<size_t> sel = ShStocks();
    ASSERT_FALSE(sel.empty());
    const std::string start = Key(m_front->StreamInstrument(sel, 0));
    auto new_stream_start = [&](const std::vector<MERIQStockDepthMarketDataField>& got) {
        for (size_t i = got.size(); i-- > 0;) {
            if (Key(got[i]) == start) return static_cast<long>(i);
        }
        return -1L;
    };
    ASSERT_TRUE(spi.WaitFor(
        [&] {
            const long at = new_stream_start(spi.stock);
            return at >= 0 && spi.stock.size() - static_cast<size_t>(at) >= 400;
        },
        20000))
        << spi.stock.size();
    EXPECT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 1; }))
        << m_front->SubscriptionCount();
    const std::vector<MERIQStockDepthMarketDataField> got = spi.Stock();
    const size_t at = static_cast<size_t>(new_stream_start(got));
    quotefront::StreamWalker walker(m_front->GetUniverse(), sel);
    size_t mismatches = 0;
    for (size_t i = at; i < got.size(); ++i) {
        const std::string want = Key(walker.Next());
        if (Key(got[i]) != want && mismatches++ < 5) {
            ADD_FAILURE() << "record " << i - at << " of the new stream: got " << Key(got[i])
                          << ", sent " << want;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// A re-subscription the server refuses is given up: the connection stays
// and answers, the front holds no subscription, and nothing of the old
// stream arrives any more.
TEST_F(FaultCatalogueTest, RefusedResubscriptionIsGivenUpAndTheConnectionStays) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH";
    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(sh, 1), 0);
    ASSERT_TRUE(spi.WaitStock(50));

    m_front->SetRefuseSubscriptions(true);
    const int64_t refused = m_front->Stats().subscribe_refused;
    ASSERT_EQ(m_front->DropAllConnections(), 1);
    ASSERT_TRUE(spi.WaitFor([&] { return Connects(spi) >= 2; }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return m_front->Stats().subscribe_refused > refused; }));
    // The dropped connection's subscription goes once that connection ended.
    EXPECT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 0; }))
        << m_front->SubscriptionCount();
    // Everything queued before has been delivered after the barrier; the
    // stream keeps running on the front, none of it reaches the application.
    Barrier(api, spi);
    spi.ClearData();
    const int64_t pushes = m_front->Stats().pushes;
    Barrier(api, spi);
    EXPECT_TRUE(spi.Stock().empty());
    EXPECT_EQ(m_front->Stats().pushes, pushes);
    const std::vector<std::string> events = spi.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "disconnected:0"), 1);
}

// A list and an exchange subscription the messaging client gives up - the
// server refuses their re-subscription after a reconnect, or removes them -
// are reported to the application (-37 with the reason) and forgotten:
// unsubscribing them answers as for what was never subscribed, and
// subscribing them again really subscribes and brings their quotes back.
class LostSubscriptionTest : public FaultCatalogueTest {
protected:
    void LoseThenSubscribeAgain(bool removed_by_server);
};

TEST_F(LostSubscriptionTest, RefusedResubscriptionIsReportedAndCanBeSubscribedAgain) {
    LoseThenSubscribeAgain(false);
}

TEST_F(LostSubscriptionTest, ServerRemovalIsReportedAndCanBeSubscribedAgain) {
    LoseThenSubscribeAgain(true);
}

void LostSubscriptionTest::LoseThenSubscribeAgain(bool removed_by_server) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH600000", sz[] = "SZ000001", shx[] = "SH";
    char* ids[] = {sh, sz};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 2, 1), 0);
    ASSERT_EQ(api->SubscribeSOPMarketDataByExchange(shx, 2), 0);
    ASSERT_TRUE(spi.WaitFor([&] { return spi.sop.size() >= 3 && spi.stock.size() >= 3; }));
    const std::vector<std::string> answered = {"sub0:SH:600000", "sub0:SZ:000001", "sub1:SH:"};
    for (const std::string& e : answered) ASSERT_TRUE(spi.WaitEvent(e)) << e;

    std::string why;
    if (removed_by_server) {
        ASSERT_EQ(m_front->RemoveAllSubscriptions(), 2);
        why = "subscription removed by server";
    } else {
        m_front->SetRefuseSubscriptions(true);
        const int64_t refused = m_front->Stats().subscribe_refused;
        ASSERT_EQ(m_front->DropAllConnections(), 1);
        ASSERT_TRUE(spi.WaitFor([&] { return Connects(spi) >= 2; }, 20000));
        ASSERT_TRUE(WaitUntil([&] { return m_front->Stats().subscribe_refused >= refused + 2; }));
        why = "subscriptions refused by server";
    }
    ASSERT_TRUE(spi.WaitEvent("sub0:err:-37:" + why)) << ::testing::PrintToString(spi.Events());
    ASSERT_TRUE(spi.WaitEvent("sub1:err:-37:" + why)) << ::testing::PrintToString(spi.Events());
    m_front->SetRefuseSubscriptions(false);

    // Nothing of them is subscribed any more.
    EXPECT_EQ(api->UnSubscribeStockMarketData(ids, 2, 3), -1);
    ASSERT_TRUE(spi.WaitEvent("unsub0:err:-40:" + Gbk("无已订阅的证券代码")));
    EXPECT_EQ(api->UnSubscribeSOPMarketDataByExchange(shx, 4), -1);
    ASSERT_TRUE(spi.WaitEvent("unsub1:err:-40:" + Gbk("该交易所未订阅")));

    // Subscribed again, they are sent to the front, answered and streamed.
    EXPECT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 0; }));
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 2, 5), 0);
    ASSERT_EQ(api->SubscribeSOPMarketDataByExchange(shx, 6), 0);
    EXPECT_EQ(m_front->SubscriptionCount(), 2);
    Barrier(api, spi);
    const std::vector<std::string> events = spi.Events();
    for (const std::string& e : answered) {
        EXPECT_EQ(std::count(events.begin(), events.end(), e), 2) << e;
    }
    spi.ClearData();
    ASSERT_TRUE(spi.WaitFor([&] {
        std::set<std::string> ids_seen;
        for (const auto& r : spi.stock) {
            ids_seen.insert(Text(r.staticData.exchangeID) + Text(r.staticData.securityID));
        }
        return spi.sop.size() >= 3 && ids_seen == std::set<std::string>{"SH600000", "SZ000001"};
    })) << spi.Stock().size()
        << " stock records, " << spi.Sop().size() << " option records";
}

// A callback that takes 50 ms while a fast stream comes in: the front drops
// what its backlog cannot hold (it counts those), and the library delivers
// every record the front did send, once and in stream order, and keeps up
// again once the callback is fast.
class SlowCallbackRecorder : public Recorder {
public:
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        if (slow_left.load() > 0) {
            slow_left.fetch_sub(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the application's work
        }
        Recorder::OnStockMarketData(d);
    }
    std::atomic<int> slow_left{0};
};

class SlowCallbackTest : public FaultCatalogueTest {
protected:
    void Adjust(quotefront::FrontOptions& o) override {
        o.push_rate = StreamRate();
        o.records_per_push = 10;
        o.max_backlog = 1 << 20;
    }
    // 100,000 records/s in the normal build; sanitizer builds set
    // VELMOR_STRESS_SCALE below 1 to keep the run bounded.
    static double StreamRate() {
        const char* scale = std::getenv("VELMOR_STRESS_SCALE");
        const double f = scale != nullptr ? std::atof(scale) : 1.0;
        return 100000.0 * (f > 0 && f <= 1 ? f : 1.0);
    }
};

TEST_F(SlowCallbackTest, EverySentRecordArrivesOnceInOrder) {
    StartFront();
    auto& spi = NewSpi<SlowCallbackRecorder>();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    spi.slow_left.store(20);  // one second of slow callbacks
    char sh[] = "SH";
    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(sh, 1), 0);
    ASSERT_TRUE(
        spi.WaitFor([&] { return spi.slow_left.load() == 0 && spi.stock.size() > 1000; }, 30000));
    m_front->SetPushRate(0);
    // A pass of the front's streamer under way may still queue a push after
    // the rate went to 0: wait until the records after the ones the
    // subscription starts with are as many as the front has sent.
    const size_t snapshot = ShStocks().size();
    size_t start = 0;
    ASSERT_TRUE(spi.WaitFor(
        [&] {
            start = FirstOfStream(spi.stock);
            return start < spi.stock.size() &&
                   spi.stock.size() - start == static_cast<size_t>(m_front->Stats().pushed_records);
        },
        30000))
        << spi.stock.size() << " delivered, " << m_front->Stats().pushed_records << " sent";
    Barrier(api, spi);
    const std::vector<MERIQStockDepthMarketDataField> all = spi.Stock();
    ASSERT_LE(start, snapshot);
    const std::vector<MERIQStockDepthMarketDataField> got(all.begin() + static_cast<long>(start),
                                                          all.end());
    const quotefront::FrontStats end = m_front->Stats();
    EXPECT_EQ(got.size(), static_cast<size_t>(end.pushed_records));

    // Every record delivered is a record of the stream, later than the one
    // before (dropped pushes leave gaps, never repeats or reordering).
    quotefront::StreamWalker walker(m_front->GetUniverse(), ShStocks());
    const uint64_t sent = static_cast<uint64_t>(end.pushed_records + end.dropped_records);
    size_t i = 0;
    while (i < got.size() && walker.Index() < sent) {
        if (Key(walker.Next()) == Key(got[i])) ++i;
    }
    EXPECT_EQ(i, got.size()) << "record " << i << " (" << (i < got.size() ? Key(got[i]) : "")
                             << ") is not in stream order";
    RecordProperty("dropped_by_front", static_cast<int>(end.dropped_records));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultCatalogueTest,
    testing::Values(Case{"MidPushDrop", Kind::kMidPushDrop}, Case{"Restart", Kind::kRestart},
                    Case{"DropSubscribeAnswer", Kind::kDropSubscribeAnswer},
                    Case{"DropLogin", Kind::kDropLogin}, Case{"DropQuery", Kind::kDropQuery},
                    Case{"SilentServer", Kind::kSilent}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
