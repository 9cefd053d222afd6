// From wire bytes to the application's records: the cache merge of partial
// records, the pooled snapshot, the depth-record filling and the delivery
// log line.
#include "md/quote_delivery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "md/md_test_util.h"
#include "md/quote_cache.h"
#include "md/quote_decoder.h"
#include "md/sub_conditions.h"

namespace velmor {
namespace {

using mdtest::Encode;
using mdtest::WireRecord;

// The update-time value packs YYYYMMDDhhmmssmmm. This one gives trading day 20240315 and update
// time "09:30:15.120".
constexpr int64_t kGxsj = 20240315093015120LL;

// Copies a record byte for byte: the records' copy assignment belongs to the
// API layer, which these tests do not link.
template <class R>
void CopyRecord(R& dst, const R& src) {
    std::memcpy(static_cast<void*>(&dst), &src, sizeof(R));
}

// Collects what the application receives.
class RecordingSpi : public MERIQSECMdSpi {
public:
    // Keeps its own copy of each delivered record, in delivery order, so tests can compare the
    // records of separate pushes.
    void OnStockMarketData(MERIQStockDepthMarketDataField* r) override {
        stock.push_back(std::make_unique<MERIQStockDepthMarketDataField>());
        CopyRecord(*stock.back(), *r);
    }
    void OnSOPMarketData(MERIQSOPDepthMarketDataField* r) override {
        sop.push_back(std::make_unique<MERIQSOPDepthMarketDataField>());
        CopyRecord(*sop.back(), *r);
    }
    std::vector<std::unique_ptr<MERIQStockDepthMarketDataField>> stock;
    std::vector<std::unique_ptr<MERIQSOPDepthMarketDataField>> sop;
};

// Decodes bytes through the cache and delivers each merged snapshot, as the
// push path does.
struct Pipeline {
    QuoteCache cache;
    std::shared_ptr<QuoteRecordPool> pool = std::make_shared<QuoteRecordPool>();
    RecordingSpi spi;
    std::shared_ptr<Logger> logger;

