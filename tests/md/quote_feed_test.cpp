// The QuoteFeed against an in-process quote-front: a subscription's query
// names the instruments before the first record, every push enters at the
// one push function and leaves at the sink with the kind of its
// subscription, and a released owner gets no further record.
#include "md/quote_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "md/md_test_util.h"
#include "quote_front.h"

namespace velmor {
namespace {

// What the feed hands its owner, as the owner would see it.
class RecordingSink : public QuoteSink {
public:
    void EnterPush() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++entered;
        m_cond.notify_all();
    }
    void LeavePush() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++left;
        m_cond.notify_all();
    }
    bool Released() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return released;
    }
    void Deliver(std::shared_ptr<bmq_data_v3_t> record) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        records.push_back(*record);
        m_cond.notify_all();
    }
    // With direct set, records come by reference on the pushing thread.
    bool DeliversOnCallingThread() const override { return direct; }
    void DeliverNow(const bmq_data_v3_t& record) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        records.push_back(record);
        ++direct_records;
        m_cond.notify_all();
    }
    void SubscriptionLost(InstrumentKind, std::unique_ptr<MERIQSECSpecificInstrumentField>,
                          std::unique_ptr<MERIQSECRspInfoField>) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++lost;
    }

    template <class Pred>
    bool WaitFor(Pred pred, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
    template <class Fn>
    auto Locked(Fn fn) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return fn();
    }

    // Under m_mutex.
    int entered = 0;
    int left = 0;
    int lost = 0;
    bool released = false;
    int direct_records = 0;
    std::vector<bmq_data_v3_t> records;
    bool direct = false;  // set before the first push

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
};

// Collects the subscription answers.
struct Answers {
    std::mutex mutex;
    std::vector<std::string> ids;  // exchangeID + securityID of each success
    int errors = 0;
    SubAnswerFn fn() {
        return [this](std::unique_ptr<MERIQSECSpecificInstrumentField> r,
                      std::unique_ptr<MERIQSECRspInfoField> info) {
            std::lock_guard<std::mutex> guard(mutex);
            if (info) ++errors;
            if (r) ids.push_back(std::string(r->exchangeID) + r->securityID);
        };
    }
};

// Parameter: the sink delivers on the calling thread (records by
// reference) or takes pooled records.
class QuoteFeedTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        m_sink.direct = GetParam();
        ASSERT_TRUE(Fix_Initialize());
        quotefront::FrontOptions options;
        options.listen = {"127.0.0.1:0"};
        options.accounts = {{"1001", "123456"}};
        options.push_rate = 200;
        options.log_stream_stats = false;
        m_front = std::make_unique<quotefront::QuoteFront>(options);
        std::string err;
        ASSERT_TRUE(m_front->Start(&err)) << err;
        const std::string addr = "127.0.0.1@" + std::to_string(m_front->Port()) + "/TCP";
        m_conn.store(Fix_Connect(addr.c_str(), "", "", 5));
        ASSERT_NE(m_conn.load(), nullptr);
        m_feed =
            std::make_unique<QuoteFeed>(QuoteFeedConfig(), m_log.logger(), this, m_conn, m_sink);
    }
    void TearDown() override {
        // Closing waits for the receive thread: no push reaches the feed
        // after it.
        if (HANDLE_CONN c = m_conn.exchange(nullptr)) Fix_Close(c);
        m_feed.reset();
        if (m_front) m_front->Stop();
        Fix_Uninitialize();
    }
    // The first n instruments of a kind (and exchange, when given).
    std::vector<quotefront::Instrument> Universe(int kind, size_t n,
                                                 const std::string& exchange = "") {
        quotefront::QueryFilter f;
        f.kind = kind;
        f.exchange = exchange;
        std::vector<quotefront::Instrument> all = m_front->GetUniverse().Select(f);
        if (all.size() > n) all.resize(n);
        return all;
    }

    mdtest::LogCapture m_log;
    std::unique_ptr<quotefront::QuoteFront> m_front;
    std::atomic<HANDLE_CONN> m_conn{nullptr};
    RecordingSink m_sink;
    std::unique_ptr<QuoteFeed> m_feed;
};

