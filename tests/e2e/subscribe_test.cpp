// Subscriptions as an application sees them: answers and their texts, the
// switch to everything, the records delivered, a reconnect.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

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

// The quote-information query before a subscription by ID asks for
// real-time quotes (tag 9020 "1") only while QueryRealtimeData is "true":
// without them the front sends no quote records and the application gets
// no current quotes of the IDs. The query before a subscription by
// exchange always asks for them. (Records are delivered on the caller's
// thread, so they are all there when the subscribe call returns.)
struct RealtimeCase {
    const char* name;
    const char* config;
    bool realtime;
};
void PrintTo(const RealtimeCase& c, std::ostream* os) { *os << c.name; }

class RealtimeQueryTest : public E2ETest, public testing::WithParamInterface<RealtimeCase> {
protected:
    std::string Config() override {
        return std::string("[VelmorMdApi]\nAsyncRecvCallback = false\n") + GetParam().config;
    }
};

TEST_P(RealtimeQueryTest, TheQueryBeforeASubscriptionByIDFollowsTheSetting) {
    const bool realtime = GetParam().realtime;
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH600000", sz[] = "SZ000001", shx[] = "SH";
    char* ids[] = {sh, sz};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 2, 1), 0);
    quotefront::FrontStats stats = m_front->Stats();
    EXPECT_EQ(stats.queries, 1);
    EXPECT_EQ(stats.queries_without_quotes, realtime ? 0 : 1);
    std::vector<MERIQStockDepthMarketDataField> got = spi.Stock();
    ASSERT_EQ(got.size(), realtime ? 2u : 0u);
    if (realtime) {
        EXPECT_EQ(Text(got[0].staticData.exchangeID) + Text(got[0].staticData.securityID),
                  "SH600000");
        EXPECT_GT(got[0].sharedData.latestPrice, 0.0);
    }

    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(shx, 2), 0);
    stats = m_front->Stats();
    EXPECT_EQ(stats.queries, 2);
    EXPECT_EQ(stats.queries_without_quotes, realtime ? 0 : 1);
    quotefront::QueryFilter sh_stocks;
    sh_stocks.kind = quotefront::kKindStock;
    sh_stocks.exchange = "SH";
    const size_t sh_count = m_front->GetUniverse().Select(sh_stocks).size();
    ASSERT_GT(sh_count, 0u);
    EXPECT_EQ(spi.Stock().size(), (realtime ? 2u : 0u) + sh_count);
    // Either way the subscriptions were answered.
    Barrier(api, spi);
    const std::vector<std::string> events = spi.Events();
    for (const char* e : {"sub0:SH:600000", "sub0:SZ:000001", "sub0:SH:"}) {
        EXPECT_EQ(std::count(events.begin(), events.end(), e), 1) << e;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, RealtimeQueryTest,
                         testing::Values(RealtimeCase{"Default", "", true},
                                         RealtimeCase{"Off", "QueryRealtimeData = false\n", false}),
                         [](const testing::TestParamInfo<RealtimeCase>& i) {
                             return std::string(i.param.name);
                         });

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
    ASSERT_TRUE(spi.WaitFor(
        [&] { return std::count(spi.events.begin(), spi.events.end(), "connected") == 2; }));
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
    // The dropped connection's subscriptions go with it once it has ended.
    EXPECT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 2; }))
        << m_front->SubscriptionCount();
}

// A quote record written byte by byte from the record layout.
struct Wire {
    std::string exchange = "SH";
    std::string code = "600000";
    int version = 1;
    std::vector<std::pair<int, int64_t>> values;  // increasing bits
    uint64_t extra_mask = 0;                      // announced, not written
    size_t pad = 0;
    int length = -1;  // -1: the real length
    int exchange_length = -1;
};

void Le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

int WireBytes(int bit) {
    if (bit == 0) return 1;
    if (bit >= 12 && bit <= 31 && (bit - 12) % 4 >= 2) return 4;
    return 8;
}

std::string Encode(const Wire& w) {
    std::string body;
    body.push_back(static_cast<char>(w.version));
    body.push_back(static_cast<char>(w.exchange_length >= 0 ? w.exchange_length
                                                            : static_cast<int>(w.exchange.size())));
    body += w.exchange;
    body.push_back(static_cast<char>(w.code.size()));
    body += w.code;
    body.push_back(0);  // flags
    uint64_t mask = w.extra_mask;
    for (const auto& v : w.values) mask |= uint64_t{1} << v.first;
    Le(body, mask, 8);
    Le(body, 0, 8);
    for (const auto& v : w.values) Le(body, static_cast<uint64_t>(v.second), WireBytes(v.first));
    body.append(w.pad, '\0');
    std::string out;
    Le(out, static_cast<uint64_t>(w.length >= 0 ? w.length : static_cast<int>(body.size()) + 2), 2);
    return out + body;
}

