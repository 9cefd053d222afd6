// MERIQSECMdApiImp: the API object behind MERIQSECMdApi. It owns one
// connection of the messaging client, the "async_msg_proc" worker that
// delivers responses and the connection result of Init to the application,
// the "market_data_proc" worker for market data, the quote cache and the
// record pool.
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
#include <unordered_map>

#include "VelmorMdApi/meriq_md_api.h"
#include "api/api_globals.h"
#include "api/api_logger.h"
#include "api/async_msg.h"
#include "api/bmq_data.h"
#include "api/quote_record_pool.h"
#include "api/task_worker.h"
#include "fixapi/fixapi.h"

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
    void PushAsyncMsg(AsyncMsgPtr msg);
    // Queues a record for "market_data_proc" (AsyncRecvCallback on).
    void PushMarketData(std::shared_ptr<bmq_data_v3_t> record) {
        m_market_data_proc.Push(std::move(record));
    }
    // A message with both payload slots filled (either may be null); the
    // message owns the records.
    template <class Rsp>
    static AsyncMsgPtr MakeAsyncMsg(uint8_t kind, uint8_t sub_kind, int32_t code, Rsp* rsp,
                                    MERIQSECRspInfoField* info) {
        auto msg = std::make_shared<async_msg_t>();
        msg->kind = kind;
        msg->sub_kind = sub_kind;
        msg->code = code;
        msg->payload = {rsp, info};
        msg->deleters = {&DeleteRecord<Rsp>, &DeleteRecord<MERIQSECRspInfoField>};
        return msg;
    }

    // Handler of "async_msg_proc": calls the application for one message.
    void HandleAsyncMsg(AsyncMsgPtr& msg);

    int InstanceNumber() const { return m_instance; }
    const std::string& LogDir() const { return m_log_dir; }
    const std::shared_ptr<Logger>& GetLogger() const { return m_logger; }
    std::string FormattedAddress() const;
    bool IsConnected() const { return m_conn.load() != nullptr; }
    size_t MarketDataThreads() const { return m_market_data_proc.ThreadCount(); }
    const std::shared_ptr<QuoteRecordPool>& RecordPool() const { return m_record_pool; }

protected:
    ~MERIQSECMdApiImp() override;

private:
    explicit MERIQSECMdApiImp(const char* log_dir);
    // Stops both workers (letting the calling thread go when it is one of
    // theirs), clears the address and drains the record pool.
    void StopWorkers();
    // The end of a Release handed to a thread of its own.
    void Finish();

    static void ConnEventThunk(HANDLE_CONN conn, int64_t event, void* user);
    // Handler of "market_data_proc": delivers one record to the application.
    void DeliverMarketData(std::shared_ptr<bmq_data_v3_t>& record);

    std::atomic<MERIQSECMdSpi*> m_spi{nullptr};
    std::string m_log_dir;
    std::shared_ptr<Logger> m_logger;
    std::mutex m_cache_mutex;
    std::unordered_map<std::string, bmq_data_v3_t> m_quote_cache;
    mutable std::mutex m_address_mutex;
    std::string m_address;
    std::atomic<HANDLE_CONN> m_conn{nullptr};
    TaskWorker<AsyncMsgPtr> m_async_msg_proc;
    int m_instance = 0;
    std::shared_ptr<QuoteRecordPool> m_record_pool;
    bool m_async_recv_callback = true;
    TaskWorker<std::shared_ptr<bmq_data_v3_t>> m_market_data_proc;
    bool m_started = false;  // both workers run
    std::atomic<bool> m_released{false};
};

}  // namespace velmor
