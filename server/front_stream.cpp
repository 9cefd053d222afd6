// Subscriptions of a quote front connection: subscribe and unsubscribe
// requests, the streamer thread that sends the data pushes, delayed
// subscribe answers and server removal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include "condition.h"
#include "front_conn.h"
#include "front_log.h"
#include "push_packet.h"
#include "quote_walk.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_in.h"
#include "replay.h"

namespace quotefront {

using qzbaselib::PacketIn;

namespace {

// A record of the universe takes at most this many bytes (6-byte exchange
// and code lengths are far below; options with every field are ~280).
constexpr size_t kMaxRecordSize = 320;
// A flat-out stream queues this many pushes per round before it looks at
// the other subscriptions and the stop request again.
constexpr int kFlatOutBatch = 64;
// With nothing due sooner, the streamer looks again after 200000 us (0.2 s), so switch changes
// such as push_rate apply within that time without a kick.
constexpr int64_t kIdleWakeUs = 200000;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// For example, a 200-character condition is logged as its first 160 characters followed by "...".
std::string Shorten(const std::string& text, size_t max = 160) {
    return text.size() <= max ? text : text.substr(0, max) + "...";
}

}  // namespace

// The reader (subscribe, unsubscribe, removal) and the streamer thread share this. It is held by
// shared_ptr so the streamer can keep serving its snapshot copy after the reader erases it from
// m_subs.
struct Subscription {
    std::string id;
    std::string route;
    std::string func;
    std::string condition;
    std::vector<size_t> sel;
    std::unique_ptr<StreamWalker> walker;  // streamer thread; null when sel is empty
    // Replay (streamer thread): the selection as flags over the universe, the next record of
    // the recording to look at, and when this subscription's replay began (0: not yet).
    std::vector<bool> replay_sel;
    size_t replay_pos = 0;
    int64_t replay_start_us = 0;
    // Records taken from the walker so far; read by the reader for its log.
    std::atomic<uint64_t> walked{0};

    // Guards `active`: a push is queued only while it holds and active is
    // true, so nothing of this subscription follows its unsubscribe answer
    // or removal push.
    std::mutex lock;
    bool active = false;
    bool removed = false;  // unsubscribed or removed: a delayed answer is not sent

