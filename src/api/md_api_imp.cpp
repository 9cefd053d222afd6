#include "api/md_api_imp.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "api/address_url.h"

MERIQSECMdApi* MERIQSECMdApi::CreateMERIQMdApi(const char* logDir) {
    return velmor::MERIQSECMdApiImp::Create(logDir);
}

namespace velmor {

namespace {
// "行情回调处理线程数, count:%i" in GBK.
constexpr const char* kCallbackThreadsText =
    "\xd0\xd0\xc7\xe9\xbb\xd8\xb5\xf7\xb4\xa6\xc0\xed\xcf\xdf\xb3\xcc\xca\xfd, count:%i";

long long HandleValue(HANDLE_CONN conn) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(conn));
}

// How many library callbacks the current thread is inside (connection
// events and, on the direct path, market data and replies).
thread_local int t_callback_depth = 0;

}  // namespace

CallbackScope::CallbackScope() { ++t_callback_depth; }
CallbackScope::~CallbackScope() { --t_callback_depth; }
bool CallbackScope::Inside() { return t_callback_depth > 0; }

MERIQSECMdApiImp* MERIQSECMdApiImp::Create(const char* log_dir) {
    auto* api = new MERIQSECMdApiImp(log_dir);
    if (api->m_started) return api;
    // The workers could not start: the object goes again, and with it its
    // share of the live count and of the configuration.
    delete api;
    return nullptr;
}

