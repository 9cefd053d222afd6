// SubscriptionManager: the subscriptions of one instrument kind (stocks or
// options) - one list subscription holding every instrument subscribed by ID,
// and one subscription per exchange - and the four subscribe/unsubscribe
// operations of that kind.
//
// The manager decides what to send, keeps the state and builds every answer
// and log line; it reaches the server only through SubscriptionServer, which
// the QuoteFeed implements with the messaging client (a fresh session per
// call, function code FuncPub, tag 220 = the condition, Fix_Subscribe /
// Fix_Unsubscribe), and answers only through the answer function (the API
// object queues them to "async_msg_proc").
//
// Locks: one mutex per manager guards the whole state and is held by each
// operation from the scan of the IDs to the last answer, server calls
// included. The validity test reads the quote cache while it is held (kind
// mutex, then cache mutex). Neither the server nor the answer function may
// call back into the same manager.
//
// The push checks never take that mutex: the messaging client delivers
// pushes on the thread that also reads the answers an operation waits for,
// and its cancellation waits for running push callbacks of the handle, so a
// push callback waiting for the kind mutex would stall both. The handles,
// list and conditions the pushes need are published under a second mutex
// that is only held for copies. A new subscription's handle is published as
// soon as the server has accepted it; a push for a handle not yet known
// while a subscription is being sent waits (at most kPushWaitMs) for that
// publication, since the client reads the subscription's answer before its
// first push.
//
// The messaging client may give a subscription up by itself: when the server
// refuses its re-subscription after a reconnect, or removes it. The push
// callback then reports it through DropLost, which only touches the
// push-visible state and notes the handle; the next operation of the kind
// (under the kind mutex) forgets the list or the exchange of a noted handle
// that is still current, so that it counts as not subscribed: a later
// subscribe sends it anew and an unsubscribe answers as for anything never
// subscribed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "VelmorMdApi/meriq_md_records.h"
#include "log/api_logger.h"
#include "md/md_layer.h"
#include "md/quote_cache.h"
#include "md/sub_conditions.h"

namespace velmor {

class SubscriptionServer {
public:
    virtual ~SubscriptionServer() = default;
    // Sends a subscription with condition cond, to be delivered to the
    // kind's list push callback (by_exchange false) or exchange push callback
    // (true). True with the handle; false with the client's error text.
    virtual bool Subscribe(InstrumentKind kind, bool by_exchange, const std::string& cond,
                           int64_t* handle, std::string* error) = 0;
    // Cancels a subscription. False with the client's error text.
    virtual bool Unsubscribe(int64_t handle, std::string* error) = 0;
};

// One answer: (record, null) on success, (null, error) on failure; the
// receiver owns both.
using SubAnswerFn = std::function<void(std::unique_ptr<MERIQSECSpecificInstrumentField>,
                                       std::unique_ptr<MERIQSECRspInfoField>)>;

class SubscriptionManager {
public:
    static constexpr int kPushWaitMs = 5000;

    // cache: the quote cache of the feed (outlives the manager);
    // logger may be null; api is the object named in the log.
    SubscriptionManager(InstrumentKind kind, const QuoteCache& cache,
                        std::shared_ptr<Logger> logger, const void* api);
    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    InstrumentKind kind() const { return m_kind; }

    // The four operations; connected is the API object's test of its
    // connection for that operation. Results and answers as the API's
    // subscribe and unsubscribe slots give them.
    int Subscribe(bool connected, SubscriptionServer& server, char* const ids[], int count,
                  int request_id, const SubAnswerFn& answer);
    int Unsubscribe(bool connected, SubscriptionServer& server, char* const ids[], int count,
                    int request_id, const SubAnswerFn& answer);
    int SubscribeByExchange(bool connected, SubscriptionServer& server, const char* exchange,
                            int request_id, const SubAnswerFn& answer);
    int UnsubscribeByExchange(bool connected, SubscriptionServer& server, const char* exchange,
                              int request_id, const SubAnswerFn& answer);

    // Logout: cancels the list subscription and every exchange subscription
    // (failures only logged) and returns the kind to no subscription.
    void CancelAll(bool connected, SubscriptionServer& server);

    // Push path of the list subscription: true when handle is the current
    // list handle (never for a handle of 0 or below); then resubscribe_cond (may be null) gets the
    // condition for a re-subscription after a reconnect (the list condition of the stored list, the
    // kind filter alone when it is empty). The current handle goes to expected (may be null) either
    // way.
    bool CheckListPush(int64_t handle, int64_t* expected, std::string* resubscribe_cond) const;
    // Push path of an exchange subscription: true when handle belongs to one
    // of the exchanges; then cond (may be null) gets its stored condition.
    bool CheckExchangePush(int64_t handle, std::string* cond) const;
    // The messaging client gave up the subscription of handle (push type
    // FIX_PUB_TYPE_RESUBS_FAIL or FIX_PUB_TYPE_SERVER_REMOVE). When it is the
    // current list or one of the exchanges: its pushes are refused from now
    // on, the loss is logged and answered as a refused subscription (-37 with
    // error, request ID 0), the next operation forgets it, and the result is
    // true. False (nothing done) for any other handle.
    bool DropLost(int64_t handle, const std::string& error, const SubAnswerFn& answer);

    // State, for the API object's logs and for tests (lost subscriptions
    // forgotten first).
    int64_t ListHandle();
    std::string ListText();
    bool SubscribedEverything();
    std::vector<std::string> SubscribedIDs();
    int64_t ExchangeHandle(const std::string& exchange);  // 0 when none

private:
    void Log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void AnswerOk(const SubAnswerFn& answer, std::unique_ptr<MERIQSECSpecificInstrumentField> r);
    void AnswerError(const SubAnswerFn& answer, int request_id, int error_id,
                     const std::string& text);

    // Push-visible state (see above); the Publish members are called with
    // m_mutex held.
    void SetPending(bool list, bool on);
    void PublishList(int64_t handle, const std::string& text);
    void PublishExchange(int64_t handle, const std::string* cond);  // null cond removes
    void ClearPublished();
    // With m_mutex held: forgets the list and the exchanges whose handles
    // DropLost noted.
    void ForgetLost();

    const InstrumentKind m_kind;
    const char* const m_prefix;        // "SubscribeMarketData" / "SubscribeMarketDataSop"
    const char* const m_unsub_prefix;  // "UnSubscribeMarketData" / "UnSubscribeMarketDataSop"
    const char* const m_exch_suffix;   // "" / "Sop"
    const QuoteCache& m_cache;
    std::shared_ptr<Logger> m_logger;
    const void* m_api;

    mutable std::mutex m_mutex;
    bool m_everything = false;
    std::unordered_set<std::string> m_ids;
    std::vector<std::string> m_order;  // m_ids in the order they were added
    int64_t m_list_handle = 0;
    std::string m_list_text;
    struct ExchangeSub {
        int64_t handle = 0;
        std::string cond;
    };
    std::map<std::string, ExchangeSub> m_exchanges;

    mutable std::mutex m_push_mutex;
    mutable std::condition_variable m_push_cond;
    int64_t m_push_list_handle = 0;
    std::string m_push_list_text;
    bool m_push_list_pending = false;
    bool m_push_exchange_pending = false;
    std::map<int64_t, std::string> m_push_exchanges;  // handle -> condition
    std::vector<int64_t> m_lost;                      // noted by DropLost
};

}  // namespace velmor
