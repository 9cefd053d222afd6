/*
 * Connects the messaging client's quote pushes to the per-kind subscription managers, the quote
 * cache and the sink that passes records to the application. Subscribe and SubscribeByExchange
 * first run a synchronous quote-information query whose snapshot records go to the sink, then hand
 * the request to the subscription manager; the manager opens and closes server subscriptions
 * through FixSubServer. Each server subscription carries one of the four PushRoute entries, chosen
 * by kind and by whether it is by exchange, as its callback data, and OnPush turns that back into
 * the feed. Push checks the subscription id and the publication type, and handles re-subscription
 * and loss. It passes data pushes to DecodePush, which decodes their records and delivers each one
 * in the way the sink asks for.
 */
#include "md/quote_feed.h"

#include <cstring>
#include <string>
#include <vector>

#include "log/log_registry.h"
#include "md/quot_qry.h"
#include "md/quote_decoder.h"
#include "md/quote_info_parser.h"
#include "md/sub_conditions.h"

namespace velmor {

namespace {

// Turns a handle into an integer for the %lld fields of the log.
long long HandleValue(const void* h) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(h));
}

std::string SessionError(HANDLE_SESSION sess, int capacity) {
    // The buffer has one byte more than the size passed to Fix_GetErrMsg, and that byte is set to
    // NUL afterwards, so the text is terminated however much the call wrote.
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1, '\0');
    int size = capacity;
    Fix_GetErrMsg(sess, buffer.data(), &size);
    buffer[static_cast<size_t>(capacity)] = '\0';
    return std::string(buffer.data());
}

// The push is inside the sink's owner from its first to its last step.
class PushScope {
public:
    // EnterPush in the constructor and LeavePush in the destructor keep the two calls paired on
    // every return path of Push, exceptions included.
    explicit PushScope(QuoteSink& sink) : m_sink(sink) { m_sink.EnterPush(); }
    ~PushScope() { m_sink.LeavePush(); }
    PushScope(const PushScope&) = delete;
    PushScope& operator=(const PushScope&) = delete;

private:
    QuoteSink& m_sink;
};

}  // namespace

// OnPush receives pointers to entries of m_routes, so the feed must stay in place while server
// subscriptions exist. The first index is 0 for stocks and 1 for options; the second index is 1
// for subscriptions by exchange.
QuoteFeed::QuoteFeed(const QuoteFeedConfig& config, std::shared_ptr<Logger> logger, const void* api,
                     const std::atomic<HANDLE_CONN>& conn, QuoteSink& sink)
    : m_config(config),
      m_logger(std::move(logger)),
      m_api(api),
      m_conn(conn),
      m_sink(sink),
      // The names are those of the push handlers the log has always named.
      m_routes{
          {{this, InstrumentKind::kStock, false, "MERIQSECMdApiImp::OnRecvQuote"},
           {this, InstrumentKind::kStock, true, "MERIQSECMdApiImp::OnRecvQuoteByExchange"}},
          {{this, InstrumentKind::kOption, false, "MERIQSECMdApiImp::OnRecvQuoteSop"},
           {this, InstrumentKind::kOption, true, "MERIQSECMdApiImp::OnRecvQuoteByExchangeSop"}}},
      m_pool(std::make_shared<QuoteRecordPool>()),
      m_stock_subs(InstrumentKind::kStock, m_cache, m_logger, api),
      m_option_subs(InstrumentKind::kOption, m_cache, m_logger, api) {}

// --- subscription operations ---

int QuoteFeed::Subscribe(InstrumentKind kind, char* const ids[], int count, int request_id,
                         const SubAnswerFn& answer) {
    // The query returns nothing, and the subscription is made whether or not the query delivered
    // any snapshot.
    QueryQuoteInfo(kind, ids, count, nullptr);
    return Subscriptions(kind).Subscribe(Connected(), m_server, ids, count, request_id, answer);
}

int QuoteFeed::Unsubscribe(InstrumentKind kind, char* const ids[], int count, int request_id,
                           const SubAnswerFn& answer) {
    return Subscriptions(kind).Unsubscribe(Connected(), m_server, ids, count, request_id, answer);
}

int QuoteFeed::SubscribeByExchange(InstrumentKind kind, const char* exchange, int request_id,
                                   const SubAnswerFn& answer) {
    // An empty exchange would make the query select every instrument.
    if (exchange != nullptr && exchange[0] != '\0' && IsCleanId(exchange)) {
        QueryQuoteInfo(kind, nullptr, 0, exchange);
    }
    return Subscriptions(kind).SubscribeByExchange(Connected(), m_server, exchange, request_id,
                                                   answer);
}