TEST_P(QuoteFeedTest, PushesLeaveAtTheSinkWithTheKindAndNamesOfTheirSubscription) {
    const std::vector<quotefront::Instrument> stocks = Universe(quotefront::kKindStock, 2);
    ASSERT_EQ(stocks.size(), 2u);
    const std::vector<quotefront::Instrument> options = Universe(quotefront::kKindOption, 1);
    ASSERT_EQ(options.size(), 1u);
    const std::string option_exchange = options[0].exchange;

    std::string ids_text[2] = {stocks[0].exchange + stocks[0].code,
                               stocks[1].exchange + stocks[1].code};
    char* ids[2] = {ids_text[0].data(), ids_text[1].data()};
    Answers answers;
    ASSERT_EQ(m_feed->Subscribe(InstrumentKind::kStock, ids, 2, 7, answers.fn()), 0);
    std::string exchange = option_exchange;
    ASSERT_EQ(
        m_feed->SubscribeByExchange(InstrumentKind::kOption, exchange.data(), 8, answers.fn()), 0);
    EXPECT_EQ(answers.errors, 0);

    // The query before each subscription delivered a snapshot of every
    // instrument it named, then the pushes of both subscriptions follow.
    const std::set<std::string> stock_ids(ids_text, ids_text + 2);
    auto counts = [&] {
        std::map<InstrumentKind, int> n;
        for (const bmq_data_v3_t& r : m_sink.records) ++n[r.kind];
        return n;
    };
    ASSERT_TRUE(m_sink.WaitFor([&] {
        auto n = counts();
        return n[InstrumentKind::kStock] >= 6 && n[InstrumentKind::kOption] >= 6;
    })) << "stock and option records did not both arrive";

    m_sink.Locked([&] {
        for (const bmq_data_v3_t& r : m_sink.records) {
            const std::string id = r.exchange + r.code;
            if (r.kind == InstrumentKind::kStock) {
                EXPECT_EQ(stock_ids.count(id), 1u) << id << " came through the stock list";
            } else {
                ASSERT_EQ(r.kind, InstrumentKind::kOption) << id;
                EXPECT_EQ(r.exchange, option_exchange) << id;
            }
            // The query named every instrument before its first record.
            EXPECT_FALSE(r.shortName.empty()) << id;
        }
        EXPECT_EQ(m_sink.lost, 0);
        // Snapshots of the query come as pooled records either way.
        if (GetParam()) {
            EXPECT_GT(m_sink.direct_records, 0);
        } else {
            EXPECT_EQ(m_sink.direct_records, 0);
        }
    });

    // Every push that entered has left, once the connection is closed.
    if (HANDLE_CONN c = m_conn.exchange(nullptr)) Fix_Close(c);
    m_sink.Locked([&] {
        EXPECT_GT(m_sink.entered, 0);
        EXPECT_EQ(m_sink.entered, m_sink.left);
    });
}

TEST_P(QuoteFeedTest, AReleasedOwnerGetsNoFurtherRecord) {
    std::string exchange = Universe(quotefront::kKindStock, 1)[0].exchange;
    Answers answers;
    ASSERT_EQ(m_feed->SubscribeByExchange(InstrumentKind::kStock, exchange.data(), 1, answers.fn()),
              0);
    ASSERT_TRUE(m_sink.WaitFor([&] { return m_sink.entered >= 2; }));

    int entered = 0;
    m_sink.Locked([&] {
        m_sink.released = true;
        entered = m_sink.entered;
    });
    // A push already inside may finish the record it is delivering; once the
    // pushes that had entered have left, pushes still arrive and leave, but
    // none reaches the owner.
    ASSERT_TRUE(m_sink.WaitFor([&] { return m_sink.left >= entered; }));
    int delivered = 0;
    int left = 0;
    m_sink.Locked([&] {
        delivered = static_cast<int>(m_sink.records.size());
        left = m_sink.left;
    });
    ASSERT_TRUE(m_sink.WaitFor([&] { return m_sink.left >= left + 3; }));
    m_sink.Locked([&] { EXPECT_EQ(static_cast<int>(m_sink.records.size()), delivered); });
}

INSTANTIATE_TEST_SUITE_P(Delivery, QuoteFeedTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnThePushingThread" : "PooledRecords";
                         });

}  // namespace
}  // namespace velmor
