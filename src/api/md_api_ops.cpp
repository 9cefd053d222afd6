// The operations of MERIQSECMdApiImp that talk to the quote server: login
// and logout, the available-quote query, the eight subscription operations
// (handed to the QuoteFeed) and the delivery of the feed's records.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "account/account_session.h"
#include "account/login.h"
#include "api/md_api_imp.h"
#include "md/quot_qry.h"
#include "md/quote_delivery.h"
#include "md/quote_info_parser.h"

namespace velmor {

namespace {

// Reads the session's error text into a zero-filled buffer one byte longer than capacity, while
// telling Fix_GetErrMsg only of capacity bytes. The byte at index capacity is set to zero again
// afterwards. With a capacity of 256, the 257-byte buffer therefore always holds a terminated
// string of at most 256 characters, and the result stops at the first zero.
std::string SessionError(HANDLE_SESSION sess, int capacity) {
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1, '\0');
    int size = capacity;
    Fix_GetErrMsg(sess, buffer.data(), &size);
    buffer[static_cast<size_t>(capacity)] = '\0';
    return std::string(buffer.data());
}

// The text of a fixed char array, up to its terminator or its end.
template <size_t N>
std::string Field(const char (&text)[N]) {
    // strnlen is bounded by N. A char[8] holding "ABC" then zeros gives "ABC", and a full char[8]
    // with no zero gives all eight characters without reading past the array.
    return std::string(text, strnlen(text, N));
}

const char* QueryKindName(InstrumentKind kind) {
    // Used only in log text: every kind other than kOption is named "stock".
    return kind == InstrumentKind::kOption ? "option" : "stock";
}

}  // namespace

// --- login and logout ---

int MERIQSECMdApiImp::ReqStockUserLogin(MERIQSECReqUserLoginField* r) {
    // The three login entries differ only in the LoginKind handed to Login, which travels in the
    // queued LoginMsg and in the result log line.
    return Login(LoginKind::kStock, r);
}
int MERIQSECMdApiImp::ReqSOPUserLogin(MERIQSECReqUserLoginField* r) {
    return Login(LoginKind::kOption, r);
}
int MERIQSECMdApiImp::ReqFASLUserLogin(MERIQSECReqUserLoginField* r) {
    return Login(LoginKind::kMargin, r);
}
int MERIQSECMdApiImp::ReqStockUserLogout(MERIQSECReqUserLogoutField* r) {
    // Logout cancels option subscriptions only for kOption, so the stock and margin logouts both
    // cancel the stock subscriptions.
    return Logout(LoginKind::kStock, r);
}
int MERIQSECMdApiImp::ReqSOPUserLogout(MERIQSECReqUserLogoutField* r) {
    return Logout(LoginKind::kOption, r);
}
int MERIQSECMdApiImp::ReqFASLUserLogout(MERIQSECReqUserLogoutField* r) {
    return Logout(LoginKind::kMargin, r);
}

int MERIQSECMdApiImp::Login(LoginKind kind, MERIQSECReqUserLoginField* r) {
    InFlight guard(this);
    // A null request or an unset SPI returns -1 with no log line. A missing connection is told
    // apart by -20 and a warning.
    if (r == nullptr || m_spi.load() == nullptr) return -1;
    HANDLE_CONN conn = m_conn.load();
    if (conn == nullptr) {
        ApiLog(m_logger, this, kLogWarn, "%s", LoginNotConnectedText(*r).c_str());
        return -20;
    }
    ApiLog(m_logger, this, kLogInfo, "%s", LoginRequestText(FormattedAddress(), *r).c_str());

    // The configuration is read anew on each login. Missing keys fall back to the version "5.1.1",
    // the app name "VelmorMdApi" (passed through LoginAppName with the request) and an empty NoZIP
    // value. Both settings are applied before the account login is sent.
    ApiGlobals& globals = ApiGlobals::Instance();
    const IniFile ini = globals.ReadConfig(m_logger, this);
    const std::string version = ApiGlobals::Value(ini, "VelmorMdApi", "AppVersion", "5.1.1");
    const std::string name =
        LoginAppName(*r, ApiGlobals::Value(ini, "VelmorMdApi", "AppName", "VelmorMdApi"));
    Fix_SetAppInfo(name.c_str(), version.c_str());
    const std::string nozip = ApiGlobals::Value(ini, "FixApi", "NoZIP", "");
    Fix_SetOption("fixapi-nozip", LoginNoZipOption(nozip, r->compressFlag));

    // A negative code marks a failed login; error holds its text, and the code also picks the log
    // level below.
    const AccountSession::LoginAnswer answer = m_account.Login(conn, *r);
    const int64_t code = answer.code;
    const std::string& error = answer.error;
    ApiLog(m_logger, this, code < 0 ? kLogError : kLogInfo, "%s",
           LoginResultText(kind, static_cast<int>(code), error, answer.trading_date).c_str());
    // On failure the application gets a LoginMsg carrying only error info and no response record.
    // The call returns -21, and the account session is not told of a login.
    if (code < 0) {
        LoginMsg msg;
        msg.kind = kind;
        msg.info = std::make_unique<MERIQSECRspInfoField>();
        MakeLoginError(*r, m_instance, error, msg.info.get());
        PushAsyncMsg(std::move(msg));
        return -21;
    }
    // On success the response is queued before m_account records the login. A return of 0 only
    // means the response was queued; the application sees it when the asynchronous queue delivers
    // it.
    LoginMsg msg;
    msg.kind = kind;
    msg.rsp = std::make_unique<MERIQSECRspUserLoginField>();
    MakeLoginResponse(*r, m_instance, msg.rsp.get());
    PushAsyncMsg(std::move(msg));
    m_account.LoggedIn(*r);
    return 0;
}

