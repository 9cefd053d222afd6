/*
 * Builds the available-quote requests (function "QE0053", kind in tag 1332) and turns their
 * answers into records. The request ID and account travel as one session text, made before the
 * request and split again when the answer arrives. The answer then becomes answer records, or one
 * error record. The internal answer is handled in two passes: names into the cache first, then
 * each row's item decoded into pooled records for dispatch.
 */
#include "md/quot_qry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "md/quote_decoder.h"

namespace velmor {

namespace {

// Copies the smallest of src_len, max_chars and N - 1 characters and always writes the terminating
// zero. For src "ABCDE", max_chars 2 and N 8 it writes "AB" and a zero. With n 0, src is not read.
template <size_t N>
void CopyText(char (&dst)[N], const char* src, size_t src_len, size_t max_chars) {
    const size_t n = std::min(std::min(src_len, max_chars), N - 1);
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

template <size_t N>
void CopyText(char (&dst)[N], const std::string& src, size_t max_chars) {
    CopyText(dst, src.data(), src.size(), max_chars);
}

}  // namespace

bool BuildAvQuotQryRequest(HANDLE_SESSION sess, InstrumentKind kind,
                           const MERIQReqQuotQryField& r) {
    if (!Fix_CreateReq(sess, "QE0053") || !Fix_SetLong(sess, 1332, KindNumber(kind))) return false;
    // strnlen bounded by the field's size stops at the field's end even without a terminator. An
    // empty exchange sets no tag 599 and still succeeds.
    const std::string exchange(r.exchangeID, strnlen(r.exchangeID, sizeof(r.exchangeID)));
    return exchange.empty() || Fix_SetItem(sess, 599, exchange.c_str());
}

bool BuildQuoteInfoQuery(HANDLE_SESSION sess, InstrumentKind kind, const std::string& list,
                         const char* exchange, bool realtime) {
    // Each call short-circuits: the first that fails returns false and no later tag is set.
    if (!Fix_CreateReq(sess, "QE0053") || !Fix_SetLong(sess, 1332, KindNumber(kind))) return false;
    if (!list.empty() && !Fix_SetItem(sess, 1185, list.c_str())) return false;
    if (exchange != nullptr && !Fix_SetItem(sess, 599, exchange)) return false;
    return Fix_SetItem(sess, 9020, realtime ? "1" : "0");
}

std::string MakeQuotQrySessText(int request_id, const char* account_id) {
    std::string text = std::to_string(request_id);
    text.push_back('|');
    // Request 7 with account "ACC1" gives "7|ACC1"; a null account gives "7|".
    if (account_id != nullptr) text.append(account_id, strnlen(account_id, 21));
    return text;
}

QuotQrySession ParseQuotQrySessText(const char* text) {
    QuotQrySession s;
    if (text == nullptr) return s;
    // strtol stops at the '|', so "7|ACC1" gives 7, and text without leading digits gives 0. The
    // account is everything after the first bar, later bars included.
    s.requestID = static_cast<int>(std::strtol(text, nullptr, 10));
    const char* bar = std::strchr(text, '|');
    if (bar != nullptr) s.accountID = bar + 1;
    return s;
}

std::vector<QuotQryAnswer> BuildQuotQryAnswers(const QuotQrySession& session,
                                               const std::vector<quote_info_t>& rows) {
    std::vector<QuotQryAnswer> answers(rows.size());
    for (size_t j = 0; j < rows.size(); ++j) {
        answers[j].record = std::make_unique<MERIQRspQuotQryField>();
        MERIQRspQuotQryField& r = *answers[j].record;
        // Zeroing first leaves every field not set below at 0, and the bytes after each text zero.
        std::memset(static_cast<void*>(&r), 0, sizeof(r));
        r.requestID = session.requestID;
        CopyText(r.accountID, session.accountID, 20);
        CopyText(r.exchangeID, rows[j].exchange, 2);
        CopyText(r.securityID, rows[j].code, 10);
        CopyText(r.securityName, rows[j].shortName, 20);
        answers[j].isLast = j + 1 == rows.size();
    }
    return answers;
}

void MakeQuotQryError(int request_id, int session_id, const std::string& account, const char* text,
                      MERIQSECRspInfoField* out) {
    MERIQSECRspInfoField& info = *out;
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    info.requestID = request_id;
    info.sessionID = session_id;
    CopyText(info.accountID, account, 20);
    info.errorID = -20;
    // A null text keeps errorMsg empty from the zeroing above.
    if (text != nullptr) CopyText(info.errorMsg, text, std::strlen(text), 1023);
}

int HandleQInfoRows(QInfoRows& rows, InstrumentKind kind, QuoteCache& cache, QuoteRecordPool& pool,
                    bool stamp_receive_time, const std::shared_ptr<Logger>& logger, const void* api,
                    const std::function<void(std::shared_ptr<bmq_data_v3_t>)>& dispatch) {
    // Names enter the cache before any item is decoded, so each merged snapshot below copies out
    // its short name and contract ID.
    ParseQInfo(rows, logger, api, [&cache](const quote_info_t& q) { cache.UpdateQuoteInfo(q); });
    const int64_t n = rows.Count();
    ApiLog(logger, api, kLogInfo, "MERIQSECMdApiImp::HandleQInfo count:%i", static_cast<int>(n));
    int dispatched = 0;
    const QuoteRecordFn per_record = [&](const bmq_data_v3_t& r, void*) {
        dispatch(onQuoteRecord(cache, pool, kind, r, stamp_receive_time));
        ++dispatched;
    };
    char item[kQInfoBufferSize];
    for (int64_t index = 0; index < n; ++index) {
        // The buffer is cleared for each row and size goes in as its capacity. A row that cannot
        // be read, or whose size falls outside 1..kQInfoBufferSize, is skipped.
        std::memset(item, 0, sizeof(item));
        int size = kQInfoBufferSize;
        if (!rows.GetItemBuf(item, &size, static_cast<int>(index))) continue;
        if (size <= 0 || size > kQInfoBufferSize) continue;
        decode(item, static_cast<size_t>(size), per_record, nullptr);
    }
    // Counts records handed to dispatch, not rows, so skipped rows make it smaller than n.
    return dispatched;
}

}  // namespace velmor
