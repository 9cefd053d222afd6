/*
 * Generates a repeatable universe of simulated stocks and options for the SH and SZ exchanges,
 * moves their quotes, and encodes each quote as a binary record. Build draws every code gap, price
 * and quantity from one splitmix64 stream seeded from the config, and Advance keeps drawing from
 * that same stream. Generated or supplied instruments live in m_items, indexed by exchange plus
 * code in m_index, with m_base kept as the unmoved copy. Select, Find and Size take the shared
 * lock, and Advance takes the exclusive one. ParseCodeList turns list texts into the (code,
 * exchange) pairs a QueryFilter carries.
 */
#include "universe.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "qzcom/runtime/charset.h"
#include "qzcom/runtime/split.h"

namespace quotefront {

namespace {

// Name parts in UTF-8, converted to GBK once at construction. Prefix i and
// suffix j give name (i, j); the two counts are coprime so that walking both
// by one step per stock gives distinct names for every stock of the
// universe (up to their product).
const char* const kPrefixUtf8[] = {
    "浦发", "华夏", "民生", "招商", "东方", "长江", "中信", "平安", "兴业", "光大",
    "国泰", "海通", "万科", "格力", "美的", "福耀", "宁德", "比亚", "紫金", "山河",
    "天润", "金桥", "宏达", "远航", "新华", "华通", "中远", "青松", "银河",
};
const char* const kSuffixUtf8[] = {
    "银行", "科技", "股份", "电子", "医药", "能源", "证券", "地产", "汽车", "电气",
    "材料", "食品", "传媒", "化工", "机械", "物流", "建设", "环保", "软件", "通信",
};

struct Range {
    int first;
    int last;
};
// Real code ranges: main board first, then the growth board.
const Range kShStockRanges[] = {{600000, 605999}, {688000, 688999}};
const Range kSzStockRanges[] = {{1, 3999}, {300001, 301999}};
// Codes between the boards, taken one after another once both boards are
// full (universes of tens of thousands of stocks for load runs).
const Range kShOverflowRange = {606000, 687999};
const Range kSzOverflowRange = {4000, 300000};

struct Underlying {
    const char* code;
    const char* short_utf8;  // name stem of its options
    int64_t price;           // 1/10000
};
const Underlying kShUnderlyings[] = {{"510050", "50ETF", 25000}, {"510300", "300ETF", 38000}};
const Underlying kSzUnderlyings[] = {{"159919", "300ETF", 38500}, {"159915", "创业板", 19000}};

// Falls back to the UTF-8 text itself when the conversion reports an error, so a failed conversion
// still leaves a name.
std::string ToGbk(const std::string& utf8) {
    std::string out;
    std::string error;
    if (qzbaselib::ConvertCharset(utf8, out, "utf-8", "gbk", error) < 0) return utf8;
    return out;
}

// Left-pads with '0' to width and returns a longer text whole, e.g. Pad(1, 6) is "000001" and
// Pad(1234567, 6) stays "1234567".
std::string Pad(int value, int width) {
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), '0');
    return text;
}

void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
// Low byte first, matching the little-endian values that PutLe writes.
void PutU16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
template <class T>
void PutLe(std::string& out, T v) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));  // the host is little-endian (packet_head.h checks it)
    out.append(bytes, sizeof(T));
}

// Mask bits of the quote record.
enum : int {
    kBitSuspended = 0,
    kBitPreSettle = 1,
    kBitPreClose = 2,
    kBitOpen = 3,
    kBitLast = 4,
    kBitVolume = 5,
    kBitTurnover = 6,
    kBitUpper = 7,
    kBitLower = 8,
    kBitHigh = 9,
    kBitLow = 10,
    kBitOpenInterest = 11,
    kBitLevels = 12,  // 12 + 4*(n-1): bid price, ask price, bid qty, ask qty
    kBitSettlement = 32,
    kBitUpdateTime = 34,
    kBitPeRatio1 = 35,
    kBitPeRatio2 = 36,
    kBitRefPrice = 37,
    kBitPhase = 38,
    kBitStrike = 39,
};

constexpr int64_t kTick = 100;            // 0.01 in units of 1/10000
constexpr int64_t kContractUnit = 10000;  // underlying units per option contract

}  // namespace