constexpr int64_t kSentinelPrice = 9990000;  // 999.0

class EdgeTest : public E2ETest {};

TEST_F(EdgeTest, MalformedAndPartialRecordsOfAPush) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH600000";
    char* ids[] = {sh};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 1, 1), 0);
    ASSERT_TRUE(spi.WaitStock(1));  // the snapshot
    const std::vector<MERIQStockDepthMarketDataField> first = spi.Stock();
    const MERIQStockDepthMarketDataField& snapshot = first[0];
    const std::vector<std::string> sub_ids = m_front->SubscriptionIds();
    ASSERT_EQ(sub_ids.size(), 1u);

    const int64_t gxsj = 20240315093015120;
    Wire price;  // mask bits 4 and 34 only: 16 bytes of values
    price.values = {{4, 123456}, {34, gxsj}};
    auto sized = [&](size_t length) {
        Wire w = price;
        w.pad = length - Encode(price).size();
        return Encode(w);
    };
    Wire v0 = price;
    v0.version = 0;
    Wire long_exchange = price;
    long_exchange.exchange = "SHSHSHSH";  // length 8
    Wire zero_length = price;
    zero_length.length = 0;
    Wire lying = price;  // announces bit 5 whose value is not there
    lying.extra_mask = uint64_t{1} << 5;
    Wire unknown_bits = price;
    unknown_bits.extra_mask = uint64_t{1} << 45;
    Wire short_code = price;
    short_code.code = std::string(40, '9');  // a code longer than the record's field

    struct Case {
        const char* name;
        std::string records;
        int delivered;
    };
    const std::vector<Case> cases = {
        {"mask 4+34", Encode(price), 1},
        {"60+70 in 130", sized(60) + sized(70), 2},
        {"60+70 in 100", (sized(60) + sized(70)).substr(0, 100), 1},
        {"version 0 ends the buffer", Encode(v0) + Encode(price), 0},
        {"exchange length 8 is skipped", Encode(long_exchange) + Encode(price), 1},
        {"length 0 ends the buffer", Encode(zero_length) + Encode(price), 0},
        {"values beyond the length are skipped", Encode(lying) + Encode(price), 1},
        {"unknown mask bits", Encode(unknown_bits), 1},
        {"code of 40 characters", Encode(short_code), 0},  // L2 above 31 is skipped
    };
    Wire sentinel;
    sentinel.values = {{4, kSentinelPrice}};
    for (const Case& c : cases) {
        spi.ClearData();
        ASSERT_EQ(
            m_front->InjectPacket(quotefront::BuildPush("100088", sub_ids[0], c.records, false)),
            1);
        ASSERT_EQ(m_front->InjectPacket(
                      quotefront::BuildPush("100088", sub_ids[0], Encode(sentinel), false)),
                  1);
        ASSERT_TRUE(spi.WaitFor([&] {
            return !spi.stock.empty() && spi.stock.back().sharedData.latestPrice == 999.0;
        })) << c.name;
        std::vector<MERIQStockDepthMarketDataField> got = spi.Stock();
        got.pop_back();
        ASSERT_EQ(static_cast<int>(got.size()), c.delivered) << c.name;
        for (const MERIQStockDepthMarketDataField& r : got) {
            // Only the last price and the update time change; every other
            // field keeps the snapshot's value.
            EXPECT_EQ(r.sharedData.latestPrice, 12.3456) << c.name;
            EXPECT_EQ(r.staticData.tradingDay, 20240315) << c.name;
            EXPECT_EQ(Text(r.sharedData.updateTime), "09:30:15.120") << c.name;
            EXPECT_EQ(r.sharedData.bidPrice1, snapshot.sharedData.bidPrice1) << c.name;
            EXPECT_EQ(r.sharedData.tradeQty, snapshot.sharedData.tradeQty) << c.name;
            EXPECT_EQ(r.staticData.preClosePrice, snapshot.staticData.preClosePrice) << c.name;
            EXPECT_EQ(Text(r.staticData.securityName), Text(snapshot.staticData.securityName));
        }
    }
    // The flush thread may so far have written only the lines of earlier
    // cases: wait for the line looked for.
    EXPECT_TRUE(Contains(WaitLog("skipped:1 stopped early:"), "malformed quote records, decoded:"));
}

