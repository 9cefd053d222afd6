/*
 * Produces a deterministic quote walk where every step's quote depends only on the universe seed,
 * the instrument's universe index, the step number and the previous quote. StepQuote hashes those
 * inputs once and takes the price move, the traded lots and the book quantities from different
 * bits of that hash. WalkInstrument and StreamInstrument recompute from the base instrument on
 * each call. StreamWalker keeps one current instrument per selected slot, so its Next calls must
 * run in stream order to reach the same quotes. SelectByCondition checks only base instruments
 * against the condition.
 */
#include "quote_walk.h"

#include <algorithm>

#include "condition.h"

namespace quotefront {

namespace {

constexpr int64_t kStockTick = 100;  // 0.01 in units of 1/10000
constexpr int64_t kContractUnit = 10000;
constexpr int64_t kStepMs = 10;
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// Scrambles the bits of z so that nearby seeds, indices and steps give unrelated hashes.
uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// YYYYMMDDHHMMSSmmm plus ms, wrapping at midnight of the same date.
int64_t AddMs(int64_t stamp, int64_t ms) {
    const int64_t date = stamp / 1000000000LL;
    // For example, t = 235959995 is 23:59:59.995; adding 10 ms gives day_ms 86400005, which wraps
    // to 5, so the result keeps the date with time 000000005.
    const int64_t t = stamp % 1000000000LL;
    int64_t day_ms =
        ((t / 10000000) * 3600 + ((t / 100000) % 100) * 60 + (t / 1000) % 100) * 1000 + t % 1000;
    day_ms = (day_ms + ms) % kDayMs;
    const int64_t h = day_ms / 3600000, m = (day_ms / 60000) % 60, s = (day_ms / 1000) % 60;
    return date * 1000000000LL + ((h * 100 + m) * 100 + s) * 1000 + day_ms % 1000;
}

}  // namespace

Quote StepQuote(const Instrument& inst, const Quote& prev, uint32_t seed, size_t index,
                uint64_t step) {
    // The index is mixed separately, so two instruments at the same step under the same seed still
    // move independently.
    const uint64_t h = Mix(0x9E3779B97F4A7C15ULL * (seed + 1) ^ Mix(index * 0x632BE59BD9B4E019ULL) ^
                           (step * 0xD6E8FEB86659FD93ULL));
    const bool option = inst.kind == kKindOption;
    const int64_t tick = option ? 1 : kStockTick;
    Quote q = prev;
    // h % 5 yields a move of -2 to +2 ticks; a stock tick is 0.01 and an option tick is one unit
    // of 1/10000.
    const int64_t move = (static_cast<int64_t>(h % 5) - 2) * tick;
    // The floor of at least 1 keeps the price positive when lower_limit is zero. Taking
    // max(upper_limit, floor) keeps the clamp range non-empty if upper_limit lies below the floor.
    const int64_t floor = std::max<int64_t>(q.lower_limit, 1);
    q.last = std::min(std::max(q.last + move, floor), std::max(q.upper_limit, floor));
    q.high = std::max(q.high, q.last);
    q.low = std::min(q.low, q.last);
    // One to 20 lots are traded per step, counted as round lots of 100 shares for a stock and as
    // contracts for an option.
    const int64_t lots = 1 + static_cast<int64_t>((h >> 8) % 20);
    const int64_t traded = option ? lots : lots * 100;
    q.volume += traded;
    q.turnover += traded * q.last * (option ? kContractUnit : 1);
    for (int n = 0; n < 5; ++n) {
        q.bid[n] = std::max<int64_t>(q.last - (n + 1) * tick, 1);
        q.ask[n] = q.last + (n + 1) * tick;
        // Each level reads its own 4-bit slice of h, from bits 16 to 35, so r is 0 to 15. The ask
        // uses r ^ 5, so it usually differs from the bid. For example, r = 0 gives bid 1 and ask
        // 6, times 100 for a stock.
        const uint64_t r = (h >> (16 + 4 * n)) & 0xF;
        q.bid_qty[n] = option ? static_cast<int32_t>(1 + r) : static_cast<int32_t>((1 + r) * 100);
        q.ask_qty[n] =
            option ? static_cast<int32_t>(1 + (r ^ 5)) : static_cast<int32_t>((1 + (r ^ 5)) * 100);
    }
    if (option) q.ref_price = q.last;
    q.update_time = AddMs(q.update_time, kStepMs);
    return q;
}

Instrument WalkInstrument(const Universe& universe, size_t index, uint64_t step) {
    Instrument inst = universe.BaseAt(index);
    // The cost is linear in step, and step 0 returns the base instrument unchanged.
    for (uint64_t s = 1; s <= step; ++s) {
        inst.quote = StepQuote(inst, inst.quote, universe.Seed(), index, s);
    }
    return inst;
}

Instrument StreamInstrument(const Universe& universe, const std::vector<size_t>& sel, uint64_t k) {
    // sel must be non-empty. For example, with three selected instruments and k = 7, this returns
    // sel[1] at step 3.
    return WalkInstrument(universe, sel[k % sel.size()], k / sel.size() + 1);
}

std::string StreamRecord(const Universe& universe, const std::vector<size_t>& sel, uint64_t k) {
    return EncodeQuoteRecord(StreamInstrument(universe, sel, k));
}

StreamWalker::StreamWalker(const Universe& universe, std::vector<size_t> sel)
    : m_universe(universe), m_sel(std::move(sel)) {
    m_cur.reserve(m_sel.size());
    for (size_t i : m_sel) m_cur.push_back(universe.BaseAt(i));
}

const Instrument& StreamWalker::Next() {
    // This uses the same slot and step mapping as StreamInstrument. The slot's stored quote is at
    // step - 1 only if every earlier record was taken in order.
    const size_t slot = static_cast<size_t>(m_next % m_sel.size());
    const uint64_t step = m_next / m_sel.size() + 1;
    Instrument& inst = m_cur[slot];
    inst.quote = StepQuote(inst, inst.quote, m_universe.Seed(), m_sel[slot], step);
    ++m_next;
    return inst;
}

std::vector<size_t> SelectByCondition(const Universe& universe, const Condition& condition) {
    std::vector<size_t> out;
    for (size_t i = 0; i < universe.Size(); ++i) {
        const Instrument& inst = universe.BaseAt(i);
        const std::string key = inst.exchange + inst.code;
        ConditionSubject subject;
        subject.instrument = key;
        subject.exchange = inst.exchange;
        int64_t number = 0;
        // An empty code leaves number at 0.
        for (char c : inst.code) {
            // A code with any non-digit gets -1. Checking the bound before the multiply keeps
            // number below about 1e12, so it cannot overflow.
            if (c < '0' || c > '9' || number > 100000000000LL) {
                number = -1;
                break;
            }
            number = number * 10 + (c - '0');
        }
        subject.number = number;
        if (condition.Matches(subject)) out.push_back(i);
    }
    return out;
}

}  // namespace quotefront
