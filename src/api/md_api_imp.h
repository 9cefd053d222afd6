// MERIQSECMdApiImp: the API object behind MERIQSECMdApi, a facade over the
// layers below. It owns one connection of the messaging client, the
// QuoteFeed (market data: cache, record pool, subscriptions, pushes), the
// account session (the last login), the "async_msg_proc" worker that
// delivers responses and the connection result of Init to the application,
// the "market_data_proc" worker for market data, and the application's
// callback object. The feed's records come back through the object's
// QuoteSink: delivered at once or queued for "market_data_proc".
//
// Threads: API operations come from application threads and from inside
// any callback; OnConnectEvent runs on the messaging client's receive
// thread; HandleAsyncMsg on "async_msg_proc"; DeliverMarketData on
// "market_data_proc". No lock of this object is held while the application
// is called, and every call into the application is wrapped so that an
// exception it throws is caught and logged on the thread that called it.
//
// Release may come from any of those threads. On an application thread it
// closes, stops and destroys at once. On one of the object's workers it
// closes the connection, stops the workers without joining the calling
// thread, and the destruction runs on that thread after the callback has
// returned. On a thread of the messaging client (inside a CallbackScope) it
// closes the connection and hands stopping and destruction to a thread of
// its own that then ends, so the client's thread returns at once. Code that
// calls the application must therefore not touch the object after the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "VelmorMdApi/meriq_md_api.h"
#include "VelmorMdApi/velmor_md_stats.h"
#include "account/account_session.h"
#include "account/login.h"
#include "api/api_globals.h"
#include "api/api_layer.h"
#include "api/async_msg.h"
#include "api/task_worker.h"
#include "fixapi/fixapi.h"
#include "log/api_logger.h"
#include "md/bmq_data.h"
#include "md/quote_feed.h"
#include "md/quote_queue.h"

namespace velmor {

// Marks the current thread as being inside a callback of the messaging
// client (its receive thread) while the application is called, so that a
// Release from there does not stop or destroy on that thread.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    static bool Inside();
};

class MERIQSECMdApiImp : public MERIQSECMdApi {
public:
    // The factory: a new object, or null when its workers cannot start (the
    // reason is in the API log; nothing of the object stays behind).
    // log_dir null: no API log; empty: the default directory.
    static MERIQSECMdApiImp* Create(const char* log_dir);

    int Init(const char* frontAddress, MERIQSECMdSpi* spi) override;
    void Release() override;

    int SubscribeStockMarketData(char* instrumentIDs[], int count, int requestID) override;
    int SubscribeStockMarketDataByExchange(char* exchangeID, int requestID) override;
    int UnSubscribeStockMarketData(char* instrumentIDs[], int count, int requestID) override;
    int UnSubscribeStockMarketDataByExchange(char* exchangeID, int requestID) override;
    int SubscribeSOPMarketData(char* instrumentIDs[], int count, int requestID) override;
    int SubscribeSOPMarketDataByExchange(char* exchangeID, int requestID) override;
    int UnSubscribeSOPMarketData(char* instrumentIDs[], int count, int requestID) override;
    int UnSubscribeSOPMarketDataByExchange(char* exchangeID, int requestID) override;
    int ReqStockUserLogin(MERIQSECReqUserLoginField* reqUserLogin) override;
    int ReqStockUserLogout(MERIQSECReqUserLogoutField* reqUserLogout) override;
    int ReqSOPUserLogin(MERIQSECReqUserLoginField* reqUserLogin) override;
    int ReqFASLUserLogin(MERIQSECReqUserLoginField* reqUserLogin) override;
    int ReqSOPUserLogout(MERIQSECReqUserLogoutField* reqUserLogout) override;
    int ReqFASLUserLogout(MERIQSECReqUserLogoutField* reqUserLogout) override;
    int ReqStockAvailableQuotQry(MERIQReqQuotQryField* reqQuotQry) override;
    int ReqSOPAvailableQuotQry(MERIQReqQuotQryField* reqQuotQry) override;
    int ReqNotSupported(void* request) override;
    void SetLogLevel(int level) override;
    void SetLogRawData(int flag) override;

    // The messaging client's connection event (0 back, 1 lost), called on
    // its receive thread with this object as user data. False when user is
    // null.
    static bool OnConnectEvent(HANDLE_CONN conn, int64_t event, void* user);

    // Queues a message for "async_msg_proc".
    void PushAsyncMsg(AsyncMsg msg);
    // Queues a record for "market_data_proc" (AsyncRecvCallback on).
    void PushMarketData(std::shared_ptr<bmq_data_v3_t> record) {
        m_market_data_proc.Push(std::move(record));
    }

    // Handler of "async_msg_proc": calls the application for one message.
    void HandleAsyncMsg(AsyncMsg& msg);

    int InstanceNumber() const { return m_instance; }
    const std::string& LogDir() const { return m_log_dir; }
    const std::shared_ptr<Logger>& GetLogger() const { return m_logger; }
    std::string FormattedAddress() const;
    bool IsConnected() const { return m_conn.load() != nullptr; }
    size_t MarketDataThreads() const { return m_market_data_proc.ThreadCount(); }
    // Statistics of the delivery queue: records waiting for
    // "market_data_proc", and records replaced by a newer record of their
    // instrument since the object was made (MaxQueuedQuotes).
    size_t QueuedQuotes() const { return m_market_data_proc.QueuedCount(); }
    uint64_t ConflatedQuotes() const { return m_market_data_proc.QueueForStats().Conflated(); }
    QuoteFeed& Feed() { return *m_feed; }
    // The figures of VelmorMdGetStats.
    void GetStats(VelmorMdStats* stats) const;

