// Faults of the server and the connection while quotes stream in, seen
// through the public API: after each fault the application sees the
// disconnection and the new connection in order, the library subscribes
// again by itself, and the stream of the new subscription arrives whole:
// record k of it is the k-th record delivered after its start, none lost,
// none twice (records are told apart by instrument and traded volume, which
// grows with every step of the price walk).
#include <algorithm>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

enum class Kind { kMidPushDrop, kRestart, kDropSubscribeAnswer, kDropLogin, kDropQuery };

struct Case {
    const char* name;
    Kind kind;
};

class FaultCatalogueTest : public E2ETest, public testing::WithParamInterface<Case> {
protected:
    void Adjust(quotefront::FrontOptions& o) override {
        o.push_rate = 2000;
        o.records_per_push = 4;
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
    size_t Connects(Recorder& spi) {
        return static_cast<size_t>(std::count(spi.events.begin(), spi.events.end(), "connected"));
    }
};

TEST_P(FaultCatalogueTest, ReconnectsResubscribesAndLosesNothingAfterwards) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    const Kind kind = GetParam().kind;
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

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultCatalogueTest,
    testing::Values(Case{"MidPushDrop", Kind::kMidPushDrop}, Case{"Restart", Kind::kRestart},
                    Case{"DropSubscribeAnswer", Kind::kDropSubscribeAnswer},
                    Case{"DropLogin", Kind::kDropLogin}, Case{"DropQuery", Kind::kDropQuery}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