int QuoteFeed::UnsubscribeByExchange(InstrumentKind kind, const char* exchange, int request_id,
                                     const SubAnswerFn& answer) {
    return Subscriptions(kind).UnsubscribeByExchange(Connected(), m_server, exchange, request_id,
                                                     answer);
}

void QuoteFeed::CancelAll(InstrumentKind kind) { Subscriptions(kind).CancelAll(true, m_server); }

// --- quote-information query before a subscription ---

void QuoteFeed::QueryQuoteInfo(InstrumentKind kind, char* const ids[], int count,
                               const char* exchange) {
    // Without a connection the query is skipped silently, and the subscription that follows still
    // runs.
    HANDLE_CONN conn = m_conn.load();
    if (conn == nullptr) return;
    std::string list;
    bool realtime = true;
    if (exchange == nullptr) {
        bool everything = false;
        list = QueryQuoteList(kind, ids, count, &everything);
        // An empty list goes on to the query only when everything is set.
        if (list.empty() && !everything) return;
        // By-exchange queries always ask for realtime data; list queries follow the configuration.
        realtime = m_config.query_realtime_data;
    }
    HANDLE_SESSION sess = Fix_AllocateSession(conn);
    if (sess == nullptr) return;
    Fix_SetSessData(sess, const_cast<void*>(m_api));
    // The answer is handled once, after the synchronous run: no reply
    // callback is registered, so no snapshot record reaches the
    // application twice.
    if (BuildQuoteInfoQuery(sess, kind, list, exchange, realtime) && Fix_Run(sess) &&
        Fix_GetCode(sess) >= 0) {
        // HandleQInfoRows is given the answer rows, the cache and the pool; each record it
        // produces reaches the sink through Deliver.
        FixSessionRows reader(sess);
        HandleQInfoRows(
            reader, kind, m_cache, *m_pool, m_config.log_data_stamp, m_logger, m_api,
            [this](std::shared_ptr<bmq_data_v3_t> record) { m_sink.Deliver(std::move(record)); });
    } else {
        ApiLog(m_logger, m_api, kLogError, "QueryQuoteInfo Fix_AsyncRun error:%s.",
               SessionError(sess, 512).c_str());
    }
    // The session is released on both the success path and the failure path.
    Fix_ReleaseSession(sess);
}

// --- the server side of the subscriptions ---

bool QuoteFeed::FixSubServer::Subscribe(InstrumentKind kind, bool by_exchange,
                                        const std::string& cond, int64_t* handle,
                                        std::string* error) {
    *handle = 0;
    HANDLE_CONN conn = m_feed->m_conn.load();
    // The handle was zeroed before this point, so a failed attempt leaves 0. A missing connection
    // and a failed allocation are both reported as "no session".
    HANDLE_SESSION sess = conn != nullptr ? Fix_AllocateSession(conn) : nullptr;
    if (sess == nullptr) {
        *error = "no session";
        return false;
    }
    // The route's address becomes the subscription's user data. It points into m_routes and is
    // what OnPush later reads back.
    const PushRoute& route =
        m_feed->m_routes[kind == InstrumentKind::kOption ? 1 : 0][by_exchange ? 1 : 0];
    // Item 220 carries the subscription condition. The chain stops at the first step that fails,
    // and the error text is read from the same session before that session is released.
    bool ok = Fix_CreateReq(sess, m_feed->m_config.func_pub.c_str()) &&
              Fix_SetItem(sess, 220, cond.c_str()) &&
              Fix_Subscribe(sess, handle, &QuoteFeed::OnPush, const_cast<PushRoute*>(&route));
    if (!ok) *error = SessionError(sess, 512);
    Fix_ReleaseSession(sess);
    return ok;
}

bool QuoteFeed::FixSubServer::Unsubscribe(int64_t handle, std::string* error) {
    HANDLE_CONN conn = m_feed->m_conn.load();
    HANDLE_SESSION sess = conn != nullptr ? Fix_AllocateSession(conn) : nullptr;
    if (sess == nullptr) {
        *error = "no session";
        return false;
    }
    // Unsubscribing needs only the request and the handle; no condition is sent.
    const bool ok =
        Fix_CreateReq(sess, m_feed->m_config.func_pub.c_str()) && Fix_Unsubscribe(sess, handle);
    if (!ok) *error = SessionError(sess, 512);
    Fix_ReleaseSession(sess);
    return ok;
}

// --- pushes ---