    void Push(InstrumentKind kind, const std::string& bytes) {
        // decode calls the lambda once per record, in buffer order. Each record is merged into the
        // cache and taken as a pooled snapshot without a receive stamp, then delivered with this
        // Pipeline's address as the API pointer.
        decode(
            bytes.data(), bytes.size(),
            [&](const bmq_data_v3_t& r, void*) {
                auto rec = onQuoteRecord(cache, *pool, kind, r, false);
                DeliverQuote(&spi, logger, this, *rec);
            },
            nullptr);
    }
};

// Prices are in ten-thousandths; for example, 102000 becomes 10.2 and turnover 510000000 becomes
// 51000.0. Depth levels 1 (bits 12–15) and 5 (bits 28–31) are set, and levels 2–4 are left empty.
WireRecord FullStock() {
    WireRecord w;
    w.flags = 1;
    w.values = {{0, 0},      {2, 100000},  {3, 101000},  {4, 102000},  {5, 5000},    {6, 510000000},
                {7, 112000}, {8, 90000},   {9, 103000},  {10, 99000},  {12, 101900}, {13, 102100},
                {14, 300},   {15, 400},    {28, 101500}, {29, 102500}, {30, 700},    {31, 800},
                {34, kGxsj}, {35, 123456}, {36, 654321}};
    w.phase = "T111    ";
    return w;
}

// The second record carries only the latest price and the update time. Every other byte of the
// delivered record must equal the first delivery, so those fields come from the cache entry.
TEST(QuoteDelivery, PartialRecordOnlyChangesItsFields) {
    Pipeline p;
    p.Push(InstrumentKind::kStock, Encode(FullStock()));
    WireRecord change;
    change.flags = 0;
    change.values = {{4, 102500}, {34, 20240315093016000LL}};
    p.Push(InstrumentKind::kStock, Encode(change));
    ASSERT_EQ(p.spi.stock.size(), 2u);

    // The expected record is the first delivery with two fields changed: 102500 / 10000 = 10.25,
    // and the time digits 093016000 give "09:30:16.000".
    MERIQStockDepthMarketDataField expected;
    CopyRecord(expected, *p.spi.stock[0]);
    expected.sharedData.latestPrice = 10.25;
    std::snprintf(expected.sharedData.updateTime, sizeof(expected.sharedData.updateTime), "%s",
                  "09:30:16.000");
    const MERIQStockDepthMarketDataField& got = *p.spi.stock[1];
    EXPECT_EQ(0, std::memcmp(&got, &expected, sizeof(got)))
        << "latest " << got.sharedData.latestPrice << " time " << got.sharedData.updateTime;
    bmq_data_v3_t entry;
    ASSERT_TRUE(p.cache.Lookup("SH600000", &entry));
    EXPECT_EQ(entry.flags, 0);  // the flags follow the last record
    // Bit 35 (peRatio1) came only with the first record and stays in the entry's mask after a
    // record without it.
    EXPECT_EQ(entry.mask & (uint64_t{1} << 35), uint64_t{1} << 35);
}

TEST(QuoteDelivery, StockRecordFilling) {
    Pipeline p;
    // The name reaches the delivered record only through the cache entry set up here before the
    // push.
    p.cache.UpdateQuoteInfo({"SH", "600000", "PUFA BANK", ""});
    p.Push(InstrumentKind::kStock, Encode(FullStock()));
    ASSERT_EQ(p.spi.stock.size(), 1u);
    const MERIQStockDepthMarketDataField& r = *p.spi.stock[0];
    EXPECT_EQ(r.staticData.tradingDay, 20240315);
    EXPECT_STREQ(r.sharedData.updateTime, "09:30:15.120");
    EXPECT_EQ(r.specificData.peRatio1, 12.3456);
    // Both checks pass only if the ratio is the raw value divided by 10000.0 (123456 gives
    // 12.3456).
    EXPECT_EQ(r.specificData.peRatio1, 123456 / 10000.0);
    EXPECT_EQ(r.specificData.peRatio2, 65.4321);
    EXPECT_STREQ(r.staticData.securityID, "600000");
    EXPECT_STREQ(r.staticData.securityName, "PUFA BANK");
    EXPECT_STREQ(r.staticData.exchangeID, "SH");
    EXPECT_EQ(r.staticData.preClosePrice, 10.0);
    EXPECT_EQ(r.staticData.openPrice, 10.1);
    EXPECT_EQ(r.staticData.upperLimitPrice, 11.2);
    EXPECT_EQ(r.staticData.lowerLimitPrice, 9.0);
    EXPECT_EQ(r.sharedData.latestPrice, 10.2);
    EXPECT_EQ(r.sharedData.tradeQty, 5000);
    EXPECT_EQ(r.sharedData.turnover, 51000.0);
    EXPECT_EQ(r.sharedData.highestPrice, 10.3);
    EXPECT_EQ(r.sharedData.lowestPrice, 9.9);
    EXPECT_EQ(r.sharedData.bidPrice1, 10.19);
    EXPECT_EQ(r.sharedData.askPrice1, 10.21);
    EXPECT_EQ(r.sharedData.bidQty1, 300);
    EXPECT_EQ(r.sharedData.askQty1, 400);
    EXPECT_EQ(r.sharedData.bidPrice2, 0.0);
    EXPECT_EQ(r.sharedData.bidPrice5, 10.15);
    EXPECT_EQ(r.sharedData.askPrice5, 10.25);
    EXPECT_EQ(r.sharedData.bidQty5, 700);
    EXPECT_EQ(r.sharedData.askQty5, 800);
    EXPECT_STREQ(r.sharedData.tradingPhaseCode, "T111    ");
}

// The option values scale by 10000: 1234 gives 0.1234, 1500 gives 0.15, 1600 (bit 37) gives
// auctionReferencePrice 0.16, and 25000 gives execPrice 2.5. openInterest 77 passes unscaled, and
// the option kind routes delivery to OnSOPMarketData only.
TEST(QuoteDelivery, OptionRecordFilling) {
    Pipeline p;
    p.cache.UpdateQuoteInfo({"SH", "10004321", "50ETF CALL", "510050C2403M02500"});
    WireRecord w;
    w.code = "10004321";
    w.flags = 4;
    w.values = {{1, 1234}, {11, 77}, {32, 1500}, {37, 1600}, {39, 25000}, {34, kGxsj}};
    p.Push(InstrumentKind::kOption, Encode(w));
    ASSERT_EQ(p.spi.sop.size(), 1u);
    ASSERT_TRUE(p.spi.stock.empty());
    const MERIQSOPDepthMarketDataField& r = *p.spi.sop[0];
    EXPECT_EQ(r.specificData.execPrice, 2.5);
    EXPECT_EQ(r.specificData.preSettlementPrice, 0.1234);
    EXPECT_EQ(r.specificData.settlementPrice, 0.15);
    EXPECT_EQ(r.specificData.openInterest, 77);
    EXPECT_EQ(r.specificData.auctionReferencePrice, 0.16);
    EXPECT_STREQ(r.specificData.contractID, "510050C2403M02500");
    EXPECT_STREQ(r.staticData.securityID, "10004321");
    EXPECT_EQ(r.staticData.tradingDay, 20240315);
}

// Over-long texts are cut to their fields: the exchange to 2 characters, the code to 10, the name
// to 20 and the contract ID to 19.
TEST(QuoteDelivery, TextsAreCutToTheirFields) {
    bmq_data_v3_t p;
    p.kind = InstrumentKind::kOption;
    p.exchange = "SHX";
    p.code = std::string(31, 'C');
    p.shortName = std::string(40, 'N');
    p.contractID = std::string(30, 'K');
    MERIQSOPDepthMarketDataField r;
    FillSOPRecord(p, &r);
    EXPECT_EQ(std::string(r.staticData.exchangeID), "SH");
    EXPECT_EQ(std::string(r.staticData.securityID), std::string(10, 'C'));
    EXPECT_EQ(std::string(r.staticData.securityName), std::string(20, 'N'));
    EXPECT_EQ(std::string(r.specificData.contractID), std::string(19, 'K'));
}

TEST(QuoteDelivery, UpdateTimeAndTradingDayFromGxsj) {
    struct Case {
        int64_t gxsj;
        int day;
        const char* time;
    };
    // The time comes from the last nine digits t: t / 10^7, (t / 10^5) % 100, (t / 1000) % 100 and
    // t % 1000. For -999999999 these give -99, -99, -99 and -999, which makes "-99:-99:-99.-999"
    // (16 characters), cut to 15. For -1 the milliseconds are -1, printed as "-01".
    const Case cases[] = {
        {20240315093015120LL, 20240315, "09:30:15.120"},
        {20231231235959999LL, 20231231, "23:59:59.999"},
        {0, 0, "00:00:00.000"},
        {-1, 0, "00:00:00.-01"},
        {-999999999, 0, "-99:-99:-99.-99"},  // cut to the 15 characters of the field  // nonsense
                                             // in, bounded text out
    };
    for (const Case& c : cases) {
        // Sixteen bytes hold the 15-character limit plus the terminator.
        char text[16];
        QuoteUpdateTimeText(c.gxsj, text, sizeof(text));
        EXPECT_EQ(QuoteTradingDay(c.gxsj), c.day) << c.gxsj;
        EXPECT_STREQ(text, c.time) << c.gxsj;
    }
}

// The delivery line and the update time are written without printf on the
// common path; byte for byte they must be what printf makes, for prices of
// every size and sign, ties on the fourth decimal, values that are not
// whole ten-thousandths, and every cut of the buffer.
TEST(QuoteDelivery, DeliveryLineAndUpdateTimeAreWhatPrintfMakes) {
    // Zero-initialised, so every field the test does not set is an empty string.
    MERIQStaticDataField st{};
    MERIQSharedDataField sh{};
    std::strcpy(st.securityID, "600000");
    std::strcpy(st.exchangeID, "SH");
    std::strcpy(sh.updateTime, "09:30:15.120");
    const char* recv = "2024-03-15 09:30:15.123456";
    // `got` is prefilled with 'X'. The returned length must match snprintf's truncation, min(full,
    // size - 1). The n + 1 compared bytes include the terminator, and the byte after it must still
    // be 'X'.
    auto check = [&](double price, size_t size) {
        sh.latestPrice = price;
        char want[512], got[512];
        std::memset(got, 'X', sizeof got);
        const int full =
            std::snprintf(want, size, "recv_time:%s update_time:%s secid:%s excid:%s price:%0.3lf",
                          recv, sh.updateTime, st.securityID, st.exchangeID, price);
        const size_t n = QuoteDeliveryLogText(recv, st, sh, got, size);
        ASSERT_EQ(n, std::min(static_cast<size_t>(full), size - 1)) << price << " size " << size;
        ASSERT_EQ(std::string(got, n + 1), std::string(want, n + 1)) << price << " size " << size;
        if (n + 1 < sizeof got) {
            ASSERT_EQ(got[n + 1], 'X') << "written past the line";
        }
    };
    // Values ending in 5 in the last digit (5, 15, 12355, 999999995, -5, -999995) are ties at the
    // fourth decimal. Their three-decimal rounding must follow printf on the binary value.
    const int64_t whole[] = {0,         1,
                             4,         5,
                             6,         9,
                             15,        105,
                             12345,     12355,
                             101500,    123456,
                             999999995, 99999,
                             100000,    1234567890,
                             -1,        -5,
                             -6,        -12345,
                             -999995,   9999999999999LL};
    for (int64_t n : whole) check(static_cast<double>(n) / 10000.0, 512);
    // Covers -0.0, NaN and the infinities, plus values that are not whole ten-thousandths.
    const double odd[] = {-0.0, 1.0 / 3,  0.00049999, 2.5e-4, 1e9,      -1e9,
                          1e15, 1.23e-10, 12.34567,   NAN,    INFINITY, -INFINITY};
    for (double d : odd) check(d, 512);
    // Random whole ten-thousandths from cents to beyond the fast path's range.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; ++i) {
        // The scale runs from 2^0 to 2^49, and n falls uniformly below it with a random sign. At
        // the top, prices reach about 5.6e10.
        const int64_t scale = int64_t{1} << (rng() % 50);
        const int64_t n =
            static_cast<int64_t>(rng() % static_cast<uint64_t>(scale)) * ((rng() & 1) ? 1 : -1);
        check(static_cast<double>(n) / 10000.0, 512);
    }
    // Every cut of the line.
    for (size_t size = 1; size < 120; ++size) check(10.2, size);

