// Quote record decoder on arbitrary bytes (a push item as the messaging
// client hands it over), from an exact-size heap copy so that any read past
// the end leaves the block. Every decoded record is merged into a quote
// cache and filled into both depth records, as the delivery path does, and
// its delivery log line is checked against printf's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "md/quote_cache.h"
#include "md/quote_decoder.h"
#include "md/quote_delivery.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::unique_ptr<char[]> copy(new char[size]);
    if (size > 0) std::memcpy(copy.get(), data, size);
    QuoteCache cache;
    auto pool = std::make_shared<QuoteRecordPool>();
    const QuoteDecodeResult result = decode(
        copy.get(), size,
        [&](const bmq_data_v3_t& r, void*) {
            if (r.exchange.size() > kQuoteMaxExchangeLength ||
                r.code.size() > kQuoteMaxCodeLength || (r.mask & ~kQuoteKnownMask) != 0) {
                __builtin_trap();
            }
            auto merged = onQuoteRecord(
                cache, *pool, (r.flags & 1) != 0 ? InstrumentKind::kOption : InstrumentKind::kStock,
                r, false);
            MERIQStockDepthMarketDataField stock;
            FillStockRecord(*merged, &stock);
            MERIQSOPDepthMarketDataField sop;
            FillSOPRecord(*merged, &sop);
            if (std::strlen(stock.sharedData.updateTime) >= sizeof(stock.sharedData.updateTime)) {
                __builtin_trap();
            }
            // The delivery line, written without printf where it can be,
            // is printf's to the byte.
            const char* recv = "2024-03-15 09:30:15.123456";
            char line[kDeliveryLineSize], want[kDeliveryLineSize];
            const size_t n =
                QuoteDeliveryLogText(recv, stock.staticData, stock.sharedData, line, sizeof line);
            std::snprintf(want, sizeof want,
                          "recv_time:%s update_time:%s secid:%s excid:%s price:%0.3lf", recv,
                          stock.sharedData.updateTime, stock.staticData.securityID,
                          stock.staticData.exchangeID, stock.sharedData.latestPrice);
            if (std::strlen(line) != n || std::strcmp(line, want) != 0) __builtin_trap();
        },
        nullptr);
    // Each record takes at least the smallest record's bytes.
    if (static_cast<size_t>(result.records + result.skipped) * kQuoteRecordMinLength > size) {
        __builtin_trap();
    }
    return 0;
}
