// The operations of MERIQSECMdApiImp that talk to the quote server: login
// and logout, the available-quote query, the eight subscription operations
// and the push callbacks that decode, merge and deliver quote records.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "account/login.h"
#include "api/md_api_imp.h"
#include "md/quot_qry.h"
#include "md/quote_decoder.h"
#include "md/quote_delivery.h"
#include "md/quote_info_parser.h"

namespace velmor {

namespace {

long long HandleValue(const void* h) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(h));
}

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
    return std::string(text, strnlen(text, N));
}

const char* QueryKindName(InstrumentKind kind) {
    return kind == InstrumentKind::kOption ? "option" : "stock";
}

}  // namespace

// --- login and logout ---

int MERIQSECMdApiImp::ReqStockUserLogin(MERIQSECReqUserLoginField* r) {
    return Login(LoginKind::kStock, r);
}
int MERIQSECMdApiImp::ReqSOPUserLogin(MERIQSECReqUserLoginField* r) {
    return Login(LoginKind::kOption, r);
}
int MERIQSECMdApiImp::ReqFASLUserLogin(MERIQSECReqUserLoginField* r) {
    return Login(LoginKind::kMargin, r);
}
int MERIQSECMdApiImp::ReqStockUserLogout(MERIQSECReqUserLogoutField* r) {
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
    if (r == nullptr || m_spi.load() == nullptr) return -1;
    HANDLE_CONN conn = m_conn.load();
    if (conn == nullptr) {
        ApiLog(m_logger, this, kLogWarn, "%s", LoginNotConnectedText(*r).c_str());
        return -20;
    }
    ApiLog(m_logger, this, kLogInfo, "%s", LoginRequestText(FormattedAddress(), *r).c_str());

    ApiGlobals& globals = ApiGlobals::Instance();
    const IniFile ini = globals.ReadConfig(m_logger, this);
    const std::string version = ApiGlobals::Value(ini, "VelmorMdApi", "AppVersion", "5.1.1");
    const std::string name =
        LoginAppName(*r, ApiGlobals::Value(ini, "VelmorMdApi", "AppName", "VelmorMdApi"));
    Fix_SetAppInfo(name.c_str(), version.c_str());
    const std::string nozip = ApiGlobals::Value(ini, "FixApi", "NoZIP", "");
    Fix_SetOption("fixapi-nozip", LoginNoZipOption(nozip, r->compressFlag));

    HANDLE_SESSION sess = Fix_AllocateSession(conn);
    int64_t code = -1;
    std::string error;
    int trading_date = 0;
    if (sess == nullptr) {
        error = "Fix_AllocateSession error";
    } else {
        if (BuildLoginRequest(sess, *r)) {
            Fix_Run(sess);
            code = Fix_GetCode(sess);
            error = SessionError(sess, 1024);
            trading_date = static_cast<int>(Fix_GetLong(sess, 4211, 0));
        } else {
            error = "login request could not be built";
        }
        Fix_ReleaseSession(sess);
    }
    m_trading_date = trading_date;
    ApiLog(m_logger, this, code < 0 ? kLogError : kLogInfo, "%s",
           LoginResultText(kind, static_cast<int>(code), error, trading_date).c_str());
    if (code < 0) {
        auto* info = new MERIQSECRspInfoField;
        MakeLoginError(*r, m_instance, error, info);
        PushAsyncMsg(MakeAsyncMsg<MERIQSECRspUserLoginField>(
            ASYNC_MSG_LOGIN, static_cast<uint8_t>(kind), 0, nullptr, info));
        return -21;
    }
    auto* rsp = new MERIQSECRspUserLoginField;
    MakeLoginResponse(*r, m_instance, rsp);
    PushAsyncMsg(MakeAsyncMsg<MERIQSECRspUserLoginField>(
        ASYNC_MSG_LOGIN, static_cast<uint8_t>(kind), 0, rsp, nullptr));
    std::memcpy(static_cast<void*>(&m_login), r, sizeof(m_login));
    m_has_login.store(true);
    return 0;
}