int MERIQSECMdApiImp::Logout(LoginKind kind, MERIQSECReqUserLogoutField* r) {
    InFlight guard(this);
    HANDLE_CONN conn = m_conn.load();
    // Both pointers are printed as hex integers, so a zero in either shows which check failed.
    if (r == nullptr || conn == nullptr) {
        ApiLog(m_logger, this, kLogError,
               "logout error, nullptr == pReqUserLogoutField || 0 == hconn_, "
               "pReqUserLogoutField:%llx hconn_:%llx",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r)),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(conn)));
        return -1;
    }
    std::string mismatch;
    // When the account session refuses the logout, it writes the reason into mismatch. Nothing is
    // cancelled or queued, and -1 is returned.
    if (!m_account.LogoutAllowed(*r, &mismatch)) {
        ApiLog(m_logger, this, kLogError, "%s", mismatch.c_str());
        return -1;
    }
    m_feed->CancelAll(kind == LoginKind::kOption ? InstrumentKind::kOption
                                                 : InstrumentKind::kStock);
    LogoutMsg msg;
    msg.kind = kind;
    msg.rsp = std::make_unique<MERIQSECRspUserLogoutField>();
    MakeLogoutResponse(*r, msg.rsp.get());
    PushAsyncMsg(std::move(msg));
    // The application sees the end of its session after the response; the
    // connection itself stays open.
    PushAsyncMsg(ConnectMsg{true, 0});
    return 0;
}

// --- available-quote query ---

int MERIQSECMdApiImp::ReqStockAvailableQuotQry(MERIQReqQuotQryField* r) {
    return ReqAvQuotQry(InstrumentKind::kStock, r);
}
int MERIQSECMdApiImp::ReqSOPAvailableQuotQry(MERIQReqQuotQryField* r) {
    return ReqAvQuotQry(InstrumentKind::kOption, r);
}