    // Streamer thread only (written by the reader before the subscription
    // is published in the map).
    int64_t flat_left = 0;
    // Records that may be pushed in paced mode; push_rate per second adds to it and each record
    // taken takes one away.
    double credit = 0;
    int64_t last_us = 0;
    // False while a delayed answer waits; StreamLoop sets it when the answer is due, and only
    // after that does the subscription stream.
    bool answered = false;
    int64_t answer_due_us = 0;
    std::vector<std::string> answer;  // the delayed subscribe answer
};

void FrontConn::Refuse(const RequestInfo& req, int64_t code, const std::string& text) {
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    w.CodeAnswer(code, text, packets);
    SendAnswer(req, packets);
}

// Refusals come in order: a missing condition item 220, the refuse_subscriptions switch, then a
// condition that fails to parse; each counts in subscribe_refused. An accepted subscription gets
// its selection and either replay flags or a walker. Its answer is sent at once or, when
// subscribe_delay_ms is above zero, stored for the streamer.
void FrontConn::OnSubscribe(const RequestInfo& req, PacketIn& in) {
    std::string_view cond_view;
    if (!in.GetItemEx(220, cond_view)) {
        m_shared.counters.subscribe_refused++;
        QFLOG(qzbaselib::QZLOG_WARN, "subscription refused. peer:{1}, reason:no condition.",
              m_peer);
        return Refuse(req, kCodeBadSubscribeRequest, "subscribe request without a condition (220)");
    }
    const std::string condition_text(cond_view);
    if (m_shared.refuse_subscriptions.load()) {
        m_shared.counters.subscribe_refused++;
        QFLOG(qzbaselib::QZLOG_INFO, "subscription refused (test switch). peer:{1}, condition:{2}.",
              m_peer, Shorten(condition_text));
        return Refuse(req, kCodeSubscribeRefused, "subscriptions refused by server");
    }
    Condition condition;
    ConditionError error;
    if (!condition.Parse(condition_text, &error)) {
        m_shared.counters.subscribe_refused++;
        QFLOG(qzbaselib::QZLOG_WARN, "subscription refused. peer:{1}, reason:{2}, condition:{3}.",
              m_peer, error.Text(), Shorten(condition_text));
        return Refuse(req, kCodeBadCondition, error.Text());
    }

    auto sub = std::make_shared<Subscription>();
    // The counter is shared by the front, so ids are unique across its connections; e.g. a counter
    // at 41 gives id "42" and route "qf.42".
    const uint64_t number = ++*m_shared.next_sub_id;
    sub->id = std::to_string(number);
    sub->route = "qf." + std::to_string(number);
    sub->func = req.func;
    sub->condition = condition_text;
    sub->sel = SelectByCondition(m_shared.universe, condition);
    if (m_shared.options.replay) {
        // In replay mode the selection becomes one flag per universe index, so ServeReplay tests
        // each recorded record in constant time; no walker is made.
        sub->replay_sel.assign(m_shared.universe.Size(), false);
        for (size_t i : sub->sel) sub->replay_sel[i] = true;
    } else if (!sub->sel.empty()) {
        sub->walker = std::make_unique<StreamWalker>(m_shared.universe, sub->sel);
    }
    // The flat-out budget is read once here, so later changes to flat_out_records leave existing
    // subscriptions alone; without a walker it is 0.
    sub->flat_left = sub->walker ? m_shared.flat_out_records.load() : 0;

    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    qzbaselib::PacketOut& out = w.Begin(true);
    out.SetItem(507, static_cast<int64_t>(0));
    out.SetItem(508, "ok");
    out.SetItem(384, sub->id.c_str());
    out.SetItem(246, sub->route.c_str());
    // A failed answer drops the subscription before it reaches m_subs; the number drawn from the
    // counter is not reused.
    if (!w.Finish(true, packets)) {
        m_shared.counters.subscribe_refused++;
        return Refuse(req, kCodeBadSubscribeRequest, "subscribe answer could not be built");
    }
    m_shared.counters.subscriptions++;
    QFLOG(qzbaselib::QZLOG_INFO,
          "subscribed. peer:{1}, id:{2}, route:{3}, instruments:{4}, condition:{5}.", m_peer,
          sub->id, sub->route, static_cast<unsigned long long>(sub->sel.size()),
          Shorten(condition_text));

    const int delay = m_shared.subscribe_delay_ms.load();
    if (delay > 0) {
        // The streamer sends the answer when it is due; the reader goes on.
        if (m_shared.compress.load()) {
            std::string zipped;
            if (CompressAnswer(req, packets, kMaxPushPlainBody, zipped)) packets = {zipped};
        }
        sub->answer = std::move(packets);
        // For example, 250 ms at now = 1000000 us is due at 1250000 us. active stays false until
        // then, so no push can be queued before the answer.
        sub->answer_due_us = NowUs() + int64_t{delay} * 1000;
        {
            std::lock_guard<std::mutex> guard(m_subs_lock);
            m_subs[sub->id] = sub;
        }
        // StartStreamer creates the thread only once; the kick makes a sleeping streamer recompute
        // its wake time with this due time.
        StartStreamer();
        KickStreamer();
        return;
    }
    // answered and last_us are set before publishing because the streamer reads them without a
    // lock once the entry is in m_subs; last_us starts the rate credit from now.
    sub->answered = true;
    sub->last_us = NowUs();
    {
        std::lock_guard<std::mutex> guard(m_subs_lock);
        m_subs[sub->id] = sub;
    }
    {
        // Active before the answer is queued: the first push may follow the
        // answer at once, never precede it (the streamer queues under the
        // same lock).
        std::lock_guard<std::mutex> guard(sub->lock);
        sub->active = true;
        SendAnswer(req, packets);
    }
    StartStreamer();
    KickStreamer();
}

// Needs the id in item 384; a route in item 246, when given, must match. The entry leaves m_subs
// under m_subs_lock, then is marked inactive and removed under its own lock while the answer is
// queued. A push in progress therefore comes before the answer or is skipped. removed also keeps a
// pending delayed answer from being sent.
void FrontConn::OnUnsubscribe(const RequestInfo& req, PacketIn& in) {
    const std::string id(in.GetItem(384));
    const std::string route(in.GetItem(246));
    std::shared_ptr<Subscription> sub;
    const char* refusal = nullptr;
    int64_t code = kCodeUnknownSubscription;
    {
        std::lock_guard<std::mutex> guard(m_subs_lock);
        auto it = m_subs.find(id);
        // An empty id gives kCodeBadSubscribeRequest; an unknown id keeps the default
        // kCodeUnknownSubscription.
        if (id.empty()) {
            refusal = "unsubscribe request without a subscription id (384)";
            code = kCodeBadSubscribeRequest;
        } else if (it == m_subs.end()) {
            refusal = "subscription not found";
        } else if (!route.empty() && route != it->second->route) {
            refusal = "route does not match the subscription";
            code = kCodeBadSubscribeRequest;
        } else {
            sub = it->second;
            m_subs.erase(it);
        }
    }
    if (refusal != nullptr) {
        m_shared.counters.unsubscribe_refused++;
        QFLOG(qzbaselib::QZLOG_WARN,
              "unsubscribe refused. peer:{1}, id:{2}, route:{3}, reason:{4}.", m_peer, id, route,
              refusal);
        // The refusal text ends with the requested id, e.g. "subscription not found: 7".
        return Refuse(req, code, std::string(refusal) + ": " + id);
    }
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    qzbaselib::PacketOut& out = w.Begin(true);
    out.SetItem(507, static_cast<int64_t>(0));
    out.SetItem(508, "ok");
    out.SetItem(384, id.c_str());
    w.Finish(true, packets);
    m_shared.counters.unsubscriptions++;
    QFLOG(qzbaselib::QZLOG_INFO, "unsubscribed. peer:{1}, id:{2}, records sent:{3}.", m_peer, id,
          static_cast<unsigned long long>(sub->walked.load(std::memory_order_relaxed)));
    std::lock_guard<std::mutex> guard(sub->lock);
    sub->active = false;
    sub->removed = true;
    SendAnswer(req, packets);
}

// The compressed counter follows the encoding flag in the push's head, so it reflects what
// BuildPush produced, not the switch.
void FrontConn::CountPush(const std::string& push, int records) {
    m_shared.counters.pushes++;
    m_shared.counters.pushed_records += records;
    if (qzbaselib::HeadGetEnc(push.data()) & qzbaselib::kEncCompressed) {
        m_shared.counters.compressed_pushes++;
    }
}

// Takes every subscription out of m_subs at once by swapping with an empty map, then handles each
// outside m_subs_lock. A subscription still waiting for its delayed answer is only marked removed,
// so that answer never goes out. Each active one gets a removal push. Returns the count of removal
// pushes queued.
int FrontConn::RemoveSubscriptions() {
    std::map<std::string, std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard<std::mutex> guard(m_subs_lock);
        subs.swap(m_subs);
    }
    int removed = 0;
    for (auto& [id, sub] : subs) {
        std::lock_guard<std::mutex> guard(sub->lock);
        sub->removed = true;
        if (!sub->active) continue;  // its answer never went out
        sub->active = false;
        if (Enqueue(BuildRemovalPush(id))) {
            ++removed;
            m_shared.counters.removal_pushes++;
            QFLOG(qzbaselib::QZLOG_INFO, "subscription removed by server. peer:{1}, id:{2}.",
                  m_peer, id);
        }
    }
    return removed;
}