int MERIQSECMdApiImp::Logout(LoginKind kind, MERIQSECReqUserLogoutField* r) {
    InFlight guard(this);
    HANDLE_CONN conn = m_conn.load();
    if (r == nullptr || conn == nullptr) {
        ApiLog(m_logger, this, kLogError,
               "logout error, nullptr == pReqUserLogoutField || 0 == hconn_, "
               "pReqUserLogoutField:%llx hconn_:%llx",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r)),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(conn)));
        return -1;
    }
    if (!LogoutAccountMatches(m_has_login.load(), m_login, *r)) {
        ApiLog(m_logger, this, kLogError, "%s", LogoutMismatchText(m_login, *r).c_str());
        return -1;
    }
    Subs(kind == LoginKind::kOption ? InstrumentKind::kOption : InstrumentKind::kStock)
        .CancelAll(true, m_sub_server);
    auto* rsp = new MERIQSECRspUserLogoutField;
    MakeLogoutResponse(*r, rsp);
    PushAsyncMsg(MakeAsyncMsg<MERIQSECRspUserLogoutField>(
        ASYNC_MSG_LOGOUT, static_cast<uint8_t>(kind), 0, rsp, nullptr));
    // The application sees the end of its session after the response; the
    // connection itself stays open.
    PushAsyncMsg(MakeAsyncMsg<MERIQSECRspInfoField>(ASYNC_MSG_CONNECT, 1, 0, nullptr, nullptr));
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
    if (r == nullptr) {
        ApiLog(m_logger, this, kLogError,
               "ReqAvQuotQry(type:%s) error, nullptr == pReqQuotQryField.", kind_name);
        return -1;
    }
    const std::string account = Field(r->accountID);
    HANDLE_CONN conn = m_conn.load();
    if (conn == nullptr) {
        ApiLog(m_logger, this, kLogError,
               "ReqAvQuotQry(type:%s) error:no login, requestID:%li accountID:%s exchangeID:%s.",
               kind_name, static_cast<long>(r->requestID), account.c_str(),
               Field(r->exchangeID).c_str());
        return -1;
    }
    HANDLE_SESSION sess = Fix_AllocateSession(conn);
    if (sess == nullptr) {
        ApiLog(m_logger, this, kLogError,
               "ReqAvQuotQry(type:%s) Fix_AllocateSession error, hconn_:%llx.", kind_name,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(conn)));
        return -1;
    }
    Fix_SetSessText(sess, MakeQuotQrySessText(r->requestID, account.c_str()).c_str());
    Fix_SetSessData(sess, this);
    Fix_SetReplyCallback(sess, kind == InstrumentKind::kOption
                                   ? &MERIQSECMdApiImp::HandleReqSopAvQuotQry
                                   : &MERIQSECMdApiImp::HandleReqStkAvQuotQry);
    if (BuildAvQuotQryRequest(sess, kind, *r) && Fix_AsyncRun(sess)) {
        Fix_ReleaseSession(sess);
        return 0;
    }
    const std::string error = SessionError(sess, 256);
    ApiLog(m_logger, this, kLogError, "ReqStockAvailableQuotQry Fix_AsyncRun error:%s.",
           error.c_str());
    auto* info = new MERIQSECRspInfoField;
    MakeQuotQryError(r->requestID, m_instance, account, error.c_str(), info);
    PushAsyncMsg(MakeAsyncMsg<MERIQRspQuotQryField>(
        kind == InstrumentKind::kOption ? ASYNC_MSG_SOP_QUOT : ASYNC_MSG_STOCK_QUOT, 0, 0, nullptr,
        info));
    Fix_ReleaseSession(sess);
    return -1;
}

void MERIQSECMdApiImp::HandleReqStkAvQuotQry(HANDLE_CONN, HANDLE_SESSION sess, int64_t) {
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
    self->HandleReqAvQuotQry(sess, InstrumentKind::kOption);
}