// Pushes of any size up to the packet limit: every record is delivered in
// order, whether the push is just under, at or well over 4096 bytes of
// records, plain or compressed.
TEST_F(EdgeTest, EveryRecordOfALargePushIsDelivered) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH600000";
    char* ids[] = {sh};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 1, 1), 0);
    ASSERT_TRUE(spi.WaitStock(1));  // the snapshot
    const std::vector<std::string> sub_ids = m_front->SubscriptionIds();
    ASSERT_EQ(sub_ids.size(), 1u);

    Wire sentinel;
    sentinel.values = {{4, kSentinelPrice}};
    struct Case {
        int records;
        bool compress;
    };
    for (const Case c : {Case{60, false}, Case{120, false}, Case{1000, false}, Case{300, true}}) {
        std::string records;
        for (int i = 0; i < c.records; ++i) {
            Wire w;
            w.values = {{4, 10000 + i}};  // 1.0000 + i/10000
            records += Encode(w);
        }
        spi.ClearData();
        ASSERT_EQ(
            m_front->InjectPacket(quotefront::BuildPush("100088", sub_ids[0], records, c.compress)),
            1);
        ASSERT_EQ(m_front->InjectPacket(
                      quotefront::BuildPush("100088", sub_ids[0], Encode(sentinel), false)),
                  1);
        ASSERT_TRUE(spi.WaitFor([&] {
            return !spi.stock.empty() && spi.stock.back().sharedData.latestPrice == 999.0;
        })) << records.size()
            << " bytes";
        std::vector<MERIQStockDepthMarketDataField> got = spi.Stock();
        got.pop_back();
        ASSERT_EQ(static_cast<int>(got.size()), c.records) << records.size() << " bytes";
        for (int i = 0; i < c.records; ++i) {
            EXPECT_DOUBLE_EQ(got[i].sharedData.latestPrice, (10000 + i) / 10000.0) << i;
        }
    }
    EXPECT_FALSE(Contains(ReadFile(LogPath()), "Fix_GetItemBuf error"));
}

TEST_F(EdgeTest, ExchangeSnapshotIsDeliveredOnceAndEverythingResubscribesWithTheFilter) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char szx[] = "SZ", star[] = "*";
    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(szx, 1), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0:SZ:"));
    // Everything of the subscription is queued for delivery before this
    // push, which comes last.
    const std::vector<std::string> sub_ids = m_front->SubscriptionIds();
    ASSERT_EQ(sub_ids.size(), 1u);
    Wire sentinel;
    sentinel.exchange = "SZ";
    sentinel.code = "000001";
    sentinel.values = {{4, kSentinelPrice}};
    ASSERT_EQ(
        m_front->InjectPacket(quotefront::BuildPush("100088", sub_ids[0], Encode(sentinel), false)),
        1);
    ASSERT_TRUE(spi.WaitFor(
        [&] { return !spi.stock.empty() && spi.stock.back().sharedData.latestPrice == 999.0; }));
    std::vector<MERIQStockDepthMarketDataField> got = spi.Stock();
    got.pop_back();
    std::vector<std::string> codes;
    for (const MERIQStockDepthMarketDataField& r : got) {
        codes.push_back(Text(r.staticData.exchangeID) + Text(r.staticData.securityID));
    }
    ASSERT_EQ(codes.size(), 3u);  // the three SZ stocks, each once
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 3u);
    EXPECT_EQ(codes[0], "SZ000001");

    // Everything subscribed: the stored list is empty, a re-subscription
    // sends the kind filter alone.
    char* all[] = {star};
    ASSERT_EQ(api->SubscribeStockMarketData(all, 1, 2), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0::*"));
    EXPECT_EQ(m_front->DropAllConnections(), 1);
    const std::string log = WaitLog("OnRecvQuote FIX_PUB_TYPE_RESUBS_BEFORE");
    EXPECT_TRUE(Contains(
        log,
        "MERIQSECMdApiImp::OnRecvQuote FIX_PUB_TYPE_RESUBS_BEFORE, cond:getlong(719) < 1000000"))
        << log;
}

// Records are delivered on the thread that receives them: once an operation
// has returned, every snapshot it brought has been delivered.
class BadInputTest : public E2ETest {
protected:
    std::string Config() override { return "[VelmorMdApi]\nAsyncRecvCallback = false\n"; }
};