size_t FrontConn::SubscriptionCount() {
    std::lock_guard<std::mutex> guard(m_subs_lock);
    return m_subs.size();
}

std::vector<std::string> FrontConn::SubscriptionIds() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> guard(m_subs_lock);
    for (const auto& [id, sub] : m_subs) out.push_back(id);
    return out;
}

void FrontConn::StartStreamer() {
    if (!m_streamer.joinable()) m_streamer = std::thread([this] { StreamLoop(); });
}

// The flag is set under m_stream_lock, so a kick that comes between the streamer's scan and its
// wait is not lost: the wait predicate sees it and returns at once.
void FrontConn::KickStreamer() {
    {
        std::lock_guard<std::mutex> guard(m_stream_lock);
        m_stream_kick = true;
    }
    m_stream_cv.notify_all();
}

// Takes up to n records and stops early when one more worst-case record could pass kMaxPushRecords
// bytes. For example, with a limit of 1000 and full 320-byte records it stops at 3, because a
// fourth needs 1280. Records are counted as walked once taken, even if the push is later dropped.
std::string FrontConn::NextPush(Subscription& sub, int n, int* records) {
    std::string bytes;
    bytes.reserve(std::min<size_t>(kMaxPushRecords, static_cast<size_t>(n) * kMaxRecordSize));
    *records = 0;
    while (*records < n && bytes.size() + kMaxRecordSize <= kMaxPushRecords) {
        bytes += EncodeQuoteRecord(sub.walker->Next());
        sub.walked.fetch_add(1, std::memory_order_relaxed);
        ++*records;
    }
    return BuildPush(sub.func, sub.id, bytes, m_shared.compress_pushes.load());
}