MERIQSECMdApiImp::MERIQSECMdApiImp(const char* log_dir) {
    ApiGlobals& globals = ApiGlobals::Instance();
    m_instance = globals.NextInstanceNumber();
    const std::string given = log_dir != nullptr ? log_dir : "";
    m_log_dir = ApiGlobals::NormalizeLogDir(given);
    m_logger = globals.Load(given, log_dir != nullptr);
    const ApiConfig config = globals.Config();
    m_config = config;
    m_async_recv_callback = config.async_recv_callback;
    QuoteFeedConfig feed_config;
    feed_config.func_pub = config.func_pub;
    feed_config.query_realtime_data = config.query_realtime_data;
    feed_config.log_data_stamp = config.log_data_stamp;
    m_feed = std::make_unique<QuoteFeed>(feed_config, m_logger, this, m_conn, m_feed_sink);

    // A callback that throws is caught per item; the API log keeps a trace.
    std::shared_ptr<Logger> logger = m_logger;
    auto reporter = [logger, this](const std::string& name, const char* what) {
        ApiLog(logger, this, kLogError,
               "MERIQSECMdApiImp catch an exception from %s worker call back, what:%s",
               name.c_str(), what);
    };
    m_async_msg_proc.SetErrorReporter(reporter);
    m_market_data_proc.SetErrorReporter(reporter);
    m_market_data_proc.SetSpinMicros(config.delivery_spin_us);
    const size_t limit = static_cast<size_t>(config.max_queued_quotes);
    m_market_data_proc.WithQueue([limit](QuoteQueue& q) { q.SetLimit(limit); });
    // Without a limit the records pass to one delivering thread through a
    // lock-free ring; conflation replaces waiting records in place, which
    // needs the queue's mutex, and several threads share one queue.
    // The ring rides out a delivering thread preempted for some 10 ms at
    // a million records a second without allocating (~8 MB of records at
    // most, ring and reuse together).
    m_market_data_proc.SetLockFreeHandOff(limit == 0, 16384);

    std::string error;
    if (!m_async_msg_proc.Start(
            "async_msg_proc", 1, [this](AsyncMsg& msg) { HandleAsyncMsg(msg); }, &error)) {
        ApiLog(m_logger, this, kLogError,
               "MERIQSECMdApiImp failed to start the async_msg_proc worker, threads:1, error:%s",
               error.c_str());
        return;
    }
    if (m_async_recv_callback) {
        if (config.async_cb_thr_given > config.async_cb_thr) {
            ApiLog(m_logger, this, kLogWarn,
                   "MERIQSECMdApiImp AsyncCBThr:%i above the maximum, threads used:%i",
                   config.async_cb_thr_given, config.async_cb_thr);
        }
        ApiLog(m_logger, this, kLogInfo, kCallbackThreadsText, config.async_cb_thr);
        if (!m_market_data_proc.Start(
                "market_data_proc", config.async_cb_thr,
                [this](std::shared_ptr<bmq_data_v3_t>& record) { DeliverMarketData(record); },
                &error)) {
            ApiLog(m_logger, this, kLogError,
                   "MERIQSECMdApiImp failed to start the market_data_proc worker, threads:%i, "
                   "error:%s",
                   config.async_cb_thr, error.c_str());
            m_async_msg_proc.Stop();
            return;
        }
    }
    m_started = true;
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
    InFlight guard(this);
    if (frontAddress == nullptr || spi == nullptr) return -1;
    if (m_conn.load() != nullptr) return 0;
    // Registering the callback object is the claim on the connection: of
    // two threads calling Init at once exactly one registers and connects.
    MERIQSECMdSpi* last = nullptr;
    if (!m_spi.compare_exchange_strong(last, spi)) {
        if (m_conn.load() != nullptr) return 0;
        ApiLog(m_logger, this, kLogInfo, "Re-initialization, last_mdspi:%llx pSpi:%llx.",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(last)),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(spi)));
        return -1;
    }

    // An address that cannot connect still takes the usual way to -17, but
    // the log says what is wrong with it rather than only that it failed.
    const std::string problem = AddressUrl::Problem(frontAddress);
    if (!problem.empty()) {
        ApiLog(m_logger, this, kLogError, "VelmorMdAPI init, invalid front address '%s': %s",
               frontAddress, problem.c_str());
    }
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
    const IniFile ini = globals.ReadConfig(m_logger, this);
    const std::string user = ApiGlobals::Value(ini, "FixApi", "CommUser", "");
    const std::string password = ApiGlobals::Value(ini, "FixApi", "CommPwd", "");
    HANDLE_CONN conn = Fix_Connect(address.c_str(), user.c_str(), password.c_str(), 0);
    if (conn != nullptr) {
        m_conn.store(conn);
        Fix_SetConnEvent(conn, &MERIQSECMdApiImp::ConnEventThunk, this);
        ApiLog(m_logger, this, kLogInfo, "VelmorMdApi: connect with quote server(%s) successfully.",
               address.c_str());
        PushAsyncMsg(ConnectMsg{false, 0});
        return 0;
    }
    // The callback object stays registered: a later Init on this object
    // returns -1, the application releases it and creates a new one.
    PushAsyncMsg(ConnectMsg{true, -17});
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
    // The application may release the object inside its callback: nothing
    // of self is touched once it has been called, the logger is held here.
    const std::shared_ptr<Logger> logger = self->m_logger;
    ApiLog(logger, self, kLogInfo, "OnConnectEvent, hconn:%lld, ev:%li", HandleValue(conn),
           static_cast<long>(event));
    if (event != 0 && event != 1) {
        ApiLog(logger, self, kLogWarn, "OnConnectEvent unknown event, hconn:%lld, ev:%li",
               HandleValue(conn), static_cast<long>(event));
        return true;
    }
    // Event 0 of the first connect reaches no callback: every one seen here is
    // a return after a loss.
    if (event == 0) self->m_reconnects.fetch_add(1, std::memory_order_relaxed);
    MERIQSECMdSpi* spi = self->m_spi.load();
    if (spi == nullptr) return true;
    // An exception of the application ends here, on the connection's thread.
    CallbackScope scope;
    try {
        if (event == 0) {
            spi->OnFrontConnected();
        } else {
            spi->OnFrontDisconnected(0);
        }
    } catch (const std::exception& e) {
        ApiLog(logger, self, kLogError,
               "MERIQSECMdApiImp::OnConnectEvent catch an exception from the application, "
               "hconn:%lld, ev:%li, what:%s",
               HandleValue(conn), static_cast<long>(event), e.what());
    } catch (...) {
        ApiLog(logger, self, kLogError,
               "MERIQSECMdApiImp::OnConnectEvent catch an exception from the application, "
               "hconn:%lld, ev:%li, what:unknown",
               HandleValue(conn), static_cast<long>(event));
    }
    return true;
}

void MERIQSECMdApiImp::Release() {
    if (m_released.exchange(true)) return;  // only the first call counts
    // No callback reaches the application once Release has begun.
    m_spi.store(nullptr);
    HANDLE_CONN conn = m_conn.exchange(nullptr);

    const bool on_worker = m_async_msg_proc.OnOwnThread() || m_market_data_proc.OnOwnThread();
    if (!on_worker && CallbackScope::Inside()) {
        // On a thread of the messaging client (a connection event, or data
        // delivered directly): that thread goes back to the client at once.
        // A thread of its own closes the connection from outside (which
        // waits for the receive thread to end, so the client's globals
        // outlive it and its last packet goes back to its pool), stops the
        // workers, destroys the object and ends.
        try {
            std::thread([this, conn] { Finish(conn); }).detach();
            return;
        } catch (const std::exception&) {
            // No thread to hand over to: finish here.
        }
    }
    if (conn != nullptr) Fix_Close(conn);
    // On one of the object's own workers Stop lets the calling thread go
    // instead of joining it, and the destruction becomes that thread's last
    // step once the callback has returned.
    StopWorkers();
    if (on_worker && DeferToThreadEnd([this] {
            WaitCallsLeft();
            delete this;
        })) {
        return;
    }
    WaitCallsLeft();
    delete this;
}

