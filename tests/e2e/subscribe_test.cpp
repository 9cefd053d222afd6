// Subscriptions as an application sees them: answers and their texts, the
// switch to everything, the records delivered, a reconnect.
#include <iconv.h>

#include <algorithm>
#include <set>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

std::string Gbk(const std::string& utf8) {
    iconv_t cd = ::iconv_open("GBK", "UTF-8");
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    size_t src_left = in.size();
    size_t dst_left = out.size();
    ::iconv(cd, &src, &src_left, &dst, &dst_left);
    ::iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

std::string Ten(int64_t v) {
    char t[64];
    std::snprintf(t, sizeof(t), "%.4f", static_cast<double>(v) / 10000.0);
    return t;
}

// The fields of a delivered record next to the instrument the simulator
// sent, each as "name=value", so a mismatch names the field.
std::vector<std::string> Fields(const MERIQStaticDataField& st, const MERIQSharedDataField& sh) {
    auto d = [](double v) {
        char t[64];
        std::snprintf(t, sizeof(t), "%.4f", v);
        return std::string(t);
    };
    std::vector<std::string> f = {"id=" + Text(st.exchangeID) + Text(st.securityID),
                                  "name=" + Text(st.securityName),
                                  "day=" + std::to_string(st.tradingDay),
                                  "preclose=" + d(st.preClosePrice),
                                  "open=" + d(st.openPrice),
                                  "upper=" + d(st.upperLimitPrice),
                                  "lower=" + d(st.lowerLimitPrice),
                                  "last=" + d(sh.latestPrice),
                                  "turnover=" + d(sh.turnover),
                                  "high=" + d(sh.highestPrice),
                                  "low=" + d(sh.lowestPrice),
                                  "qty=" + std::to_string(sh.tradeQty),
                                  "time=" + Text(sh.updateTime),
                                  "phase=" + Text(sh.tradingPhaseCode)};
    const double bid[5] = {sh.bidPrice1, sh.bidPrice2, sh.bidPrice3, sh.bidPrice4, sh.bidPrice5};
    const double ask[5] = {sh.askPrice1, sh.askPrice2, sh.askPrice3, sh.askPrice4, sh.askPrice5};
    const long long bq[5] = {sh.bidQty1, sh.bidQty2, sh.bidQty3, sh.bidQty4, sh.bidQty5};
    const long long aq[5] = {sh.askQty1, sh.askQty2, sh.askQty3, sh.askQty4, sh.askQty5};
    for (int n = 0; n < 5; ++n) {
        f.push_back("bid" + std::to_string(n + 1) + "=" + d(bid[n]) + "x" + std::to_string(bq[n]));
        f.push_back("ask" + std::to_string(n + 1) + "=" + d(ask[n]) + "x" + std::to_string(aq[n]));
    }
    return f;
}

std::vector<std::string> Expected(const quotefront::Instrument& in) {
    const quotefront::Quote& q = in.quote;
    const int64_t t = q.update_time % 1000000000;
    char time[32];
    std::snprintf(time, sizeof(time), "%02i:%02i:%02i.%03i", static_cast<int>(t / 10000000),
                  static_cast<int>(t / 100000 % 100), static_cast<int>(t / 1000 % 100),
                  static_cast<int>(t % 1000));
    std::vector<std::string> f = {"id=" + in.exchange + in.code.substr(0, 10),
                                  "name=" + in.name.substr(0, 20),
                                  "day=" + std::to_string(q.update_time / 1000000000 % 100000000),
                                  "preclose=" + Ten(q.pre_close),
                                  "open=" + Ten(q.open),
                                  "upper=" + Ten(q.upper_limit),
                                  "lower=" + Ten(q.lower_limit),
                                  "last=" + Ten(q.last),
                                  "turnover=" + Ten(q.turnover),
                                  "high=" + Ten(q.high),
                                  "low=" + Ten(q.low),
                                  "qty=" + std::to_string(q.volume),
                                  std::string("time=") + time,
                                  "phase=" + std::string(q.phase, strnlen(q.phase, 8))};
    for (int n = 0; n < 5; ++n) {
        f.push_back("bid" + std::to_string(n + 1) + "=" + Ten(q.bid[n]) + "x" +
                    std::to_string(q.bid_qty[n]));
        f.push_back("ask" + std::to_string(n + 1) + "=" + Ten(q.ask[n]) + "x" +
                    std::to_string(q.ask_qty[n]));
    }
    return f;
}

bool HasPrefix(const std::vector<std::string>& events, const std::string& prefix) {
    for (const std::string& e : events) {
        if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

class SubscribeTest : public E2ETest {
protected:
    void Adjust(quotefront::FrontOptions& o) override { o.universe.stocks_per_exchange = m_stocks; }
    int m_stocks = 3;
};

TEST_F(SubscribeTest, AnswersAndTextsOfTheEightOperations) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);

    char sh[] = "SH600000", sz[] = "SZ000001", bad[] = "SH999999", empty[] = "", star[] = "*",
         hash[] = "#", shx[] = "SH", szx[] = "SZ";
    char* first[] = {sh};
    ASSERT_EQ(api->SubscribeStockMarketData(first, 1, 1), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0:SH:600000"));
    // Repeated, invalid, empty and null IDs next to a new one.
    char* mixed[] = {sh, bad, empty, nullptr, sz};
    ASSERT_EQ(api->SubscribeStockMarketData(mixed, 5, 2), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0:SZ:000001"));
    // Nothing new: 0 and no answer.
    ASSERT_EQ(api->SubscribeStockMarketData(first, 1, 3), 0);
    EXPECT_EQ(api->SubscribeStockMarketData(nullptr, 0, 4), 0);
    Barrier(api, spi);
    std::vector<std::string> events = spi.Events();
    std::vector<std::string> subs;
    for (const std::string& e : events) {
        if (e.rfind("sub0", 0) == 0) subs.push_back(e);
    }
    EXPECT_EQ(subs, (std::vector<std::string>{"sub0:SH:600000",
                                              "sub0:err:-38:" + Gbk("无效证券代码:SH999999"),
                                              "sub0:SZ:000001"}));
    EXPECT_TRUE(Contains(WaitLog("sub already"),
                         "SubscribeMarketData sub already type:stock index:0 requestid:2 "
                         "pInstrumentID:SH600000"));
    EXPECT_EQ(m_front->SubscriptionCount(), 1);  // the list was replaced, not added

    // Unsubscribe by ID: nothing of it subscribed, then everything subscribed.
    char other[] = "SH600001";
    char* not_subscribed[] = {other};
    EXPECT_EQ(api->UnSubscribeStockMarketData(not_subscribed, 1, 5), -1);
    ASSERT_TRUE(spi.WaitEvent("unsub0:err:-40:" + Gbk("无已订阅的证券代码")));
    char* all[] = {star};
    ASSERT_EQ(api->SubscribeStockMarketData(all, 1, 6), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0::*"));
    EXPECT_EQ(api->SubscribeStockMarketData(first, 1, 7), 0);  // no answer while everything
    EXPECT_EQ(api->UnSubscribeStockMarketData(first, 1, 8), 0);
    ASSERT_TRUE(
        spi.WaitEvent("unsub0:err:-40:" + Gbk("当前已订阅全部行情，不允许通过小批量行情退订。")));
    EXPECT_EQ(api->UnSubscribeStockMarketData(all, 1, 9), 0);
    ASSERT_TRUE(spi.WaitEvent("unsub0::*"));
    Barrier(api, spi);
    EXPECT_EQ(m_front->SubscriptionCount(), 0);

    // Options: the "#" marker, an invalid option ID.
    char* opt_all[] = {hash};
    ASSERT_EQ(api->SubscribeSOPMarketData(opt_all, 1, 10), 0);
    ASSERT_TRUE(spi.WaitEvent("sub1::#"));
    char unknown_option[] = "SH99999999";
    char* opt_bad[] = {unknown_option};
    ASSERT_EQ(api->UnSubscribeSOPMarketData(opt_all, 1, 11), 0);
    ASSERT_TRUE(spi.WaitEvent("unsub1::#"));
    ASSERT_EQ(api->SubscribeSOPMarketData(opt_bad, 1, 12), 0);
    ASSERT_TRUE(spi.WaitEvent("sub1:err:-38:" + Gbk("无效合约代码:SH99999999")));

    // Exchanges: twice, never subscribed, null.
    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(shx, 20), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0:SH:"));
    EXPECT_EQ(api->SubscribeStockMarketDataByExchange(shx, 21), 0);
    EXPECT_EQ(api->SubscribeStockMarketDataByExchange(nullptr, 22), -1);
    EXPECT_EQ(api->UnSubscribeStockMarketDataByExchange(szx, 23), -1);
    ASSERT_TRUE(spi.WaitEvent("unsub0:err:-40:" + Gbk("该交易所未订阅")));
    EXPECT_EQ(api->UnSubscribeStockMarketDataByExchange(shx, 24), 0);
    ASSERT_TRUE(spi.WaitEvent("unsub0:SH:"));
    Barrier(api, spi);
    events = spi.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "sub0:SH:"), 1);
    EXPECT_EQ(m_front->SubscriptionCount(), 0);

    // A refused subscription answers -37 with the server's text.
    m_front->SetRefuseSubscriptions(true);
    char* second[] = {sz};
    ASSERT_EQ(api->UnSubscribeStockMarketData(second, 1, 25), -1);  // not subscribed any more
    EXPECT_EQ(api->SubscribeStockMarketData(second, 1, 26), -1);
    ASSERT_TRUE(spi.WaitFor([&] { return HasPrefix(spi.events, "sub0:err:-37:"); }));
}

TEST_F(SubscribeTest, AListLongerThanTheLimitBecomesEverything) {
    m_stocks = 1000;  // 2000 IDs of 8 characters: 17999 characters of list
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    quotefront::QueryFilter filter;
    filter.kind = quotefront::kKindStock;
    std::vector<std::string> ids;
    for (const quotefront::Instrument& in : m_front->GetUniverse().Select(filter)) {
        ids.push_back(in.exchange + in.code);
    }
    ASSERT_EQ(ids.size(), 2000u);
    std::vector<char*> ptrs;
    for (std::string& id : ids) ptrs.push_back(id.data());
    ASSERT_EQ(api->SubscribeStockMarketData(ptrs.data(), static_cast<int>(ptrs.size()), 1), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0::*"));
    Barrier(api, spi);
    EXPECT_FALSE(HasPrefix(spi.Events(), "sub0:SH:"));
    EXPECT_TRUE(Contains(WaitLog("sub cond is too long"),
                         "SubscribeMarketData: sub cond is too long, so we change it to sub all "
                         "sec, max:15744 sub_cond_len:17999"));
    // The snapshot of every instrument was delivered once.
    ASSERT_TRUE(spi.WaitStock(2000));
    EXPECT_EQ(m_front->SubscriptionCount(), 1);
}

// Delivery settings: AsyncRecvCallback, AsyncCBThr, and the connection's
// encryption and compression switches.
struct DeliveryCase {
    const char* name;
    bool async;
    int threads;
    bool no_crypt;
    bool no_zip;  // NoZIP "on" with the login's compress flag 0
};

class DeliveryTest : public E2ETest, public testing::WithParamInterface<DeliveryCase> {
protected:
    std::string Config() override {
        const DeliveryCase& c = GetParam();
        return std::string("[VelmorMdApi]\nAsyncRecvCallback = ") + (c.async ? "true" : "false") +
               "\nAsyncCBThr = " + std::to_string(c.threads) +
               "\n[FixApi]\nNoCrypt = " + (c.no_crypt ? "on" : "off") +
               "\nNoZIP = " + (c.no_zip ? "on" : "off") + "\n";
    }
    void Adjust(quotefront::FrontOptions& o) override {
        o.flat_out_records = kRecords;
        o.records_per_push = 3;
        o.compress_pushes = true;
        o.compress_answers = true;
    }
    static constexpr int kRecords = 300;
};

TEST_P(DeliveryTest, RecordsMatchWhatTheSimulatorSentOnTheChosenThreads) {
    const DeliveryCase& c = GetParam();
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    MERIQSECReqUserLoginField in;
    LoginReq(&in, kAccount, kPassword);
    in.compressFlag = 1;
    ASSERT_EQ(api->ReqStockUserLogin(&in), 0);

    char sh[] = "SH600000", sz[] = "SZ000001";
    char* ids[] = {sh, sz};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 2, 1), 0);
    // Two snapshots of the query before the subscription, then the stream.
    ASSERT_TRUE(spi.WaitStock(2 + kRecords)) << spi.Stock().size();
    Barrier(api, spi);

    std::vector<size_t> sel;
    ASSERT_TRUE(m_front->SelectForCondition(
        "getstring(898).in('SH600000,SZ000001') && getlong(719) < 1000000", sel));
    ASSERT_EQ(sel.size(), 2u);
    // Expected records by instrument and update time: step 0 (the
    // snapshot) and every record of the stream.
    std::map<std::string, std::vector<std::string>> expected;
    for (size_t i : sel) {
        const quotefront::Instrument& base = m_front->GetUniverse().BaseAt(i);
        std::vector<std::string> f = Expected(base);
        expected[f[0] + "@" + f[12]] = f;
    }
    quotefront::StreamWalker walker(m_front->GetUniverse(), sel);
    for (int k = 0; k < kRecords; ++k) {
        std::vector<std::string> f = Expected(walker.Next());
        expected[f[0] + "@" + f[12]] = f;
    }
    const std::vector<MERIQStockDepthMarketDataField> got = spi.Stock();
    ASSERT_EQ(got.size(), static_cast<size_t>(2 + kRecords));
    std::set<std::string> seen;
    for (const MERIQStockDepthMarketDataField& r : got) {
        const std::vector<std::string> f = Fields(r.staticData, r.sharedData);
        const std::string key = f[0] + "@" + f[12];
        auto it = expected.find(key);
        ASSERT_NE(it, expected.end()) << "not sent: " << key;
        EXPECT_EQ(f, it->second);
        EXPECT_TRUE(seen.insert(key).second) << "delivered twice: " << key;
        EXPECT_EQ(r.specificData.peRatio1, 0.0);
    }
    if (c.threads == 1) {
        // One thread keeps the order of the stream.
        for (size_t k = 2; k + 1 < got.size(); ++k) {
            EXPECT_LE(Text(got[k].sharedData.updateTime), Text(got[k + 1].sharedData.updateTime));
        }
    }
    // The thread that delivered: "market_data_proc" workers, or the
    // connection's receive thread.
    // Without the workers the snapshots come on the thread that
    // subscribed (this one), the stream on the connection's thread.
    const std::vector<std::string> names = spi.StockThreads();
    std::set<std::string> threads(names.begin() + 2, names.end());
    if (c.async) {
        threads.insert(names[0]);
        threads.insert(names[1]);
        EXPECT_EQ(threads, std::set<std::string>{"market_data_pro"});
    } else {
        EXPECT_EQ(names[0], ThreadName());
        EXPECT_EQ(names[1], ThreadName());
        EXPECT_EQ(threads, std::set<std::string>{"fixconn_recv"});
    }
    const quotefront::FrontStats stats = m_front->Stats();
    if (c.no_crypt) {
        EXPECT_EQ(stats.encrypted_requests, 0);
    } else {
        EXPECT_GT(stats.encrypted_requests, 0);
    }
    EXPECT_GT(stats.compressed_pushes, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, DeliveryTest,
                         testing::Values(DeliveryCase{"DirectPlain", false, 1, true, true},
                                         DeliveryCase{"OneWorkerCiphered", true, 1, false, false},
                                         DeliveryCase{"FourWorkers", true, 4, false, true},
                                         DeliveryCase{"DirectCiphered", false, 1, false, false}),
                         [](const testing::TestParamInfo<DeliveryCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

class ReconnectTest : public E2ETest {
protected:
    void Adjust(quotefront::FrontOptions& o) override { o.push_rate = 400; }
};

TEST_F(ReconnectTest, SubscriptionsKeepDeliveringWithTheListConditionRestored) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH600000", sz[] = "SZ000001", shx[] = "SH";
    char* ids[] = {sh, sz};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 2, 1), 0);
    ASSERT_EQ(api->SubscribeSOPMarketDataByExchange(shx, 2), 0);
    char* second[] = {sz};
    ASSERT_EQ(api->UnSubscribeStockMarketData(second, 1, 3), 0);
    ASSERT_TRUE(spi.WaitEvent("unsub0:SZ:000001"));
    ASSERT_TRUE(spi.WaitFor([&] { return spi.sop.size() >= 3 && spi.stock.size() >= 3; }));

    EXPECT_EQ(m_front->DropAllConnections(), 1);
    ASSERT_TRUE(spi.WaitEvent("disconnected:0"));
    ASSERT_TRUE(spi.WaitFor([&] {
        return std::count(spi.events.begin(), spi.events.end(), "connected") == 2;
    }));
    const std::string log = WaitLog("OnRecvQuoteByExchangeSop FIX_PUB_TYPE_RESUBS_BEFORE");
    EXPECT_TRUE(Contains(log,
                         "MERIQSECMdApiImp::OnRecvQuote FIX_PUB_TYPE_RESUBS_BEFORE, "
                         "cond:getstring(898).in('SH600000') && getlong(719) < 1000000"))
        << log;
    EXPECT_TRUE(Contains(log,
                         "MERIQSECMdApiImp::OnRecvQuoteByExchangeSop FIX_PUB_TYPE_RESUBS_BEFORE, "
                         "cond:((getstring(599) == 'SH') && (getlong(719) > 9999999))"))
        << log;

    // The same subscriptions deliver again: SH600000 only, and SH options.
    spi.ClearData();
    ASSERT_TRUE(spi.WaitFor([&] { return spi.sop.size() >= 3 && spi.stock.size() >= 5; }));
    for (const MERIQStockDepthMarketDataField& r : spi.Stock()) {
        EXPECT_EQ(Text(r.staticData.exchangeID) + Text(r.staticData.securityID), "SH600000");
    }
    for (const MERIQSOPDepthMarketDataField& r : spi.Sop()) {
        EXPECT_EQ(Text(r.staticData.exchangeID), "SH");
        EXPECT_GT(r.specificData.execPrice, 0.0);
        EXPECT_FALSE(Text(r.specificData.contractID).empty());
    }
    EXPECT_EQ(m_front->SubscriptionCount(), 2);
}

}  // namespace
}  // namespace e2e