// Walks the shared recording from replay_pos, collecting selected records up to per_push per push
// and kMaxPushRecords bytes. Unless replay_flat_out is set, a record is due at this subscription's
// start plus offset over speed. For example, offset 3 s at speed 2 is due 1.5 s in. At most
// kFlatOutBatch pushes are queued per call, each waiting for room rather than being dropped.
void FrontConn::ServeReplay(Subscription& sub, int64_t now_us, int64_t* next_wake_us) {
    const Recording& rec = *m_shared.options.replay;
    if (sub.replay_start_us == 0) sub.replay_start_us = now_us;
    const bool flat = m_shared.options.replay_flat_out;
    const double speed = m_shared.options.replay_speed > 0 ? m_shared.options.replay_speed : 1.0;
    const int per_push = std::max(1, m_shared.records_per_push.load());
    for (int round = 0; round < kFlatOutBatch; ++round) {
        std::string bytes;
        int records = 0;
        size_t pos = sub.replay_pos;
        int64_t due_us = 0;
        for (; pos < rec.records.size() && records < per_push; ++pos) {
            const ReplayRecord& r = rec.records[pos];
            if (!sub.replay_sel[r.index]) continue;
            if (!flat) {
                due_us = sub.replay_start_us + static_cast<int64_t>(r.offset_s / speed * 1e6);
                if (due_us > now_us) break;
            }
            if (bytes.size() + r.wire.size() > kMaxPushRecords) break;
            bytes += r.wire;
            ++records;
        }
        // With nothing collected, replay_pos moves past the skipped unselected records; if records
        // remain, the wake time is lowered to the next record's due time.
        if (records == 0) {
            sub.replay_pos = pos;
            if (pos < rec.records.size()) *next_wake_us = std::min(*next_wake_us, due_us);
            return;
        }
        const std::string push =
            BuildPush(sub.func, sub.id, bytes, m_shared.compress_pushes.load());
        // A replay is never thinned out: wait for room as a flat-out stream does.
        if (!WaitForRoom(push.size())) return;
        std::lock_guard<std::mutex> guard(sub.lock);
        if (!sub.active) return;
        if (!Enqueue(push)) return;
        CountPush(push, records);
        sub.walked.fetch_add(static_cast<uint64_t>(records), std::memory_order_relaxed);
        sub.replay_pos = pos;
    }
    *next_wake_us = now_us;  // more may be due: look again before sleeping
}

