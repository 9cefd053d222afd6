#include "api/md_api_imp.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "api/address_url.h"

MERIQSECMdApi* MERIQSECMdApi::CreateMERIQMdApi(const char* logDir) {
    return new velmor::MERIQSECMdApiImp(logDir);
}

namespace velmor {

namespace {

// "行情回调处理线程数, count:%i" in GBK.
constexpr const char* kCallbackThreadsText =
    "\xd0\xd0\xc7\xe9\xbb\xd8\xb5\xf7\xb4\xa6\xc0\xed\xcf\xdf\xb3\xcc\xca\xfd, count:%i";

long long HandleValue(HANDLE_CONN conn) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(conn));
}

}  // namespace

MERIQSECMdApiImp::MERIQSECMdApiImp(const char* log_dir) {
    ApiGlobals& globals = ApiGlobals::Instance();
    m_instance = globals.NextInstanceNumber();
    const std::string given = log_dir != nullptr ? log_dir : "";
    m_log_dir = ApiGlobals::NormalizeLogDir(given);
    // Counting this object as live before taking its logger keeps a
    // concurrent release of the last other object from dropping the logger
    // map (and the logger with it) between the two steps.
    globals.Load(given, log_dir != nullptr);
    if (log_dir != nullptr) m_logger = globals.GetLogger(m_log_dir);
    const ApiConfig config = globals.Config();
    m_async_recv_callback = config.async_recv_callback;

    m_record_pool = std::make_shared<QuoteRecordPool>();
    m_async_msg_proc.Start("async_msg_proc", 1, [this](AsyncMsgPtr& msg) { HandleAsyncMsg(msg); });
    if (m_async_recv_callback) {
        ApiLog(m_logger, this, kLogInfo, kCallbackThreadsText, config.async_cb_thr);
        m_market_data_proc.Start(
            "market_data_proc", config.async_cb_thr,
            [this](std::shared_ptr<bmq_data_v3_t>& record) { DeliverMarketData(record); });
    }
}

MERIQSECMdApiImp::~MERIQSECMdApiImp() {
    // The workers are stopped before the client's globals may go away with
    // the last object.
    m_market_data_proc.Stop();
    m_async_msg_proc.Stop();
    ApiGlobals::Instance().Unload();
}

std::string MERIQSECMdApiImp::FormattedAddress() const {
    std::lock_guard<std::mutex> guard(m_address_mutex);
    return m_address;
}

int MERIQSECMdApiImp::Init(const char* frontAddress, MERIQSECMdSpi* spi) {
    if (frontAddress == nullptr || spi == nullptr) return -1;
    if (m_conn.load() != nullptr) return 0;
    MERIQSECMdSpi* last = m_spi.load();
    if (last != nullptr) {
        ApiLog(m_logger, this, kLogInfo, "Re-initialization, last_mdspi:%llx pSpi:%llx.",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(last)),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(spi)));
        return -1;
    }
    m_spi.store(spi);

    AddressUrl url;
    url.Parse(frontAddress);  // a violation leaves scheme, host and port empty
    const std::string address = url.ClientAddress();
    ApiLog(m_logger, this, kLogInfo, "VelmorMdAPI init, SvrAddr:%s, QzFmtAddr:%s.", frontAddress,
           address.c_str());
    {
        std::lock_guard<std::mutex> guard(m_address_mutex);
        m_address = address;
    }

    ApiGlobals& globals = ApiGlobals::Instance();
    const std::string user = globals.Get("FixApi", "CommUser", "");
    const std::string password = globals.Get("FixApi", "CommPwd", "");
    HANDLE_CONN conn = Fix_Connect(address.c_str(), user.c_str(), password.c_str(), 0);
    if (conn != nullptr) {
        m_conn.store(conn);
        Fix_SetConnEvent(conn, &MERIQSECMdApiImp::ConnEventThunk, this);
        ApiLog(m_logger, this, kLogInfo, "VelmorMdApi: connect with quote server(%s) successfully.",
               address.c_str());
        PushAsyncMsg(MakeAsyncMsg<MERIQSECRspInfoField>(ASYNC_MSG_CONNECT, 0, 0, nullptr, nullptr));
        return 0;
    }
    // The callback object stays registered: a later Init on this object
    // returns -1, the application releases it and creates a new one.
    PushAsyncMsg(MakeAsyncMsg<MERIQSECRspInfoField>(ASYNC_MSG_CONNECT, 1, -17, nullptr, nullptr));
    return -17;
}