void MERIQSECMdApiImp::HandleReqAvQuotQry(HANDLE_SESSION sess, InstrumentKind kind) {
    char text[128] = {};
    int size = sizeof(text) - 1;
    Fix_GetSessText(sess, text, &size);
    text[sizeof(text) - 1] = '\0';
    const QuotQrySession session = ParseQuotQrySessText(text);
    const uint8_t msg_kind =
        kind == InstrumentKind::kOption ? ASYNC_MSG_SOP_QUOT : ASYNC_MSG_STOCK_QUOT;
    const int64_t code = Fix_GetCode(sess);
    if (code < 0) {
        const std::string error = SessionError(sess, 256);
        auto* info = new MERIQSECRspInfoField;
        MakeQuotQryError(session.requestID, m_instance, session.accountID, error.c_str(), info);
        PushAsyncMsg(MakeAsyncMsg<MERIQRspQuotQryField>(msg_kind, 0, 0, nullptr, info));
        ApiLog(m_logger, this, kLogError,
               "MERIQSECMdApiImp::HandleReqAvQuotQry(%s) error, code:%lld errmsg:%s",
               kind == InstrumentKind::kOption ? "sop" : "stock", static_cast<long long>(code),
               error.c_str());
        return;
    }
    std::vector<quote_info_t> rows;
    FixSessionRows reader(sess);
    ParseQInfo(reader, m_logger, this, [&rows](const quote_info_t& q) { rows.push_back(q); });
    std::vector<QuotQryAnswer> answers = BuildQuotQryAnswers(session, rows);
    for (size_t j = 0; j < answers.size(); ++j) {
        m_cache.UpdateQuoteInfo(rows[j]);
        PushAsyncMsg(MakeAsyncMsg<MERIQRspQuotQryField>(msg_kind, answers[j].isLast ? 0 : 1, 0,
                                                        answers[j].record.release(), nullptr));
    }
}

// --- quote-information query before a subscription ---

void MERIQSECMdApiImp::QueryQuoteInfo(InstrumentKind kind, char* const ids[], int count,
                                      const char* exchange) {
    HANDLE_CONN conn = m_conn.load();
    if (conn == nullptr) return;
    std::string list;
    bool realtime = true;
    if (exchange == nullptr) {
        bool everything = false;
        list = QueryQuoteList(kind, ids, count, &everything);
        if (list.empty() && !everything) return;
        realtime = m_config.query_realtime_data;
    }
    HANDLE_SESSION sess = Fix_AllocateSession(conn);
    if (sess == nullptr) return;
    Fix_SetSessData(sess, this);
    // The answer is handled once, after the synchronous run: no reply
    // callback is registered, so no snapshot record reaches the
    // application twice.
    if (BuildQuoteInfoQuery(sess, kind, list, exchange, realtime) && Fix_Run(sess) &&
        Fix_GetCode(sess) >= 0) {
        FixSessionRows reader(sess);
        const int dispatched = HandleQInfoRows(
            reader, kind, m_cache, *m_record_pool, m_config.log_data_stamp, m_logger, this,
            [this](std::shared_ptr<bmq_data_v3_t> record) { DispatchQuote(std::move(record)); });
        (void)dispatched;
    } else {
        ApiLog(m_logger, this, kLogError, "QueryQuoteInfo Fix_AsyncRun error:%s.",
               SessionError(sess, 512).c_str());
    }
    Fix_ReleaseSession(sess);
}

// --- subscriptions ---

SubAnswerFn MERIQSECMdApiImp::AnswerFn(uint8_t msg_kind) {
    return [this, msg_kind](std::unique_ptr<MERIQSECSpecificInstrumentField> r,
                            std::unique_ptr<MERIQSECRspInfoField> info) {
        PushAsyncMsg(MakeAsyncMsg<MERIQSECSpecificInstrumentField>(msg_kind, 0, 0, r.release(),
                                                                   info.release()));
    };
}

