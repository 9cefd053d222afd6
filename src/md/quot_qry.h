// The available-quote query (function "QE0053") sent for the application:
// the session text that carries the request across the asynchronous run, the
// answer records built from the parsed rows, and the steps of the internal
// query that precedes a subscription (names into the quote cache, then the
// snapshot items decoded and delivered as market data).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VelmorMdApi/meriq_md_records.h"
#include "md/md_layer.h"
#include "md/quote_cache.h"
#include "md/quote_info_parser.h"
#include "md/quote_record_pool.h"

namespace velmor {

// Starts the application's query on sess: function "QE0053", tag 1332 the
// kind, tag 599 the exchange of r when it is not empty (bounded by its
// field).
bool BuildAvQuotQryRequest(HANDLE_SESSION sess, InstrumentKind kind, const MERIQReqQuotQryField& r);
// Starts the internal query on sess: function "QE0053", tag 1332 the kind,
// tag 1185 the list when not empty, or tag 599 the exchange when not null,
// tag 9020 "1" for real-time quotes and "0" otherwise.
bool BuildQuoteInfoQuery(HANDLE_SESSION sess, InstrumentKind kind, const std::string& list,
                         const char* exchange, bool realtime);

// "requestID|accountID" (decimal request ID).
std::string MakeQuotQrySessText(int request_id, const char* account_id);

struct QuotQrySession {
    int requestID = 0;
    std::string accountID;
};
// Splits a session text at the first '|': the decimal number before it and
// the text after it (empty without a '|').
QuotQrySession ParseQuotQrySessText(const char* text);

// One answer of the query: the record and whether it is the last one.
struct QuotQryAnswer {
    std::unique_ptr<MERIQRspQuotQryField> record;
    bool isLast = false;
};
// The answers for the rows in order, isLast on the last one only; no rows,
// no answers. Texts are cut to their fields (account 20, exchange 2, code
// 10, name 20 characters).
std::vector<QuotQryAnswer> BuildQuotQryAnswers(const QuotQrySession& session,
                                               const std::vector<quote_info_t>& rows);

// The error record of a query that failed: request ID, session ID (the
// instance number), account (at most 20 characters), errorID -20 and text
// (at most 1023 characters).
void MakeQuotQryError(int request_id, int session_id, const std::string& account, const char* text,
                      MERIQSECRspInfoField* out);

// The answer of the internal query: every row's lines enter cache
// (UpdateQuoteInfo) first, then "MERIQSECMdApiImp::HandleQInfo count:%i" is
// logged and each row's item (read into a 4096-byte buffer; rows whose item
// cannot be read are skipped) is decoded, merged and handed to dispatch as
// pooled records of kind. Returns the number of records
// dispatched.
int HandleQInfoRows(QInfoRows& rows, InstrumentKind kind, QuoteCache& cache, QuoteRecordPool& pool,
                    bool stamp_receive_time, const std::shared_ptr<Logger>& logger, const void* api,
                    const std::function<void(std::shared_ptr<bmq_data_v3_t>)>& dispatch);

}  // namespace velmor