void MERIQSECMdApiImp::ConnEventThunk(HANDLE_CONN conn, int64_t event, void* user) {
    OnConnectEvent(conn, event, user);
}

bool MERIQSECMdApiImp::OnConnectEvent(HANDLE_CONN conn, int64_t event, void* user) {
    if (user == nullptr) {
        ApiLog(ApiGlobals::Instance().ProcessLogger(), nullptr, kLogFatal,
               "OnConnectEvent: data is NULL, hconn:%lld, ev:%li", HandleValue(conn),
               static_cast<long>(event));
        return false;
    }
    auto* self = static_cast<MERIQSECMdApiImp*>(user);
    ApiLog(self->m_logger, self, kLogInfo, "OnConnectEvent, hconn:%lld, ev:%li", HandleValue(conn),
           static_cast<long>(event));
    MERIQSECMdSpi* spi = self->m_spi.load();
    if (event == 0) {
        if (spi != nullptr) spi->OnFrontConnected();
    } else if (event == 1) {
        if (spi != nullptr) spi->OnFrontDisconnected(0);
    } else {
        ApiLog(self->m_logger, self, kLogWarn, "OnConnectEvent unknown event, hconn:%lld, ev:%li",
               HandleValue(conn), static_cast<long>(event));
    }
    return true;
}

void MERIQSECMdApiImp::Release() {
    HANDLE_CONN conn = m_conn.exchange(nullptr);
    if (conn != nullptr) Fix_Close(conn);
    m_async_msg_proc.Stop();
    if (m_async_recv_callback) m_market_data_proc.Stop();
    {
        std::lock_guard<std::mutex> guard(m_address_mutex);
        m_address.clear();
    }
    m_logger.reset();
    m_record_pool->Drain();
    m_spi.store(nullptr);
    delete this;
}

void MERIQSECMdApiImp::PushAsyncMsg(AsyncMsgPtr msg) { m_async_msg_proc.Push(std::move(msg)); }

void MERIQSECMdApiImp::HandleAsyncMsg(AsyncMsgPtr& msg) {
    if (!msg) return;
    const unsigned kind = msg->kind;
    const unsigned sub = msg->sub_kind;
    const size_t size = msg->payload.size();
    if (size != 2) {
        if (kind == ASYNC_MSG_LOGIN) {
            ApiLog(m_logger, this, kLogFatal,
                   "HandleAsyncMsg ASYNC_MSG_LOGIN cusdata size error, size:%u",
                   static_cast<unsigned>(size));
        } else if (kind == ASYNC_MSG_LOGOUT) {
            ApiLog(m_logger, this, kLogFatal,
                   "HandleAsyncMsg ASYNC_MSG_LOGOUT cusdata size error, size:%u",
                   static_cast<unsigned>(size));
        } else {
            ApiLog(m_logger, this, kLogFatal, "HandleAsyncMsg:%u cusdata size error, size:%u", kind,
                   static_cast<unsigned>(size));
        }
        return;  // the message frees what it holds
    }
    MERIQSECMdSpi* spi = m_spi.load();
    if (spi == nullptr) return;
    void* rsp = msg->payload[0];
    auto* info = static_cast<MERIQSECRspInfoField*>(msg->payload[1]);

    switch (kind) {
        case ASYNC_MSG_CONNECT:
            if (sub == 0) {
                spi->OnFrontConnected();
            } else if (sub == 1) {
                spi->OnFrontDisconnected(msg->code);
            }
            break;
        case ASYNC_MSG_LOGIN: {
            auto* r = static_cast<MERIQSECRspUserLoginField*>(rsp);
            if (sub == 0) spi->OnRspStockUserLogin(r, info);
            if (sub == 1) spi->OnRspSOPUserLogin(r, info);
            if (sub == 2) spi->OnRspFASLUserLogin(r, info);
            break;
        }
        case ASYNC_MSG_LOGOUT: {
            auto* r = static_cast<MERIQSECRspUserLogoutField*>(rsp);
            if (sub == 0) spi->OnRspStockUserLogout(r, info);
            if (sub == 1) spi->OnRspSOPUserLogout(r, info);
            if (sub == 2) spi->OnRspFASLUserLogout(r, info);
            break;
        }
        case ASYNC_MSG_STOCK_QUOT:
        case ASYNC_MSG_SOP_QUOT: {
            auto* r = static_cast<MERIQRspQuotQryField*>(rsp);
            const bool is_last = sub == 0;
            if (kind == ASYNC_MSG_STOCK_QUOT) {
                spi->OnRspStockAvailableQuot(r, info, is_last);
            } else {
                spi->OnRspSOPAvailableQuot(r, info, is_last);
            }
            if (r != nullptr) {
                ApiLog(m_logger, this, kLogInfo,
                       "HandleAsyncMsg:%u requestID:%li accountID:%s exchangeID:%s securityID:%s "
                       "securityName:%s",
                       kind, static_cast<long>(r->requestID), r->accountID, r->exchangeID,
                       r->securityID, r->securityName);
            }
            break;
        }
        case ASYNC_MSG_STOCK_SUB:
        case ASYNC_MSG_SOP_SUB:
        case ASYNC_MSG_STOCK_UNSUB:
        case ASYNC_MSG_SOP_UNSUB: {
            if (sub != 0) break;
            auto* r = static_cast<MERIQSECSpecificInstrumentField*>(rsp);
            if (kind == ASYNC_MSG_STOCK_SUB) spi->OnRspStockSubMarketData(r, info);
            if (kind == ASYNC_MSG_SOP_SUB) spi->OnRspSOPSubMarketData(r, info);
            if (kind == ASYNC_MSG_STOCK_UNSUB) spi->OnRspStockUnSubMarketData(r, info);
            if (kind == ASYNC_MSG_SOP_UNSUB) spi->OnRspSOPUnSubMarketData(r, info);
            if (r != nullptr) {
                ApiLog(m_logger, this, kLogInfo,
                       "HandleAsyncMsg:%u requestID:%li securityID:%s exchangeID:%s", kind,
                       static_cast<long>(r->requestID), r->securityID, r->exchangeID);
            }
            break;
        }
        default:
            break;
    }
    // The records go with the message once the last reference is dropped.
}

