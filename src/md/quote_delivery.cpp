/*
 * Converts a merged quote record into the application's stock or option depth record, builds the
 * INFO delivery log line and hands the record to the application's callback. FillStockRecord and
 * FillSOPRecord zero the whole record, add their kind's own fields, then let FillStatic and
 * FillShared copy the common parts, scaling every integer price by 1/10000. DeliverQuote chooses
 * the record type by kind and builds the log line from the filled record before the callback runs.
 * It appends that line after the callback returns. QuotePriceText and the piece copy in
 * QuoteDeliveryLogText give printf's text without printf whenever the price allows it; every other
 * price goes through snprintf.
 */
#include "md/quote_delivery.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace velmor {

namespace {

// Example: 123450 gives 12.345 and -5 gives -0.0005.
double Price(int64_t v) { return static_cast<double>(v) / 10000.0; }

template <size_t N>
void CopyText(char (&dst)[N], const std::string& src, size_t max_chars) {
    // The copy is limited both by the cut and by the field, so dst always ends in a terminator.
    // For example, a 12-character code with a cut of 10 into an 11-byte field keeps its first 10
    // characters.
    const size_t n = std::min(std::min(src.size(), max_chars), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

void FillStatic(const bmq_data_v3_t& p, MERIQStaticDataField& st) {
    CopyText(st.securityID, p.code, 10);
    CopyText(st.securityName, p.shortName, 20);
    // The trading day is derived from the update time, not taken from a separate field.
    st.tradingDay = QuoteTradingDay(p.updateTime);
    CopyText(st.exchangeID, p.exchange, 2);
    st.preClosePrice = Price(p.preClosePrice);
    st.openPrice = Price(p.openPrice);
    st.upperLimitPrice = Price(p.upperLimitPrice);
    st.lowerLimitPrice = Price(p.lowerLimitPrice);
}

void FillShared(const bmq_data_v3_t& p, MERIQSharedDataField& sh) {
    sh.latestPrice = Price(p.latestPrice);
    sh.turnover = Price(p.turnover);
    sh.highestPrice = Price(p.highestPrice);
    sh.lowestPrice = Price(p.lowestPrice);
    sh.tradeQty = p.tradeQty;
    QuoteUpdateTimeText(p.updateTime, sh.updateTime, sizeof(sh.updateTime));
    // These pointer tables let one loop fill the named level fields: entry n of each table is
    // level n + 1.
    double* bid_prices[5] = {&sh.bidPrice1, &sh.bidPrice2, &sh.bidPrice3, &sh.bidPrice4,
                             &sh.bidPrice5};
    double* ask_prices[5] = {&sh.askPrice1, &sh.askPrice2, &sh.askPrice3, &sh.askPrice4,
                             &sh.askPrice5};
    long long* bid_qtys[5] = {&sh.bidQty1, &sh.bidQty2, &sh.bidQty3, &sh.bidQty4, &sh.bidQty5};
    long long* ask_qtys[5] = {&sh.askQty1, &sh.askQty2, &sh.askQty3, &sh.askQty4, &sh.askQty5};
    for (int n = 0; n < 5; ++n) {
        *bid_prices[n] = Price(p.bidPrice[n]);
        *bid_qtys[n] = p.bidQty[n];
        *ask_prices[n] = Price(p.askPrice[n]);
        *ask_qtys[n] = p.askQty[n];
    }
    // All bytes of tradingPhase are copied as they are and no terminator is added, so
    // tradingPhaseCode must hold at least sizeof(p.tradingPhase) bytes.
    std::memcpy(sh.tradingPhaseCode, p.tradingPhase, sizeof(p.tradingPhase));
}

}  // namespace

int QuoteTradingDay(int64_t update_time) {
    // Dividing by 10^9 drops the nine digits HHMMSSmmm, and the modulo keeps the eight digits that
    // remain below. Example: 112345678093015123 gives 12345678.
    return static_cast<int>((update_time / 1000000000) % 100000000);
}

void QuoteUpdateTimeText(int64_t update_time, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    // Example: t = 93015123 gives 93015123 / 10000000 = 9, 930 % 100 = 30, 93015 % 100 = 15 and
    // 123, which prints as "09:30:15.123".
    const int t = static_cast<int>(update_time % 1000000000);
    char text[64];
    size_t n = 0;
    if (t >= 0) {
        // Every part is in range: fixed digits, as the format below makes them.
        const unsigned u = static_cast<unsigned>(t);
        // t is below 10^9, so the hour part u / 10000000 is at most 99 and always fits two digits.
        char* q = PutFixedDigits(text, u / 10000000, 2);
        *q++ = ':';
        q = PutFixedDigits(q, (u / 100000) % 100, 2);
        *q++ = ':';
        q = PutFixedDigits(q, (u / 1000) % 100, 2);
        *q++ = '.';
        q = PutFixedDigits(q, u % 1000, 3);
        n = static_cast<size_t>(q - text);
    } else {
        // A negative time makes the parts negative, so snprintf itself produces the signs and
        // widths of the format.
        std::snprintf(text, sizeof(text), "%02i:%02i:%02i.%03i", t / 10000000, (t / 100000) % 100,
                      (t / 1000) % 100, t % 1000);
        n = std::strlen(text);
    }
    // The text is cut to size - 1 characters so that the terminator fits; a size of 1 yields an
    // empty string.
    n = std::min(n, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

size_t QuoteRecvTimeText(double recv_time, char* out) {
    int64_t micros = 0;
    // A value below 1, zero included, counts as unset and is replaced by the realtime clock.
    if (recv_time < 1) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        micros = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    } else {
        micros = std::llround(recv_time * 1e6);
    }
    // The time is split into whole seconds and a microsecond remainder. Example: 1.5 gives 1500000
    // microseconds, that is 1 second and 500000 microseconds.
    return LocalTimeText(micros / 1000000, static_cast<int>(micros % 1000000), out);
}

bool QuotePriceText(double price, char* out, size_t* length) {
    // A price is a whole number of ten-thousandths divided by 10000.0. Below
    // 1e9 the double is then so close to that decimal value that only a
    // fourth decimal of 5 (a tie, decided by the binary value) can round
    // differently from the decimal value; those and every other value are
    // left to the caller's printf.
    if (!(std::fabs(price) < 1e9)) return false;
    const long long n = std::llround(price * 10000.0);
    // Decoding n must give back the same double. If it does not, the price is not a whole number
    // of ten-thousandths and is left to printf.
    if (static_cast<double>(n) / 10000.0 != price) return false;
    const long long a = n < 0 ? -n : n;
    if (a % 10 == 5) return false;
    // The fourth decimal rounds the value to thousandths. Example: a = 123456 gives 12345 + 1 =
    // 12346, printed as 12.346; a = 123454 gives 12345, printed as 12.345.
    const long long thousandths = a / 10 + (a % 10 > 5 ? 1 : 0);
    char* q = out;
    // signbit also sees -0.0 and tiny negatives such as -0.0001, so these print as "-0.000", as
    // printf prints them.
    if (std::signbit(price)) *q++ = '-';
    // Below 1e9 the whole part has at most nine digits, so with the sign, the point and three
    // decimals the text stays far below the 31-byte bound.
    q = std::to_chars(q, out + 31, thousandths / 1000).ptr;
    *q++ = '.';
    q = PutFixedDigits(q, static_cast<unsigned>(thousandths % 1000), 3);
    *length = static_cast<size_t>(q - out);
    return true;
}

size_t QuoteDeliveryLogText(const char* recv_time_text, const MERIQStaticDataField& st,
                            const MERIQSharedDataField& sh, char* out, size_t size) {
    // With a zero size nothing is written, not even a terminator.
    if (size == 0) return 0;
    char price[32];
    size_t price_length = 0;
    if (!QuotePriceText(sh.latestPrice, price, &price_length)) {
        const int n = std::snprintf(
            out, size, "recv_time:%s update_time:%s secid:%s excid:%s price:%0.3lf", recv_time_text,
            sh.updateTime, st.securityID, st.exchangeID, sh.latestPrice);
        // snprintf returns the length the full line would have had. The result is clamped to what
        // was actually written, and a negative error return counts as 0.
        return std::min(static_cast<size_t>(std::max(n, 0)), size - 1);
    }
    // The same line without printf: the texts are terminated within their
    // fields (the filling cuts them), the receive time within its buffer.
    struct Piece {
        const char* text;
        size_t length;
    };
    const Piece pieces[] = {
        {"recv_time:", 10},    {recv_time_text, std::strlen(recv_time_text)},
        {" update_time:", 13}, {sh.updateTime, strnlen(sh.updateTime, sizeof(sh.updateTime))},
        {" secid:", 7},        {st.securityID, strnlen(st.securityID, sizeof(st.securityID))},
        {" excid:", 7},        {st.exchangeID, strnlen(st.exchangeID, sizeof(st.exchangeID))},
        {" price:", 7},        {price, price_length},
    };
    size_t used = 0;
    for (const Piece& piece : pieces) {
        // Each piece is cut to the room left, so used never passes size - 1. Once the buffer is
        // full, the later pieces add nothing.
        const size_t n = std::min(piece.length, size - 1 - used);
        std::memcpy(out + used, piece.text, n);
        used += n;
    }
    out[used] = '\0';
    return used;
}

void FillStockRecord(const bmq_data_v3_t& p, MERIQStockDepthMarketDataField* out) {
    // Zeroing first leaves every field that is not set below at zero, including the stock-specific
    // fields that p does not fill.
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    out->specificData.peRatio1 = Price(p.peRatio1);
    out->specificData.peRatio2 = Price(p.peRatio2);
    FillStatic(p, out->staticData);
    FillShared(p, out->sharedData);
}

void FillSOPRecord(const bmq_data_v3_t& p, MERIQSOPDepthMarketDataField* out) {
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    MERIQSOPSpecificDataField& sop = out->specificData;
    CopyText(sop.contractID, p.contractID, 19);
    sop.execPrice = Price(p.execPrice);
    sop.preSettlementPrice = Price(p.preSettlementPrice);
    sop.settlementPrice = Price(p.settlementPrice);
    sop.openInterest = p.openInterest;
    // The auction reference price of the option record is taken from dynamicRefPrice.
    sop.auctionReferencePrice = Price(p.dynamicRefPrice);
    FillStatic(p, out->staticData);
    FillShared(p, out->sharedData);
}

void DeliverQuote(MERIQSECMdSpi* spi, const std::shared_ptr<Logger>& logger, const void* api,
                  const bmq_data_v3_t& p) {
    if (spi == nullptr) return;
    // The log line is made before the call: the application gets a writable
    // record and may leave its texts unterminated. It is not made at all
    // when the log's level drops it.
    const bool write_line = logger && logger->GetLevel() <= kLogInfo;
    char recv_time[kTimeTextSize];
    char line[kDeliveryLineSize];
    size_t length = 0;
    // Only kOption selects the option record; every other kind becomes a stock record.
    if (p.kind == InstrumentKind::kOption) {
        MERIQSOPDepthMarketDataField sop;
        FillSOPRecord(p, &sop);
        if (write_line) {
            QuoteRecvTimeText(p.recvTime, recv_time);
            length =
                QuoteDeliveryLogText(recv_time, sop.staticData, sop.sharedData, line, sizeof line);
        }
        spi->OnSOPMarketData(&sop);
    } else {
        MERIQStockDepthMarketDataField stock;
        FillStockRecord(p, &stock);
        if (write_line) {
            QuoteRecvTimeText(p.recvTime, recv_time);
            length = QuoteDeliveryLogText(recv_time, stock.staticData, stock.sharedData, line,
                                          sizeof line);
        }
        spi->OnStockMarketData(&stock);
    }
    // length and line hold meaningful content only under write_line, the same condition that
    // filled them.
    if (write_line) logger->Append(api, kLogInfo, line, length);
}

}  // namespace velmor