void MERIQSECMdApiImp::Finish(HANDLE_CONN conn) {
    // A delivery on the thread that called Release may still be leaving.
    WaitCallsLeft();
    if (conn != nullptr) Fix_Close(conn);
    StopWorkers();
    delete this;
}

void MERIQSECMdApiImp::WaitCallsLeft() {
    // The connection is closed by now, so a call still inside waits for
    // nothing that is not ending: it leaves soon.
    for (int i = 0; m_in_flight.load() > 0; ++i) {
        if (i < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void MERIQSECMdApiImp::StopWorkers() {
    m_async_msg_proc.Stop();
    if (m_async_recv_callback) m_market_data_proc.Stop();
    {
        std::lock_guard<std::mutex> guard(m_address_mutex);
        m_address.clear();
    }
    m_feed->RecordPool()->Drain();
}

void MERIQSECMdApiImp::PushAsyncMsg(AsyncMsg msg) { m_async_msg_proc.Push(std::move(msg)); }

void MERIQSECMdApiImp::HandleAsyncMsg(AsyncMsg& msg) {
    MERIQSECMdSpi* spi = m_spi.load();
    if (spi == nullptr) return;
    if (auto* m = std::get_if<ConnectMsg>(&msg)) {
        if (m->lost) {
            spi->OnFrontDisconnected(m->code);
        } else {
            spi->OnFrontConnected();
        }
    } else if (auto* m = std::get_if<LoginMsg>(&msg)) {
        switch (m->kind) {
            case LoginKind::kStock:
                spi->OnRspStockUserLogin(m->rsp.get(), m->info.get());
                break;
            case LoginKind::kOption:
                spi->OnRspSOPUserLogin(m->rsp.get(), m->info.get());
                break;
            case LoginKind::kMargin:
                spi->OnRspFASLUserLogin(m->rsp.get(), m->info.get());
                break;
        }
    } else if (auto* m = std::get_if<LogoutMsg>(&msg)) {
        switch (m->kind) {
            case LoginKind::kStock:
                spi->OnRspStockUserLogout(m->rsp.get(), m->info.get());
                break;
            case LoginKind::kOption:
                spi->OnRspSOPUserLogout(m->rsp.get(), m->info.get());
                break;
            case LoginKind::kMargin:
                spi->OnRspFASLUserLogout(m->rsp.get(), m->info.get());
                break;
        }
    } else if (auto* m = std::get_if<QuotQryMsg>(&msg)) {
        MERIQRspQuotQryField* r = m->rsp.get();
        if (m->kind == InstrumentKind::kOption) {
            spi->OnRspSOPAvailableQuot(r, m->info.get(), m->is_last);
        } else {
            spi->OnRspStockAvailableQuot(r, m->info.get(), m->is_last);
        }
        if (r != nullptr) {
            ApiLog(m_logger, this, kLogInfo,
                   "HandleAsyncMsg:%u requestID:%li accountID:%s exchangeID:%s securityID:%s "
                   "securityName:%s",
                   LogNumber(*m), static_cast<long>(r->requestID), r->accountID, r->exchangeID,
                   r->securityID, r->securityName);
        }
    } else if (auto* m = std::get_if<SubMsg>(&msg)) {
        MERIQSECSpecificInstrumentField* r = m->rsp.get();
        MERIQSECRspInfoField* info = m->info.get();
        const bool option = m->kind == InstrumentKind::kOption;
        if (!m->unsubscribe) {
            if (option) {
                spi->OnRspSOPSubMarketData(r, info);
            } else {
                spi->OnRspStockSubMarketData(r, info);
            }
        } else if (option) {
            spi->OnRspSOPUnSubMarketData(r, info);
        } else {
            spi->OnRspStockUnSubMarketData(r, info);
        }
        if (r != nullptr) {
            ApiLog(m_logger, this, kLogInfo,
                   "HandleAsyncMsg:%u requestID:%li securityID:%s exchangeID:%s", LogNumber(*m),
                   static_cast<long>(r->requestID), r->securityID, r->exchangeID);
        }
    }
    // The records go with the message once the worker drops it, after this
    // call.
}

int MERIQSECMdApiImp::ReqNotSupported(void*) { return -1; }

void MERIQSECMdApiImp::SetLogLevel(int level) {
    if (m_logger) m_logger->SetLevel(level);
}

void MERIQSECMdApiImp::SetLogRawData(int flag) {
    if (m_logger) m_logger->SetRawData(static_cast<uint8_t>(flag));
}

}  // namespace velmor
