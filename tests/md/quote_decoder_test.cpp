// Quote record decoding: every field of the layout, and the malformed
// buffers (lying lengths, version 0, oversized exchange/code lengths, values
// beyond the record, unknown mask bits).
#include "md/quote_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "md/md_test_util.h"

namespace velmor {
namespace {

using mdtest::Encode;
using mdtest::WireRecord;

struct Collected {
    std::vector<bmq_data_v3_t> records;
    QuoteDecodeResult result;
};

Collected DecodeAll(const char* data, size_t size) {
    Collected c;
    c.result = decode(
        data, size, [&c](const bmq_data_v3_t& r, void*) { c.records.push_back(r); }, nullptr);
    return c;
}

Collected DecodeAll(const std::string& bytes) { return DecodeAll(bytes.data(), bytes.size()); }

WireRecord Priced(const std::string& code, int64_t latest) {
    WireRecord r;
    r.code = code;
    r.values = {{4, latest}};
    return r;
}

// A record of exactly `length` bytes (values padded with zeros).
WireRecord OfLength(const std::string& code, size_t length) {
    WireRecord r = Priced(code, 1);
    r.pad = length - Encode(r).size();
    return r;
}

TEST(QuoteDecoder, ReadsEveryFieldOfTheLayout) {
    WireRecord w;
    w.exchange = "SZ";
    w.code = "000001";
    w.flags = 0x05;
    w.mask2 = 0xffff;  // not interpreted
    for (int bit = 0; bit < 40; ++bit) {
        if (bit != 38) w.values.push_back({bit, bit == 0 ? 1 : 1000 + bit});
    }
    w.phase = "T0 OPEN ";
    const Collected c = DecodeAll(Encode(w));
    ASSERT_EQ(c.records.size(), 1u);
    const bmq_data_v3_t& r = c.records[0];
    EXPECT_EQ(r.exchange, "SZ");
    EXPECT_EQ(r.code, "000001");
    EXPECT_EQ(r.shortName, "");
    EXPECT_EQ(r.kind, InstrumentKind::kNone);
    EXPECT_EQ(r.flags, 0x05);
    EXPECT_EQ(r.mask, kQuoteKnownMask);
    EXPECT_EQ(r.mask2, 0u);
    EXPECT_EQ(r.recvTime, 0.0);
    EXPECT_EQ(r.suspended, 1u);
    const int64_t plain[] = {r.preSettlementPrice, r.preClosePrice,   r.openPrice,
                             r.latestPrice,        r.tradeQty,        r.turnover,
                             r.upperLimitPrice,    r.lowerLimitPrice, r.highestPrice,
                             r.lowestPrice,        r.openInterest};
    for (int bit = 1; bit <= 11; ++bit) EXPECT_EQ(plain[bit - 1], 1000 + bit) << "bit " << bit;
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(r.bidPrice[n], 1012 + 4 * n) << "level " << n + 1;
        EXPECT_EQ(r.askPrice[n], 1013 + 4 * n) << "level " << n + 1;
        EXPECT_EQ(r.bidQty[n], 1014 + 4 * n) << "level " << n + 1;
        EXPECT_EQ(r.askQty[n], 1015 + 4 * n) << "level " << n + 1;
    }
    EXPECT_EQ(r.settlementPrice, 1032);
    EXPECT_EQ(r.closePrice, 1033);
    EXPECT_EQ(r.updateTime, 1034);
    EXPECT_EQ(r.peRatio1, 1035);
    EXPECT_EQ(r.peRatio2, 1036);
    EXPECT_EQ(r.dynamicRefPrice, 1037);
    EXPECT_EQ(std::string(r.tradingPhase, 8), "T0 OPEN ");
    EXPECT_EQ(r.execPrice, 1039);
}

// Each record starts from the initial state: values of the record before
// it (also of a skipped one in between) do not carry over.
TEST(QuoteDecoder, AbsentValuesAreZeroAfterAFullerRecord) {
    WireRecord full;
    full.code = "600001";
    full.flags = 0x04;
    for (int bit = 0; bit < 40; ++bit) {
        if (bit != 38) full.values.push_back({bit, 1000 + bit});
    }
    full.phase = "T0 OPEN ";
    WireRecord bad = Priced("600002", 7);
    bad.code_length = 32;  // skipped
    const Collected c = DecodeAll(Encode(full) + Encode(bad) + Encode(Priced("600003", 5)));
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.result.skipped, 1);
    const bmq_data_v3_t& r = c.records[1];
    EXPECT_EQ(r.code, "600003");
    EXPECT_EQ(r.flags, 0);
    EXPECT_EQ(r.mask, uint64_t{1} << 4);
    EXPECT_EQ(r.latestPrice, 5);
    EXPECT_EQ(r.suspended, 0u);
    const int64_t others[] = {
        r.preSettlementPrice, r.preClosePrice,   r.openPrice,    r.tradeQty,    r.turnover,
        r.upperLimitPrice,    r.lowerLimitPrice, r.highestPrice, r.lowestPrice, r.openInterest,
        r.settlementPrice,    r.closePrice,      r.updateTime,   r.peRatio1,    r.peRatio2,
        r.dynamicRefPrice,    r.execPrice};
    for (int64_t v : others) EXPECT_EQ(v, 0);
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(r.bidPrice[n] | r.askPrice[n] | r.bidQty[n] | r.askQty[n], 0) << n + 1;
    }
    EXPECT_EQ(std::string(r.tradingPhase, 8), std::string(8, '\0'));
}