int MERIQSECMdApiImp::SubscribeStockMarketData(char* ids[], int count, int request_id) {
    InFlight guard(this);
    QueryQuoteInfo(InstrumentKind::kStock, ids, count, nullptr);
    return m_stock_subs->Subscribe(IsConnected(), m_sub_server, ids, count, request_id,
                                   AnswerFn(ASYNC_MSG_STOCK_SUB));
}
int MERIQSECMdApiImp::SubscribeSOPMarketData(char* ids[], int count, int request_id) {
    InFlight guard(this);
    QueryQuoteInfo(InstrumentKind::kOption, ids, count, nullptr);
    return m_sop_subs->Subscribe(IsConnected(), m_sub_server, ids, count, request_id,
                                 AnswerFn(ASYNC_MSG_SOP_SUB));
}
int MERIQSECMdApiImp::UnSubscribeStockMarketData(char* ids[], int count, int request_id) {
    InFlight guard(this);
    return m_stock_subs->Unsubscribe(IsConnected(), m_sub_server, ids, count, request_id,
                                     AnswerFn(ASYNC_MSG_STOCK_UNSUB));
}
int MERIQSECMdApiImp::UnSubscribeSOPMarketData(char* ids[], int count, int request_id) {
    InFlight guard(this);
    return m_sop_subs->Unsubscribe(IsConnected(), m_sub_server, ids, count, request_id,
                                   AnswerFn(ASYNC_MSG_SOP_UNSUB));
}
int MERIQSECMdApiImp::SubscribeStockMarketDataByExchange(char* exchange, int request_id) {
    InFlight guard(this);
    // An empty exchange would make the query select every instrument.
    if (exchange != nullptr && exchange[0] != '\0')
        QueryQuoteInfo(InstrumentKind::kStock, nullptr, 0, exchange);
    return m_stock_subs->SubscribeByExchange(IsConnected(), m_sub_server, exchange, request_id,
                                             AnswerFn(ASYNC_MSG_STOCK_SUB));
}
int MERIQSECMdApiImp::SubscribeSOPMarketDataByExchange(char* exchange, int request_id) {
    InFlight guard(this);
    // An empty exchange would make the query select every instrument.
    if (exchange != nullptr && exchange[0] != '\0')
        QueryQuoteInfo(InstrumentKind::kOption, nullptr, 0, exchange);
    return m_sop_subs->SubscribeByExchange(IsConnected(), m_sub_server, exchange, request_id,
                                           AnswerFn(ASYNC_MSG_SOP_SUB));
}
int MERIQSECMdApiImp::UnSubscribeStockMarketDataByExchange(char* exchange, int request_id) {
    InFlight guard(this);
    return m_stock_subs->UnsubscribeByExchange(IsConnected(), m_sub_server, exchange, request_id,
                                               AnswerFn(ASYNC_MSG_STOCK_UNSUB));
}
int MERIQSECMdApiImp::UnSubscribeSOPMarketDataByExchange(char* exchange, int request_id) {
    InFlight guard(this);
    return m_sop_subs->UnsubscribeByExchange(IsConnected(), m_sub_server, exchange, request_id,
                                             AnswerFn(ASYNC_MSG_SOP_UNSUB));
}

bool MERIQSECMdApiImp::FixSubServer::Subscribe(InstrumentKind kind, bool by_exchange,
                                               const std::string& cond, int64_t* handle,
                                               std::string* error) {
    *handle = 0;
    HANDLE_CONN conn = m_api->m_conn.load();
    HANDLE_SESSION sess = conn != nullptr ? Fix_AllocateSession(conn) : nullptr;
    if (sess == nullptr) {
        *error = "no session";
        return false;
    }
    FixPushCallback callback = nullptr;
    if (kind == InstrumentKind::kOption) {
        callback = by_exchange ? &MERIQSECMdApiImp::OnRecvQuoteByExchangeSop
                               : &MERIQSECMdApiImp::OnRecvQuoteSop;
    } else {
        callback =
            by_exchange ? &MERIQSECMdApiImp::OnRecvQuoteByExchange : &MERIQSECMdApiImp::OnRecvQuote;
    }
    bool ok = Fix_CreateReq(sess, m_api->m_config.func_pub.c_str()) &&
              Fix_SetItem(sess, 220, cond.c_str()) && Fix_Subscribe(sess, handle, callback, m_api);
    if (!ok) *error = SessionError(sess, 512);
    Fix_ReleaseSession(sess);
    return ok;
}

