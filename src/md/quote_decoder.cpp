#include "md/quote_decoder.h"

#include <cstring>

namespace velmor {

namespace {

uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t ReadU64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The depth level (0..4) and column (0 bid price, 1 ask price, 2 bid
// quantity, 3 ask quantity) of a bit in 12..31.
int DepthLevel(int bit) { return (bit - 12) / 4; }
int DepthColumn(int bit) { return (bit - 12) % 4; }

// Stores the value of bit read from p (QuoteValueWireSize(bit) bytes).
void StoreValue(bmq_data_v3_t& r, int bit, const unsigned char* p) {
    if (bit >= 12 && bit <= 31) {
        const int level = DepthLevel(bit);
        switch (DepthColumn(bit)) {
            case 0:
                r.bidPrice[level] = static_cast<int64_t>(ReadU64(p));
                return;
            case 1:
                r.askPrice[level] = static_cast<int64_t>(ReadU64(p));
                return;
            case 2:
                r.bidQty[level] = static_cast<int32_t>(ReadU32(p));
                return;
            default:
                r.askQty[level] = static_cast<int32_t>(ReadU32(p));
                return;
        }
    }
    const int64_t v = bit == 0 || bit == 38 ? 0 : static_cast<int64_t>(ReadU64(p));
    switch (bit) {
        case 0:
            r.suspended = p[0];
            break;
        case 1:
            r.preSettlementPrice = v;
            break;
        case 2:
            r.preClosePrice = v;
            break;
        case 3:
            r.openPrice = v;
            break;
        case 4:
            r.latestPrice = v;
            break;
        case 5:
            r.tradeQty = v;
            break;
        case 6:
            r.turnover = v;
            break;
        case 7:
            r.upperLimitPrice = v;
            break;
        case 8:
            r.lowerLimitPrice = v;
            break;
        case 9:
            r.highestPrice = v;
            break;
        case 10:
            r.lowestPrice = v;
            break;
        case 11:
            r.openInterest = v;
            break;
        case 32:
            r.settlementPrice = v;
            break;
        case 33:
            r.closePrice = v;
            break;
        case 34:
            r.updateTime = v;
            break;
        case 35:
            r.peRatio1 = v;
            break;
        case 36:
            r.peRatio2 = v;
            break;
        case 37:
            r.dynamicRefPrice = v;
            break;
        case 38:
            std::memcpy(r.tradingPhase, p, sizeof(r.tradingPhase));
            break;
        case 39:
            r.execPrice = v;
            break;
        default:
            break;
    }
}

}  // namespace

size_t QuoteValueWireSize(int bit) {
    if (bit == 0) return 1;
    if (bit >= 12 && bit <= 31 && DepthColumn(bit) >= 2) return 4;
    if (bit >= 1 && bit < kQuoteValueFields) return 8;
    return 0;
}

size_t QuoteValueBytes(uint64_t mask) {
    size_t total = 0;
    for (int bit = 0; bit < kQuoteValueFields; ++bit) {
        if ((mask >> bit) & 1) total += QuoteValueWireSize(bit);
    }
    return total;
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
        const unsigned char* v = p + values_at;
        for (int bit = 0; bit < kQuoteValueFields; ++bit) {
            if (((known >> bit) & 1) == 0) continue;
            StoreValue(record, bit, v);
            v += QuoteValueWireSize(bit);
        }
        record.mask = known;
        ++result.records;
        fn(record, context);
    }
    return result;
}

void CopyQuoteValue(bmq_data_v3_t& dst, const bmq_data_v3_t& src, int bit) {
    if (bit >= 12 && bit <= 31) {
        const int level = DepthLevel(bit);
        switch (DepthColumn(bit)) {
            case 0:
                dst.bidPrice[level] = src.bidPrice[level];
                return;
            case 1:
                dst.askPrice[level] = src.askPrice[level];
                return;
            case 2:
                dst.bidQty[level] = src.bidQty[level];
                return;
            default:
                dst.askQty[level] = src.askQty[level];
                return;
        }
    }
    switch (bit) {
        case 0:
            dst.suspended = src.suspended;
            break;
        case 1:
            dst.preSettlementPrice = src.preSettlementPrice;
            break;
        case 2:
            dst.preClosePrice = src.preClosePrice;
            break;
        case 3:
            dst.openPrice = src.openPrice;
            break;
        case 4:
            dst.latestPrice = src.latestPrice;
            break;
        case 5:
            dst.tradeQty = src.tradeQty;
            break;
        case 6:
            dst.turnover = src.turnover;
            break;
        case 7:
            dst.upperLimitPrice = src.upperLimitPrice;
            break;
        case 8:
            dst.lowerLimitPrice = src.lowerLimitPrice;
            break;
        case 9:
            dst.highestPrice = src.highestPrice;
            break;
        case 10:
            dst.lowestPrice = src.lowestPrice;
            break;
        case 11:
            dst.openInterest = src.openInterest;
            break;
        case 32:
            dst.settlementPrice = src.settlementPrice;
            break;
        case 33:
            dst.closePrice = src.closePrice;
            break;
        case 34:
            dst.updateTime = src.updateTime;
            break;
        case 35:
            dst.peRatio1 = src.peRatio1;
            break;
        case 36:
            dst.peRatio2 = src.peRatio2;
            break;
        case 37:
            dst.dynamicRefPrice = src.dynamicRefPrice;
            break;
        case 38:
            std::memcpy(dst.tradingPhase, src.tradingPhase, sizeof(dst.tradingPhase));
            break;
        case 39:
            dst.execPrice = src.execPrice;
            break;
        default:
            break;
    }
}

}  // namespace velmor