int MERIQSECMdApiImp::ReqAvQuotQry(InstrumentKind kind, MERIQReqQuotQryField* r) {
    InFlight guard(this);
    const char* kind_name = QueryKindName(kind);
    // Without a request there is no request id to answer with, so the only results are a log line
    // and -1; no error message is queued.
    if (r == nullptr) {
        ApiLog(m_logger, this, kLogError,
               "ReqAvQuotQry(type:%s) error, nullptr == pReqQuotQryField.", kind_name);
        return -1;
    }
    // The account is read before the connection check so that the log line below can name it.
    const std::string account = Field(r->accountID);
    HANDLE_CONN conn = m_conn.load();
    if (conn == nullptr) {
        ApiLog(m_logger, this, kLogError,
               "ReqAvQuotQry(type:%s) error:no login, requestID:%li accountID:%s exchangeID:%s.",
               kind_name, static_cast<long>(r->requestID), account.c_str(),
               Field(r->exchangeID).c_str());
        return -1;
    }
    // Each query gets its own session, and it is released on both the success and the failure path
    // below.
    HANDLE_SESSION sess = Fix_AllocateSession(conn);
    if (sess == nullptr) {
        ApiLog(m_logger, this, kLogError,
               "ReqAvQuotQry(type:%s) Fix_AllocateSession error, hconn_:%llx.", kind_name,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(conn)));
        return -1;
    }
    // The reply arrives later through a static callback, so the session carries what that callback
    // needs. Its text holds the request id and account, parsed back by ParseQuotQrySessText, and
    // its data holds this instance.
    Fix_SetSessText(sess, MakeQuotQrySessText(r->requestID, account.c_str()).c_str());
    Fix_SetSessData(sess, this);
    Fix_SetReplyCallback(sess, kind == InstrumentKind::kOption
                                   ? &MERIQSECMdApiImp::HandleReqSopAvQuotQry
                                   : &MERIQSECMdApiImp::HandleReqStkAvQuotQry);
    // The run is started only if the request was built. On success the answer comes through the
    // reply callback, and the call returns 0.
    if (BuildAvQuotQryRequest(sess, kind, *r) && Fix_AsyncRun(sess)) {
        Fix_ReleaseSession(sess);
        return 0;
    }
    // The error text is read before the session is released. A failed build and a failed run both
    // return -1 and queue an error QuotQryMsg, so the application also gets an error answer
    // carrying the request id.
    const std::string error = SessionError(sess, 256);
    ApiLog(m_logger, this, kLogError, "ReqStockAvailableQuotQry Fix_AsyncRun error:%s.",
           error.c_str());
    QuotQryMsg msg;
    msg.kind = kind;
    msg.info = std::make_unique<MERIQSECRspInfoField>();
    MakeQuotQryError(r->requestID, m_instance, account, error.c_str(), msg.info.get());
    PushAsyncMsg(std::move(msg));
    Fix_ReleaseSession(sess);
    return -1;
}

void MERIQSECMdApiImp::HandleReqStkAvQuotQry(HANDLE_CONN, HANDLE_SESSION sess, int64_t) {
    // The instance comes back from the session data set when the query was sent. With none there
    // is no instance logger, so the process-wide logger records the failure.
    auto* self = static_cast<MERIQSECMdApiImp*>(Fix_GetSessData(sess));
    if (self == nullptr) {
        ApiLog(ApiGlobals::Instance().ProcessLogger(), nullptr, kLogFatal,
               "MERIQSECMdApiImp::HandleReqStkAvQuotQry Fix_GetSessData return null.");
        return;
    }
    self->HandleReqAvQuotQry(sess, InstrumentKind::kStock);
}

void MERIQSECMdApiImp::HandleReqSopAvQuotQry(HANDLE_CONN, HANDLE_SESSION sess, int64_t) {
    auto* self = static_cast<MERIQSECMdApiImp*>(Fix_GetSessData(sess));
    if (self == nullptr) {
        ApiLog(ApiGlobals::Instance().ProcessLogger(), nullptr, kLogFatal,
               "MERIQSECMdApiImp::HandleReqSopAvQuotQry Fix_GetSessData return null.");
        return;
    }
    // Same path as the stock handler, with the kind fixed to kOption.
    self->HandleReqAvQuotQry(sess, InstrumentKind::kOption);
}

void MERIQSECMdApiImp::HandleReqAvQuotQry(HANDLE_SESSION sess, InstrumentKind kind) {
    // The call is told of 127 bytes and the last byte is zeroed afterwards, so the parser always
    // gets a terminated string.
    char text[128] = {};
    int size = sizeof(text) - 1;
    Fix_GetSessText(sess, text, &size);
    text[sizeof(text) - 1] = '\0';
    const QuotQrySession session = ParseQuotQrySessText(text);
    const int64_t code = Fix_GetCode(sess);
    // A negative code answers the query with an error message carrying the request id and account
    // recovered from the session text; no rows are read.
    if (code < 0) {
        const std::string error = SessionError(sess, 256);
        QuotQryMsg msg;
        msg.kind = kind;
        msg.info = std::make_unique<MERIQSECRspInfoField>();
        MakeQuotQryError(session.requestID, m_instance, session.accountID, error.c_str(),
                         msg.info.get());
        PushAsyncMsg(std::move(msg));
        ApiLog(m_logger, this, kLogError,
               "MERIQSECMdApiImp::HandleReqAvQuotQry(%s) error, code:%lld errmsg:%s",
               kind == InstrumentKind::kOption ? "sop" : "stock", static_cast<long long>(code),
               error.c_str());
        return;
    }
    std::vector<quote_info_t> rows;
    FixSessionRows reader(sess);
    // ParseQInfo reads the reply rows through the session reader and hands each parsed row to the
    // lambda, which collects them in order.
    ParseQInfo(reader, m_logger, this, [&rows](const quote_info_t& q) { rows.push_back(q); });
    // answers[j] is paired with rows[j]: the loop runs over the answer count and indexes rows with
    // it, so BuildQuotQryAnswers must return no more answers than rows. Each row updates the
    // feed's quote cache before its answer is queued, and isLast marks the answer that closes the
    // query.
    std::vector<QuotQryAnswer> answers = BuildQuotQryAnswers(session, rows);
    for (size_t j = 0; j < answers.size(); ++j) {
        m_feed->Cache().UpdateQuoteInfo(rows[j]);
        QuotQryMsg msg;
        msg.kind = kind;
        msg.is_last = answers[j].isLast;
        msg.rsp = std::move(answers[j].record);
        PushAsyncMsg(std::move(msg));
    }
}

