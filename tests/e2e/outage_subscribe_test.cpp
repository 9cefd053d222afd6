// Unsubscribing while the connection is down or while a re-subscription
// after a reconnect still waits for its answer: the application's view and
// the front's agree afterwards, and subscribing again works.

#include "e2e_fixture.h"

namespace e2e {
namespace {

class OutageTest : public E2ETest {
protected:
    // Under the recorder's lock (inside WaitFor).
    static int Count(const Recorder& spi, const std::string& e) {
        return static_cast<int>(std::count(spi.events.begin(), spi.events.end(), e));
    }
};

TEST_F(OutageTest, AnExchangeUnsubscribedDuringAnOutageCanBeSubscribedAgain) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char shx[] = "SH", szx[] = "SZ";
    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(szx, 1), 0);
    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(shx, 2), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 2; }));

    // The front takes connections but never finishes a handshake: the
    // client stays without a connection until the switch is off again.
    m_front->SetSilent(true);
    ASSERT_EQ(m_front->DropAllConnections(), 1);
    ASSERT_TRUE(spi.WaitEvent("disconnected:0"));
    EXPECT_EQ(api->UnSubscribeStockMarketDataByExchange(szx, 3), 0);
    ASSERT_TRUE(spi.WaitEvent("unsub0:SZ:"));

    m_front->SetSilent(false);
    m_front->DropAllConnections();
    ASSERT_TRUE(spi.WaitFor(
        [&] { return std::count(spi.events.begin(), spi.events.end(), "connected") == 2; }));
    // Only SH is restored.
    ASSERT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 1; }));
    const std::string log = WaitLog("OnRecvQuoteByExchange FIX_PUB_TYPE_RESUBS_BEFORE");
    EXPECT_FALSE(Contains(log, "getstring(599) == 'SZ'")) << log;

    // Subscribing SZ again reaches the front and brings SZ records.
    spi.ClearData();
    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(szx, 4), 0);
    ASSERT_TRUE(spi.WaitFor([&] { return Count(spi, "sub0:SZ:") == 2; }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 2; }))
        << m_front->SubscriptionCount();
    ASSERT_TRUE(spi.WaitFor([&] {
        for (const MERIQStockDepthMarketDataField& r : spi.stock) {
            if (Text(r.staticData.exchangeID) == "SZ") return true;
        }
        return false;
    }));
    // And unsubscribing it works as before.
    EXPECT_EQ(api->UnSubscribeStockMarketDataByExchange(szx, 5), 0);
    EXPECT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 1; }));
}

TEST_F(OutageTest, AnUnsubscribeDuringAnUnansweredResubscriptionLeavesNothingStale) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH600000", sz[] = "SZ000001";
    char* ids[] = {sh, sz};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 2, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 1; }));
    const int64_t subscribed = m_front->Stats().subscriptions;

    // The re-subscription after the drop is answered late; the front has
    // read it once its count moves.
    m_front->SetSubscribeDelayMs(2000);
    ASSERT_EQ(m_front->DropAllConnections(), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_front->Stats().subscriptions == subscribed + 1; }));
    m_front->SetSubscribeDelayMs(0);
    char* second[] = {sz};
    ASSERT_EQ(api->UnSubscribeStockMarketData(second, 1, 2), 0);
    ASSERT_TRUE(spi.WaitEvent("unsub0:SZ:000001"));
    // Once the late answer is in, the old list's subscription is cancelled
    // at the front: the remaining list alone is held.
    ASSERT_TRUE(WaitUntil([&] { return m_front->Stats().unsubscriptions >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 1; }))
        << m_front->SubscriptionCount();

    // The next reconnect restores that one with its condition, nothing else.
    const int64_t before = m_front->Stats().subscriptions;
    ASSERT_EQ(m_front->DropAllConnections(), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_front->Stats().subscriptions >= before + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 1; }));
    Barrier(api, spi);
    const quotefront::FrontStats stats = m_front->Stats();
    EXPECT_EQ(stats.subscriptions, before + 1);
    EXPECT_EQ(stats.subscribe_refused, 0);
    EXPECT_EQ(m_front->SubscriptionCount(), 1);
    const std::string log = ReadFile(LogPath());
    EXPECT_FALSE(Contains(log, "unexpected subid")) << log;
}

TEST_F(OutageTest, ALossDuringTheResubscriptionKeepsTheSubscriptionForTheNextReconnect) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH";
    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(sh, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 1; }));
    const int64_t subscribed = m_front->Stats().subscriptions;

    // After the drop the client logs in again, and its re-subscription makes
    // the front drop the connection once more (before taking it).
    m_front->SetFault({"100088", quotefront::Fault::kDrop, 0});
    ASSERT_EQ(m_front->DropAllConnections(), 1);
    ASSERT_TRUE(spi.WaitFor([&] { return Count(spi, "disconnected:0") == 2; }, 20000))
        << testing::PrintToString(spi.Events());
    m_front->ClearFaults();

    // The subscription was kept for the next reconnect: the front takes it
    // again and holds it on the one connection, and nothing was given up.
    ASSERT_TRUE(WaitUntil([&] { return m_front->Stats().subscriptions == subscribed + 1; }, 20000))
        << m_front->Stats().subscriptions;
    EXPECT_TRUE(WaitUntil(
        [&] { return m_front->ConnectionCount() == 1 && m_front->SubscriptionCount() == 1; }));
    Barrier(api, spi);
    const std::string log = ReadFile(LogPath());
    EXPECT_FALSE(Contains(log, "subscription given up")) << log;
}

}  // namespace
}  // namespace e2e
