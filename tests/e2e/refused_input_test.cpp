// Instrument IDs and exchanges that would change the request they go into
// (an item separator, another control byte, a quote ending the condition's
// text) are refused with an error answer and never reach the front.

#include "e2e_fixture.h"

namespace e2e {
namespace {

class RefusedInputTest : public E2ETest {};

TEST_F(RefusedInputTest, IdsAndExchangesWithControlBytesNeverReachTheWire) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    const quotefront::FrontStats start = m_front->Stats();

    const std::vector<std::string> texts = {
        std::string("SZ\x01"
                    "220=getlong(719)>0\x01"
                    "9999="),  // a second condition item
        std::string("SZ\x01"),
        std::string("SZ\t"),
        std::string("SZ\x7f"),
        std::string("SZ') || (getlong(719) > 0"),  // ends the condition's text
    };
    int request_id = 100;
    for (const std::string& text : texts) {
        std::vector<char> exchange(text.begin(), text.end());
        exchange.push_back('\0');
        ++request_id;
        EXPECT_EQ(api->SubscribeStockMarketDataByExchange(exchange.data(), request_id), -1) << text;
        std::vector<char> id = exchange;
        id.insert(id.begin() + 2, {'6', '0', '0', '0', '0', '0'});
        char* ids[] = {id.data()};
        ++request_id;
        api->SubscribeStockMarketData(ids, 1, request_id);
    }
    // Every call got its error answer (the answers arrive in call order).
    ASSERT_TRUE(spi.WaitFor([&] {
        return std::count_if(spi.events.begin(), spi.events.end(), [](const std::string& e) {
                   return e.rfind("sub0:err:-38:", 0) == 0;
               }) == static_cast<long>(2 * texts.size());
    }));
    const quotefront::FrontStats after = m_front->Stats();
    EXPECT_EQ(after.subscriptions, start.subscriptions);
    EXPECT_EQ(after.subscribe_refused, start.subscribe_refused);
    EXPECT_EQ(after.queries, start.queries);
    EXPECT_EQ(after.bad_packets, start.bad_packets);
    EXPECT_EQ(m_front->SubscriptionCount(), 0);
    EXPECT_TRUE(spi.Stock().empty());

    // Clean IDs and exchanges still go through.
    char sh[] = "SH600000", szx[] = "SZ";
    char* ids[] = {sh};
    EXPECT_EQ(api->SubscribeStockMarketData(ids, 1, 200), 0);
    EXPECT_EQ(api->SubscribeStockMarketDataByExchange(szx, 201), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0:SZ:"));
    EXPECT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 2; }));
}

}  // namespace
}  // namespace e2e