// --- subscriptions ---

SubAnswerFn MERIQSECMdApiImp::AnswerFn(InstrumentKind kind, bool unsubscribe) {
    // Every subscription answer, including one for a lost subscription, becomes a SubMsg on the
    // asynchronous queue rather than a direct callback. The lambda captures this, so it must not
    // be called once the instance is gone.
    return [this, kind, unsubscribe](std::unique_ptr<MERIQSECSpecificInstrumentField> r,
                                     std::unique_ptr<MERIQSECRspInfoField> info) {
        SubMsg msg;
        msg.kind = kind;
        msg.unsubscribe = unsubscribe;
        msg.rsp = std::move(r);
        msg.info = std::move(info);
        PushAsyncMsg(std::move(msg));
    };
}

void MERIQSECMdApiImp::FeedSink::SubscriptionLost(
    InstrumentKind kind, std::unique_ptr<MERIQSECSpecificInstrumentField> record,
    std::unique_ptr<MERIQSECRspInfoField> info) {
    // A lost subscription is reported as a subscribe answer (unsubscribe false) of its kind,
    // carrying the info the feed supplies.
    m_api->AnswerFn(kind, false)(std::move(record), std::move(info));
}

int MERIQSECMdApiImp::SubscribeStockMarketData(char* ids[], int count, int request_id) {
    InFlight guard(this);
    // The eight subscription entries only pick the kind and the matching answer function. The
    // QuoteFeed does the work, and its return value is passed straight through. Unsubscribe
    // entries pass true, so their answers are queued as unsubscribe responses.
    return m_feed->Subscribe(InstrumentKind::kStock, ids, count, request_id,
                             AnswerFn(InstrumentKind::kStock, false));
}
int MERIQSECMdApiImp::SubscribeSOPMarketData(char* ids[], int count, int request_id) {
    InFlight guard(this);
    return m_feed->Subscribe(InstrumentKind::kOption, ids, count, request_id,
                             AnswerFn(InstrumentKind::kOption, false));
}
int MERIQSECMdApiImp::UnSubscribeStockMarketData(char* ids[], int count, int request_id) {
    InFlight guard(this);
    return m_feed->Unsubscribe(InstrumentKind::kStock, ids, count, request_id,
                               AnswerFn(InstrumentKind::kStock, true));
}
int MERIQSECMdApiImp::UnSubscribeSOPMarketData(char* ids[], int count, int request_id) {
    InFlight guard(this);
    return m_feed->Unsubscribe(InstrumentKind::kOption, ids, count, request_id,
                               AnswerFn(InstrumentKind::kOption, true));
}
int MERIQSECMdApiImp::SubscribeStockMarketDataByExchange(char* exchange, int request_id) {
    InFlight guard(this);
    return m_feed->SubscribeByExchange(InstrumentKind::kStock, exchange, request_id,
                                       AnswerFn(InstrumentKind::kStock, false));
}
int MERIQSECMdApiImp::SubscribeSOPMarketDataByExchange(char* exchange, int request_id) {
    InFlight guard(this);
    return m_feed->SubscribeByExchange(InstrumentKind::kOption, exchange, request_id,
                                       AnswerFn(InstrumentKind::kOption, false));
}
int MERIQSECMdApiImp::UnSubscribeStockMarketDataByExchange(char* exchange, int request_id) {
    InFlight guard(this);
    return m_feed->UnsubscribeByExchange(InstrumentKind::kStock, exchange, request_id,
                                         AnswerFn(InstrumentKind::kStock, true));
}
int MERIQSECMdApiImp::UnSubscribeSOPMarketDataByExchange(char* exchange, int request_id) {
    InFlight guard(this);
    return m_feed->UnsubscribeByExchange(InstrumentKind::kOption, exchange, request_id,
                                         AnswerFn(InstrumentKind::kOption, true));
}