// Picks one of three modes: replay, flat-out while flat_left remains, or paced at push_rate
// records per second. Flat-out pushes wait for room; paced pushes go through QueuePush, which may
// drop them.
void FrontConn::Serve(Subscription& sub, int64_t now_us, int64_t* next_wake_us) {
    if (m_shared.options.replay) return ServeReplay(sub, now_us, next_wake_us);
    if (!sub.walker) return;
    const int per_push = std::max(1, m_shared.records_per_push.load());
    // Flat out: as fast as the socket takes them, waiting for room.
    if (sub.flat_left > 0) {
        for (int i = 0; i < kFlatOutBatch && sub.flat_left > 0; ++i) {
            int records = 0;
            const std::string push = NextPush(
                sub, static_cast<int>(std::min<int64_t>(per_push, sub.flat_left)), &records);
            // Wait for room without the subscription's lock, so that the
            // reader can still unsubscribe meanwhile.
            if (!WaitForRoom(push.size())) return;
            std::lock_guard<std::mutex> guard(sub.lock);
            if (!sub.active) return;
            if (!Enqueue(push)) return;
            CountPush(push, records);
            // Once flat_left reaches 0, later calls fall through to paced mode.
            sub.flat_left -= records;
        }
        // Restarting the credit clock keeps the flat-out time from turning into paced credit
        // afterwards.
        sub.last_us = now_us;
        sub.credit = 0;
        *next_wake_us = now_us;
        return;
    }
    const double rate = m_shared.push_rate.load();
    if (rate <= 0) {
        sub.credit = 0;
        sub.last_us = now_us;
        return;
    }
    // For example, rate 50 and 30 ms since last_us add 1.5 records of credit.
    sub.credit += rate * static_cast<double>(now_us - sub.last_us) / 1e6;
    sub.last_us = now_us;
    // A stall (silence, a slow socket) does not turn into a burst.
    sub.credit = std::min(sub.credit, rate + per_push);
    while (sub.credit >= per_push) {
        int records = 0;
        const std::string push = NextPush(sub, per_push, &records);
        // Credit is spent even when the push is then dropped, so drops do not make the stream
        // catch up later.
        sub.credit -= records;
        std::lock_guard<std::mutex> guard(sub.lock);
        if (!sub.active) return;
        const PushResult r = QueuePush(push);
        if (r == PushResult::kClosed) return;
        if (r == PushResult::kDropped) {
            m_shared.counters.dropped_pushes++;
            m_shared.counters.dropped_records += records;
            continue;
        }
        CountPush(push, records);
    }
    // Sleeps until the credit reaches per_push again, but at least 100 us. For example, credit 4,
    // per_push 10 and rate 50 give ceil(6/50*1e6) = 120000 us.
    const double missing = per_push - sub.credit;
    const int64_t wait_us = static_cast<int64_t>(std::ceil(missing / rate * 1e6));
    *next_wake_us = std::min(*next_wake_us, now_us + std::max<int64_t>(wait_us, 100));
}

// Each round clears the kick, snapshots the subscriptions, and for each either sends a due delayed
// answer or serves its stream, keeping the earliest wake time. It then waits for that time, a kick
// or a stop. While the front or this connection is silent, answers are held and streams build no
// credit.
void FrontConn::StreamLoop() {
    std::vector<std::shared_ptr<Subscription>> subs;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_stream_lock);
            if (m_stream_stop) break;
            // The kick is cleared before the scan, so a kick during the scan stays set and cuts
            // the next wait short.
            m_stream_kick = false;
        }
        subs.clear();
        {
            std::lock_guard<std::mutex> guard(m_subs_lock);
            // The copied shared_ptrs let the scan run without m_subs_lock, so subscribes and
            // unsubscribes are not held up by slow pushes.
            for (auto& [id, sub] : m_subs) subs.push_back(sub);
        }
        const int64_t now = NowUs();
        int64_t next_wake = now + kIdleWakeUs;
        const bool silent = m_shared.silent.load() || m_silent.load();
        for (auto& sub : subs) {
            if (!sub->answered) {
                if (silent) continue;
                if (now >= sub->answer_due_us) {
                    std::lock_guard<std::mutex> guard(sub->lock);
                    sub->answered = true;
                    // answered is set first, so a removed entry still in the snapshot is not
                    // handled again and its stored answer is never sent.
                    if (sub->removed) continue;
                    // active and the answer's queuing happen under one lock, as in OnSubscribe's
                    // immediate path, so no push precedes the answer.
                    sub->active = true;
                    sub->last_us = now;
                    Enqueue(sub->answer);
                    sub->answer.clear();
                    next_wake = now;
                } else {
                    next_wake = std::min(next_wake, sub->answer_due_us);
                }
                continue;
            }
            if (silent) {
                // Silence keeps last_us moving and the credit at zero, so ending it does not
                // release a burst.
                sub->last_us = now;
                sub->credit = 0;
                continue;
            }
            Serve(*sub, now, &next_wake);
        }
        std::unique_lock<std::mutex> guard(m_stream_lock);
        // A due time already past, or a round that queued work (next_wake = now), skips the wait
        // and scans again at once.
        const int64_t wait_us = next_wake - NowUs();
        if (wait_us > 0) {
            m_stream_cv.wait_for(guard, std::chrono::microseconds(wait_us),
                                 [this] { return m_stream_stop || m_stream_kick; });
        }
    }
}

}  // namespace quotefront
