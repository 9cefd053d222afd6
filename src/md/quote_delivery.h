// Turning a merged quote snapshot into the application's depth records and
// handing it over. Prices and amounts are integers in units of 1/10000 and
// become doubles (conversion to double, then division by 10000.0); the
// update-time value YYYYMMDDHHMMSSmmm gives the trading day and the
// "HH:MM:SS.mmm" text. Texts are cut to their field (exchange 2, code 10,
// name 20, contract 19 characters).
#pragma once

#include <memory>
#include <string>

#include "VelmorMdApi/meriq_md_records.h"
#include "VelmorMdApi/meriq_md_spi.h"
#include "log/api_logger.h"
#include "md/bmq_data.h"
#include "md/md_layer.h"

namespace velmor {

// Zeroes out and fills it from p (stock part, static part, shared part).
void FillStockRecord(const bmq_data_v3_t& p, MERIQStockDepthMarketDataField* out);
// Zeroes out and fills it from p (option part, static part, shared part).
void FillSOPRecord(const bmq_data_v3_t& p, MERIQSOPDepthMarketDataField* out);

// (update time / 10^9) mod 10^8: YYYYMMDD.
int QuoteTradingDay(int64_t update_time);
// "%02i:%02i:%02i.%03i" of update time mod 10^9, cut to size - 1 characters.
void QuoteUpdateTimeText(int64_t update_time, char* out, size_t size);
// recvTime (seconds since 1970) as local time "YYYY-MM-DD hh:mm:ss.uuuuuu"
// into out (kTimeTextSize bytes); the current time when recv_time is below
// 1. Returns the length.
size_t QuoteRecvTimeText(double recv_time, char* out);
// printf's "%.3f" of a price (a whole number of ten-thousandths divided by
// 10000.0, below 1e9 in size) into out (at least 32 bytes, not terminated),
// its length in *length. False, writing nothing, for any value it cannot
// render exactly as printf would: those go to printf.
bool QuotePriceText(double price, char* out, size_t* length);
// The delivery log line keeps at most kDeliveryLineSize - 1 characters.
constexpr size_t kDeliveryLineSize = 256;
// The delivery log line "recv_time:%s update_time:%s secid:%s excid:%s
// price:%0.3lf" into out (NUL-terminated, cut to size - 1); returns the
// length.
size_t QuoteDeliveryLogText(const char* recv_time_text, const MERIQStaticDataField& st,
                            const MERIQSharedDataField& sh, char* out, size_t size);

// Delivers one record: an option to OnSOPMarketData, any other kind to
// OnStockMarketData, then (logger not null) the delivery line at INFO. A null
// spi drops the record. Exceptions of the application pass through to the
// caller (the worker or the messaging client's thread).
void DeliverQuote(MERIQSECMdSpi* spi, const std::shared_ptr<Logger>& logger, const void* api,
                  const bmq_data_v3_t& p);

}  // namespace velmor