// --- delivery of market data ---

void MERIQSECMdApiImp::DispatchQuote(std::shared_ptr<bmq_data_v3_t> record) {
    // With an asynchronous receive callback, the record goes to the queue and this thread returns
    // at once; otherwise it is delivered on this thread.
    if (m_async_recv_callback) {
        PushMarketData(std::move(record));
        // A warning is considered only when a queue limit is set and the conflated total has moved
        // since the last warning. With 40 counted at the last warning and 40 now, nothing is
        // called; at 55 WarnConflation runs, and it limits itself to one line a second.
        if (m_config.max_queued_quotes > 0 && ConflatedQuotes() != m_conflated_warned.load()) {
            WarnConflation();
        }
        return;
    }
    DeliverHere(*record);
}

void MERIQSECMdApiImp::DeliverHere(const bmq_data_v3_t& record) {
    // Delivered on the calling thread (the messaging client's for pushes).
    CallbackScope scope;
    // An exception thrown by the application's callback is caught and logged, so it never reaches
    // the calling thread. Counting runs inside the same guard.
    try {
        CountDelivery(record);
        DeliverQuote(m_spi.load(), m_logger, this, record);
    } catch (const std::exception& e) {
        ApiLog(m_logger, this, kLogError,
               "MERIQSECMdApiImp catch an exception from the market data call back, what:%s",
               e.what());
    } catch (...) {
        ApiLog(m_logger, this, kLogError,
               "MERIQSECMdApiImp catch an exception from the market data call back, what:unknown");
    }
}

void MERIQSECMdApiImp::WarnConflation() {
    // Milliseconds of the monotonic clock, so changes to the wall clock cannot block or repeat the
    // warning.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = m_conflation_warn_ms.load();
    // Zero means no warning has been written yet. Otherwise a warning at 5000 ms blocks any until
    // 6000: at 5600 the difference of 600 returns here, and at 6100 the call goes on.
    if (last != 0 && now - last < 1000) return;
    // Of several threads queueing at once, one writes the line.
    if (!m_conflation_warn_ms.compare_exchange_strong(last, now)) return;
    const uint64_t total = ConflatedQuotes();
    // The total is stored so the line reports only records conflated since the previous warning,
    // and DispatchQuote stops calling here until the total moves again. With 120 stored and 150
    // now, the line reports 30.
    const uint64_t before = m_conflated_warned.exchange(total);
    ApiLog(m_logger, this, kLogWarn,
           "market data queue full (MaxQueuedQuotes:%lld, waiting:%zu), %llu records conflated "
           "in the last second",
           m_config.max_queued_quotes, QueuedQuotes(),
           static_cast<unsigned long long>(total - before));
}

void MERIQSECMdApiImp::DeliverMarketData(std::shared_ptr<bmq_data_v3_t>& record) {
    // The worker releases the record (or keeps it for reuse) afterwards.
    if (record) {
        CountDelivery(*record);
        DeliverQuote(m_spi.load(), m_logger, this, *record);
    }
}

void MERIQSECMdApiImp::CountDelivery(const bmq_data_v3_t& record) {
    // The counters use relaxed ordering; GetStats reads each one on its own and relies on no order
    // between them.
    m_delivered.fetch_add(1, std::memory_order_relaxed);
    // Only the pushes the feed stamped (the first, then one in 16) carry
    // their receipt time: a clock read is a good part of a delivery's cost.
    if (record.recvMonoNs != 0) {
        // A zero receipt time marks an unstamped record. For a record stamped at 1,000,000 ns and
        // delivered at 1,250,000 ns, 250,000 is stored; each stamped delivery overwrites the
        // previous value.
        m_last_latency_ns.store(MonotonicNs() - record.recvMonoNs, std::memory_order_relaxed);
    }
}

void MERIQSECMdApiImp::GetStats(VelmorMdStats* stats) const {
    // stats must not be null. Each field is read separately, so the figures are not one consistent
    // snapshot while records flow.
    stats->recordsDelivered = m_delivered.load(std::memory_order_relaxed);
    stats->queuedRecords = QueuedQuotes();
    stats->conflatedRecords = ConflatedQuotes();
    stats->reconnects = m_reconnects.load(std::memory_order_relaxed);
    stats->subscriptionsRestored = m_feed->RestoredSubscriptions();
    stats->lastLatencyNs = m_last_latency_ns.load(std::memory_order_relaxed);
}

}  // namespace velmor