// Splits on ';' and cuts each entry at its last '.', so "600000.SH" gives ("600000", "SH").
// Entries with no dot, or with nothing before or after it, are dropped. The order and any
// duplicates of the text are kept.
std::vector<std::pair<std::string, std::string>> ParseCodeList(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> entries;
    qzbaselib::Split(text.c_str(), ';', entries, static_cast<int>(text.size()));
    for (const std::string& entry : entries) {
        const size_t dot = entry.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 >= entry.size()) continue;
        out.emplace_back(entry.substr(0, dot), entry.substr(dot + 1));
    }
    return out;
}

// Builds the value bytes and the mask together, since each put sets a bit and appends the value.
// Fields must therefore be appended in rising bit order. Most fields take 8 bytes, the suspended
// flag 1, the queue quantities 4 and the phase 8 raw characters. A stock without settlement or P/E
// values has 1 + 9*8 + 5*24 + 8 + 8 = 209 value bytes, and an option adds four 8-byte fields for
// 241.
std::string EncodeQuoteRecord(const Instrument& inst) {
    const Quote& q = inst.quote;
    const bool option = inst.kind == kKindOption;
    uint64_t mask = 0;
    std::string values;
    values.reserve(256);  // every field of the record at most
    auto put64 = [&](int bit, int64_t v) {
        mask |= uint64_t{1} << bit;
        PutLe<int64_t>(values, v);
    };
    // The suspended flag is always present and is written as one byte taken from the 32-bit
    // member.
    mask |= uint64_t{1} << kBitSuspended;
    PutU8(values, static_cast<uint8_t>(q.suspended));
    if (option) put64(kBitPreSettle, q.pre_settle);
    put64(kBitPreClose, q.pre_close);
    put64(kBitOpen, q.open);
    put64(kBitLast, q.last);
    put64(kBitVolume, q.volume);
    put64(kBitTurnover, q.turnover);
    put64(kBitUpper, q.upper_limit);
    put64(kBitLower, q.lower_limit);
    put64(kBitHigh, q.high);
    put64(kBitLow, q.low);
    if (option) put64(kBitOpenInterest, q.open_interest);
    // Level n (0-based) takes bits 12+4n to 15+4n, so the fifth level ends at bit 31 and bit 33
    // stays unused.
    for (int n = 0; n < 5; ++n) {
        const int base = kBitLevels + 4 * n;
        put64(base, q.bid[n]);
        put64(base + 1, q.ask[n]);
        mask |= uint64_t{1} << (base + 2);
        PutLe<int32_t>(values, q.bid_qty[n]);
        mask |= uint64_t{1} << (base + 3);
        PutLe<int32_t>(values, q.ask_qty[n]);
    }
    // Zero means absent for these three fields, so a true zero value is not sent.
    if (q.settlement != 0) put64(kBitSettlement, q.settlement);
    put64(kBitUpdateTime, q.update_time);
    if (q.pe_ratio1 != 0) put64(kBitPeRatio1, q.pe_ratio1);
    if (q.pe_ratio2 != 0) put64(kBitPeRatio2, q.pe_ratio2);
    if (option) put64(kBitRefPrice, q.ref_price);
    mask |= uint64_t{1} << kBitPhase;
    values.append(q.phase, sizeof q.phase);
    if (option) put64(kBitStrike, q.strike);

    std::string record;
    // The 22 fixed bytes are length 2, version 1, the two length bytes, flags 1 and the two 8-byte
    // masks.
    record.reserve(22 + inst.exchange.size() + inst.code.size() + values.size());
    PutU16(record, 0);  // length, filled below
    PutU8(record, 1);   // version
    PutU8(record, static_cast<uint8_t>(inst.exchange.size()));
    record += inst.exchange;
    PutU8(record, static_cast<uint8_t>(inst.code.size()));
    record += inst.code;
    // Flag bit 2 marks an option record.
    PutU8(record, option ? 0x04 : 0x00);
    PutLe<uint64_t>(record, mask);
    // The second mask is always zero, because no field uses a bit above 63.
    PutLe<uint64_t>(record, 0);
    record += values;
    // The length counts the whole record, including its own two bytes: an SH 600000 stock with 209
    // value bytes is 22 + 2 + 6 + 209 = 239 bytes.
    const uint16_t len = static_cast<uint16_t>(record.size());
    record[0] = static_cast<char>(len & 0xff);
    record[1] = static_cast<char>(len >> 8);
    return record;
}

Universe::Universe(const UniverseConfig& config) : Universe(config, nullptr) {}

