// The statistics of an API object, read through the exported function as an
// application reads them: deliveries, reconnects, restored subscriptions and
// the latency from receipt to callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "VelmorMdApi/velmor_md_stats.h"
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

using GetStatsFn = int (*)(MERIQSECMdApi*, VelmorMdStats*, size_t);

class StatsTest : public E2ETest {
protected:
    void Adjust(quotefront::FrontOptions& o) override { o.push_rate = 400; }
};

TEST_F(StatsTest, CountDeliveriesReconnectsAndRestoredSubscriptions) {
    const GetStatsFn get = Library::Get().Symbol<GetStatsFn>("VelmorMdGetStats");
    ASSERT_NE(get, nullptr);
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    VelmorMdStats s{};
    ASSERT_EQ(get(api, &s, sizeof(s)), 0);
    EXPECT_EQ(s.recordsDelivered, 0u);
    EXPECT_EQ(s.reconnects, 0u);
    EXPECT_EQ(s.lastLatencyNs, -1);
    // Null arguments and a size without room for a field are refused.
    EXPECT_EQ(get(nullptr, &s, sizeof(s)), -1);
    EXPECT_EQ(get(api, nullptr, sizeof(s)), -1);
    EXPECT_EQ(get(api, &s, 4), -1);

    char sh[] = "SH600000", shx[] = "SH";
    char* ids[] = {sh};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 1, 1), 0);
    ASSERT_EQ(api->SubscribeSOPMarketDataByExchange(shx, 2), 0);
    ASSERT_TRUE(spi.WaitFor([&] { return spi.stock.size() >= 5 && spi.sop.size() >= 5; }));
    // Counted before each callback: at least every record seen before the figures are read.
    const size_t seen = spi.Stock().size() + spi.Sop().size();
    ASSERT_EQ(get(api, &s, sizeof(s)), 0);
    EXPECT_GE(s.recordsDelivered, seen);
    EXPECT_GT(s.lastLatencyNs, 0);
    EXPECT_LT(s.lastLatencyNs, 10LL * 1000 * 1000 * 1000);
    EXPECT_EQ(s.conflatedRecords, 0u);
    EXPECT_EQ(s.reconnects, 0u);
    EXPECT_EQ(s.subscriptionsRestored, 0u);

    EXPECT_EQ(m_front->DropAllConnections(), 1);
    ASSERT_TRUE(spi.WaitEvent("disconnected:0"));
    ASSERT_TRUE(spi.WaitFor(
        [&] { return std::count(spi.events.begin(), spi.events.end(), "connected") == 2; }));
    // Both subscriptions come back (quotes of both kinds flow again).
    spi.ClearData();
    ASSERT_TRUE(spi.WaitFor([&] { return spi.stock.size() >= 3 && spi.sop.size() >= 3; }));
    VelmorMdStats after{};
    ASSERT_EQ(get(api, &after, sizeof(after)), 0);
    EXPECT_EQ(after.reconnects, 1u);
    EXPECT_EQ(after.subscriptionsRestored, 2u);
    EXPECT_GT(after.recordsDelivered, s.recordsDelivered);

    // An application built against a shorter structure gets the fields it knows.
    VelmorMdStats part;
    std::memset(&part, 0xab, sizeof(part));
    ASSERT_EQ(get(api, &part, sizeof(part.recordsDelivered)), 0);
    EXPECT_GE(part.recordsDelivered, after.recordsDelivered);
    unsigned long long untouched;
    std::memset(&untouched, 0xab, sizeof(untouched));
    EXPECT_EQ(part.queuedRecords, untouched);
}

}  // namespace
}  // namespace e2e
