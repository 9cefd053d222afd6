/*
 * Tests the Universe instrument generator and the functions around it. They check that a seed
 * reproduces the same universe, that codes, names and contracts fall in plausible ranges, and that
 * a large universe gives every stock a distinct code. Records from EncodeQuoteRecord are checked
 * with an independent reader, ReadRecord, both before and after Advance. They also check how
 * Select combines kind, exchange and code-list filters, and which entries ParseCodeList drops.
 */
#include "universe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "qzcom/runtime/charset.h"

namespace quotefront {
namespace {

// Two exchanges with 30 stocks and 8 options each give the 76 instruments the tests count. The
// trading date reappears as update_time / 1e9 and as "2403" in option contracts.
UniverseConfig SmallConfig(uint32_t seed = 7) {
    UniverseConfig c;
    c.seed = seed;
    c.stocks_per_exchange = 30;
    c.options_per_exchange = 8;
    c.trading_date = 20240315;
    return c;
}

// Reads a quote record back by its mask: exchange, code and the latest
// price (bit 4); false when the record is not self-consistent.
bool ReadRecord(const std::string& rec, std::string& exchange, std::string& code, uint8_t& flags,
                int64_t& last, int64_t& update_time) {
    // Record layout: a 2-byte little-endian total length, a byte that has to be 1, the exchange
    // and code each prefixed by a length byte, a flags byte, then two 8-byte mask words, of which
    // only the first is used, read in host byte order. The 22-byte minimum is 2+1+1+1+1+16 with
    // empty strings.
    if (rec.size() < 22) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rec.data());
    const size_t total = p[0] | (p[1] << 8);
    if (total != rec.size() || p[2] != 1) return false;
    size_t pos = 3;
    const size_t l1 = p[pos++];
    exchange = rec.substr(pos, l1);
    pos += l1;
    const size_t l2 = p[pos++];
    code = rec.substr(pos, l2);
    pos += l2;
    flags = p[pos++];
    uint64_t mask;
    std::memcpy(&mask, rec.data() + pos, 8);
    pos += 16;  // mask and the second mask word
    for (int bit = 0; bit < 40; ++bit) {
        if (!(mask >> bit & 1)) continue;
        // Bit 0 holds one byte. In bits 12 to 31, taken in groups of four, the third and fourth
        // bits hold 4 bytes (14, 15, 18, 19 and so on); every other bit holds 8.
        size_t size = 8;
        if (bit == 0) size = 1;
        if (bit >= 12 && bit < 32 && (bit - 12) % 4 >= 2) size = 4;
        if (pos + size > rec.size()) return false;
        if (bit == 4) std::memcpy(&last, rec.data() + pos, 8);
        if (bit == 34) std::memcpy(&update_time, rec.data() + pos, 8);
        pos += size;
    }
    // The record has to end exactly after its last field.
    return pos == rec.size();
}

// The same seed has to give equal codes and byte-identical records, and seed 8 has to change at
// least one last price.
TEST(Universe, SameSeedSameUniverseOtherSeedOtherPrices) {
    Universe a(SmallConfig(7)), b(SmallConfig(7)), c(SmallConfig(8));
    const auto ra = a.Select({}), rb = b.Select({}), rc = c.Select({});
    ASSERT_EQ(ra.size(), 2u * 30 + 2u * 8);
    ASSERT_EQ(ra.size(), rb.size());
    bool prices_differ = false;
    for (size_t i = 0; i < ra.size(); ++i) {
        EXPECT_EQ(ra[i].code, rb[i].code);
        EXPECT_EQ(EncodeQuoteRecord(ra[i]), EncodeQuoteRecord(rb[i]));
        if (i < rc.size() && ra[i].quote.last != rc[i].quote.last) prices_differ = true;
    }
    EXPECT_TRUE(prices_differ);
}

// Codes have to be unique per exchange and stock names unique per exchange. Names have to convert
// from GBK and hold no '|', CR or LF. Options get 8-digit codes and 17-character contracts with C
// or P at index 6 and the year-month digits of 20240315 after it.
TEST(Universe, CodesNamesAndContractsLookReal) {
    Universe u(SmallConfig());
    std::set<std::string> keys, names;
    for (const Instrument& inst : u.Select({})) {
        EXPECT_TRUE(keys.insert(inst.exchange + inst.code).second) << inst.code;
        // Names are GBK text that converts to UTF-8 and holds no separator
        // byte of the quote-information line block.
        std::string utf8, error;
        ASSERT_GE(qzbaselib::ConvertCharset(inst.name, utf8, "gbk", "utf-8", error), 0);
        EXPECT_EQ(inst.name.find_first_of("|\r\n"), std::string::npos) << utf8;
        EXPECT_LE(inst.name.size(), 20u);
        if (inst.kind == kKindStock) {
            EXPECT_TRUE(names.insert(inst.exchange + inst.name).second) << utf8;
            ASSERT_EQ(inst.code.size(), 6u);
            const int code = std::stoi(inst.code);
            if (inst.exchange == "SH") {
                EXPECT_TRUE((code >= 600000 && code <= 605999) ||
                            (code >= 688000 && code <= 688999))
                    << code;
            } else {
                EXPECT_TRUE((code >= 1 && code <= 3999) || (code >= 300001 && code <= 301999))
                    << code;
            }
            EXPECT_TRUE(inst.contract.empty());
            EXPECT_GE(inst.quote.last, inst.quote.lower_limit);
            EXPECT_LE(inst.quote.last, inst.quote.upper_limit);
        } else {
            ASSERT_EQ(inst.code.size(), 8u);
            EXPECT_GT(std::stol(inst.code), 10000000);
            ASSERT_EQ(inst.contract.size(), 17u) << inst.contract;
            EXPECT_TRUE(inst.contract[6] == 'C' || inst.contract[6] == 'P');
            EXPECT_EQ(inst.contract.substr(7, 4), "2403");
            EXPECT_GT(inst.quote.strike, 0);
        }
    }
    Instrument first;
    ASSERT_TRUE(u.Find("SH", "600000", first));
    std::string utf8, error;
    qzbaselib::ConvertCharset(first.name, utf8, "gbk", "utf-8", error);
    EXPECT_EQ(utf8, "浦发银行");
    EXPECT_TRUE(u.Find("SZ", "000001", first));
    // A lookup needs the right exchange as well as the code.
    EXPECT_FALSE(u.Find("SZ", "600000", first));
}

// Past the two boards' codes a large universe goes on between them: every
// stock asked for exists, with a code of its own.
TEST(Universe, LargeUniverseGetsEveryStockWithADistinctCode) {
    // With 50000 stocks on each of the two exchanges, the set has to reach 100000 keys. Keys
    // include the exchange, so the same code on both exchanges still counts twice.
    UniverseConfig c = SmallConfig();
    c.stocks_per_exchange = 50000;
    c.options_per_exchange = 0;
    Universe u(c);
    std::set<std::string> keys;
    for (const Instrument& inst : u.Select({})) {
        ASSERT_EQ(inst.code.size(), 6u);
        EXPECT_TRUE(keys.insert(inst.exchange + inst.code).second) << inst.exchange << inst.code;
    }
    EXPECT_EQ(keys.size(), 100000u);
}

TEST(Universe, QuoteRecordCarriesTheCurrentQuote) {
    Universe u(SmallConfig());
    for (const Instrument& inst : u.Select({})) {
        std::string exchange, code;
        // Flags start at 0xff so that a value left unwritten by ReadRecord fails the comparison.
        uint8_t flags = 0xff;
        int64_t last = 0, update_time = 0;
        ASSERT_TRUE(ReadRecord(EncodeQuoteRecord(inst), exchange, code, flags, last, update_time))
            << inst.code;
        EXPECT_EQ(exchange, inst.exchange);
        EXPECT_EQ(code, inst.code);
        EXPECT_EQ(flags, inst.kind == kKindOption ? 0x04 : 0x00);
        EXPECT_EQ(last, inst.quote.last);
        // Integer division by 1e9 has to give the date, so update_time is the date times 1e9 plus
        // a part below 1e9.
        EXPECT_EQ(update_time / 1000000000LL, 20240315);
    }
    // Advance moves prices and time, and the records follow.
    Instrument before, after;
    ASSERT_TRUE(u.Find("SH", "600000", before));
    bool moved = false;
    // One Advance may leave the price unchanged, so up to 20 steps are tried.
    for (int i = 0; i < 20 && !moved; ++i) {
        u.Advance();
        u.Find("SH", "600000", after);
        moved = after.quote.last != before.quote.last;
    }
    EXPECT_TRUE(moved);
    EXPECT_GT(after.quote.update_time, before.quote.update_time);
    EXPECT_NE(EncodeQuoteRecord(after), EncodeQuoteRecord(before));
}

TEST(Universe, SelectFiltersByKindExchangeAndList) {
    Universe u(SmallConfig());
    struct Case {
        const char* what;
        QueryFilter filter;
        size_t expected;
    };
    QueryFilter by_list;
    by_list.has_list = true;
    // 999999.SH does not exist, so the list yields 3 rows. Adding the stock kind drops the option
    // 10000001, leaving 2. A list that is set but empty yields none rather than everything.
    by_list.list = ParseCodeList("600000.SH;000001.SZ;999999.SH;10000001.SH");
    QueryFilter stock_list = by_list;
    stock_list.kind = kKindStock;
    QueryFilter sz_stocks;
    sz_stocks.kind = kKindStock;
    sz_stocks.exchange = "SZ";
    QueryFilter sh_options;
    sh_options.kind = kKindOption;
    sh_options.exchange = "SH";
    QueryFilter empty_list;
    empty_list.has_list = true;
    const Case cases[] = {
        {"everything", QueryFilter{}, 76}, {"list, unknown code skipped", by_list, 3},
        {"list and kind", stock_list, 2},  {"exchange and kind", sz_stocks, 30},
        {"options of SH", sh_options, 8},  {"empty list", empty_list, 0},
    };
    for (const Case& c : cases) {
        const auto rows = u.Select(c.filter);
        EXPECT_EQ(rows.size(), c.expected) << c.what;
        for (const Instrument& inst : rows) {
            // A negative kind means no kind filter was set.
            if (c.filter.kind >= 0) {
                EXPECT_EQ(inst.kind, c.filter.kind) << c.what;
            }
            if (!c.filter.exchange.empty()) {
                EXPECT_EQ(inst.exchange, c.filter.exchange) << c.what;
            }
        }
    }
    const auto rows = u.Select(by_list);
    ASSERT_EQ(rows.size(), 3u);
    // Rows come back in list order, not universe order.
    EXPECT_EQ(rows[0].code, "600000");  // list order
    EXPECT_EQ(rows[1].code, "000001");
    EXPECT_EQ(rows[2].code, "10000001");
}

TEST(Universe, ParseCodeListSkipsMalformedEntries) {
    // Empty entries, entries without a dot, and entries whose code or exchange is empty are all
    // dropped.
    const auto list = ParseCodeList("600000.SH;;nodot;.SH;000001.;300001.SZ");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], std::make_pair(std::string("600000"), std::string("SH")));
    EXPECT_EQ(list[1], std::make_pair(std::string("300001"), std::string("SZ")));
}

}  // namespace
}  // namespace quotefront
