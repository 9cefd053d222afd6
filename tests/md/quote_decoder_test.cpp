// Quote record decoding: every field of the layout, and the malformed
// buffers (lying lengths, version 0, oversized exchange/code lengths, values
// beyond the record, unknown mask bits). Then the quote cache that decoded
// records are merged into: field-by-field merge, keys, names, growth.
#include "md/quote_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "md/md_test_util.h"
#include "md/quote_cache.h"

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

// The values' size announced by the mask decides whether a record holds
// them: exactly enough bytes decode, one byte fewer skips the record (and
// the next record still decodes).
TEST(QuoteDecoder, ValuesMustFitTheRecordExactly) {
    const uint64_t all = kQuoteKnownMask;
    const uint64_t quantities = 0xCCCCCull << 12;
    const std::vector<std::pair<const char*, uint64_t>> masks = {
        {"every field", all},
        {"suspended only (1 byte)", 1},
        {"one level's quantities (4 + 4)", (uint64_t{1} << 14) | (uint64_t{1} << 15)},
        {"every quantity", quantities},
        {"suspended and the last field", 1 | (uint64_t{1} << 39)},
        {"the depth book", ((uint64_t{1} << 32) - 1) & ~((uint64_t{1} << 12) - 1)},
        {"everything but quantities", all & ~quantities},
    };
    const std::string next = Encode(Priced("600001", 1));
    for (const auto& [name, mask] : masks) {
        SCOPED_TRACE(name);
        WireRecord w;
        for (int bit = 0; bit < 40; ++bit) {
            if ((mask >> bit) & 1) w.values.push_back({bit, bit + 1});
        }
        const std::string exact = Encode(w);
        const Collected ok = DecodeAll(exact + next);
        ASSERT_EQ(ok.records.size(), 2u);
        EXPECT_EQ(ok.records[0].mask, mask);
        EXPECT_EQ(ok.result.skipped, 0);

        w.length = static_cast<int>(exact.size()) - 1;
        const Collected short_one = DecodeAll(Encode(w).substr(0, exact.size() - 1) + next);
        ASSERT_EQ(short_one.records.size(), 1u);
        EXPECT_EQ(short_one.records[0].code, "600001");
        EXPECT_EQ(short_one.result.skipped, 1);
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

// Every value field of r by mask bit, read by name (the phase text as its
// 8 bytes), to compare records without the decoder's own field table.
std::vector<int64_t> FieldsOf(const bmq_data_v3_t& r) {
    int64_t phase = 0;
    std::memcpy(&phase, r.tradingPhase, sizeof phase);
    std::vector<int64_t> v = {r.suspended,    r.preSettlementPrice, r.preClosePrice,
                              r.openPrice,    r.latestPrice,        r.tradeQty,
                              r.turnover,     r.upperLimitPrice,    r.lowerLimitPrice,
                              r.highestPrice, r.lowestPrice,        r.openInterest};
    for (int n = 0; n < 5; ++n) {
        v.insert(v.end(), {r.bidPrice[n], r.askPrice[n], r.bidQty[n], r.askQty[n]});
    }
    v.insert(v.end(), {r.settlementPrice, r.closePrice, r.updateTime, r.peRatio1, r.peRatio2,
                       r.dynamicRefPrice, phase, r.execPrice});
    return v;
}

bmq_data_v3_t DecodeOne(const WireRecord& w) {
    const Collected c = DecodeAll(Encode(w));
    EXPECT_EQ(c.records.size(), 1u);
    return c.records.empty() ? bmq_data_v3_t() : c.records[0];
}

// Record with every field: bit b carries base + b (bit 0 and the phase are
// small texts/values of their own).
WireRecord Full(int64_t base, const std::string& phase) {
    WireRecord w;
    for (int bit = 0; bit < 40; ++bit) {
        if (bit != 38) w.values.push_back({bit, bit == 0 ? base % 200 : base + bit});
    }
    w.phase = phase;
    return w;
}

// A record carrying one field changes that field of the snapshot and no
// neighbour of it (a 4-byte quantity beside an 8-byte price, the 1-byte
// suspended flag, the phase text).
TEST(QuoteCache, MergingOneFieldChangesOnlyThatField) {
    for (int bit = 0; bit < 40; ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        QuoteCache cache;
        cache.Merge(DecodeOne(Full(1000, "T0 OPEN ")), nullptr);
        WireRecord one;
        one.flags = 0x04;
        if (bit == 38) {
            one.phase = "E1";
        } else {
            one.values = {{bit, bit == 0 ? 7 : 5000 + bit}};
        }
        bmq_data_v3_t merged;
        cache.Merge(DecodeOne(one), &merged);

        WireRecord want = Full(1000, bit == 38 ? "E1" : "T0 OPEN ");
        for (auto& v : want.values) {
            if (v.first == bit) v.second = bit == 0 ? 7 : 5000 + bit;
        }
        EXPECT_EQ(FieldsOf(merged), FieldsOf(DecodeOne(want)));
        EXPECT_EQ(merged.mask, kQuoteKnownMask);
        EXPECT_EQ(merged.flags, 0x04);
        EXPECT_EQ(merged.exchange, "SH");
        EXPECT_EQ(merged.code, "600000");
    }
}

// Keys are the exchange and code texts run together, up to the longest a
// record can carry (7 + 31 characters); quote-information names attach to
// the same entry, and a record handed out again (pooled) gets the texts of
// its new instrument, names included or cleared.
TEST(QuoteCache, KeysNamesAndRecycledRecords) {
    QuoteCache cache;
    auto pool = std::make_shared<QuoteRecordPool>();
    WireRecord longest = Priced(std::string(31, '9'), 3);
    longest.exchange = "ABCDEFG";
    const std::string longest_id = "ABCDEFG" + std::string(31, '9');
    cache.Merge(DecodeOne(longest), nullptr);
    cache.Merge(DecodeOne(Priced("600000", 1)), nullptr);
    cache.UpdateQuoteInfo({"SH", "10004321", "50ETF CALL JUN 2500 LONG NAME", "510050C2506M02500"});
    cache.UpdateQuoteInfo({"SZ", "000001", "PAB", ""});
    cache.UpdateQuoteInfo({"SH", "600000", "", "C1"});
    cache.UpdateQuoteInfo({"SH", std::string(37, '1'), "TOO LONG", ""});  // 39 characters

    EXPECT_EQ(cache.Size(), 4u);
    EXPECT_FALSE(cache.HasNamedEntry(longest_id));  // merged, never named
    EXPECT_TRUE(cache.HasNamedEntry("SH10004321"));
    EXPECT_TRUE(cache.HasNamedEntry("SZ000001"));
    EXPECT_FALSE(cache.HasNamedEntry("SH600000"));  // a contract ID but no short name
    EXPECT_FALSE(cache.HasNamedEntry("SH" + std::string(37, '1')));
    EXPECT_FALSE(cache.HasNamedEntry("SZ00000"));
    EXPECT_FALSE(cache.HasNamedEntry(""));

    bmq_data_v3_t r;
    ASSERT_TRUE(cache.Lookup(longest_id, &r));
    EXPECT_EQ(r.exchange, "ABCDEFG");
    EXPECT_EQ(r.code, std::string(31, '9'));
    EXPECT_EQ(r.latestPrice, 3);
    EXPECT_FALSE(cache.Lookup(longest_id + "9", &r));

    // The option's record, then the same pooled record for a stock without
    // names.
    bmq_data_v3_t option = DecodeOne(Priced("10004321", 25));
    auto first = onQuoteRecord(cache, *pool, InstrumentKind::kOption, option, false);
    EXPECT_EQ(first->shortName, "50ETF CALL JUN 2500 LONG NAME");
    EXPECT_EQ(first->contractID, "510050C2506M02500");
    EXPECT_EQ(first->latestPrice, 25);
    EXPECT_EQ(first->kind, InstrumentKind::kOption);
    first.reset();
    auto second = onQuoteRecord(cache, *pool, InstrumentKind::kStock, DecodeOne(longest), false);
    EXPECT_EQ(second->exchange, "ABCDEFG");
    EXPECT_EQ(second->code, std::string(31, '9'));
    EXPECT_EQ(second->shortName, "");
    EXPECT_EQ(second->contractID, "");
    EXPECT_EQ(second->kind, InstrumentKind::kStock);

    // Names replaced by shorter and by empty ones.
    cache.UpdateQuoteInfo({"SH", "10004321", "X", ""});
    ASSERT_TRUE(cache.Lookup("SH10004321", &r));
    EXPECT_EQ(r.shortName, "X");
    EXPECT_EQ(r.contractID, "");
    EXPECT_EQ(r.exchange, "SH");
    EXPECT_EQ(r.code, "10004321");
}

// Many instruments: each keeps its own values across the growth of the
// cache's storage and index.
TEST(QuoteCache, EveryInstrumentKeepsItsOwnEntryWhileTheCacheGrows) {
    QuoteCache cache;
    const int n = 5000;
    for (int i = 0; i < n; ++i) {
        WireRecord w = Priced(std::to_string(100000 + i), i);
        w.exchange = i % 2 == 0 ? "SH" : "SZ";
        cache.Merge(DecodeOne(w), nullptr);
        if (i % 3 == 0) cache.UpdateQuoteInfo({w.exchange, w.code, "N" + std::to_string(i), ""});
    }
    // A second round merges into the existing entries.
    for (int i = 0; i < n; i += 7) {
        WireRecord w = Priced(std::to_string(100000 + i), 0);
        w.exchange = i % 2 == 0 ? "SH" : "SZ";
        w.values = {{5, i * 10}};
        cache.Merge(DecodeOne(w), nullptr);
    }
    ASSERT_EQ(cache.Size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const std::string id = (i % 2 == 0 ? "SH" : "SZ") + std::to_string(100000 + i);
        bmq_data_v3_t r;
        ASSERT_TRUE(cache.Lookup(id, &r)) << id;
        EXPECT_EQ(r.latestPrice, i) << id;
        EXPECT_EQ(r.tradeQty, i % 7 == 0 ? i * 10 : 0) << id;
        EXPECT_EQ(r.shortName, i % 3 == 0 ? "N" + std::to_string(i) : "") << id;
        EXPECT_EQ(cache.HasNamedEntry(id), i % 3 == 0) << id;
        // The other exchange has no such instrument.
        EXPECT_FALSE(cache.Lookup((i % 2 == 0 ? "SZ" : "SH") + std::to_string(100000 + i), &r));
    }
}

}  // namespace
}  // namespace velmor