TEST_F(BadInputTest, OddArgumentsGetClearAnswers) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char two[] = "SH";
    std::string forty_text = "SH" + std::string(38, '6');
    char* forty = forty_text.data();
    char* ids[] = {two, forty};
    EXPECT_EQ(api->SubscribeStockMarketData(ids, 0, 1), 0);
    EXPECT_EQ(api->SubscribeStockMarketData(ids, -1, 2), 0);
    EXPECT_EQ(api->SubscribeStockMarketData(nullptr, 3, 3), 0);
    EXPECT_EQ(api->UnSubscribeStockMarketData(nullptr, 3, 4), -1);
    EXPECT_EQ(api->SubscribeStockMarketData(ids, 2, 5), 0);
    EXPECT_EQ(api->ReqSOPUserLogin(nullptr), -1);
    EXPECT_EQ(api->ReqSOPUserLogout(nullptr), -1);
    EXPECT_EQ(api->ReqSOPAvailableQuotQry(nullptr), -1);

    // Exchange IDs of 0, 1 and 3 characters: subscribed as given, answered
    // with (at most) their first two characters; an empty one brings no
    // snapshot of every instrument.
    char empty[] = "", one[] = "S", three[] = "SHX";
    EXPECT_EQ(api->SubscribeStockMarketDataByExchange(empty, 6), 0);
    EXPECT_EQ(api->SubscribeStockMarketDataByExchange(one, 7), 0);
    EXPECT_EQ(api->SubscribeStockMarketDataByExchange(three, 8), 0);
    EXPECT_TRUE(spi.Stock().empty());
    EXPECT_EQ(api->UnSubscribeStockMarketDataByExchange(empty, 9), 0);
    Barrier(api, spi);
    std::vector<std::string> answers;
    for (const std::string& e : spi.Events()) {
        if (e.rfind("sub0", 0) == 0 || e.rfind("unsub0", 0) == 0) answers.push_back(e);
    }
    EXPECT_EQ(answers,
              (std::vector<std::string>{"unsub0:err:-40:" + Gbk("无已订阅的证券代码"),
                                        "sub0:err:-38:" + Gbk("无效证券代码:SH"),
                                        "sub0:err:-38:" + Gbk("无效证券代码:" + forty_text),
                                        "sub0::", "sub0:S:", "sub0:SH:", "unsub0::"}));
    EXPECT_EQ(m_front->SubscriptionCount(), 2);
}

// Releases the object from inside the first streamed record it gets on the
// connection's thread; the push holds more records after that one.
class ReleasingSpi : public Recorder {
public:
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        Recorder::OnStockMarketData(d);
        if (ThreadName() == "fixconn_recv" && api.exchange(nullptr) != nullptr) {
            released_api->Release();
            Add("released");
        }
    }
    std::atomic<MERIQSECMdApi*> api{nullptr};
    MERIQSECMdApi* released_api = nullptr;
};

class ReleaseTest : public E2ETest {
protected:
    std::string Config() override { return "[VelmorMdApi]\nAsyncRecvCallback = false\n"; }
    void Adjust(quotefront::FrontOptions& o) override {
        o.flat_out_records = 50;
        o.records_per_push = 5;
    }
};

TEST_F(ReleaseTest, ReleaseInsideADirectlyDeliveredRecordEndsTheRestOfThePushQuietly) {
    StartFront();
    auto& spi = NewSpi<ReleasingSpi>();
    MERIQSECMdApi* api = Create();
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
    ASSERT_TRUE(spi.WaitEvent("connected"));
    // The object is the application's to release from now on.
    m_apis.clear();
    spi.released_api = api;
    spi.api.store(api);
    char sh[] = "SH600000";
    char* ids[] = {sh};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 1, 1), 0);
    ASSERT_TRUE(spi.WaitEvent("released"));
    // Nothing more reaches the application: the snapshot and the one record
    // of the stream that released it.
    EXPECT_TRUE(WaitUntil([&] { return m_front->ConnectionCount() == 0; }));
    EXPECT_EQ(spi.Stock().size(), 2u);
}

// Changes of the list while its pushes stream in: each change waits for
// server answers read by the thread that delivers the pushes, and its
// cancellation waits for that thread's running push callbacks.
class StreamingChangeTest : public E2ETest {
protected:
    std::string Config() override { return "[VelmorMdApi]\nAsyncRecvCallback = false\n"; }
    // A rate the receive thread keeps up with also under the thread checker
    // on a loaded machine: a growing backlog would put every answer behind
    // megabytes of pushes.
    void Adjust(quotefront::FrontOptions& o) override { o.push_rate = 500; }
};