    // Replies of the application's available-quote query (session data: this
    // object).
    static void HandleReqStkAvQuotQry(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t end);
    static void HandleReqSopAvQuotQry(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t end);

protected:
    ~MERIQSECMdApiImp() override;

private:
    explicit MERIQSECMdApiImp(const char* log_dir);
    // Counts a record about to be handed to the application and its latency
    // from receipt.
    void CountDelivery(const bmq_data_v3_t& record);
    // Stops both workers (letting the calling thread go when it is one of
    // theirs), clears the address and drains the record pool.
    void StopWorkers();
    // The end of a Release handed to a thread of its own: closes conn, stops
    // the workers, destroys the object.
    void Finish(HANDLE_CONN conn);
    // Returns once no operation or push is inside the object any more.
    void WaitCallsLeft();

    static void ConnEventThunk(HANDLE_CONN conn, int64_t event, void* user);
    // Handler of "market_data_proc": delivers one record to the application.
    void DeliverMarketData(std::shared_ptr<bmq_data_v3_t>& record);
    // A merged record: queued to "market_data_proc" (AsyncRecvCallback on)
    // or delivered on the calling thread.
    void DispatchQuote(std::shared_ptr<bmq_data_v3_t> record);
    // Delivers record on the calling thread (AsyncRecvCallback off); an
    // exception of the application ends here.
    void DeliverHere(const bmq_data_v3_t& record);
    // The WARN of conflation, at most once per second while it goes on.
    void WarnConflation();

    int Login(LoginKind kind, MERIQSECReqUserLoginField* r);
    int Logout(LoginKind kind, MERIQSECReqUserLogoutField* r);
    int ReqAvQuotQry(InstrumentKind kind, MERIQReqQuotQryField* r);
    void HandleReqAvQuotQry(HANDLE_SESSION sess, InstrumentKind kind);
    // The answers of a subscription operation, queued to "async_msg_proc".
    SubAnswerFn AnswerFn(InstrumentKind kind, bool unsubscribe);

    // The feed's way out: pushes count as inside the object, records go to
    // DispatchQuote, lost subscriptions are answered on "async_msg_proc".
    class FeedSink : public QuoteSink {
    public:
        explicit FeedSink(MERIQSECMdApiImp* api) : m_api(api) {}
        void EnterPush() override { m_api->m_in_flight.fetch_add(1); }
        // The last touch of the object by a push.
        void LeavePush() override { m_api->m_in_flight.fetch_sub(1); }
        bool Released() const override { return m_api->m_released.load(); }
        void Deliver(std::shared_ptr<bmq_data_v3_t> record) override {
            m_api->DispatchQuote(std::move(record));
        }
        bool DeliversOnCallingThread() const override { return !m_api->m_async_recv_callback; }
        void DeliverNow(const bmq_data_v3_t& record) override { m_api->DeliverHere(record); }
        bool QueuesInPlace() const override {
            return m_api->m_async_recv_callback && m_api->m_market_data_proc.LockFree();
        }
        void QueueInPlace(FillFn fill, void* context) override {
            m_api->m_market_data_proc.PushWith(
                [] { return std::make_shared<bmq_data_v3_t>(); },
                [fill, context](std::shared_ptr<bmq_data_v3_t>& record) {
                    fill(context, *record);
                });
        }
        void SubscriptionLost(InstrumentKind kind,
                              std::unique_ptr<MERIQSECSpecificInstrumentField> record,
                              std::unique_ptr<MERIQSECRspInfoField> info) override;

    private:
        MERIQSECMdApiImp* m_api;
    };

    std::atomic<MERIQSECMdSpi*> m_spi{nullptr};
    std::string m_log_dir;
    std::shared_ptr<Logger> m_logger;
    ApiConfig m_config;
    FeedSink m_feed_sink{this};
    std::unique_ptr<QuoteFeed> m_feed;  // made once the configuration is read
    // The last successful login (its account is the one logout must name).
    AccountSession m_account;
    mutable std::mutex m_address_mutex;
    std::string m_address;
    std::atomic<HANDLE_CONN> m_conn{nullptr};
    TaskWorker<AsyncMsg> m_async_msg_proc;
    int m_instance = 0;
    bool m_async_recv_callback = true;
    TaskWorker<std::shared_ptr<bmq_data_v3_t>, QuoteQueue> m_market_data_proc;
    // The conflation count the last WARN reported up to, and when it was
    // written (steady clock, ms; at most one WARN per second).
    std::atomic<uint64_t> m_conflated_warned{0};
    // Statistics (VelmorMdGetStats).
    std::atomic<uint64_t> m_delivered{0};
    std::atomic<uint64_t> m_reconnects{0};
    std::atomic<int64_t> m_last_latency_ns{-1};
    std::atomic<int64_t> m_conflation_warn_ms{0};
    bool m_started = false;  // both workers run
    std::atomic<bool> m_released{false};
    // Operations of the application and pushes running inside the object:
    // a Release from inside a callback (which may arrive on another thread
    // while the operation that brought it is still returning, or inside a
    // directly delivered record) destroys the object only once they have all
    // left it.
    std::atomic<int> m_in_flight{0};
    class InFlight {
    public:
        explicit InFlight(MERIQSECMdApiImp* api) : m_api(api) { m_api->m_in_flight.fetch_add(1); }
        ~InFlight() { m_api->m_in_flight.fetch_sub(1); }  // the last touch of the object
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        MERIQSECMdApiImp* m_api;
    };
};

}  // namespace velmor