bool MERIQSECMdApiImp::FixSubServer::Unsubscribe(int64_t handle, std::string* error) {
    HANDLE_CONN conn = m_api->m_conn.load();
    HANDLE_SESSION sess = conn != nullptr ? Fix_AllocateSession(conn) : nullptr;
    if (sess == nullptr) {
        *error = "no session";
        return false;
    }
    const bool ok =
        Fix_CreateReq(sess, m_api->m_config.func_pub.c_str()) && Fix_Unsubscribe(sess, handle);
    if (!ok) *error = SessionError(sess, 512);
    Fix_ReleaseSession(sess);
    return ok;
}

// --- pushes and delivery ---

bool MERIQSECMdApiImp::OnRecvQuote(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs,
                                   void* user) {
    return OnRecvQuoteOf(conn, sess, subs, user, InstrumentKind::kStock, false,
                         "MERIQSECMdApiImp::OnRecvQuote");
}
bool MERIQSECMdApiImp::OnRecvQuoteSop(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs,
                                      void* user) {
    return OnRecvQuoteOf(conn, sess, subs, user, InstrumentKind::kOption, false,
                         "MERIQSECMdApiImp::OnRecvQuoteSop");
}
bool MERIQSECMdApiImp::OnRecvQuoteByExchange(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs,
                                             void* user) {
    return OnRecvQuoteOf(conn, sess, subs, user, InstrumentKind::kStock, true,
                         "MERIQSECMdApiImp::OnRecvQuoteByExchange");
}
bool MERIQSECMdApiImp::OnRecvQuoteByExchangeSop(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs,
                                                void* user) {
    return OnRecvQuoteOf(conn, sess, subs, user, InstrumentKind::kOption, true,
                         "MERIQSECMdApiImp::OnRecvQuoteByExchangeSop");
}

bool MERIQSECMdApiImp::OnRecvQuoteOf(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs,
                                     void* user, InstrumentKind kind, bool by_exchange,
                                     const char* name) {
    if (user == nullptr) {
        ApiLog(ApiGlobals::Instance().ProcessLogger(), nullptr, kLogFatal, "%s data is null", name);
        return true;
    }
    auto* self = static_cast<MERIQSECMdApiImp*>(user);
    InFlight guard(self);
    if (self->m_released.load()) return true;
    SubscriptionManager& subs_state = self->Subs(kind);
    const int type = sess != nullptr ? Fix_GetPubType(sess) : -1;
    // Only the re-subscription request needs the condition: a data push
    // copies no text.
    std::string cond;
    std::string* wanted = type == FIX_PUB_TYPE_RESUBS_BEFORE ? &cond : nullptr;
    if (by_exchange) {
        if (!subs_state.CheckExchangePush(subs, wanted)) {
            ApiLog(self->m_logger, self, kLogWarn, "%s, unexpected subid:%lld", name,
                   static_cast<long long>(subs));
            return false;
        }
    } else {
        int64_t expected = 0;
        if (!subs_state.CheckListPush(subs, &expected, wanted)) {
            ApiLog(self->m_logger, self, kLogWarn, "%s, unexpected subid:%lld, expected:%lld", name,
                   static_cast<long long>(subs), static_cast<long long>(expected));
            return false;
        }
    }
    if (conn == nullptr || sess == nullptr) {
        ApiLog(self->m_logger, self, kLogFatal, "%s hconn or hsess is null, hconn:%lld hsess:%lld",
               name, HandleValue(conn), HandleValue(sess));
        return false;
    }
    if (type == FIX_PUB_TYPE_RESUBS_BEFORE) {
        Fix_SetItem(sess, 220, cond.c_str());
        ApiLog(self->m_logger, self, kLogInfo, "%s FIX_PUB_TYPE_RESUBS_BEFORE, cond:%s", name,
               cond.c_str());
        return true;
    }
    if (type == FIX_PUB_TYPE_RESUBS_FAIL || type == FIX_PUB_TYPE_SERVER_REMOVE) {
        // The client holds the subscription no more: it is reported and
        // forgotten, so that the application can subscribe it again.
        std::string error = type == FIX_PUB_TYPE_SERVER_REMOVE ? "subscription removed by server"
                                                               : SessionError(sess, 512);
        if (error.empty()) error = "re-subscription failed";
        subs_state.DropLost(subs, error,
                            self->AnswerFn(kind == InstrumentKind::kOption ? ASYNC_MSG_SOP_SUB
                                                                           : ASYNC_MSG_STOCK_SUB));
    }
    if (type != FIX_PUB_TYPE_DATA) {
        ApiLog(self->m_logger, self, kLogFatal, "%s pub type:%i", name, type);
        return true;
    }
    return self->HandleQuotePush(sess, kind, name);
}