TEST_F(StreamingChangeTest, SubscribeAndUnsubscribeWhilePushesArrive) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH600000", sz[] = "SZ000001", shx[] = "SH";
    char* both[] = {sh, sz};
    char* second[] = {sz};
    ASSERT_EQ(api->SubscribeStockMarketData(both, 2, 1), 0);
    ASSERT_EQ(api->SubscribeSOPMarketDataByExchange(shx, 2), 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(spi.WaitStock(static_cast<size_t>(20 * (i + 1))));
        ASSERT_EQ(api->UnSubscribeStockMarketData(second, 1, 10 + 2 * i), 0) << i;
        ASSERT_EQ(api->SubscribeStockMarketData(second, 1, 11 + 2 * i), 0) << i;
        ASSERT_EQ(api->UnSubscribeSOPMarketDataByExchange(shx, 40 + 2 * i), 0) << i;
        ASSERT_EQ(api->SubscribeSOPMarketDataByExchange(shx, 41 + 2 * i), 0) << i;
    }
    ASSERT_TRUE(spi.WaitEvent("sub1:SH:"));
    Barrier(api, spi);
    const std::vector<std::string> events = spi.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "unsub0:SZ:000001"), 10);
    EXPECT_EQ(std::count(events.begin(), events.end(), "sub0:SZ:000001"), 11);
    EXPECT_EQ(std::count(events.begin(), events.end(), "unsub1:SH:"), 10);
}

// With AsyncRecvCallback off the records arrive on the connection's receive
// thread. The first one subscribes another instrument from there (a call
// that would wait for an answer only that thread can read), the second one
// throws; the stream goes on after both.
class CallingBackSpi : public Recorder {
public:
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        Recorder::OnStockMarketData(d);
        if (ThreadName() != "fixconn_recv") return;
        const int n = ++m_records;
        if (n == 1) {
            char sz[] = "SZ000001";
            char* ids[] = {sz};
            const int rc = api->SubscribeStockMarketData(ids, 1, 2);
            Add("subscribe-returned:" + std::to_string(rc));
        } else if (n == 2) {
            throw std::runtime_error("application fault in a record");
        } else if (n == 20) {
            Add("twenty");
        }
    }
    MERIQSECMdApi* api = nullptr;

private:
    std::atomic<int> m_records{0};
};

class CallBackTest : public E2ETest {
protected:
    std::string Config() override { return "[VelmorMdApi]\nAsyncRecvCallback = false\n"; }
    void Adjust(quotefront::FrontOptions& o) override { o.push_rate = 2000; }
};

