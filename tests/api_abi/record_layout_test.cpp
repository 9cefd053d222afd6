// Record sizes, field offsets and the exported byte-for-byte copy of every record, as an
// application compiled against the public headers sees them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "VelmorMdApi/velmor_md_api.h"
#include "api_abi/record_family.h"

namespace {

struct SizeCase {
    const char* name;
    size_t actual;
    size_t expected;
};

TEST(RecordLayout, EveryRecordHasItsPublishedSize) {
#define SIZE_CASE(T, n) {#T, sizeof(T), n},
    const SizeCase cases[] = {RECORD_FAMILY(SIZE_CASE)};
#undef SIZE_CASE
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), 214u);
    for (const SizeCase& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

struct OffsetCase {
    const char* field;
    size_t actual;
    size_t expected;
};

// Offsets of the market-data records where applications read them: inside the two composite
// records, the parts sit one after the other and every field keeps its place.
TEST(RecordLayout, MarketDataFieldsSitAtTheirOffsets) {
#define AT(T, f, n) \
    { #T "." #f, offsetof(T, f), n }
    const OffsetCase cases[] = {
        AT(MERIQStockDepthMarketDataField, specificData.peRatio1, 0),
        AT(MERIQStockDepthMarketDataField, specificData.peRatio2, 8),
        AT(MERIQStockDepthMarketDataField, staticData.securityID, 16),
        AT(MERIQStockDepthMarketDataField, staticData.securityName, 27),
        AT(MERIQStockDepthMarketDataField, staticData.tradingDay, 48),
        AT(MERIQStockDepthMarketDataField, staticData.exchangeID, 52),
        AT(MERIQStockDepthMarketDataField, staticData.preClosePrice, 56),
        AT(MERIQStockDepthMarketDataField, staticData.lowerLimitPrice, 80),
        AT(MERIQStockDepthMarketDataField, sharedData.latestPrice, 88),
        AT(MERIQStockDepthMarketDataField, sharedData.tradeQty, 120),
        AT(MERIQStockDepthMarketDataField, sharedData.updateTime, 128),
        AT(MERIQStockDepthMarketDataField, sharedData.bidPrice1, 144),
        AT(MERIQStockDepthMarketDataField, sharedData.askQty5, 296),
        AT(MERIQStockDepthMarketDataField, sharedData.tradingPhaseCode, 304),
        AT(MERIQSOPDepthMarketDataField, specificData.contractID, 0),
        AT(MERIQSOPDepthMarketDataField, specificData.execPrice, 24),
        AT(MERIQSOPDepthMarketDataField, specificData.openInterest, 48),
        AT(MERIQSOPDepthMarketDataField, specificData.auctionReferencePrice, 56),
        AT(MERIQSOPDepthMarketDataField, staticData.securityID, 80),
        AT(MERIQSOPDepthMarketDataField, staticData.tradingDay, 112),
        AT(MERIQSOPDepthMarketDataField, staticData.upperLimitPrice, 136),
        AT(MERIQSOPDepthMarketDataField, sharedData.latestPrice, 152),
        AT(MERIQSOPDepthMarketDataField, sharedData.bidQty3, 280),
        AT(MERIQSOPDepthMarketDataField, sharedData.tradingPhaseCode, 368),
        AT(MERIQSECRspInfoField, errorMsg, 52),
        AT(MERIQSECRspUserLoginField, loginTime, 48),
        AT(MERIQSECReqUserLoginField, appID, 79),
        AT(MERIQRspQuotQryField, securityName, 39),
    };
#undef AT
    for (const OffsetCase& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.field;
    }
}

// Fills n bytes with a pattern that contains zero bytes followed by non-zero ones, the shape of
// a text field whose bytes after the terminator must survive a copy.
void FillPattern(unsigned char* p, size_t n, unsigned seed) {
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<unsigned char>((i * 31u + seed) % 251u);
    }
}

struct CopyOutcome {
    const char* name;
    bool returnsDestination;
    bool allBytesCopied;
    bool selfAssignKeepsBytes;
};

// Runs the library's copy assignment of T on raw storage filled with a pattern.
template <typename T>
CopyOutcome CheckCopy(const char* name, unsigned seed) {
    std::vector<unsigned char> src(sizeof(T)), dst(sizeof(T), 0xEE), before(sizeof(T));
    FillPattern(src.data(), src.size(), seed);
    T* s = reinterpret_cast<T*>(src.data());
    T* d = reinterpret_cast<T*>(dst.data());
    T* r = &(*d = *s);
    CopyOutcome out;
    out.name = name;
    out.returnsDestination = (r == d);
    out.allBytesCopied = std::memcmp(src.data(), dst.data(), sizeof(T)) == 0;
    before = src;
    T& alias = *s;
    *s = alias;
    out.selfAssignKeepsBytes = std::memcmp(src.data(), before.data(), sizeof(T)) == 0;
    return out;
}

TEST(RecordCopy, EveryRecordCopiesEveryByte) {
    unsigned seed = 1;
#define COPY_CASE(T, n) CheckCopy<T>(#T, seed++),
    const std::vector<CopyOutcome> outcomes = {RECORD_FAMILY(COPY_CASE)};
#undef COPY_CASE
    ASSERT_EQ(outcomes.size(), 214u);
    for (const CopyOutcome& o : outcomes) {
        EXPECT_TRUE(o.returnsDestination) << o.name;
        EXPECT_TRUE(o.allBytesCopied) << o.name;
        EXPECT_TRUE(o.selfAssignKeepsBytes) << o.name;
    }
}

}  // namespace