void MERIQSECMdApiImp::DeliverMarketData(std::shared_ptr<bmq_data_v3_t>& record) {
    // Conversion into the application's depth records and the call of
    // OnStockMarketData / OnSOPMarketData come with the market-data delivery;
    // until then a queued record only returns to its pool.
    record.reset();
}

int MERIQSECMdApiImp::SubscribeStockMarketData(char*[], int, int) { return -1; }
int MERIQSECMdApiImp::SubscribeStockMarketDataByExchange(char*, int) { return -1; }
int MERIQSECMdApiImp::UnSubscribeStockMarketData(char*[], int, int) { return -1; }
int MERIQSECMdApiImp::UnSubscribeStockMarketDataByExchange(char*, int) { return -1; }
int MERIQSECMdApiImp::SubscribeSOPMarketData(char*[], int, int) { return -1; }
int MERIQSECMdApiImp::SubscribeSOPMarketDataByExchange(char*, int) { return -1; }
int MERIQSECMdApiImp::UnSubscribeSOPMarketData(char*[], int, int) { return -1; }
int MERIQSECMdApiImp::UnSubscribeSOPMarketDataByExchange(char*, int) { return -1; }
int MERIQSECMdApiImp::ReqStockUserLogin(MERIQSECReqUserLoginField*) { return -1; }
int MERIQSECMdApiImp::ReqStockUserLogout(MERIQSECReqUserLogoutField*) { return -1; }
int MERIQSECMdApiImp::ReqSOPUserLogin(MERIQSECReqUserLoginField*) { return -1; }
int MERIQSECMdApiImp::ReqFASLUserLogin(MERIQSECReqUserLoginField*) { return -1; }
int MERIQSECMdApiImp::ReqSOPUserLogout(MERIQSECReqUserLogoutField*) { return -1; }
int MERIQSECMdApiImp::ReqFASLUserLogout(MERIQSECReqUserLogoutField*) { return -1; }
int MERIQSECMdApiImp::ReqStockAvailableQuotQry(MERIQReqQuotQryField*) { return -1; }
int MERIQSECMdApiImp::ReqSOPAvailableQuotQry(MERIQReqQuotQryField*) { return -1; }

int MERIQSECMdApiImp::ReqNotSupported(void*) { return -1; }

void MERIQSECMdApiImp::SetLogLevel(int level) {
    if (m_logger) m_logger->SetLevel(level);
}

void MERIQSECMdApiImp::SetLogRawData(int flag) {
    if (m_logger) m_logger->SetRawData(static_cast<uint8_t>(flag));
}

}  // namespace velmor
