// bmq_data_v3_t: one decoded quote record, also the snapshot kept per
// instrument in the quote cache. Prices and amounts are integers in units of
// 1/10000; the mask tells which value fields are present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "md/instrument_kind.h"
#include "md/md_layer.h"

namespace velmor {

// The value fields of a record, by mask bit (0..39).
struct QuoteFields {
    uint32_t suspended = 0;          // 0
    int64_t preSettlementPrice = 0;  // 1
    int64_t preClosePrice = 0;       // 2
    int64_t openPrice = 0;           // 3
    int64_t latestPrice = 0;         // 4
    int64_t tradeQty = 0;            // 5
    int64_t turnover = 0;            // 6
    int64_t upperLimitPrice = 0;     // 7
    int64_t lowerLimitPrice = 0;     // 8
    int64_t highestPrice = 0;        // 9
    int64_t lowestPrice = 0;         // 10
    int64_t openInterest = 0;        // 11
    int64_t bidPrice[5] = {};        // 12 + 4(n-1)
    int64_t askPrice[5] = {};        // 13 + 4(n-1)
    int32_t bidQty[5] = {};          // 14 + 4(n-1)
    int32_t askQty[5] = {};          // 15 + 4(n-1)
    int64_t settlementPrice = 0;     // 32
    int64_t closePrice = 0;          // 33
    int64_t updateTime = 0;          // 34, YYYYMMDDHHMMSSmmm
    int64_t peRatio1 = 0;            // 35
    int64_t peRatio2 = 0;            // 36
    int64_t dynamicRefPrice = 0;     // 37
    char tradingPhase[8] = {};       // 38
    int64_t execPrice = 0;           // 39
};

static_assert(std::is_trivially_copyable_v<QuoteFields> && std::is_standard_layout_v<QuoteFields>,
              "value fields are copied and located as plain bytes");
static_assert(sizeof(QuoteFields) == offsetof(QuoteFields, execPrice) + sizeof(int64_t) &&
                  sizeof(QuoteFields) % 8 == 0,
              "the value fields are whole words with no tail padding");

// Copy and clear of the value fields word by word: a block of this size
// goes faster as plain moves than as the string instructions a struct
// assignment of it becomes.
inline void CopyQuoteFields(QuoteFields& dst, const QuoteFields& src) {
    auto* to = reinterpret_cast<unsigned char*>(&dst);
    const auto* from = reinterpret_cast<const unsigned char*>(&src);
#pragma GCC unroll 64
    for (size_t i = 0; i < sizeof(QuoteFields); i += 8) {
        uint64_t w;
        std::memcpy(&w, from + i, 8);
        std::memcpy(to + i, &w, 8);
    }
}

inline void ClearQuoteFields(QuoteFields& dst) {
    auto* to = reinterpret_cast<unsigned char*>(&dst);
#pragma GCC unroll 64
    for (size_t i = 0; i < sizeof(QuoteFields); i += 8) {
        const uint64_t zero = 0;
        std::memcpy(to + i, &zero, 8);
    }
}

// Every member of a record but its texts: plain values that copy as one
// block.
struct QuoteValues : QuoteFields {
    InstrumentKind kind = InstrumentKind::kNone;
    uint8_t flags = 0;  // bit 0 index, bit 2 option
    uint64_t mask = 0;  // bit b: value field b present
    uint64_t mask2 = 0;
    double recvTime = 0;  // seconds since 1970 UTC; 0 unless receive stamps are on
    // Monotonic nanoseconds when the push that brought the record was read, for the sampled
    // latency figure: set for the first push and one push in 16; 0 for the others and for
    // records that did not come with a push (snapshots of the quote-information query).
    int64_t recvMonoNs = 0;
};

static_assert(std::is_trivially_copyable_v<QuoteValues>, "a record's values copy as one block");

struct bmq_data_v3_t : QuoteValues {
    std::string exchange;    // exchange ID
    std::string code;        // security code
    std::string shortName;   // from quote information only
    std::string contractID;  // option contract code, from quote information

    QuoteValues& Values() { return *this; }
    const QuoteValues& Values() const { return *this; }
    QuoteFields& Fields() { return *this; }
    const QuoteFields& Fields() const { return *this; }

    // Back to the initial state: texts empty, kind kNone, everything else 0.
    // The texts keep their storage, so a recycled record that takes a long
    // name again does not allocate.
    void Reset() {
        // The value fields start all zero.
        ClearQuoteFields(Fields());
        kind = InstrumentKind::kNone;
        flags = 0;
        mask = 0;
        mask2 = 0;
        recvTime = 0;
        recvMonoNs = 0;
        exchange.clear();
        code.clear();
        shortName.clear();
        contractID.clear();
    }
};

}  // namespace velmor