TEST_F(CallBackTest, WaitingCallsOnTheReceiveThreadDoNotWaitAndThrowsAreCaught) {
    StartFront();
    auto& spi = NewSpi<CallingBackSpi>();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    spi.api = api;
    char sh[] = "SH600000";
    char* ids[] = {sh};
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 1, 1), 0);
    // The subscription made on the receive thread could not wait for its
    // quote-information query: the query failed at once with its reason in
    // the log, the instrument stayed unknown and was answered so; records
    // kept coming, also after the exception of the next one.
    ASSERT_TRUE(spi.WaitEvent("twenty"));
    EXPECT_TRUE(spi.Has("subscribe-returned:0"));
    EXPECT_TRUE(spi.WaitFor([&] {
        for (const std::string& e : spi.events) {
            if (e.rfind("sub0:err:-38:", 0) == 0 && e.find("SZ000001") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(Contains(WaitLog("can not wait for reply on the receive thread"),
                         "QueryQuoteInfo Fix_AsyncRun error:"));
    EXPECT_TRUE(Contains(WaitLog("application fault in a record"),
                         "catch an exception from the market data call back, what:application "
                         "fault in a record"));
    EXPECT_EQ(m_front->ConnectionCount(), 1);
}

// MaxQueuedQuotes under a slow application: the first record is held until
// every record of the stream has been queued, every record then takes 1 ms.
class ConflationTest : public E2ETest {
protected:
    std::string Config() override {
        return "[VelmorMdApi]\nMaxQueuedQuotes = " + std::to_string(kLimit) + "\n";
    }
    void Adjust(quotefront::FrontOptions& o) override {
        o.universe.stocks_per_exchange = kStocks;
        o.universe.options_per_exchange = 0;
        o.flat_out_records = kRecords;
        o.records_per_push = 7;
    }
    static constexpr int kLimit = 50;
    static constexpr int kStocks = 20;
    static constexpr int kRecords = 5000;
};

class SlowRecorder : public Recorder {
public:
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        {
            std::unique_lock<std::mutex> lock(m_gate_mutex);
            m_gate_cond.wait(lock, [this] { return m_open; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the slow application
        Recorder::OnStockMarketData(d);
    }
    void Open() {
        std::lock_guard<std::mutex> g(m_gate_mutex);
        m_open = true;
        m_gate_cond.notify_all();
    }

private:
    std::mutex m_gate_mutex;
    std::condition_variable m_gate_cond;
    bool m_open = false;
};

TEST_F(ConflationTest, SlowCallbackGetsBoundedQueueAndLatestStateInOrder) {
    StartFront();
    SlowRecorder& spi = NewSpi<SlowRecorder>();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    char sh[] = "SH";
    ASSERT_EQ(api->SubscribeStockMarketDataByExchange(sh, 1), 0);
    // The front queues the whole stream at once; a query answered after it
    // on the same connection has come through the receive thread once its
    // answer is delivered, so every record of the stream is queued by then.
    ASSERT_TRUE(WaitUntil([&] { return m_front->Stats().pushed_records >= kRecords; }));
    Barrier(api, spi);
    spi.Open();

    // The instruments of the stream and what the front sent: the snapshot
    // of each (step 0), then the stream in order.
    const quotefront::Universe& u = m_front->GetUniverse();
    std::vector<size_t> sel;
    for (size_t i = 0; i < u.Size(); ++i) {
        if (u.BaseAt(i).exchange == "SH" && u.BaseAt(i).kind == quotefront::kKindStock)
            sel.push_back(i);
    }
    ASSERT_EQ(sel.size(), static_cast<size_t>(kStocks));
    std::map<std::string, std::vector<std::vector<std::string>>> sent;  // by id, in order
    for (size_t i : sel) {
        std::vector<std::string> f = Expected(u.BaseAt(i));
        sent[f[0]].push_back(f);
    }
    quotefront::StreamWalker walker(u, sel);
    for (int k = 0; k < kRecords; ++k) {
        std::vector<std::string> f = Expected(walker.Next());
        sent[f[0]].push_back(f);
    }
    // Every instrument's latest state arrives; then nothing more comes
    // (a further query answered after the last record proves it).
    ASSERT_TRUE(spi.WaitFor(
        [&] {
            std::map<std::string, std::vector<std::string>> last;
            for (const MERIQStockDepthMarketDataField& r : spi.stock)
                last[Text(r.staticData.exchangeID) + Text(r.staticData.securityID)] =
                    Fields(r.staticData, r.sharedData);
            if (last.size() != sent.size()) return false;
            for (const auto& [id, records] : sent) {
                auto it = last.find(id.substr(3));
                if (it == last.end() || it->second != records.back()) return false;
            }
            return true;
        },
        30000))
        << spi.Stock().size() << " records delivered";
    Barrier(api, spi);
    const std::vector<MERIQStockDepthMarketDataField> got = spi.Stock();

    // Bounded: when the first record was let through, at most the limit
    // plus one record per instrument waited behind it.
    EXPECT_LE(got.size(), static_cast<size_t>(1 + kLimit + kStocks));
    EXPECT_LT(got.size(), static_cast<size_t>(kStocks + kRecords));
    // Each delivered record is one the front sent, and per instrument the
    // records come in the order they were sent.
    std::map<std::string, size_t> position;  // by id: index in sent of the last delivered
    for (const MERIQStockDepthMarketDataField& r : got) {
        const std::vector<std::string> f = Fields(r.staticData, r.sharedData);
        const std::vector<std::vector<std::string>>& records = sent[f[0]];
        auto it = std::find(records.begin(), records.end(), f);
        ASSERT_NE(it, records.end()) << "not sent: " << f[0] << " " << f[12];
        const size_t at = static_cast<size_t>(it - records.begin());
        auto p = position.find(f[0]);
        if (p != position.end()) {
            EXPECT_GT(at, p->second) << "out of order: " << f[0];
        }
        position[f[0]] = at;
    }
    // The conflation was counted and reported.
    EXPECT_TRUE(Contains(WaitLog("records conflated"), "market data queue full"));
}

}  // namespace
}  // namespace e2e