bool QuoteFeed::OnPush(HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs, void* user) {
    // Without user data there is no feed to log through, so the process logger is used instead.
    if (user == nullptr) {
        // No route: neither the feed nor the subscription is known.
        ApiLog(LogRegistry::Process().ProcessLogger(), nullptr, kLogFatal,
               "QuoteFeed::OnPush data is null");
        return true;
    }
    const PushRoute& route = *static_cast<const PushRoute*>(user);
    return route.feed->Push(route, conn, sess, subs);
}

bool QuoteFeed::Push(const PushRoute& route, HANDLE_CONN conn, HANDLE_SESSION sess, int64_t subs) {
    PushScope scope(m_sink);
    // Once the sink is released, pushes are dropped but still reported as handled.
    if (m_sink.Released()) return true;
    const char* name = route.name;
    SubscriptionManager& subs_state = Subscriptions(route.kind);
    // Without a session the type is -1, so the condition is not wanted and only the subscription
    // id is checked.
    const int type = sess != nullptr ? Fix_GetPubType(sess) : -1;
    // Only the re-subscription request needs the condition: a data push
    // copies no text.
    std::string cond;
    std::string* wanted = type == FIX_PUB_TYPE_RESUBS_BEFORE ? &cond : nullptr;
    if (route.by_exchange) {
        // An id the manager does not hold is logged and refused before the session is used.
        if (!subs_state.CheckExchangePush(subs, wanted)) {
            ApiLog(m_logger, m_api, kLogWarn, "%s, unexpected subid:%lld", name,
                   static_cast<long long>(subs));
            return false;
        }
    } else {
        int64_t expected = 0;
        if (!subs_state.CheckListPush(subs, &expected, wanted)) {
            ApiLog(m_logger, m_api, kLogWarn, "%s, unexpected subid:%lld, expected:%lld", name,
                   static_cast<long long>(subs), static_cast<long long>(expected));
            return false;
        }
    }
    // The handles are checked only after the id, so an unknown id is reported as unknown even when
    // a handle is null.
    if (conn == nullptr || sess == nullptr) {
        ApiLog(m_logger, m_api, kLogFatal, "%s hconn or hsess is null, hconn:%lld hsess:%lld", name,
               HandleValue(conn), HandleValue(sess));
        return false;
    }
    // Before a re-subscription the client takes the condition back through item 220. The manager
    // supplied that condition through wanted.
    if (type == FIX_PUB_TYPE_RESUBS_BEFORE) {
        Fix_SetItem(sess, 220, cond.c_str());
        ApiLog(m_logger, m_api, kLogInfo, "%s FIX_PUB_TYPE_RESUBS_BEFORE, cond:%s", name,
               cond.c_str());
        return true;
    }
    if (type == FIX_PUB_TYPE_RESUBS_FAIL || type == FIX_PUB_TYPE_SERVER_REMOVE) {
        // The client holds the subscription no more: it is reported and
        // forgotten, so that the application can subscribe it again.
        std::string error = type == FIX_PUB_TYPE_SERVER_REMOVE ? "subscription removed by server"
                                                               : SessionError(sess, 512);
        // Applies to a failed re-subscription whose session gives no text, so the report never
        // carries an empty reason.
        if (error.empty()) error = "re-subscription failed";
        const InstrumentKind kind = route.kind;
        subs_state.DropLost(subs, error,
                            [this, kind](std::unique_ptr<MERIQSECSpecificInstrumentField> r,
                                         std::unique_ptr<MERIQSECRspInfoField> info) {
                                m_sink.SubscriptionLost(kind, std::move(r), std::move(info));
                            });
    }
    // The count of restored subscriptions only needs to be atomic, not ordered.
    if (type == FIX_PUB_TYPE_RESUBS_OK) m_restored.fetch_add(1, std::memory_order_relaxed);
    // Every non-data type ends here at FATAL level, including a successful re-subscription and the
    // loss cases after they have been dropped.
    if (type != FIX_PUB_TYPE_DATA) {
        ApiLog(m_logger, m_api, kLogFatal, "%s pub type:%i", name, type);
        return true;
    }
    return DecodePush(route, sess);
}