// Both paths seed the generator the same way, so Advance on a supplied universe also repeats for a
// given seed. Supplied items skip name conversion and Build, and their order becomes the universe
// order. A later item with the same exchange and code replaces the earlier one in the index.
Universe::Universe(const UniverseConfig& config, const std::vector<Instrument>* items)
    : m_config(config), m_rng_state(0x9E3779B97F4A7C15ULL ^ config.seed) {
    if (items == nullptr) {
        for (const char* p : kPrefixUtf8) m_gbk_prefix.push_back(ToGbk(p));
        for (const char* s : kSuffixUtf8) m_gbk_suffix.push_back(ToGbk(s));
        Build();
        return;
    }
    m_items = *items;
    for (size_t i = 0; i < m_items.size(); ++i) {
        m_index[m_items[i].exchange + m_items[i].code] = i;
    }
    m_base = m_items;
}

// Returns the high 32 bits of each 64-bit output. Every call advances the shared state, so adding
// or removing any call changes every later value.
uint32_t Universe::Next() {
    // splitmix64: the same sequence on every platform for a given seed.
    uint64_t z = (m_rng_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

// The order SH stocks, SZ stocks, SH options, SZ options fixes which generator values each
// instrument gets, and reordering these calls changes every quote. The index and base copy come
// last so that they cover every generated item.
void Universe::Build() {
    AddStocks("SH", m_config.stocks_per_exchange);
    AddStocks("SZ", m_config.stocks_per_exchange);
    AddOptions("SH", m_config.options_per_exchange);
    AddOptions("SZ", m_config.options_per_exchange);
    for (size_t i = 0; i < m_items.size(); ++i) {
        m_index[m_items[i].exchange + m_items[i].code] = i;
    }
    m_base = m_items;
}

// Hands out codes from the main and growth boards in rising order with random gaps of 1 to 7, then
// from the overflow range one by one. When all three ranges are used up, the loop stops and fewer
// than count stocks are added.
void Universe::AddStocks(const std::string& exchange, int count) {
    const Range* ranges = exchange == "SH" ? kShStockRanges : kSzStockRanges;
    const int time_of_day = 93000000;  // 09:30:00.000
    const Range overflow = exchange == "SH" ? kShOverflowRange : kSzOverflowRange;
    int next_code[2] = {ranges[0].first, ranges[1].first};
    int next_overflow = overflow.first;
    for (int i = 0; i < count; ++i) {
        // Two thirds on the main board, the rest on the growth board.
        int r = (i % 3 == 2) ? 1 : 0;
        // If the preferred board is full, the other board is tried; r then also picks the 10 % or
        // 20 % price limit below.
        if (next_code[r] > ranges[r].last) r = 1 - r;
        int code = 0;
        if (next_code[r] <= ranges[r].last) {
            code = next_code[r];
            next_code[r] += 1 + static_cast<int>(Next() % 7);
        } else if (next_overflow <= overflow.last) {
            // Overflow codes get the main-board 10 % limit.
            r = 0;
            code = next_overflow++;
        } else {
            break;
        }

        Instrument inst;
        inst.exchange = exchange;
        inst.code = Pad(code, 6);
        // The SZ salt of 7 shifts the name walk, so stocks at the same position on the two
        // exchanges get different names.
        const size_t salt = exchange == "SH" ? 0 : 7;
        const size_t k = static_cast<size_t>(i) + salt;
        inst.name = m_gbk_prefix[k % m_gbk_prefix.size()] + m_gbk_suffix[k % m_gbk_suffix.size()];
        inst.kind = kKindStock;

        Quote& q = inst.quote;
        q.pre_close = (200 + static_cast<int64_t>(Next() % 19800)) * kTick;  // 2.00 .. 199.99
        const int64_t limit_pct = r == 1 ? 20 : 10;
        // Limits are rounded inward to whole ticks. A pre_close of 10.05 (100500) gives an upper
        // limit of 110550 rounded down to 110500 (11.05) and a lower limit of 90450 rounded up to
        // 90500 (9.05).
        q.upper_limit = (q.pre_close * (100 + limit_pct) / 100) / kTick * kTick;
        q.lower_limit = (q.pre_close * (100 - limit_pct) / 100 + kTick - 1) / kTick * kTick;
        // span is counted in ticks and is at least 10, since pre_close is at least 2.00. For
        // 100500 it is 50 ticks, so open and last stay within 0.50 of 10.05.
        const int64_t span = q.pre_close / 20 / kTick;  // up to 5 % either way
        q.open = q.pre_close + (static_cast<int64_t>(Next() % (2 * span + 1)) - span) * kTick;
        q.last = q.pre_close + (static_cast<int64_t>(Next() % (2 * span + 1)) - span) * kTick;
        // High and low reach up to four ticks beyond open and last, so last lies between them.
        q.high = std::max(q.open, q.last) + static_cast<int64_t>(Next() % 5) * kTick;
        q.low = std::min(q.open, q.last) - static_cast<int64_t>(Next() % 5) * kTick;
        // Volume is whole lots of 100, from 100 to 5,000,000; turnover is volume times last in
        // 1/10000 units.
        q.volume = (1 + static_cast<int64_t>(Next() % 50000)) * 100;
        q.turnover = q.volume * q.last;
        for (int n = 0; n < 5; ++n) {
            // The five levels sit one tick apart on each side of last, so the best bid is last
            // minus one tick.
            q.bid[n] = q.last - (n + 1) * kTick;
            q.ask[n] = q.last + (n + 1) * kTick;
            q.bid_qty[n] = static_cast<int32_t>((1 + Next() % 100) * 100);
            q.ask_qty[n] = static_cast<int32_t>((1 + Next() % 100) * 100);
        }
        // Appends the nine digits HHMMSSmmm to the date, so 20240315 becomes 20240315093000000.
        q.update_time = static_cast<int64_t>(m_config.trading_date) * 1000000000LL + time_of_day;
        std::memcpy(q.phase, "T111    ", 8);
        m_items.push_back(std::move(inst));
    }
}

// Options alternate between the exchange's two underlyings by i. Each underlying gets a call, then
// a put, and then moves up one strike step. For 50ETF at 25000, i 0 and 2 strike at 24000, i 4 and
// 6 at 24500, and i 8 and 10 at 25000.
void Universe::AddOptions(const std::string& exchange, int count) {
    const bool sh = exchange == "SH";
    const Underlying* unders = sh ? kShUnderlyings : kSzUnderlyings;
    // Contract numbers start at 10000001 on SH and 90000001 on SZ and rise by 1 to 3 per option.
    int number = sh ? 10000001 : 90000001;
    // Taken from trading_date in YYYYMMDD form: 20240315 gives month 3 and year 24.
    const int month = (m_config.trading_date / 100) % 100;
    const int year = (m_config.trading_date / 10000) % 100;
    for (int i = 0; i < count; ++i) {
        const Underlying& u = unders[i % 2];
        const bool call = (i / 2) % 2 == 0;
        const int step = i / 4;  // strike ladder around the underlying price
        const int64_t strike = (u.price / 500 * 500) + (step - 2) * 500;

        Instrument inst;
        inst.exchange = exchange;
        inst.code = std::to_string(number);
        number += 1 + static_cast<int>(Next() % 3);
        inst.kind = kKindOption;
        // The strike divided by 10 gives the text: 24000 becomes "02400" in the contract, as in
        // "510050C2403M02400", and 2400 in the name, whose month is not padded.
        const std::string strike_text = Pad(static_cast<int>(strike / 10), 5);
        inst.contract = std::string(u.code) + (call ? "C" : "P") + Pad(year, 2) + Pad(month, 2) +
                        "M" + strike_text;
        inst.name = ToGbk(std::string(u.short_utf8) + (call ? "购" : "沽") + std::to_string(month) +
                          "月" + std::to_string(strike / 10));

        Quote& q = inst.quote;
        // Premiums start from the intrinsic value, floored at zero, plus 100 to 999 units. A call
        // at 24000 on 25000 has intrinsic 1000 and a pre-settlement of 1100 to 1999.
        const int64_t intrinsic = call ? u.price - strike : strike - u.price;
        q.pre_settle = std::max<int64_t>(intrinsic, 0) + 100 + static_cast<int64_t>(Next() % 900);
        q.pre_close = q.pre_settle;
        q.open = q.pre_settle;
        // Options move in steps of one unit (0.0001), and last, low and every bid are floored at
        // 1.
        q.last = std::max<int64_t>(q.pre_settle + static_cast<int64_t>(Next() % 41) - 20, 1);
        q.high = std::max(q.open, q.last) + static_cast<int64_t>(Next() % 10);
        q.low = std::max<int64_t>(std::min(q.open, q.last) - static_cast<int64_t>(Next() % 10), 1);
        // The upper limit is pre-settlement plus a tenth of the underlying price, and the lower
        // limit is the smallest price, 1.
        q.upper_limit = q.pre_settle + u.price / 10;
        q.lower_limit = 1;
        q.volume = static_cast<int64_t>(Next() % 20000);
        // Option turnover counts per contract, so it is scaled by the contract unit.
        q.turnover = q.volume * q.last * kContractUnit;
        q.open_interest = static_cast<int64_t>(Next() % 100000);
        for (int n = 0; n < 5; ++n) {
            q.bid[n] = std::max<int64_t>(q.last - (n + 1), 1);
            q.ask[n] = q.last + (n + 1);
            q.bid_qty[n] = static_cast<int32_t>(1 + Next() % 50);
            q.ask_qty[n] = static_cast<int32_t>(1 + Next() % 50);
        }
        q.ref_price = q.last;
        q.strike = strike;
        q.update_time = static_cast<int64_t>(m_config.trading_date) * 1000000000LL + 93000000;
        std::memcpy(q.phase, "T111    ", 8);
        m_items.push_back(std::move(inst));
    }
}

// With a list, results follow the list's order, unknown pairs are skipped, and a pair named twice
// is copied twice. Kind and exchange still filter listed items. Without a list, every item is
// scanned in universe order.
std::vector<Instrument> Universe::Select(const QueryFilter& filter) const {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    std::vector<Instrument> out;
    auto accept = [&](const Instrument& inst) {
        if (filter.kind >= 0 && inst.kind != filter.kind) return false;
        if (!filter.exchange.empty() && inst.exchange != filter.exchange) return false;
        return true;
    };
    if (filter.has_list) {
        for (const auto& [code, exchange] : filter.list) {
            auto it = m_index.find(exchange + code);
            if (it != m_index.end() && accept(m_items[it->second]))
                out.push_back(m_items[it->second]);
        }
        return out;
    }
    for (const Instrument& inst : m_items) {
        if (accept(inst)) out.push_back(inst);
    }
    return out;
}

bool Universe::Find(const std::string& exchange, const std::string& code, Instrument& out) const {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    // The key is exchange then code, e.g. "SH600000"; out is left untouched when the key is
    // absent.
    auto it = m_index.find(exchange + code);
    if (it == m_index.end()) return false;
    out = m_items[it->second];
    return true;
}

size_t Universe::Size() const {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return m_items.size();
}

// Each instrument draws its values in a fixed order, so the state after n calls depends only on
// the seed, the items and n.
void Universe::Advance() {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    for (Instrument& inst : m_items) {
        Quote& q = inst.quote;
        const int64_t tick = inst.kind == kKindOption ? 1 : kTick;
        // A step is -2 to +2 ticks and is clamped to the limits, so high and low only widen.
        const int64_t move = (static_cast<int64_t>(Next() % 5) - 2) * tick;
        q.last = std::min(std::max(q.last + move, q.lower_limit), q.upper_limit);
        q.high = std::max(q.high, q.last);
        q.low = std::min(q.low, q.last);
        // Stocks trade 100 to 2000 shares per step and options 1 to 20 contracts.
        const int64_t traded = inst.kind == kKindOption ? 1 + Next() % 20 : (1 + Next() % 20) * 100;
        q.volume += traded;
        q.turnover += traded * q.last * (inst.kind == kKindOption ? kContractUnit : 1);
        for (int n = 0; n < 5; ++n) {
            // The book is rebuilt around the new last at the instrument's tick. Bids stop at 1,
            // and queue quantities are kept.
            q.bid[n] = std::max<int64_t>(q.last - (n + 1) * tick, 1);
            q.ask[n] = q.last + (n + 1) * tick;
        }
        // Three seconds per step, carried into minutes and hours.
        int64_t t = q.update_time % 1000000000LL;
        const int64_t date = q.update_time / 1000000000LL;
        // t holds HHMMSSmmm: 093058000 splits into 9, 30, 58 and 0, and three seconds later
        // becomes 093101000.
        int64_t ms = t % 1000, s = (t / 1000) % 100, m = (t / 100000) % 100, h = t / 10000000;
        s += 3;
        if (s >= 60) {
            s -= 60;
            if (++m >= 60) {
                m = 0;
                // At midnight the hour wraps to 0 while the date part stays the same.
                if (++h >= 24) h = 0;
            }
        }
        t = ((h * 100 + m) * 100 + s) * 1000 + ms;
        q.update_time = date * 1000000000LL + t;
    }
}

}  // namespace quotefront
