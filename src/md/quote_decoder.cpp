#include "md/quote_decoder.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace velmor {

namespace {

uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t ReadU64(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
}

uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The quantity columns of the five depth levels (bits 14, 15, 18, 19, ...,
// 30, 31): 4 bytes on the wire and in the record.
constexpr uint64_t kQuantityMask = uint64_t{0xCCCCC} << 12;

// Where the value of a mask bit lives in a record and how many bytes it
// takes there. On the wire every value has its record size except bit 0
// (1 byte on the wire, a uint32_t in the record).
struct ValueField {
    uint16_t offset;
    uint8_t size;
};

constexpr std::array<ValueField, kQuoteValueFields> MakeValueFields() {
    std::array<ValueField, kQuoteValueFields> f{};
    f[0] = {offsetof(QuoteFields, suspended), 4};
    const size_t plain[] = {
        offsetof(QuoteFields, preSettlementPrice), offsetof(QuoteFields, preClosePrice),
        offsetof(QuoteFields, openPrice),          offsetof(QuoteFields, latestPrice),
        offsetof(QuoteFields, tradeQty),           offsetof(QuoteFields, turnover),
        offsetof(QuoteFields, upperLimitPrice),    offsetof(QuoteFields, lowerLimitPrice),
        offsetof(QuoteFields, highestPrice),       offsetof(QuoteFields, lowestPrice),
        offsetof(QuoteFields, openInterest)};
    for (int bit = 1; bit <= 11; ++bit) f[bit] = {static_cast<uint16_t>(plain[bit - 1]), 8};
    for (int level = 0; level < 5; ++level) {
        const int bit = 12 + 4 * level;
        f[bit] = {static_cast<uint16_t>(offsetof(QuoteFields, bidPrice) + 8 * level), 8};
        f[bit + 1] = {static_cast<uint16_t>(offsetof(QuoteFields, askPrice) + 8 * level), 8};
        f[bit + 2] = {static_cast<uint16_t>(offsetof(QuoteFields, bidQty) + 4 * level), 4};
        f[bit + 3] = {static_cast<uint16_t>(offsetof(QuoteFields, askQty) + 4 * level), 4};
    }
    const size_t tail[] = {
        offsetof(QuoteFields, settlementPrice), offsetof(QuoteFields, closePrice),
        offsetof(QuoteFields, updateTime),      offsetof(QuoteFields, peRatio1),
        offsetof(QuoteFields, peRatio2),        offsetof(QuoteFields, dynamicRefPrice),
        offsetof(QuoteFields, tradingPhase),    offsetof(QuoteFields, execPrice)};
    for (int bit = 32; bit <= 39; ++bit) f[bit] = {static_cast<uint16_t>(tail[bit - 32]), 8};
    return f;
}

constexpr std::array<ValueField, kQuoteValueFields> kValueFields = MakeValueFields();

static_assert(sizeof(QuoteFields::suspended) == 4 && sizeof(QuoteFields::bidQty[0]) == 4 &&
                  sizeof(QuoteFields::tradingPhase) == 8 && sizeof(QuoteFields::execPrice) == 8,
              "the field table's sizes are those of the record");

// Bits set in x, without relying on a population-count instruction.
size_t CountBits(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
}

unsigned char* Bytes(QuoteFields& v) { return reinterpret_cast<unsigned char*>(&v); }
const unsigned char* Bytes(const QuoteFields& v) {
    return reinterpret_cast<const unsigned char*>(&v);
}

// Stores the values of the bits of known (bits 0..39) read from v in
// increasing bit order; the caller has checked that they lie in the record.
void StoreValues(QuoteFields& r, uint64_t known, const unsigned char* v) {
    if (known & 1) {
        r.suspended = v[0];
        ++v;
        known &= ~uint64_t{1};
    }
    unsigned char* const base = Bytes(r);
    while (known != 0) {
        const ValueField f = kValueFields[std::countr_zero(known)];
        known &= known - 1;
        if (f.size == 8) {
            const uint64_t x = ReadU64(v);
            std::memcpy(base + f.offset, &x, 8);
            v += 8;
        } else {
            const uint32_t x = ReadU32(v);
            std::memcpy(base + f.offset, &x, 4);
            v += 4;
        }
    }
}

}  // namespace

size_t QuoteValueWireSize(int bit) {
    if (bit < 0 || bit >= kQuoteValueFields) return 0;
    if (bit == 0) return 1;
    return kValueFields[bit].size;
}

size_t QuoteValueBytes(uint64_t mask) {
    mask &= kQuoteKnownMask;
    return (mask & 1) + 4 * CountBits(mask & kQuantityMask) +
           8 * CountBits(mask & ~kQuantityMask & ~uint64_t{1});
}

QuoteDecodeResult decode(const char* buffer, size_t length, const QuoteRecordFn& fn,
                         void* context) {
    QuoteDecodeResult result;
    if (buffer == nullptr) return result;
    const auto* base = reinterpret_cast<const unsigned char*>(buffer);
    size_t offset = 0;
    bmq_data_v3_t record;
    while (offset < length) {
        const size_t left = length - offset;
        if (left < 2) {
            result.end = QuoteDecodeEnd::kNoLengthField;
            break;
        }
        const unsigned char* p = base + offset;
        const size_t record_length = ReadU16(p);
        // A length below the smallest record would never advance (0) or
        // would make the header reads leave the record: the framing is lost.
        if (record_length < kQuoteRecordMinLength) {
            result.end = QuoteDecodeEnd::kLengthTooShort;
            break;
        }
        if (record_length > left) {
            result.end = QuoteDecodeEnd::kLengthBeyondEnd;
            break;
        }
        if (p[2] == 0) {
            result.end = QuoteDecodeEnd::kVersionZero;
            break;
        }
        offset += record_length;

        const size_t l1 = p[3];
        // p[4 + l1] (L2) lies inside the record: 4 + 7 < 22.
        if (l1 > kQuoteMaxExchangeLength) {
            ++result.skipped;
            continue;
        }
        const size_t l2 = p[4 + l1];
        if (l2 > kQuoteMaxCodeLength) {
            ++result.skipped;
            continue;
        }
        const size_t values_at = kQuoteRecordMinLength + l1 + l2;
        // The exchange, the code, the flags and both masks must lie inside
        // the record before any of them is read.
        if (values_at > record_length) {
            ++result.skipped;
            continue;
        }
        const uint64_t wire_mask = ReadU64(p + 6 + l1 + l2);
        const uint64_t known = wire_mask & kQuoteKnownMask;
        if (QuoteValueBytes(known) > record_length - values_at) {
            ++result.skipped;
            continue;
        }

        record.Reset();
        record.exchange.assign(reinterpret_cast<const char*>(p + 4), l1);
        record.code.assign(reinterpret_cast<const char*>(p + 5 + l1), l2);
        record.flags = p[5 + l1 + l2];
        StoreValues(record, known, p + values_at);
        record.mask = known;
        ++result.records;
        fn(record, context);
    }
    return result;
}

void MergeQuoteValues(QuoteFields& dst, const QuoteFields& src, uint64_t mask) {
    mask &= kQuoteKnownMask;
    unsigned char* const to = Bytes(dst);
    const unsigned char* const from = Bytes(src);
    while (mask != 0) {
        const ValueField f = kValueFields[std::countr_zero(mask)];
        mask &= mask - 1;
        if (f.size == 8) {
            std::memcpy(to + f.offset, from + f.offset, 8);
        } else {
            std::memcpy(to + f.offset, from + f.offset, 4);
        }
    }
}

}  // namespace velmor