    for (int i = 0; i < 100000; ++i) {
        // A random 17-digit value, the width of the update-time layout. Its digits need not form a
        // real time, so hours up to 99 and the 15-character cut are both exercised.
        const int64_t gxsj = static_cast<int64_t>(rng() % 100000000000000000ULL);
        const int t = static_cast<int>(gxsj % 1000000000);
        char want[64], got[16];
        std::snprintf(want, sizeof want, "%02i:%02i:%02i.%03i", t / 10000000, (t / 100000) % 100,
                      (t / 1000) % 100, t % 1000);
        QuoteUpdateTimeText(gxsj, got, sizeof got);
        ASSERT_EQ(std::string(got), std::string(want).substr(0, 15)) << gxsj;
    }
}

// No receive stamp is set, so the regex accepts any date and time with microseconds, but it fixes
// the rest of the line.
TEST(QuoteDelivery, LogLineAfterEachRecord) {
    mdtest::LogCapture log;
    Pipeline p;
    p.logger = log.logger();
    p.Push(InstrumentKind::kStock, Encode(FullStock()));
    const std::string text = log.Text();
    const std::regex line(
        "recv_time:\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} update_time:09:30:15\\.120 "
        "secid:600000 excid:SH price:10\\.200");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
}

// With a receive stamp the line carries it as local time to the
// microsecond, for both kinds of record.
TEST(QuoteDelivery, LogLineWithReceiveStampIsExact) {
    // 1719792000.1234567 rounds to 123457 microseconds, and 1704067199.999999 keeps 999999. The
    // two cases cover a stock and an option.
    const struct {
        InstrumentKind kind;
        double recv_time;
        int64_t price;
        const char* code;
    } cases[] = {{InstrumentKind::kStock, 1719792000.1234567, 101500, "600000"},
                 {InstrumentKind::kOption, 1704067199.999999, 2345, "10004567"}};
    for (const auto& c : cases) {
        mdtest::LogCapture log;
        RecordingSpi spi;
        bmq_data_v3_t p;
        p.exchange = "SH";
        p.code = c.code;
        p.kind = c.kind;
        p.latestPrice = c.price;
        p.updateTime = kGxsj;
        p.recvTime = c.recv_time;
        int api = 0;
        DeliverQuote(&spi, log.logger(), &api, p);

        // Rounds to whole microseconds before splitting into seconds and fraction, as the expected
        // text needs.
        const int64_t micros = std::llround(c.recv_time * 1e6);
        const time_t seconds = static_cast<time_t>(micros / 1000000);
        struct tm local;
        localtime_r(&seconds, &local);
        char expected[256];
        std::snprintf(expected, sizeof expected,
                      " INFO mdapi=%llX thrid=%u recv_time:%04d-%02d-%02d %02d:%02d:%02d.%06d "
                      "update_time:09:30:15.120 secid:%s excid:SH price:%0.3lf\n",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&api)),
                      CurrentThreadId(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(micros % 1000000),
                      c.code, static_cast<double>(c.price) / 10000.0);
        const std::string text = log.Text();
        // The comparison starts at character 26, after the line's leading prefix. Everything after
        // it must match exactly, including the API pointer in hex and the thread ID.
        ASSERT_GT(text.size(), 26u);
        EXPECT_EQ(text.substr(26), expected);
    }
}