bool MERIQSECMdApiImp::HandleQuotePush(HANDLE_SESSION sess, InstrumentKind kind, const char* name) {
    char item[kQInfoBufferSize];
    std::memset(item, 0, sizeof(item));
    int size = kQInfoBufferSize;
    if (!Fix_GetItemBuf(sess, item, &size, 0) || size < 0 || size > kQInfoBufferSize) {
        const std::string error = SessionError(sess, 256);
        ApiLog(m_logger, this, kLogFatal, "%s Fix_GetItemBuf error, errno:%i errmsg:%s", name,
               static_cast<int>(Fix_GetCode(sess)), error.c_str());
        return false;
    }
    // The application may release this object from inside a directly
    // delivered record: the decode loop then stops touching it.
    const std::shared_ptr<Logger> logger = m_logger;
    const QuoteDecodeResult result = decode(
        item, static_cast<size_t>(size),
        [this, kind](const bmq_data_v3_t& r, void*) {
            if (m_released.load()) return;  // released inside an earlier record
            DispatchQuote(onQuoteRecord(m_cache, *m_record_pool, kind, r, m_config.log_data_stamp));
        },
        nullptr);
    if (result.skipped > 0 || result.end != QuoteDecodeEnd::kEnd) {
        ApiLog(logger, this, kLogWarn,
               "%s malformed quote records, decoded:%i skipped:%i stopped early:%s", name,
               result.records, result.skipped, result.end != QuoteDecodeEnd::kEnd ? "yes" : "no");
    }
    return true;
}

void MERIQSECMdApiImp::DispatchQuote(std::shared_ptr<bmq_data_v3_t> record) {
    if (m_async_recv_callback) {
        PushMarketData(std::move(record));
        return;
    }
    // Delivered on the calling thread (the messaging client's for pushes):
    // an exception of the application ends here.
    CallbackScope scope;
    try {
        DeliverQuote(m_spi.load(), m_logger, this, *record);
    } catch (const std::exception& e) {
        ApiLog(m_logger, this, kLogError,
               "MERIQSECMdApiImp catch an exception from the market data call back, what:%s",
               e.what());
    } catch (...) {
        ApiLog(m_logger, this, kLogError,
               "MERIQSECMdApiImp catch an exception from the market data call back, what:unknown");
    }
}

void MERIQSECMdApiImp::DeliverMarketData(std::shared_ptr<bmq_data_v3_t>& record) {
    if (record) DeliverQuote(m_spi.load(), m_logger, this, *record);
    record.reset();
}

}  // namespace velmor