struct BufferCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> codes;  // decoded, in order
    int skipped;
    QuoteDecodeEnd end;
};

TEST(QuoteDecoder, MalformedBuffers) {
    WireRecord version0 = Priced("000002", 5);
    version0.version = 0;
    WireRecord exchange8 = Priced("000003", 5);
    exchange8.exchange = "ABCDEFGH";
    WireRecord code32 = Priced(std::string(32, '9'), 5);
    WireRecord zero_length = Priced("000004", 5);
    zero_length.length = 0;
    WireRecord length21 = Priced("000005", 5);
    length21.length = 21;
    // The mask announces price (8 bytes) and volume (8 bytes), the length
    // holds only the price.
    WireRecord short_values = Priced("000006", 5);
    short_values.mask = (1u << 4) | (1u << 5);
    // Exchange and code lengths fit their limits but the record's length
    // field ends before them.
    WireRecord short_header = Priced("000007", 5);
    short_header.exchange = "ABCDEFG";
    short_header.code = std::string(31, '7');
    short_header.values.clear();
    short_header.length = 22;
    // Bits 40 and 63 carry fields this decoder does not know; their bytes
    // follow the known values and are passed over by the length.
    WireRecord unknown_bits = Priced("000008", 88);
    unknown_bits.mask = (uint64_t{1} << 4) | (uint64_t{1} << 40) | (uint64_t{1} << 63);
    unknown_bits.pad = 16;

    const std::string a = Encode(Priced("600000", 1));
    const std::string r60 = Encode(OfLength("600060", 60));
    const std::string r70 = Encode(OfLength("600070", 70));
    ASSERT_EQ(r60.size() + r70.size(), 130u);
    const std::string two = r60 + r70;

    const std::vector<BufferCase> cases = {
        {"lengths 60 and 70 in 130 bytes", two, {"600060", "600070"}, 0, QuoteDecodeEnd::kEnd},
        {"lengths 60 and 70 in 100 bytes",
         two.substr(0, 100),
         {"600060"},
         0,
         QuoteDecodeEnd::kLengthBeyondEnd},
        {"version 0 ends the buffer",
         a + Encode(version0) + a,
         {"600000"},
         0,
         QuoteDecodeEnd::kVersionZero},
        {"exchange length 8 is skipped",
         Encode(exchange8) + a,
         {"600000"},
         1,
         QuoteDecodeEnd::kEnd},
        {"code length 32 is skipped", Encode(code32) + a, {"600000"}, 1, QuoteDecodeEnd::kEnd},
        {"length 0 ends the buffer",
         a + Encode(zero_length) + a,
         {"600000"},
         0,
         QuoteDecodeEnd::kLengthTooShort},
        {"length below the smallest record ends the buffer",
         Encode(length21) + a,
         {},
         0,
         QuoteDecodeEnd::kLengthTooShort},
        {"values beyond the length: record skipped",
         Encode(short_values) + a,
         {"600000"},
         1,
         QuoteDecodeEnd::kEnd},
        {"header beyond the length: record skipped",
         Encode(short_header).substr(0, 22) + a,
         {"600000"},
         1,
         QuoteDecodeEnd::kEnd},
        {"unknown mask bits passed over",
         Encode(unknown_bits) + a,
         {"000008", "600000"},
         0,
         QuoteDecodeEnd::kEnd},
        {"one stray byte at the end",
         a + std::string(1, '\x05'),
         {"600000"},
         0,
         QuoteDecodeEnd::kNoLengthField},
        {"empty buffer", std::string(), {}, 0, QuoteDecodeEnd::kEnd},
    };
    for (const BufferCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Collected c = DecodeAll(tc.bytes);
        std::vector<std::string> codes;
        for (const auto& r : c.records) codes.push_back(r.code);
        EXPECT_EQ(codes, tc.codes);
        EXPECT_EQ(c.result.skipped, tc.skipped);
        EXPECT_EQ(c.result.end, tc.end);
        EXPECT_EQ(c.result.records, static_cast<int>(tc.codes.size()));
    }
}

TEST(QuoteDecoder, UnknownMaskBitsAreDroppedFromTheRecord) {
    WireRecord w = Priced("000008", 88);
    w.mask = (uint64_t{1} << 4) | (uint64_t{1} << 40) | (uint64_t{1} << 63);
    w.pad = 16;
    const Collected c = DecodeAll(Encode(w));
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0].mask, uint64_t{1} << 4);
    EXPECT_EQ(c.records[0].latestPrice, 88);
}

TEST(QuoteDecoder, EveryTruncationOfAValidBufferStaysInside) {
    // Each prefix of two records is decoded from an exact-size heap copy, so
    // AddressSanitizer sees any read past the end.
    WireRecord full;
    for (int bit = 0; bit < 40; ++bit) full.values.push_back({bit, bit});
    const std::string bytes = Encode(full) + Encode(Priced("600001", 2));
    for (size_t n = 0; n <= bytes.size(); ++n) {
        std::unique_ptr<char[]> copy(new char[n]);
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), copy.get());
        const Collected c = DecodeAll(copy.get(), n);
        const size_t first = Encode(full).size();
        EXPECT_EQ(c.result.records, n < first ? 0 : (n < bytes.size() ? 1 : 2)) << "prefix " << n;
    }
}

}  // namespace
}  // namespace velmor
