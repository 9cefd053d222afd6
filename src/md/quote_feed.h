// QuoteFeed: the market data of one API object. It owns the quote cache, the
// record pool, the subscriptions of both kinds and the quote-information query
// sent before a subscription, and it is where every push of quotes enters:
// OnPush, the one function the messaging client calls for the four
// subscriptions (the list and the exchange subscriptions of stocks and of
// options), with user data that names the feed, the kind and whether the
// subscription is by exchange.
//
// What a push or a snapshot produces leaves through the QuoteSink the owner
// gives at construction: merged records (Deliver) and the answers of
// subscriptions the client gave up (SubscriptionLost). The feed reaches the
// server only through the messaging client's connection handle the owner
// keeps; it never calls the application.
//
// Threads: the operations come from application threads and from inside
// callbacks; OnPush runs on the connection's receive thread (or the
// re-authentication thread for the re-subscription pushes). No lock of the
// feed is held while the sink is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "VelmorMdApi/meriq_md_records.h"
#include "fixapi/fixapi.h"
#include "log/api_logger.h"
#include "md/bmq_data.h"
#include "md/instrument_kind.h"
#include "md/md_layer.h"
#include "md/quote_cache.h"
#include "md/quote_record_pool.h"
#include "md/subscription_manager.h"

namespace velmor {

// Where the feed's output goes; implemented by the feed's owner, which
// outlives the feed.
class QuoteSink {
public:
    virtual ~QuoteSink() = default;
    // Every push calls EnterPush first and LeavePush last (also when it is
    // refused): the owner counts the push as running inside it, so that a
    // release from inside a delivered record waits for the push to leave.
    virtual void EnterPush() = 0;
    virtual void LeavePush() = 0;
    // True once the owner is being released: a push that enters then is
    // ignored, and a push already decoding delivers no further record.
    virtual bool Released() const = 0;
    // A merged record of a push or of a snapshot: delivered on the calling
    // thread or queued, as the owner chooses. Called on the thread of the
    // push or of the subscribing operation.
    virtual void Deliver(std::shared_ptr<bmq_data_v3_t> record) = 0;
    // True when the owner delivers every record on the calling thread: the
    // feed then merges into a record of the calling thread and hands it to
    // DeliverNow, with no pooled record and no reference count.
    virtual bool DeliversOnCallingThread() const { return false; }
    // A merged record to deliver at once; valid only during the call.
    virtual void DeliverNow(const bmq_data_v3_t& record) {
        Deliver(std::make_shared<bmq_data_v3_t>(record));
    }
    // True when the owner queues records it fills in place: the feed then
    // calls QueueInPlace, whose fill(context, record) merges into a record
    // the owner provides (and reuses), instead of taking a pooled record.
    virtual bool QueuesInPlace() const { return false; }
    using FillFn = void (*)(void* context, bmq_data_v3_t& record);
    virtual void QueueInPlace(FillFn fill, void* context) { (void)fill, (void)context; }
    // The answer of a subscription of kind that the messaging client gave up
    // (re-subscription refused, or removed by the server): the refused
    // subscription's record and error.
    virtual void SubscriptionLost(InstrumentKind kind,
                                  std::unique_ptr<MERIQSECSpecificInstrumentField> record,
                                  std::unique_ptr<MERIQSECRspInfoField> info) = 0;
};

// The settings the feed reads (from the API configuration).
struct QuoteFeedConfig {
    std::string func_pub = "100088";  // the function code of subscriptions
    bool query_realtime_data = true;  // the pre-subscribe query asks for real-time quotes
    bool log_data_stamp = false;      // records carry their receive time
};

class QuoteFeed {
public:
    // conn: the owner's connection handle (null while not connected), read at
    // each operation. logger may be null; api is the object named in the log.
    // conn, sink and api outlive the feed.
    QuoteFeed(const QuoteFeedConfig& config, std::shared_ptr<Logger> logger, const void* api,
              const std::atomic<HANDLE_CONN>& conn, QuoteSink& sink);
    QuoteFeed(const QuoteFeed&) = delete;
    QuoteFeed& operator=(const QuoteFeed&) = delete;

