/*
 * Carries out subscribe and unsubscribe requests of one instrument kind, by ID list or by
 * exchange, through a SubscriptionServer, and reports each ID, exchange or error through the
 * answer function. Each operation holds m_mutex, first drops the handles DropLost noted, then
 * checks the input, sends a new subscription before cancelling the old one, and updates the
 * recorded IDs, list text and handles only after the server has accepted. A second state under
 * m_push_mutex (published list handle and text, exchange conditions, pending flags, lost handles)
 * is all the push checks read; SetPending and the Publish members change it and wake waiting
 * pushes through m_push_cond.
 */
#include "md/subscription_manager.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

namespace velmor {

namespace {

// Null or zero-length entries are skipped by both ID scans without any answer.
bool Empty(const char* id) { return id == nullptr || id[0] == '\0'; }

}  // namespace

// Any kind other than kOption is kept as stock, and the log prefixes follow the kept kind.
SubscriptionManager::SubscriptionManager(InstrumentKind kind, const QuoteCache& cache,
                                         std::shared_ptr<Logger> logger, const void* api)
    : m_kind(kind == InstrumentKind::kOption ? InstrumentKind::kOption : InstrumentKind::kStock),
      m_prefix(m_kind == InstrumentKind::kOption ? "SubscribeMarketDataSop"
                                                 : "SubscribeMarketData"),
      m_unsub_prefix(m_kind == InstrumentKind::kOption ? "UnSubscribeMarketDataSop"
                                                       : "UnSubscribeMarketData"),
      m_exch_suffix(m_kind == InstrumentKind::kOption ? "Sop" : ""),
      m_cache(cache),
      m_logger(std::move(logger)),
      m_api(api) {}

// Does nothing without a logger; otherwise passes the argument list on together with m_api.
void SubscriptionManager::Log(int level, const char* format, ...) const {
    if (!m_logger) return;
    va_list args;
    va_start(args, format);
    m_logger->LogV(m_api, level, format, args);
    va_end(args);
}

// With no answer function the record is simply destroyed.
void SubscriptionManager::AnswerOk(const SubAnswerFn& answer,
                                   std::unique_ptr<MERIQSECSpecificInstrumentField> r) {
    if (answer) answer(std::move(r), nullptr);
}

// The error record is only built when there is an answer function to take it.
void SubscriptionManager::AnswerError(const SubAnswerFn& answer, int request_id, int error_id,
                                      const std::string& text) {
    if (!answer) return;
    auto info = std::make_unique<MERIQSECRspInfoField>();
    SubError(request_id, error_id, text, info.get());
    answer(nullptr, std::move(info));
}

// Returns -1 when not connected, when the server refuses (answered -37) or when it gives a handle
// of 0 or below; 0 otherwise, also when nothing new is sent. Example: list "600000.SH" and ids
// {"600000.SH", "000001.SZ", "000001.SZ"}: the first is already held, the third repeats the
// second, so the new list is "600000.SH,000001.SZ" and one record is answered.
int SubscriptionManager::Subscribe(bool connected, SubscriptionServer& server, char* const ids[],
                                   int count, int request_id, const SubAnswerFn& answer) {
    if (!connected) {
        Log(kLogError, "%s: no login, requestID:%i.", m_prefix, request_id);
        return -1;
    }
    Log(kLogInfo, "%s type:%s count:%i requestid:%i", m_prefix,
        m_kind == InstrumentKind::kOption ? "option" : "stock", count, request_id);

    std::lock_guard<std::mutex> guard(m_mutex);
    // Drops a list the client gave up, so its IDs count as new here and are sent again.
    ForgetLost();
    bool everything = false;
    std::vector<std::string> fresh;
    std::unordered_set<std::string> fresh_set;
    std::string fresh_text;
    for (int i = 0; ids != nullptr && i < count; ++i) {
        const char* id = ids[i];
        if (Empty(id)) continue;
        // The everything marker counts only as the first entry; at any later index it goes through
        // the ID checks like other text.
        if (i == 0 && IsEverythingMarker(m_kind, id)) {
            everything = true;
            break;
        }
        // A refused ID is answered -38 but the scan goes on, so the other IDs of the call can
        // still be subscribed.
        if (!IsCleanId(id)) {
            Log(kLogError, "%s invalid id refused, index:%i requestid:%i pInstrumentID:%s",
                m_prefix, i, request_id, Printable(id).c_str());
            AnswerError(answer, request_id, -38, InvalidIdText(m_kind, Printable(id)));
            continue;
        }
        const std::string sid(id);
        // An ID repeated within one call counts as already subscribed, so
        // the list never holds an ID twice.
        if (m_ids.count(sid) != 0 || fresh_set.count(sid) != 0) {
            Log(kLogInfo, "%s sub already type:%s index:%i requestid:%i pInstrumentID:%s", m_prefix,
                m_kind == InstrumentKind::kOption ? "option" : "stock", i, request_id, id);
            continue;
        }
        // An ID without a named entry in the quote cache is answered -38 and never sent.
        if (!m_cache.HasNamedEntry(sid)) {
            AnswerError(answer, request_id, -38, InvalidIdText(m_kind, sid));
            continue;
        }
        if (!fresh_text.empty()) fresh_text.push_back(',');
        fresh_text += sid;
        fresh_set.insert(sid);
        fresh.push_back(sid);
    }
    Log(kLogInfo, "%s last_cond:%s sub_all:%s cond:%s", m_prefix, m_list_text.c_str(),
        everything ? "true" : "false", fresh_text.c_str());
    // Nothing to send: returns 0 with no answers beyond the per-ID errors already given.
    if (!everything && fresh.empty()) {
        Log(kLogInfo, "%s: no new sec to be subs, cur subid:%lld", m_prefix,
            static_cast<long long>(m_list_handle));
        return 0;
    }
    // While everything is subscribed, fresh IDs are neither sent, recorded nor answered; the
    // result is still 0.
    if (m_everything) {
        Log(kLogInfo, "%s: has sub all sec already, cur subid:%lld.", m_prefix,
            static_cast<long long>(m_list_handle));
        return 0;
    }

    // The list stays empty for everything; otherwise it is the stored list with the fresh IDs
    // appended after a comma.
    std::string list;
    if (!everything) list = m_list_text.empty() ? fresh_text : m_list_text + "," + fresh_text;
    // Example: a joined list of 15745 characters exceeds kMaxSubListText (15744), so the kind
    // filter alone is sent; the fresh IDs are still recorded in m_ids below, but only the
    // everything record is answered.
    if (list.size() > kMaxSubListText) {
        Log(kLogInfo,
            "%s: sub cond is too long, so we change it to sub all sec, max:%i sub_cond_len:%i "
            "sub_cond:%s",
            m_prefix, static_cast<int>(kMaxSubListText), static_cast<int>(list.size()),
            list.c_str());
        everything = true;
        list.clear();
    }
    const std::string cond =
        everything ? std::string(KindFilter(m_kind)) : ListCondition(m_kind, list);

    int64_t handle = 0;
    std::string error;
    // Marks a list subscription as being sent, so a push for the new handle that arrives before
    // PublishList waits in CheckListPush instead of being refused.
    SetPending(true, true);
    if (!server.Subscribe(m_kind, false, cond, &handle, &error)) {
        // On refusal the old subscription, its handle and the recorded IDs all stay as they were.
        SetPending(true, false);
        Log(kLogError, "%s: fix sub error. errmsg:%s", m_prefix, error.c_str());
        AnswerError(answer, request_id, -37, error);
        return -1;
    }
    // An accepted call with a handle of 0 or below returns -1 without an answer and without
    // changing the recorded state.
    if (handle <= 0) {
        SetPending(true, false);
        Log(kLogFatal, "%s: Fix_Subscribe return true, but sub_id(%lld) <= 0", m_prefix,
            static_cast<long long>(handle));
        return -1;
    }
    // From here on the new subscription's pushes are delivered and the old
    // one's refused.
    PublishList(handle, list);
    // Pending is cleared only after publication, so a waiting push wakes up to the new handle.
    SetPending(true, false);
    // The old list is cancelled only after the new one is published; a failed cancel is only
    // logged, and the state still moves to the new handle.
    if (m_list_handle > 0 && !server.Unsubscribe(m_list_handle, &error)) {
        Log(kLogWarn, "%s: Fix_Unsubscribe error:(%s), sub_id(%lld)", m_prefix, error.c_str(),
            static_cast<long long>(m_list_handle));
    }
    m_list_handle = handle;
    m_everything = everything;
    m_list_text = list;
    for (const std::string& sid : fresh) {
        m_ids.insert(sid);
        m_order.push_back(sid);
    }

    // One everything record, or one record for each fresh ID in the order they were given.
    if (everything) {
        auto r = std::make_unique<MERIQSECSpecificInstrumentField>();
        EverythingInstrument(m_kind, request_id, r.get());
        AnswerOk(answer, std::move(r));
    } else {
        for (const std::string& sid : fresh) {
            auto r = std::make_unique<MERIQSECSpecificInstrumentField>();
            SpecificInstrument(request_id, sid, r.get());
            AnswerOk(answer, std::move(r));
        }
    }
    return 0;
}

// Returns -1 when not connected, when no given ID is subscribed (-40) or when the server refuses
// the reduced list (-37); 0 on success and also for the everything case below. IDs not subscribed
// are ignored, and a repeated ID is removed and answered once.
int SubscriptionManager::Unsubscribe(bool connected, SubscriptionServer& server, char* const ids[],
                                     int count, int request_id, const SubAnswerFn& answer) {
    if (!connected) {
        Log(kLogError, "%s: no login, requestID:%i.",
            m_kind == InstrumentKind::kOption ? "UnSubscribeMarketDataSop"
                                              : "UnSubscribeStockMarketData",
            request_id);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    ForgetLost();
    bool all = false;
    std::vector<std::string> removed;
    std::unordered_set<std::string> removed_set;
    for (int i = 0; ids != nullptr && i < count; ++i) {
        const char* id = ids[i];
        if (Empty(id)) continue;
        // The marker as first entry removes the whole list subscription, an everything
        // subscription included.
        if (i == 0 && IsEverythingMarker(m_kind, id)) {
            all = true;
            break;
        }
        const std::string sid(id);
        if (m_ids.count(sid) != 0 && removed_set.insert(sid).second) removed.push_back(sid);
    }
    // While everything is subscribed m_ids can be empty, in which case this answer is given rather
    // than the one below.
    if (!all && removed.empty()) {
        AnswerError(answer, request_id, -40, kNothingSubscribedText);
        return -1;
    }
    // IDs recorded while everything is subscribed (as after a list grew too long) cannot be
    // removed one by one; the answer is -40 but the result 0.
    if (!all && m_everything) {
        AnswerError(answer, request_id, -40, kEverythingSubscribedText);
        return 0;
    }

    int64_t new_handle = 0;
    std::string new_text;
    std::vector<std::string> remaining;
    if (!all) {
        // The remaining IDs keep their order of addition. Example: order {A, B, C} with B removed
        // gives "A,C".
        for (const std::string& sid : m_order) {
            if (removed_set.count(sid) != 0) continue;
            if (!new_text.empty()) new_text.push_back(',');
            new_text += sid;
            remaining.push_back(sid);
        }
        // When no ID remains, nothing is sent: new_handle stays 0 and the old list is only
        // cancelled.
        if (!new_text.empty()) {
            std::string error;
            SetPending(true, true);
            const bool ok = server.Subscribe(m_kind, false, RemainingListCondition(new_text),
                                             &new_handle, &error);
            SetPending(true, false);
            if (!ok) {
                Log(kLogError, "MERIQSECMdApiImp::%s Fix_Subscribe error, errmsg:%s, RequestID:%i",
                    m_unsub_prefix, error.c_str(), request_id);
                AnswerError(answer, request_id, -37, error);
                // The old list subscription stays in force, and so do its
                // IDs: nothing was removed.
                return -1;
            }
        }
    }
    // Publishing the new handle, or 0, before the cancel makes pushes of the old handle refused
    // from here on.
    PublishList(new_handle, new_text);
    std::string error;
    // A failed cancel is only logged; the state still moves to the new handle.
    if (m_list_handle > 0 && !server.Unsubscribe(m_list_handle, &error)) {
        Log(kLogError, "UnSubscribeMarketData: Fix_Unsubscribe error:(%s), sub_id(%lld)",
            error.c_str(), static_cast<long long>(m_list_handle));
    }
    m_everything = false;
    m_list_handle = new_handle;
    m_list_text = new_text;

    // Removing everything forgets every recorded ID and answers one everything record.
    if (all) {
        m_ids.clear();
        m_order.clear();
        auto r = std::make_unique<MERIQSECSpecificInstrumentField>();
        EverythingInstrument(m_kind, request_id, r.get());
        AnswerOk(answer, std::move(r));
        return 0;
    }
    // Each removed ID is answered once, in the order it was first given.
    for (const std::string& sid : removed) m_ids.erase(sid);
    m_order = std::move(remaining);
    for (const std::string& sid : removed) {
        auto r = std::make_unique<MERIQSECSpecificInstrumentField>();
        SpecificInstrument(request_id, sid, r.get());
        AnswerOk(answer, std::move(r));
    }
    return 0;
}

// Returns -1 when not connected, for a null exchange (logged as no login), for a refused exchange
// text (-38), a server refusal (-37) or a handle of 0 or below; an exchange already subscribed
// returns 0 without an answer.
int SubscriptionManager::SubscribeByExchange(bool connected, SubscriptionServer& server,
                                             const char* exchange, int request_id,
                                             const SubAnswerFn& answer) {
    if (!connected || exchange == nullptr) {
        Log(kLogError, "SubscribeMarketDataByExchange%s: no login, requestID:%i.", m_exch_suffix,
            request_id);
        return -1;
    }
    if (!IsCleanId(exchange)) {
        Log(kLogError,
            "SubscribeMarketDataByExchange%s: invalid exchange refused:%s, requestID:%i.",
            m_exch_suffix, Printable(exchange).c_str(), request_id);
        AnswerError(answer, request_id, -38, InvalidIdText(m_kind, Printable(exchange)));
        return -1;
    }
    Log(kLogInfo, "SubscribeMarketDataByExchange%s type:%s Exchange:%s requestid:%i", m_exch_suffix,
        m_kind == InstrumentKind::kOption ? "SOP" : "STOCK", exchange, request_id);
    std::lock_guard<std::mutex> guard(m_mutex);
    ForgetLost();
    if (m_exchanges.count(exchange) != 0) return 0;
    const std::string cond = ExchangeCondition(m_kind, exchange);
    int64_t handle = 0;
    std::string error;
    // The exchange pending flag makes CheckExchangePush wait for this publication instead of
    // refusing an early push.
    SetPending(false, true);
    const bool ok = server.Subscribe(m_kind, true, cond, &handle, &error);
    // Only an accepted positive handle is published, and before pending is cleared so waiting
    // pushes see it.
    if (ok && handle > 0) PublishExchange(handle, &cond);
    SetPending(false, false);
    if (!ok) {
        Log(kLogError, "SubscribeMarketDataByExchange%s: fix sub error. errmsg:%s", m_exch_suffix,
            error.c_str());
        AnswerError(answer, request_id, -37, error);
        return -1;
    }
    if (handle <= 0) {
        Log(kLogFatal,
            "SubscribeMarketDataByExchange%s: Fix_Subscribe return true, but sub_id(%lld) <= 0",
            m_exch_suffix, static_cast<long long>(handle));
        return -1;
    }
    m_exchanges[exchange] = ExchangeSub{handle, cond};
    auto r = std::make_unique<MERIQSECSpecificInstrumentField>();
    ExchangeInstrument(request_id, exchange, r.get());
    AnswerOk(answer, std::move(r));
    return 0;
}

// Returns -1 when not connected, for a null exchange, for an exchange without subscription or when
// the server refuses the cancel (both answered -40); 0 with one exchange record on success.
int SubscriptionManager::UnsubscribeByExchange(bool connected, SubscriptionServer& server,
                                               const char* exchange, int request_id,
                                               const SubAnswerFn& answer) {
    if (!connected || exchange == nullptr) {
        Log(kLogError, "UnSubscribeMarketDataByExchange%s: no login, requestID:%i.", m_exch_suffix,
            request_id);
        return -1;
    }
    Log(kLogInfo, "UnSubscribeMarketDataByExchange%s: exchange:%s, requestID:%i.", m_exch_suffix,
        exchange, request_id);
    std::lock_guard<std::mutex> guard(m_mutex);
    ForgetLost();
    auto it = m_exchanges.find(exchange);
    if (it == m_exchanges.end()) {
        Log(kLogWarn,
            "UnSubscribeMarketDataByExchange%s failure:unsubscribe exchange:%s, requestID:%i.",
            m_exch_suffix, exchange, request_id);
        AnswerError(answer, request_id, -40, kExchangeNotSubscribedText);
        return -1;
    }
    std::string error;
    // On a failed cancel the exchange stays recorded and published, so its pushes are still
    // accepted.
    if (!server.Unsubscribe(it->second.handle, &error)) {
        Log(kLogError, "%s: Fix_Unsubscribe error:(%s), sub_id(%lld)",
            m_kind == InstrumentKind::kOption ? "UnSubscribeMarketDataByExchangeSop"
                                              : "UnSubscribeMarketData",
            error.c_str(), static_cast<long long>(it->second.handle));
        AnswerError(answer, request_id, -40, UnsubscribeFailedText(error));
        return -1;
    }
    // The condition is unpublished only after the server has cancelled the subscription.
    PublishExchange(it->second.handle, nullptr);
    m_exchanges.erase(it);
    auto r = std::make_unique<MERIQSECSpecificInstrumentField>();
    ExchangeInstrument(request_id, exchange, r.get());
    AnswerOk(answer, std::move(r));
    return 0;
}

// Unpublishes first, then cancels on the server only when connected; without a connection only the
// local state is reset, and the kind ends with no subscription either way.
void SubscriptionManager::CancelAll(bool connected, SubscriptionServer& server) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_everything = false;
    // Pushes are refused from here on, also those of a cancellation that
    // fails.
    ClearPublished();
    if (connected) {
        std::string error;
        if (m_list_handle > 0 && !server.Unsubscribe(m_list_handle, &error)) {
            Log(kLogWarn, "MERIQSECMdApiImp::Release: Fix_Unsubscribe error:(%s), sub_id(%lld)",
                error.c_str(), static_cast<long long>(m_list_handle));
        }
        // Exchange subscriptions go as well, whether or not a list
        // subscription existed.
        for (const auto& entry : m_exchanges) {
            std::string ignored;
            // Exchange cancel failures are neither logged nor answered.
            server.Unsubscribe(entry.second.handle, &ignored);
        }
    }
    m_exchanges.clear();
    m_list_handle = 0;
    m_list_text.clear();
    m_ids.clear();
    m_order.clear();
}

// Example: Subscribe has set the list pending and is still in server.Subscribe when a push for its
// new handle 42 arrives while 17 is published; the push waits until 42 is published, pending is
// cleared or kPushWaitMs (5000 ms) passes, and is refused if the handle then still differs.
bool SubscriptionManager::CheckListPush(int64_t handle, int64_t* expected,
                                        std::string* resubscribe_cond) const {
    int64_t current = 0;
    std::string list;
    {
        std::unique_lock<std::mutex> lock(m_push_mutex);
        // A push of a subscription being sent waits for its publication.
        // (The predicate first: wait_for reads the clock even when it holds.)
        const auto published = [&] {
            // Waiting makes sense only for a positive handle not yet published while a list
            // subscription is being sent.
            return handle <= 0 || handle == m_push_list_handle || !m_push_list_pending;
        };
        if (!published()) {
            m_push_cond.wait_for(lock, std::chrono::milliseconds(kPushWaitMs), published);
        }
        current = m_push_list_handle;
        // The list is copied only when the push matches and a condition is asked for; the
        // condition is built after the lock is released.
        if (handle == current && resubscribe_cond != nullptr) list = m_push_list_text;
    }
    if (expected != nullptr) *expected = current;
    // Handles of the messaging client are positive; 0 means no subscription.
    if (handle <= 0 || handle != current) return false;
    if (resubscribe_cond != nullptr) *resubscribe_cond = ResubscribeListCondition(m_kind, list);
    return true;
}

// Called from the push path, so it takes only m_push_mutex; a handle of 0 or below, or one neither
// published as list nor as exchange, changes nothing.
bool SubscriptionManager::DropLost(int64_t handle, const std::string& error,
                                   const SubAnswerFn& answer) {
    if (handle <= 0) return false;
    bool list = false;
    {
        std::lock_guard<std::mutex> guard(m_push_mutex);
        if (handle == m_push_list_handle) {
            list = true;
            m_push_list_handle = 0;
            m_push_list_text.clear();
        } else if (m_push_exchanges.erase(handle) == 0) {
            return false;
        }
        // The handle is noted for ForgetLost, and waiting pushes are woken so they re-check
        // against the cleared state.
        m_lost.push_back(handle);
        m_push_cond.notify_all();
    }
    if (list) {
        Log(kLogError, "%s: subscription given up by the client, sub_id(%lld), errmsg:%s", m_prefix,
            static_cast<long long>(handle), error.c_str());
    } else {
        Log(kLogError,
            "SubscribeMarketDataByExchange%s: subscription given up by the client, sub_id(%lld), "
            "errmsg:%s",
            m_exch_suffix, static_cast<long long>(handle), error.c_str());
    }
    // The loss is answered outside the push mutex, with request ID 0 since no request caused it.
    AnswerError(answer, 0, -37, error);
    return true;
}

// Moves the noted handles out under the push mutex, then applies them to the kind state under the
// caller's m_mutex. A noted handle that is no longer current matches neither the list nor any
// exchange and is discarded.
void SubscriptionManager::ForgetLost() {
    std::vector<int64_t> lost;
    {
        std::lock_guard<std::mutex> guard(m_push_mutex);
        lost.swap(m_lost);
    }
    for (const int64_t handle : lost) {
        if (handle == m_list_handle) {
            m_list_handle = 0;
            m_everything = false;
            m_list_text.clear();
            m_ids.clear();
            m_order.clear();
            continue;
        }
        // Exchanges are keyed by name, so the lost handle is searched for linearly and at most one
        // entry is removed.
        for (auto it = m_exchanges.begin(); it != m_exchanges.end(); ++it) {
            if (it->second.handle == handle) {
                m_exchanges.erase(it);
                break;
            }
        }
    }
}

// Like CheckListPush, but waits on the exchange pending flag and accepts any published exchange
// handle.
bool SubscriptionManager::CheckExchangePush(int64_t handle, std::string* cond) const {
    std::unique_lock<std::mutex> lock(m_push_mutex);
    // (The predicate first: wait_for reads the clock even when it holds.)
    const auto published = [&] {
        return handle <= 0 || m_push_exchanges.count(handle) != 0 || !m_push_exchange_pending;
    };
    if (!published()) {
        m_push_cond.wait_for(lock, std::chrono::milliseconds(kPushWaitMs), published);
    }
    auto it = m_push_exchanges.find(handle);
    if (handle <= 0 || it == m_push_exchanges.end()) return false;
    if (cond != nullptr) *cond = it->second;
    return true;
}

// Each change of a pending flag wakes waiting pushes so they re-evaluate their predicate.
void SubscriptionManager::SetPending(bool list, bool on) {
    std::lock_guard<std::mutex> guard(m_push_mutex);
    (list ? m_push_list_pending : m_push_exchange_pending) = on;
    m_push_cond.notify_all();
}

void SubscriptionManager::PublishList(int64_t handle, const std::string& text) {
    std::lock_guard<std::mutex> guard(m_push_mutex);
    m_push_list_handle = handle;
    m_push_list_text = text;
    m_push_cond.notify_all();
}

void SubscriptionManager::PublishExchange(int64_t handle, const std::string* cond) {
    std::lock_guard<std::mutex> guard(m_push_mutex);
    if (cond != nullptr) {
        m_push_exchanges[handle] = *cond;
    } else {
        m_push_exchanges.erase(handle);
    }
    m_push_cond.notify_all();
}

// Also discards noted lost handles, since the whole kind state is reset by CancelAll right after.
void SubscriptionManager::ClearPublished() {
    std::lock_guard<std::mutex> guard(m_push_mutex);
    m_push_list_handle = 0;
    m_push_list_text.clear();
    m_push_exchanges.clear();
    m_lost.clear();
    m_push_cond.notify_all();
}

// Each state accessor forgets lost subscriptions first, so it reports what the next operation
// would see.
int64_t SubscriptionManager::ListHandle() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ForgetLost();
    return m_list_handle;
}

std::string SubscriptionManager::ListText() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ForgetLost();
    return m_list_text;
}

bool SubscriptionManager::SubscribedEverything() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ForgetLost();
    return m_everything;
}

std::vector<std::string> SubscriptionManager::SubscribedIDs() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ForgetLost();
    return m_order;
}

int64_t SubscriptionManager::ExchangeHandle(const std::string& exchange) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ForgetLost();
    auto it = m_exchanges.find(exchange);
    return it == m_exchanges.end() ? 0 : it->second.handle;
}

}  // namespace velmor