// With stamping on, recvTime falls between two readings of QuoteReceiveTimeNow; with it off,
// recvTime stays 0. The kind always comes from the argument. Both snapshots are alive at once, so
// they are two records, and both return to the pool as idle.
TEST(QuoteDelivery, ReceiveStampAndKindOnThePooledRecord) {
    QuoteCache cache;
    auto pool = std::make_shared<QuoteRecordPool>();
    bmq_data_v3_t r;
    r.exchange = "SH";
    r.code = "600000";
    const double before = QuoteReceiveTimeNow();
    auto stamped = onQuoteRecord(cache, *pool, InstrumentKind::kOption, r, true);
    auto plain = onQuoteRecord(cache, *pool, InstrumentKind::kStock, r, false);
    EXPECT_GE(stamped->recvTime, before);
    EXPECT_LE(stamped->recvTime, QuoteReceiveTimeNow());
    EXPECT_EQ(stamped->kind, InstrumentKind::kOption);
    EXPECT_EQ(plain->recvTime, 0.0);
    EXPECT_EQ(plain->kind, InstrumentKind::kStock);
    stamped.reset();
    plain.reset();
    EXPECT_EQ(pool->IdleCount(), 2);
}

// A merged but unnamed entry does not count as named, and neither does one given an empty short
// name. Both still count in Size.
TEST(QuoteDelivery, NamedEntriesMakeInstrumentsValid) {
    QuoteCache cache;
    bmq_data_v3_t pushed;
    pushed.exchange = "SZ";
    pushed.code = "000001";
    cache.Merge(pushed, nullptr);
    EXPECT_FALSE(cache.HasNamedEntry("SZ000001"));  // pushed, but never named
    cache.UpdateQuoteInfo({"SZ", "000001", "PAB", ""});
    cache.UpdateQuoteInfo({"SH", "600000", "", ""});
    EXPECT_TRUE(cache.HasNamedEntry("SZ000001"));
    EXPECT_FALSE(cache.HasNamedEntry("SH600000"));
    EXPECT_FALSE(cache.HasNamedEntry("SZ00000"));
    EXPECT_EQ(cache.Size(), 2u);
}

}  // namespace
}  // namespace velmor