    // The subscription operations of a kind. A subscription by IDs or by a
    // non-empty exchange first runs the quote-information query (names into
    // the cache, snapshot records to the sink), then subscribes. Results and
    // answers as SubscriptionManager gives them.
    int Subscribe(InstrumentKind kind, char* const ids[], int count, int request_id,
                  const SubAnswerFn& answer);
    int Unsubscribe(InstrumentKind kind, char* const ids[], int count, int request_id,
                    const SubAnswerFn& answer);
    int SubscribeByExchange(InstrumentKind kind, const char* exchange, int request_id,
                            const SubAnswerFn& answer);
    int UnsubscribeByExchange(InstrumentKind kind, const char* exchange, int request_id,
                              const SubAnswerFn& answer);
    // Logout: cancels every subscription of kind.
    void CancelAll(InstrumentKind kind);

    // The push callback of every subscription of every feed. user is the
    // route the feed registered with the subscription. A data push is
    // decoded, merged into the cache and delivered record by record; push
    // type 1 sets the condition of the re-subscription; types 3 (the
    // re-subscription failed) and 4 (the server removed it) answer the
    // subscription as refused and have its manager forget it.
    static bool OnPush(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs, void* user);

    // Subscriptions the front accepted again after reconnects (push type 2).
    uint64_t RestoredSubscriptions() const { return m_restored.load(std::memory_order_relaxed); }

    QuoteCache& Cache() { return m_cache; }
    const std::shared_ptr<QuoteRecordPool>& RecordPool() const { return m_pool; }
    SubscriptionManager& Subscriptions(InstrumentKind kind) {
        return kind == InstrumentKind::kOption ? m_option_subs : m_stock_subs;
    }

private:
    // The user data of one subscription kind: the feed, the instrument kind,
    // list or exchange, and the name the push's log lines carry.
    struct PushRoute {
        QuoteFeed* feed;
        InstrumentKind kind;
        bool by_exchange;
        const char* name;
    };

    bool Push(const PushRoute& route, HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs);
    // Push type 0: the item of row 0 decoded record by record.
    bool DecodePush(const PushRoute& route, HANDLE_SESSION sess);
    // Merges r and hands the record to the sink on this thread.
    void DeliverNow(InstrumentKind kind, const bmq_data_v3_t& r, int64_t received);
    // Merges r into record and stamps it (kind, receipt times).
    void MergeInto(InstrumentKind kind, const bmq_data_v3_t& r, int64_t received,
                   bmq_data_v3_t& record);
    // Merges r into a record the sink queues.
    void QueueInPlace(InstrumentKind kind, const bmq_data_v3_t& r, int64_t received);
    // The quote-information query before a subscription (by IDs, or by
    // exchange when exchange is not null): names into the cache, snapshot
    // records delivered once.
    void QueryQuoteInfo(InstrumentKind kind, char* const ids[], int count, const char* exchange);
    bool Connected() const { return m_conn.load() != nullptr; }

    // The server side of the subscription managers: a fresh session per
    // call with the configured function code and the route of the kind.
    class FixSubServer : public SubscriptionServer {
    public:
        explicit FixSubServer(QuoteFeed* feed) : m_feed(feed) {}
        bool Subscribe(InstrumentKind kind, bool by_exchange, const std::string& cond,
                       int64_t* handle, std::string* error) override;
        bool Unsubscribe(int64_t handle, std::string* error) override;

    private:
        QuoteFeed* m_feed;
    };

    const QuoteFeedConfig m_config;
    const std::shared_ptr<Logger> m_logger;
    const void* const m_api;
    const std::atomic<HANDLE_CONN>& m_conn;
    QuoteSink& m_sink;
    // Indexed [kind][by exchange]; their addresses are the user data of the
    // subscriptions, so the feed does not move.
    const PushRoute m_routes[2][2];
    QuoteCache m_cache;
    std::atomic<uint64_t> m_restored{0};
    // Pushes decoded: one in 16 stamps its records with the receipt time.
    std::atomic<uint64_t> m_pushes_stamped{0};
    std::shared_ptr<QuoteRecordPool> m_pool;
    SubscriptionManager m_stock_subs;
    SubscriptionManager m_option_subs;
    FixSubServer m_server{this};
};

}  // namespace velmor