bool QuoteFeed::DecodePush(const PushRoute& route, HANDLE_SESSION sess) {
    const char* name = route.name;
    // The push's bytes are read in place: they stay valid until this
    // callback returns.
    const char* item = nullptr;
    int size = 0;
    if (!Fix_PeekItemBuf(sess, &item, &size, 0)) {
        const std::string error = SessionError(sess, 256);
        ApiLog(m_logger, m_api, kLogFatal, "%s Fix_GetItemBuf error, errno:%i errmsg:%s", name,
               static_cast<int>(Fix_GetCode(sess)), error.c_str());
        return false;
    }
    // The callback captures one reference, so the std::function holding it
    // stores it in place: decoding a push allocates nothing.
    struct Push {
        QuoteFeed* feed;
        InstrumentKind kind;
        int64_t received;
    } const push{
        this, route.kind,
        // The receipt time feeds the sampled latency figure only:
        // the first push and one in 16 read the clock.
        (m_pushes_stamped.fetch_add(1, std::memory_order_relaxed) & 15) == 0 ? MonotonicNs() : 0};
    // The per-record lambda captures only a reference to push.
    const QuoteDecodeResult result = decode(
        item, static_cast<size_t>(size),
        [&push](const bmq_data_v3_t& r, void*) {
            QuoteFeed* const self = push.feed;
            // The application may release the owner from inside a directly
            // delivered record: the rest of the push is then dropped.
            if (self->m_sink.Released()) return;
            // The sink's modes are tried in this order: direct delivery on this thread, then a
            // record filled in the sink's queue, then a shared record.
            if (self->m_sink.DeliversOnCallingThread()) {
                self->DeliverNow(push.kind, r, push.received);
                return;
            }
            if (self->m_sink.QueuesInPlace()) {
                self->QueueInPlace(push.kind, r, push.received);
                return;
            }
            // onQuoteRecord builds a shared record from the cache and the pool, and the sink takes
            // it over through Deliver.
            std::shared_ptr<bmq_data_v3_t> record = onQuoteRecord(
                self->m_cache, *self->m_pool, push.kind, r, self->m_config.log_data_stamp);
            record->recvMonoNs = push.received;
            self->m_sink.Deliver(std::move(record));
        },
        nullptr);
    // Malformed records produce one warning per push with the counts, and the push is still
    // reported as handled.
    if (result.skipped > 0 || result.end != QuoteDecodeEnd::kEnd) {
        ApiLog(m_logger, m_api, kLogWarn,
               "%s malformed quote records, decoded:%i skipped:%i stopped early:%s", name,
               result.records, result.skipped, result.end != QuoteDecodeEnd::kEnd ? "yes" : "no");
    }
    return true;
}

void QuoteFeed::DeliverNow(InstrumentKind kind, const bmq_data_v3_t& r, int64_t received) {
    // One record per thread keeps its texts' storage from record to record.
    // A record delivered from inside the application's callback of another
    // (a subscription made there brings snapshots) gets one of its own.
    thread_local bmq_data_v3_t t_record;
    thread_local bool t_in_use = false;
    bmq_data_v3_t nested;
    // Example: the first call on a thread uses t_record. If the application's callback leads to
    // another DeliverNow on the same thread, t_in_use is true, so that call fills the local nested
    // record and leaves t_record to the outer call.
    bmq_data_v3_t& record = t_in_use ? nested : t_record;
    const bool outer = !t_in_use;
    t_in_use = true;
    // Release clears t_in_use only in the outermost call, and it does so also when MergeInto or
    // the sink throws.
    struct Release {
        bool outer;
        ~Release() {
            if (outer) t_in_use = false;
        }
    } release{outer};
    MergeInto(kind, r, received, record);
    m_sink.DeliverNow(record);
}

void QuoteFeed::MergeInto(InstrumentKind kind, const bmq_data_v3_t& r, int64_t received,
                          bmq_data_v3_t& record) {
    // Merge combines r with the cache into record; the fields set after it override what the merge
    // left there.
    m_cache.Merge(r, &record);
    // The wall-clock receive time is read only when data stamps are logged; otherwise recvTime
    // stays as Merge left it.
    if (m_config.log_data_stamp) record.recvTime = QuoteReceiveTimeNow();
    record.kind = kind;
    record.recvMonoNs = received;
}

void QuoteFeed::QueueInPlace(InstrumentKind kind, const bmq_data_v3_t& r, int64_t received) {
    struct Fill {
        QuoteFeed* feed;
        InstrumentKind kind;
        const bmq_data_v3_t& r;
        int64_t received;
        static void Into(void* context, bmq_data_v3_t& record) {
            // Into is a plain function pointer, so feed, kind, record and receipt time come back
            // through the context.
            const Fill& f = *static_cast<const Fill*>(context);
            f.feed->MergeInto(f.kind, f.r, f.received, record);
        }
    } fill{this, kind, r, received};
    // fill lives on this stack frame and refers to r, so the sink must call Into before
    // QueueInPlace returns.
    m_sink.QueueInPlace(&Fill::Into, &fill);
}

}  // namespace velmor
