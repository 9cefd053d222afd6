// velmor-gateway: one upstream session to a quote front, every delivered record published to
// NATS JetStream, so that many processes on many machines share one session's quotes.
//
//   velmor-gateway --front tcp://HOST:PORT --account A [--password-file F]
//                  [--kind stock|option|margin]
//                  [--stock-exchanges SH,SZ] [--stock-ids SH600000,...]
//                  [--option-exchanges SH] [--option-ids SH10000001,...]
//                  [--nats URL[,URL...]] [--stream NAME] [--status-stream NAME]
//                  [--replicas N] [--storage file|memory]
//                  [--max-age S] [--max-bytes N] [--max-per-subject N] [--format binary|json]
//                  [--max-queue-records N] [--max-queue-bytes N] [--max-pending N]
//                  [--ack-wait-ms N] [--status-interval S] [--progress-interval S]
//                  [--flush-timeout S] [--log-dir DIR]
//
// The password comes from --password-file or the environment variable VELMOR_GATEWAY_PASSWORD.
// Subjects, payload and status messages: apps/gateway_format.md.
//
// Threads. The library's market-data thread only copies each record into a bounded queue
// (never blocks on NATS); one publisher thread takes records from it, encodes them, and
// publishes them to JetStream asynchronously with acknowledgements (--max-pending in flight).
// When the queue is full a record of an instrument that already waits replaces it (conflation,
// counted); a record of any other instrument is dropped (counted). A publish that fails or is
// not acknowledged within --ack-wait-ms is sent again, with everything published after it, in
// the original order, under the same message id (the stream drops duplicates), once the
// connection is back. While NATS is unreachable the upstream session stays, records wait in
// the queue within its bounds.
//
// SIGINT/SIGTERM: the upstream session ends, the queue is published and acknowledged (up to
// --flush-timeout seconds), a last status goes out, exit 0.
//
// Exit codes: 0 done; 2 bad arguments; 3 the front cannot be reached; 4 login refused;
// 5 subscription refused; 7 the stream exists with a configuration the gateway cannot use.
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VelmorMdApi/velmor_md_api.h"
#include "gateway_payload.h"

namespace {

namespace gw = velmor_gateway;

// Process exit statuses returned by main. main also returns 1 directly when the API object cannot
// be created. kExitStreamConflict is reached only through Publisher::stream_error.
enum ExitCode {
    kExitOk = 0,
    kExitUsage = 2,
    kExitUnreachable = 3,
    kExitLoginRefused = 4,
    kExitSubscribeRefused = 5,
    kExitStreamConflict = 7,
};

// Printed to stdout on --help, and to stderr after any argument error, which then exits with
// kExitUsage.
const char kUsage[] =
    "usage: velmor-gateway --front tcp://HOST:PORT --account A [--password-file F]\n"
    "         [--kind stock|option|margin] [--stock-exchanges EX[,EX]] [--stock-ids ID[,ID...]]\n"
    "         [--option-exchanges EX[,EX]] [--option-ids ID[,ID...]]\n"
    "         [--nats URL[,URL...]] [--stream NAME] [--status-stream NAME|\"\"]\n"
    "         [--replicas N] [--storage file|memory]\n"
    "         [--max-age S] [--max-bytes N] [--max-per-subject N] [--format binary|json]\n"
    "         [--max-queue-records N] [--max-queue-bytes N] [--max-pending N]\n"
    "         [--ack-wait-ms N] [--status-interval S] [--progress-interval S]\n"
    "         [--flush-timeout S] [--log-dir DIR]\n"
    "Publishes every quote of the subscribed instruments to NATS JetStream on\n"
    "velmor.md.<stock|option>.<exchange>.<code>; state and counters on velmor.status.\n"
    "The password: --password-file, or the environment variable VELMOR_GATEWAY_PASSWORD.\n";

// These defaults hold unless ParseArgs overwrites them. A list option replaces its whole vector
// rather than appending, so --nats drops the local default URL. has_log_dir separates an absent
// --log-dir from one given, so main passes nullptr to CreateMERIQMdApi only when the flag is
// absent.
struct Options {
    std::string front, account, password_file, kind = "stock";
    std::vector<std::string> stock_exchanges, stock_ids, option_exchanges, option_ids;
    std::vector<std::string> nats_urls{"nats://127.0.0.1:4222"};
    std::string stream = "VELMOR_MD";
    std::string status_stream = "VELMOR_STATUS";
    int replicas = 1;
    bool memory_storage = false;
    double max_age_s = 86400;
    long long max_bytes = 1LL << 30;
    long long max_per_subject = 100;
    bool json = false;
    long long max_queue_records = 200000;
    long long max_queue_bytes = 128LL << 20;
    long long max_pending = 4096;
    long long ack_wait_ms = 2000;
    double status_interval_s = 5;
    double progress_interval_s = 1;
    double flush_timeout_s = 10;
    std::string log_dir;
    bool has_log_dir = false;
};

// Wall-clock microseconds from system_clock, used for receive times, status timeUs, ack ages and
// the run's epoch. main measures its own intervals with steady_clock instead.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Splits on commas and skips empty pieces. For example "SH,,SZ," gives {"SH","SZ"}. An empty
// string gives an empty vector: the first find returns npos, which becomes 0, nothing is pushed,
// start becomes 1 and the loop ends.
std::vector<std::string> SplitList(const std::string& v) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        if (comma > start) out.push_back(v.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// The whole string must parse, so "5x" fails because end stops at 'x', and "" fails because end
// stays at the start. The bounds are inclusive, and the negated form also rejects NaN, since every
// comparison with NaN is false.
bool ToNumber(const std::string& v, double lo, double hi, double* out) {
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0' || !(d >= lo && d <= hi)) return false;
    *out = d;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The queue between the library's callbacks and the publisher thread.

struct Item {
    // Tells Run which of the two record layouts raw holds, and so which QuoteMessage member to
    // fill.
    bool option = false;
    // Wall-clock time at which the callback copied the record; Run passes it on as recv_us.
    int64_t recv_us = 0;
    // Raw bytes of the library's record, copied by GatewaySpi::Take and copied back into a typed
    // struct by Run.
    alignas(8) unsigned char raw[sizeof(MERIQSOPDepthMarketDataField)];
};
// The charge per queued record against --max-queue-bytes. ParseArgs requires max_queue_bytes of at
// least this much, so at least one record always fits.
constexpr size_t kItemBytes = sizeof(Item) + 32;  // with its share of the index

// A FIFO of keyed records between the market-data callbacks and the publisher thread. Slots have
// absolute positions counted since start, and m_head is the position of the front slot, so a slot
// at position pos sits at index pos - m_head. m_waiting maps each key to its newest unpopped slot.
// Conflation overwrites that slot in place, and it happens only when the queue is full. The flag
// m_kick lets other threads end the publisher's waits.
class RecordQueue {
public:
    RecordQueue(size_t max_records, size_t max_bytes)
        : m_max_records(max_records), m_max_bytes(max_bytes) {}

    // Never blocks on anything but the queue's own lock.
    void Push(std::string key, const Item& item) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            // Counted before the room check, so received equals records popped plus queued plus
            // conflated plus dropped.
            ++received;
            // Both bounds must hold. For example, with a kItemBytes of 1000 and max_bytes of 3000,
            // a push onto 2 slots checks 3*1000 <= 3000 and fits, while a push onto 3 slots checks
            // 4000 and does not.
            const bool room =
                m_slots.size() < m_max_records && (m_slots.size() + 1) * kItemBytes <= m_max_bytes;
            if (!room) {
                // When full, a key that still has a queued slot gets that slot's item replaced at
                // its current position, so the instrument keeps its place in line and only the
                // newest record of it remains.
                auto it = m_waiting.find(key);
                if (it != m_waiting.end()) {
                    m_slots[it->second - m_head].item = item;
                    ++conflated;
                } else {
                    ++dropped;
                }
                return;
            }
            // With room, a record is appended even if its key already waits, so both are
            // published. m_waiting is repointed to this newest slot, and later conflation only
            // touches the newest one.
            const uint64_t pos = m_head + m_slots.size();
            m_waiting[key] = pos;
            m_slots.push_back(Slot{std::move(key), item});
        }
        m_cv.notify_one();
    }

    // Up to max items, waiting up to wait for the first; false when nothing came.
    bool PopBatch(std::vector<Item>* out, size_t max, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_mu);
        // Waits only when empty. The predicate also accepts a kick, so Stop or an acknowledgement
        // can end the wait early. Clearing m_kick afterwards consumes any pending kick, even when
        // records were already present.
        if (m_slots.empty()) m_cv.wait_for(lock, wait, [&] { return !m_slots.empty() || m_kick; });
        m_kick = false;
        if (m_slots.empty()) return false;
        while (!m_slots.empty() && out->size() < max) {
            Slot& s = m_slots.front();
            auto it = m_waiting.find(s.key);
            // Removes the mapping only if it still points at this slot. For example, with key K
            // queued at positions 5 and 9, popping 5 leaves K -> 9, so conflation still finds the
            // newer slot.
            if (it != m_waiting.end() && it->second == m_head) m_waiting.erase(it);
            out->push_back(s.item);
            m_slots.pop_front();
            ++m_head;
        }
        return true;
    }

    // Waits up to wait for a kick (an acknowledgement, a stop).
    void WaitKick(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_mu);
        m_cv.wait_for(lock, wait, [&] { return m_kick; });
        m_kick = false;
    }

    // The flag is set under the lock, so a waiter that has not yet reached wait_for still sees it
    // through the predicate and the wake-up is not lost.
    void Kick() {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_kick = true;
        }
        m_cv.notify_all();
    }

    // A snapshot taken under a single lock, so the four numbers agree with each other at that
    // moment.
    struct Counts {
        long long received, conflated, dropped;
        size_t queued;
    };
    Counts Get() {
        std::lock_guard<std::mutex> lock(m_mu);
        return {received, conflated, dropped, m_slots.size()};
    }

private:
    struct Slot {
        std::string key;
        Item item;
    };
    const size_t m_max_records, m_max_bytes;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<Slot> m_slots;
    uint64_t m_head = 0;  // position of m_slots.front() since the start
    // Key -> absolute position of that key's newest queued slot; the entry is erased when that
    // slot is popped.
    std::unordered_map<std::string, uint64_t> m_waiting;
    bool m_kick = false;
    long long received = 0, conflated = 0, dropped = 0;
};

// ---------------------------------------------------------------------------------------------
// The publisher: NATS connection, stream, publisher thread, status messages.

class Publisher {
public:
    // m_epoch is the start time in microseconds. It is put into every message id as "epoch-seq"
    // and into every status message, so ids from two runs never coincide in the stream's duplicate
    // detection.
    Publisher(const Options& o, RecordQueue* queue) : m_o(o), m_queue(queue), m_epoch(NowUs()) {}

    // Stop comes first, so the publisher thread has finished with m_nc and m_js before they are
    // closed. m_closing makes the connection callbacks that still fire return without touching the
    // status list or the queue.
    ~Publisher() {
        Stop();
        // libnats calls the connection's callbacks on a thread of its own, also after a
        // close: wait for the last one (closed) before the object goes.
        m_closing = true;
        if (m_nc != nullptr) {
            natsConnection_Close(m_nc);
            std::unique_lock<std::mutex> lock(m_closed_mu);
            m_closed_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_closed; });
        }
        if (m_js != nullptr) jsCtx_Destroy(m_js);
        if (m_nc != nullptr) natsConnection_Destroy(m_nc);
    }

    // Starts connecting (in the background when NATS is unreachable) and the thread.
    bool Start(std::string* error) {
        natsOptions* opts = nullptr;
        natsStatus s = natsOptions_Create(&opts);
        std::vector<const char*> urls;
        for (const std::string& u : m_o.nats_urls) urls.push_back(u.c_str());
        if (s == NATS_OK)
            s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
        if (s == NATS_OK) s = natsOptions_SetName(opts, "velmor-gateway");
        // -1 means reconnect without limit, every 200 ms, with a 2 s timeout per connect attempt.
        // While reconnecting, libnats buffers up to 8 MiB of outgoing data.
        if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
        if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 200);
        if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
        if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, 8 << 20);
        if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &Publisher::OnDisconnected, this);
        if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &Publisher::OnReconnected, this);
        if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &Publisher::OnClosed, this);
        // With retry on a failed connect, Connect returns NATS_NOT_YET_CONNECTED instead of
        // failing, keeps trying in the background, and calls OnConnected when it succeeds.
        if (s == NATS_OK)
            s = natsOptions_SetRetryOnFailedConnect(opts, true, &Publisher::OnConnected, this);
        if (s == NATS_OK) s = natsConnection_Connect(&m_nc, opts);
        if (s == NATS_OK) {
            m_connected = true;
        } else if (s == NATS_NOT_YET_CONNECTED) {
            std::fprintf(stderr, "velmor-gateway: NATS not reachable yet, buffering meanwhile\n");
            m_nats_lost_us = NowUs();
            s = NATS_OK;
        }
        if (opts != nullptr) natsOptions_Destroy(opts);
        if (s != NATS_OK) {
            *error = std::string("NATS connection: ") + natsStatus_GetText(s);
            return false;
        }
        jsOptions jo;
        jsOptions_Init(&jo);
        // At most max_pending asynchronous publishes without an answer. Beyond that, a publish
        // stalls up to StallWait (50 ms) and then returns NATS_TIMEOUT, which Send handles. Wait
        // is the 5 s limit for JetStream API calls such as stream lookup.
        jo.PublishAsync.MaxPending = m_o.max_pending;
        jo.PublishAsync.AckHandler = &Publisher::OnAck;
        jo.PublishAsync.AckHandlerClosure = this;
        jo.PublishAsync.StallWait = 50;
        jo.Wait = 5000;
        s = natsConnection_JetStream(&m_js, m_nc, &jo);
        if (s != NATS_OK) {
            *error = std::string("JetStream context: ") + natsStatus_GetText(s);
            return false;
        }
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    // Asks the thread to publish what is queued and acknowledged, then to end; waits for it.
    void Stop() {
        if (!m_thread.joinable()) return;
        m_stop_at_us = NowUs() + static_cast<int64_t>(m_o.flush_timeout_s * 1e6);
        m_stopping = true;
        m_queue->Kick();
        m_thread.join();
    }

    // A status message (JSON object without its braces' content prefix); sent in order by the
    // publisher thread once connected. Bounded: the oldest go first.
    void Status(const std::string& event, const std::string& fields) {
        std::string text = "{\"event\":\"" + event + "\",\"timeUs\":" + std::to_string(NowUs()) +
                           ",\"epoch\":" + std::to_string(m_epoch);
        if (!fields.empty()) text += "," + fields;
        text += "}";
        std::lock_guard<std::mutex> lock(m_status_mu);
        if (m_status.size() >= 1000) m_status.pop_front();
        m_status.push_back(std::move(text));
    }

    // Returns members without braces, ready for Status. The queue counts, the in-flight size and
    // the atomics are read one after another, not at a single instant.
    std::string CountersJson() {
        const RecordQueue::Counts c = m_queue->Get();
        size_t inflight = 0;
        {
            std::lock_guard<std::mutex> lock(m_inflight_mu);
            inflight = m_inflight.size();
        }
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "\"received\":%lld,\"published\":%lld,\"acked\":%lld,\"duplicates\":%lld,"
                      "\"conflated\":%lld,\"dropped\":%lld,\"unroutable\":%lld,\"queued\":%zu,"
                      "\"inflight\":%zu,\"held\":%lld,\"failedAcks\":%lld,\"resent\":%lld,"
                      "\"natsDisconnects\":%lld,\"natsConnected\":%s",
                      c.received, m_published.load(), m_acked.load(), m_duplicates.load(),
                      c.conflated, c.dropped, m_unroutable.load(), c.queued, inflight,
                      m_held_count.load(), m_failed_acks.load(), m_resent.load(),
                      m_disconnects.load(), m_connected.load() ? "true" : "false");
        return buf;
    }

    long long acked() const { return m_acked.load(); }
    // Records not yet acknowledged: in flight, queued and held. main reads it after Stop for the
    // exit report. The queue lock is taken while m_inflight_mu is held.
    long long unpublished() {
        std::lock_guard<std::mutex> lock(m_inflight_mu);
        return static_cast<long long>(m_inflight.size() + m_queue->Get().queued) +
               m_held_count.load();
    }
    // Polled by main, which then ends the run with kExitStreamConflict.
    bool stream_error() const { return m_stream_conflict.load(); }

private:
    // Keeps the subject and the encoded payload, so a resend publishes identical bytes under the
    // same message id.
    struct Pending {
        std::string subject;
        std::string payload;
        int64_t sent_us = 0;  // last sent (the acknowledgement is awaited from then)
    };

    // The last callback libnats makes for the connection; the destructor waits for it before
    // destroying the connection.
    static void OnClosed(natsConnection*, void* closure) {
        auto* self = static_cast<Publisher*>(closure);
        std::lock_guard<std::mutex> lock(self->m_closed_mu);
        self->m_closed = true;
        self->m_closed_cv.notify_all();
    }
    // Reached through the retry-on-failed-connect path when the first connection finally succeeds.
    // It lets Run start, and Run first checks the streams.
    static void OnConnected(natsConnection*, void* closure) {
        auto* self = static_cast<Publisher*>(closure);
        if (self->m_closing.load()) return;
        self->m_connected = true;
        self->Status("nats", "\"state\":\"connected\"");
        self->m_queue->Kick();
    }
    // The exchange makes only the first disconnect of a connected period count. A disconnect while
    // never connected counts nothing. The time saved here gives downMs on reconnection.
    static void OnDisconnected(natsConnection*, void* closure) {
        auto* self = static_cast<Publisher*>(closure);
        if (self->m_closing.load()) return;
        if (!self->m_connected.exchange(false)) return;
        ++self->m_disconnects;
        self->m_nats_lost_us = NowUs();
        self->Status("nats", "\"state\":\"lost\"");
    }
    // Everything in flight is sent again, because answers for it may have been lost with the
    // connection. m_stream_ready and m_retry are set before m_connected, so Run never publishes on
    // the restored connection before checking the stream and resending.
    static void OnReconnected(natsConnection*, void* closure) {
        auto* self = static_cast<Publisher*>(closure);
        if (self->m_closing.load()) return;
        const int64_t down_ms = (NowUs() - self->m_nats_lost_us.load()) / 1000;
        // The stream may be gone with a server that lost its store: check it again.
        self->m_stream_ready = false;
        self->m_retry = true;
        self->m_connected = true;
        self->Status("nats", "\"state\":\"restored\",\"downMs\":" + std::to_string(down_ms) + "," +
                                 self->CountersJson());
        self->m_queue->Kick();
    }

    // The number after the last dash of "epoch-seq"; for example "E-42" gives 42. A missing header
    // gives 0, which matches nothing, since m_next_seq starts at 0 and is incremented before use,
    // so the first seq is 1.
    static uint64_t MsgSeq(natsMsg* msg) {
        const char* id = nullptr;
        if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) return 0;
        const char* dash = std::strrchr(id, '-');
        return dash == nullptr ? 0 : std::strtoull(dash + 1, nullptr, 10);
    }

    // libnats's thread: a publish acknowledged or failed.
    static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
        auto* self = static_cast<Publisher*>(closure);
        const uint64_t seq = MsgSeq(msg);
        if (pa != nullptr) {
            {
                std::lock_guard<std::mutex> lock(self->m_inflight_mu);
                auto it = self->m_inflight.find(seq);
                // Once only: a second answer for the same message frees nothing more.
                if (it != self->m_inflight.end()) {
                    self->m_freed.push_back(std::move(it->second.subject));
                    self->m_inflight.erase(it);
                }
            }
            ++self->m_acked;
            if (pa->Duplicate) ++self->m_duplicates;
        } else if (pae != nullptr) {
            ++self->m_failed_acks;
            self->m_retry = true;  // kept in m_inflight; sent again before anything of its subject
        }
        natsMsg_Destroy(msg);
        self->m_queue->Kick();
    }

    // Builds the wanted configuration every time. If the stream is missing it is created. If it
    // exists, it must include velmor.md.>, or else a conflict is flagged that ends the run with
    // exit 7. Differing limits are updated. On false, Run retries after 200 ms.
    bool EnsureStream() {
        jsStreamInfo* si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s = js_GetStreamInfo(&si, m_js, m_o.stream.c_str(), nullptr, &jerr);
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        const char* subjects[] = {"velmor.md.>"};
        cfg.Name = m_o.stream.c_str();
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        // Seconds to nanoseconds; for example, the default 86400 s becomes 86,400,000,000,000 ns.
        // With js_DiscardOld, a stream at its limits removes its oldest messages rather than
        // refusing new ones.
        cfg.MaxAge = static_cast<int64_t>(m_o.max_age_s * 1e9);
        cfg.MaxBytes = m_o.max_bytes;
        cfg.MaxMsgsPerSubject = m_o.max_per_subject;
        cfg.Storage = m_o.memory_storage ? js_MemoryStorage : js_FileStorage;
        cfg.Replicas = m_o.replicas;
        cfg.Discard = js_DiscardOld;
        // A missing stream can show either as the status or as the JetStream error code, so both
        // are checked.
        if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
            s = js_AddStream(&si, m_js, &cfg, nullptr, &jerr);
            if (s != NATS_OK) {
                Complain("cannot create stream " + m_o.stream, s, jerr);
                return false;
            }
            std::fprintf(stderr, "velmor-gateway: created stream %s (replicas %d)\n",
                         m_o.stream.c_str(), m_o.replicas);
            jsStreamInfo_Destroy(si);
            return true;
        }
        if (s != NATS_OK) {
            Complain("cannot look up stream " + m_o.stream, s, jerr);
            return false;
        }
        // The stream exists: it must take our subjects and keep a last message per subject.
        const jsStreamConfig* have = si->Config;
        bool ours = false;
        for (int i = 0; have != nullptr && i < have->SubjectsLen; ++i) {
            if (std::strcmp(have->Subjects[i], "velmor.md.>") == 0) ours = true;
        }
        if (!ours) {
            std::fprintf(stderr,
                         "velmor-gateway: stream %s exists without the subjects velmor.md.>\n",
                         m_o.stream.c_str());
            jsStreamInfo_Destroy(si);
            m_stream_conflict = true;
            return false;
        }
        // Only these three limits are compared. Storage, replicas and any extra subjects of an
        // existing stream stay as they are.
        const bool same = have->MaxAge == cfg.MaxAge && have->MaxBytes == cfg.MaxBytes &&
                          have->MaxMsgsPerSubject == cfg.MaxMsgsPerSubject;
        jsStreamInfo_Destroy(si);
        si = nullptr;
        if (!same) {
            s = js_UpdateStream(&si, m_js, &cfg, nullptr, &jerr);
            if (s != NATS_OK) {
                Complain("cannot update the limits of stream " + m_o.stream, s, jerr);
                return false;
            }
            std::fprintf(stderr, "velmor-gateway: updated the limits of stream %s\n",
                         m_o.stream.c_str());
            jsStreamInfo_Destroy(si);
        }
        return true;
    }

    // The state messages are kept too (a monitor started later reads what happened): a stream
    // of velmor.status, made when missing, never changed when there.
    bool EnsureStatusStream() {
        if (m_o.status_stream.empty()) return true;
        jsStreamInfo* si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s = js_GetStreamInfo(&si, m_js, m_o.status_stream.c_str(), nullptr, &jerr);
        if (s == NATS_OK) {
            jsStreamInfo_Destroy(si);
            return true;
        }
        if (s != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) {
            Complain("cannot look up stream " + m_o.status_stream, s, jerr);
            return false;
        }
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        const char* subjects[] = {gw::kStatusSubject};
        cfg.Name = m_o.status_stream.c_str();
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.MaxAge = static_cast<int64_t>(m_o.max_age_s * 1e9);
        // The status stream keeps at most 100000 messages and uses the same age limit as the quote
        // stream.
        cfg.MaxMsgs = 100000;
        cfg.Storage = m_o.memory_storage ? js_MemoryStorage : js_FileStorage;
        cfg.Replicas = m_o.replicas;
        s = js_AddStream(&si, m_js, &cfg, nullptr, &jerr);
        if (s != NATS_OK) {
            Complain("cannot create stream " + m_o.status_stream, s, jerr);
            return false;
        }
        jsStreamInfo_Destroy(si);
        return true;
    }

    // Prints a message only when it differs from the previous one, so the 200 ms retry loop in Run
    // writes a repeating failure once. The JetStream error code is printed as a number.
    void Complain(const std::string& what, natsStatus s, jsErrCode jerr) {
        std::string text = what + ": " + natsStatus_GetText(s);
        if (jerr != 0) text += " (JetStream error " + std::to_string(static_cast<int>(jerr)) + ")";
        if (text != m_last_complaint) std::fprintf(stderr, "velmor-gateway: %s\n", text.c_str());
        m_last_complaint = text;
    }

    // Publishes one payload under its message id; false when the connection refuses it now
    // (it stays in m_inflight for the next attempt).
    bool Send(uint64_t seq, const Pending& p) {
        natsMsg* msg = nullptr;
        natsStatus s = natsMsg_Create(&msg, p.subject.c_str(), nullptr, p.payload.data(),
                                      static_cast<int>(p.payload.size()));
        const std::string id = std::to_string(m_epoch) + "-" + std::to_string(seq);
        if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
        // No per-message wait in libnats: its timer may hand a message to the acknowledgement
        // callback (which frees it) while this call still reads it. The publisher thread
        // watches the oldest message in flight instead (CheckAckWait).
        jsPubOptions po;
        jsPubOptions_Init(&po);
        while (s == NATS_OK) {
            s = js_PublishMsgAsync(m_js, &msg, &po);
            // Too many in flight: wait for acknowledgements, unless the connection went.
            if (s == NATS_TIMEOUT && m_connected.load() && !m_retry.load() && !Expired()) {
                s = NATS_OK;
                continue;
            }
            break;
        }
        if (msg != nullptr) natsMsg_Destroy(msg);  // not taken by the library
        if (s != NATS_OK) {
            m_retry = true;
            return false;
        }
        return true;
    }

    // True only after Stop, once the flush deadline has passed; Run then ends with whatever is
    // left unpublished.
    bool Expired() const { return m_stopping.load() && NowUs() >= m_stop_at_us.load(); }

    // Everything unacknowledged goes again, in the original order, once the library has
    // settled what it still waits for.
    // A message unacknowledged for --ack-wait-ms starts a resend.
    void CheckAckWait() {
        const int64_t now = NowUs();
        std::lock_guard<std::mutex> lock(m_inflight_mu);
        if (m_inflight.empty()) return;
        if (now - m_inflight.begin()->second.sent_us < m_o.ack_wait_ms * 1000) return;
        ++m_failed_acks;
        m_retry = true;
    }

    // Waits up to ack_wait_ms for the library's outstanding publishes. On timeout, it takes the
    // still-pending messages from the library and discards them, since m_inflight keeps its own
    // copies.
    void Resend() {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = m_o.ack_wait_ms;
        if (js_PublishAsyncComplete(m_js, &po) == NATS_TIMEOUT) {
            natsMsgList pending = {nullptr, 0};
            if (js_PublishAsyncGetPendingList(&pending, m_js) == NATS_OK) {
                natsMsgList_Destroy(&pending);
            }
        }
        // Cleared before sending, so a failure during this pass sets it again. sent_us is reset so
        // each record gets a full ack wait. Send runs outside m_inflight_mu because OnAck takes
        // that lock. Sending stops at the first refusal, and the rest go on the next pass.
        m_retry = false;
        std::vector<std::pair<uint64_t, Pending>> again;
        {
            std::lock_guard<std::mutex> lock(m_inflight_mu);
            const int64_t now = NowUs();
            for (auto& [seq, p] : m_inflight) p.sent_us = now;
            again.assign(m_inflight.begin(), m_inflight.end());
        }
        for (const auto& [seq, p] : again) {
            if (!m_connected.load() || !Send(seq, p)) return;
            ++m_resent;
        }
    }

    // Sends the messages collected so far, outside the lock, so Status never waits on the network.
    // On a failed publish, the unsent rest is put back in front of any added meanwhile, so the
    // order is kept.
    void SendStatus() {
        std::deque<std::string> out;
        {
            std::lock_guard<std::mutex> lock(m_status_mu);
            out.swap(m_status);
        }
        for (size_t i = 0; i < out.size(); ++i) {
            if (natsConnection_PublishString(m_nc, gw::kStatusSubject, out[i].c_str()) != NATS_OK) {
                std::lock_guard<std::mutex> lock(m_status_mu);
                m_status.insert(m_status.begin(), out.begin() + static_cast<long>(i), out.end());
                return;
            }
        }
    }

    // A record of a subject with nothing in flight goes now; otherwise it waits behind the
    // one in flight, so that a resend never lands after a later record of its subject.
    void Publish(Pending p) {
        if (m_busy.count(p.subject) != 0) {
            m_held[p.subject].push_back(std::move(p));
            ++m_held_count;
            return;
        }
        m_busy.insert(p.subject);
        const uint64_t seq = ++m_next_seq;
        p.sent_us = NowUs();
        {
            std::lock_guard<std::mutex> lock(m_inflight_mu);
            m_inflight.emplace(seq, p);
        }
        ++m_published;
        // A refused send stays in flight and goes again with the next resend.
        if (!m_retry.load()) Send(seq, p);
    }

    // Subjects whose record was acknowledged: their next held record goes.
    void ReleaseFreed() {
        std::vector<std::string> freed;
        {
            std::lock_guard<std::mutex> lock(m_inflight_mu);
            freed.swap(m_freed);
        }
        for (std::string& subject : freed) {
            m_busy.erase(subject);
            auto it = m_held.find(subject);
            if (it == m_held.end()) continue;
            Pending p = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty()) m_held.erase(it);
            --m_held_count;
            Publish(std::move(p));
        }
    }

    // Stopping is complete only when nothing is queued, held or awaiting acknowledgement.
    bool AllDone() {
        if (m_queue->Get().queued != 0 || m_held_count.load() != 0) return false;
        std::lock_guard<std::mutex> lock(m_inflight_mu);
        return m_inflight.empty();
    }

    // Each round checks, in order: stop, connection, streams, status, ack timeout, resend, release
    // of held records, backpressure, and finally a batch from the queue. subject_seq numbers
    // routable records per subject from 1 for this run. Records conflated or dropped in the queue
    // never take a number, so consumers see consecutive seq values.
    void Run() {
        std::vector<Item> batch;
        std::unordered_map<std::string, uint64_t> subject_seq;
        gw::QuoteMessage m;
        m.epoch = m_epoch;
        std::string subject, payload;
        // Held records beyond this many: new ones wait in the queue, within its bounds.
        const long long max_held = std::max<long long>(1024, m_o.max_pending * 4);
        for (;;) {
            // A stream that is not ours takes nothing: no point waiting out the flush time.
            if (Expired() || (m_stopping.load() && m_stream_conflict.load())) break;
            // A normal stop needs a live connection, no pending resend and nothing left anywhere;
            // otherwise the loop runs on until Expired.
            if (m_stopping.load() && !m_retry.load() && m_connected.load() && AllDone()) break;
            if (!m_connected.load() || m_stream_conflict.load()) {
                // Records stay queued; wake now and then to see the connection back.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // Checked after every connect and reconnect, because OnReconnected clears
            // m_stream_ready.
            if (!m_stream_ready.load()) {
                if (!EnsureStream() || !EnsureStatusStream()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    continue;
                }
                m_stream_ready = true;
            }
            SendStatus();
            // The ack timeout is checked only when no resend is already pending, so one timeout
            // causes one resend pass.
            if (!m_retry.load()) CheckAckWait();
            if (m_retry.load()) {
                Resend();
                continue;
            }
            ReleaseFreed();
            batch.clear();
            // Past the cap, records stay in RecordQueue, where its bounds and conflation apply
            // instead of growing m_held.
            if (m_held_count.load() >= max_held) {
                m_queue->WaitKick(std::chrono::milliseconds(50));
                continue;
            }
            // Up to 256 records per round. The 50 ms wait makes the loop return regularly to
            // status, ack timeouts and stopping.
            if (!m_queue->PopBatch(&batch, 256, std::chrono::milliseconds(50))) continue;
            for (const Item& it : batch) {
                m.option = it.option;
                if (it.option) {
                    // Copies the raw bytes back into the typed member that matches the record's
                    // kind, for Subject and the encoders.
                    std::memcpy(static_cast<void*>(&m.sop), it.raw, sizeof m.sop);
                } else {
                    std::memcpy(static_cast<void*>(&m.stock), it.raw, sizeof m.stock);
                }
                m.recv_us = it.recv_us;
                // A record with no subject is counted and skipped, and it takes no per-subject
                // number.
                if (!gw::Subject(m, &subject)) {
                    ++m_unroutable;
                    continue;
                }
                m.seq = ++subject_seq[subject];
                if (m_o.json) {
                    gw::EncodeJson(m, &payload);
                } else {
                    gw::EncodeBinary(m, &payload);
                }
                Publish(Pending{subject, payload});
            }
        }
        // After the loop, the last status messages are sent, and then a flush of up to 1 s, so
        // they leave before main closes the connection.
        SendStatus();
        natsConnection_FlushTimeout(m_nc, 1000);
    }

    // A reference to main's Options, which outlive the Publisher. The queue is not owned.
    const Options& m_o;
    RecordQueue* m_queue;
    const uint64_t m_epoch;
    natsConnection* m_nc = nullptr;
    jsCtx* m_js = nullptr;
    std::thread m_thread;
    // Shared by the publisher thread, libnats's callback thread and main.
    std::atomic<bool> m_connected{false}, m_stream_ready{false}, m_retry{false}, m_stopping{false},
        m_stream_conflict{false};
    std::atomic<int64_t> m_stop_at_us{0}, m_nats_lost_us{0};
    std::atomic<long long> m_published{0}, m_acked{0}, m_duplicates{0}, m_unroutable{0},
        m_failed_acks{0}, m_resent{0}, m_disconnects{0};
    // Publisher thread only; pre-incremented, so the first message id ends in 1.
    uint64_t m_next_seq = 0;
    std::mutex m_inflight_mu;
    std::map<uint64_t, Pending> m_inflight;  // published, not yet acknowledged
    std::vector<std::string> m_freed;        // subjects acknowledged, not yet released
    // Publisher thread only: subjects with a record in flight, records held behind them.
    std::unordered_set<std::string> m_busy;
    std::unordered_map<std::string, std::deque<Pending>> m_held;
    // Atomic because main reads it through CountersJson and unpublished while the publisher thread
    // changes it.
    std::atomic<long long> m_held_count{0};
    std::mutex m_status_mu;
    std::deque<std::string> m_status;
    std::string m_last_complaint;
    std::atomic<bool> m_closing{false};
    std::mutex m_closed_mu;
    std::condition_variable m_closed_cv;
    // Guarded by m_closed_mu; set by OnClosed and awaited by the destructor.
    bool m_closed = false;
};

// ---------------------------------------------------------------------------------------------
// Callbacks of the API object.

class GatewaySpi : public MERIQSECMdSpi {
public:
    // Its callbacks run on the library's thread. They record request answers, report front losses
    // and restores as status, and copy records into the queue without touching NATS.
    GatewaySpi(RecordQueue* queue, Publisher* pub) : m_queue(queue), m_pub(pub) {}

    // ok is true when the library gave no error information. text holds the error message
    // converted by gw::detail::Convert.
    struct Answer {
        bool ok;
        int error_id;
        std::string text;
    };
    // Waits until at least want answers for rid have arrived, or until the time is up, and returns
    // whatever came, possibly fewer or none.
    std::vector<Answer> WaitAnswers(int rid, double seconds, size_t want) {
        std::unique_lock<std::mutex> lock(m_mu);
        m_cv.wait_for(lock, std::chrono::microseconds(static_cast<long long>(seconds * 1e6)),
                      [&] { return m_answers[rid].size() >= want; });
        return m_answers[rid];
    }
    // Set before Release, so a disconnect caused by the shutdown is not reported as a loss.
    void SetStopping() { m_stopping = true; }
    int losses() const { return m_losses.load(); }
    int restores() const { return m_restores.load(); }

    // The first connection is not reported, since main announces the login. Every later one counts
    // as a restore.
    void OnFrontConnected() override {
        if (++m_connects > 1) {
            ++m_restores;
            m_pub->Status("upstream", "\"state\":\"restored\"");
        }
    }
    // Only reason 0 is counted and reported, and only while not stopping.
    void OnFrontDisconnected(int reason) override {
        if (reason != 0 || m_stopping.load()) return;
        ++m_losses;
        m_pub->Status("upstream", "\"state\":\"lost\"");
    }
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        // The request id comes from the response when there is one, -1 otherwise; Answered
        // replaces it with the error's id when error information is present.
        Answered(r ? r->requestID : -1, e);
    }
    void OnRspSOPUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Answered(r ? r->requestID : -1, e);
    }
    void OnRspFASLUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Answered(r ? r->requestID : -1, e);
    }
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* e) override {
        Answered(r ? r->requestID : -1, e);
    }
    void OnRspSOPSubMarketData(MERIQSECSpecificInstrumentField* r,
                               MERIQSECRspInfoField* e) override {
        Answered(r ? r->requestID : -1, e);
    }
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        // Copies sizeof *d bytes of the stock record into the item.
        if (d != nullptr) Take(false, d, sizeof *d, d->staticData);
    }
    void OnSOPMarketData(MERIQSOPDepthMarketDataField* d) override {
        if (d != nullptr) Take(true, d, sizeof *d, d->staticData);
    }

private:
    // An answer with error information is filed under the error's requestID, because that is the
    // id main waits on.
    void Answered(int rid, MERIQSECRspInfoField* e) {
        Answer a{e == nullptr, e ? e->errorID : 0, ""};
        if (e != nullptr) {
            a.text = gw::detail::Convert(gw::detail::Text(e->errorMsg), "UTF-8", "GBK");
            rid = e->requestID;
        }
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_answers[rid].push_back(std::move(a));
        }
        m_cv.notify_all();
    }
    // The key keeps stocks and options apart: "s" or "o", then the exchange, a dot and the
    // security ID. For example, a stock record whose fields read SH and 600000 gives "sSH.600000".
    // Conflation in RecordQueue works per key.
    void Take(bool option, const void* rec, size_t size, const MERIQStaticDataField& st) {
        Item it;
        it.option = option;
        it.recv_us = NowUs();
        std::memcpy(it.raw, rec, size);
        std::string key(option ? "o" : "s");
        key += gw::detail::Text(st.exchangeID);
        key += '.';
        key += gw::detail::Text(st.securityID);
        m_queue->Push(std::move(key), it);
    }

    RecordQueue* m_queue;
    Publisher* m_pub;
    std::mutex m_mu;
    std::condition_variable m_cv;
    // Request id -> answers in arrival order; an answer with neither a response nor error
    // information lands under -1.
    std::unordered_map<int, std::vector<Answer>> m_answers;
    // m_connects counts every front connection; the first one is the initial connect.
    std::atomic<int> m_connects{0}, m_losses{0}, m_restores{0};
    std::atomic<bool> m_stopping{false};
};

bool ParseArgs(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        }
        if (i + 1 >= argc) {
            *error = a.rfind("--", 0) == 0 ? a + " needs a value" : "unexpected argument " + a;
            return false;
        }
        const std::string v = argv[++i];
        double d = 0;
        // Parses v into d within [lo, hi]; on failure it sets the error for this option.
        auto number = [&](double lo, double hi) {
            if (ToNumber(v, lo, hi, &d)) return true;
            *error = a + " needs a number";
            return false;
        };
        if (a == "--front") {
            o->front = v;
        } else if (a == "--account") {
            o->account = v;
        } else if (a == "--password-file") {
            o->password_file = v;
        } else if (a == "--kind") {
            o->kind = v;
        } else if (a == "--stock-exchanges") {
            o->stock_exchanges = SplitList(v);
        } else if (a == "--stock-ids") {
            o->stock_ids = SplitList(v);
        } else if (a == "--option-exchanges") {
            o->option_exchanges = SplitList(v);
        } else if (a == "--option-ids") {
            o->option_ids = SplitList(v);
        } else if (a == "--nats") {
            o->nats_urls = SplitList(v);
        } else if (a == "--stream") {
            o->stream = v;
        } else if (a == "--status-stream") {
            o->status_stream = v;
        } else if (a == "--replicas") {
            if (!number(1, 5)) return false;
            o->replicas = static_cast<int>(d);
        } else if (a == "--storage") {
            if (v != "file" && v != "memory") {
                *error = "--storage must be file or memory";
                return false;
            }
            o->memory_storage = v == "memory";
        } else if (a == "--max-age") {
            if (!number(0, 1e9)) return false;
            o->max_age_s = d;
        } else if (a == "--max-bytes") {
            // -1 is accepted, which JetStream takes as no byte limit.
            if (!number(-1, 9e18)) return false;
            o->max_bytes = static_cast<long long>(d);
        } else if (a == "--max-per-subject") {
            if (!number(1, 1e12)) return false;
            o->max_per_subject = static_cast<long long>(d);
        } else if (a == "--format") {
            if (v != "binary" && v != "json") {
                *error = "--format must be binary or json";
                return false;
            }
            o->json = v == "json";
        } else if (a == "--max-queue-records") {
            if (!number(1, 1e9)) return false;
            o->max_queue_records = static_cast<long long>(d);
        } else if (a == "--max-queue-bytes") {
            // The floor is kItemBytes, so a queue of the smallest allowed size still holds one
            // record.
            if (!number(static_cast<double>(kItemBytes), 1e12)) return false;
            o->max_queue_bytes = static_cast<long long>(d);
        } else if (a == "--max-pending") {
            if (!number(1, 1e6)) return false;
            o->max_pending = static_cast<long long>(d);
        } else if (a == "--ack-wait-ms") {
            if (!number(10, 600000)) return false;
            o->ack_wait_ms = static_cast<long long>(d);
        } else if (a == "--status-interval") {
            if (!number(0.05, 86400)) return false;
            o->status_interval_s = d;
        } else if (a == "--progress-interval") {
            if (!number(0.05, 86400)) return false;
            o->progress_interval_s = d;
        } else if (a == "--flush-timeout") {
            if (!number(0, 3600)) return false;
            o->flush_timeout_s = d;
        } else if (a == "--log-dir") {
            o->log_dir = v;
            o->has_log_dir = true;
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    if (o->front.empty() || o->account.empty()) {
        *error = "--front and --account are required";
        return false;
    }
    if (o->kind != "stock" && o->kind != "option" && o->kind != "margin") {
        *error = "--kind must be stock, option or margin";
        return false;
    }
    if (o->stock_exchanges.empty() && o->stock_ids.empty() && o->option_exchanges.empty() &&
        o->option_ids.empty()) {
        *error =
            "nothing to subscribe: give --stock-exchanges, --stock-ids, "
            "--option-exchanges or --option-ids";
        return false;
    }
    // Exchanges must be exactly two characters. IDs are passed on to the library unchecked.
    for (const auto* list : {&o->stock_exchanges, &o->option_exchanges}) {
        for (const std::string& x : *list) {
            if (x.size() != 2) {
                *error = "an exchange is two letters, such as SH: " + x;
                return false;
            }
        }
    }
    // main copies the account byte for byte into the login request, and this is the longest
    // accepted.
    if (o->account.size() > 20) {
        *error = "--account is longer than 20 characters";
        return false;
    }
    if (o->nats_urls.empty()) {
        *error = "--nats needs at least one URL";
        return false;
    }
    return true;
}

// Prints the message and returns the code, so callers write return Fail(...).
int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "velmor-gateway: %s\n", message.c_str());
    return code;
}

}  // namespace

// Parses options and reads the password, then starts the publisher before logging in and
// subscribing, so every record has a queue to go to. It then waits for a signal or a stream
// conflict, reporting at intervals. Shutdown releases the library first, then flushes the
// publisher, and prints a summary.
int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseArgs(argc, argv, &o, &error)) {
        std::fprintf(stderr, "velmor-gateway: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    std::string password;
    // Only the first line is used. A trailing CR or LF is stripped, so a line "secret\r" gives
    // "secret". An empty file gives an empty password, which is accepted.
    if (!o.password_file.empty()) {
        std::ifstream in(o.password_file);
        if (!in) return Fail(kExitUsage, "cannot read the password file " + o.password_file);
        std::getline(in, password);
        while (!password.empty() && (password.back() == '\r' || password.back() == '\n'))
            password.pop_back();
    } else if (const char* env = std::getenv("VELMOR_GATEWAY_PASSWORD")) {
        password = env;
    } else {
        return Fail(kExitUsage, "no password: give --password-file or set VELMOR_GATEWAY_PASSWORD");
    }
    // Copied byte for byte into the login request; this is the longest accepted.
    if (password.size() > 18) return Fail(kExitUsage, "the password is longer than 18 characters");

    // Blocked before any thread starts (the library's and libnats's inherit the mask).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t blocked = stop_signals;
    // SIGPIPE is blocked too, so a write to a closed socket returns an error instead of ending the
    // process. Only SIGINT and SIGTERM are waited for below.
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // Declared outside the block so the queue outlives both the Publisher and the callbacks that
    // push into it.
    RecordQueue queue(static_cast<size_t>(o.max_queue_records),
                      static_cast<size_t>(o.max_queue_bytes));
    int exit_code = kExitOk;
    {
        // Destroyed after spi at the end of the block, which closes the NATS connection and waits
        // for its closed callback.
        Publisher pub(o, &queue);
        if (!pub.Start(&error)) return Fail(kExitUsage, error);
        GatewaySpi spi(&queue, &pub);
        MERIQSECMdApi* api =
            MERIQSECMdApi::CreateMERIQMdApi(o.has_log_dir ? o.log_dir.c_str() : nullptr);
        if (api == nullptr) return Fail(1, "the API object could not be created");
        // Used on every failure after Init. SetStopping comes before Release, so the shutdown is
        // not reported as an upstream loss.
        auto finish = [&](int code) {
            spi.SetStopping();
            api->Release();
            return code;
        };
        int rc = api->Init(o.front.c_str(), &spi);
        if (rc != 0) {
            Fail(kExitUnreachable, "cannot reach the quote front at " + o.front + " (code " +
                                       std::to_string(rc) + ")");
            return finish(kExitUnreachable);
        }
        // Zero-initialised, so the bytes after the copied account and password stay zero.
        MERIQSECReqUserLoginField login = {};
        // Request id 1 is the id WaitAnswers(1, ...) looks for if the login call fails.
        login.requestID = 1;
        std::memcpy(login.accountID, o.account.data(), o.account.size());
        std::memcpy(login.password, password.data(), password.size());
        // The margin kind logs in through ReqFASLUserLogin.
        rc = o.kind == "stock"    ? api->ReqStockUserLogin(&login)
             : o.kind == "option" ? api->ReqSOPUserLogin(&login)
                                  : api->ReqFASLUserLogin(&login);
        if (rc != 0) {
            // Waits up to 5 s for an answer that explains the refusal.
            auto answers = spi.WaitAnswers(1, 5.0, 1);
            Fail(kExitLoginRefused, "login refused for account " + o.account + ": " +
                                        (answers.empty() ? "no reason given" : answers[0].text) +
                                        " (code " + std::to_string(rc) + ")");
            return finish(kExitLoginRefused);
        }

        // Every subscription asked for; a refusal of the whole request ends the run, an
        // unknown instrument in a list is reported and the rest goes on.
        int rid = 10;
        struct Sub {
            int rid;
            size_t answers;
            std::string what;
        };
        std::vector<Sub> subs;
        auto refused = [&](const std::string& what, int r) {
            Fail(kExitSubscribeRefused,
                 "subscription of " + what + " refused (code " + std::to_string(r) + ")");
            return finish(kExitSubscribeRefused);
        };
        for (int option = 0; option < 2; ++option) {
            for (const std::string& ex : option ? o.option_exchanges : o.stock_exchanges) {
                // Copied into a mutable buffer ending in NUL, because the call takes a char
                // pointer.
                std::vector<char> x(ex.begin(), ex.end());
                x.push_back('\0');
                ++rid;
                rc = option ? api->SubscribeSOPMarketDataByExchange(x.data(), rid)
                            : api->SubscribeStockMarketDataByExchange(x.data(), rid);
                if (rc != 0) return refused(ex, rc);
                // An exchange subscription expects one answer, and an ID list expects one answer
                // per ID.
                subs.push_back({rid, 1, ex});
            }
            // A copy, so data() yields mutable char pointers without touching the options.
            std::vector<std::string> ids = option ? o.option_ids : o.stock_ids;
            if (!ids.empty()) {
                std::vector<char*> p;
                for (std::string& s : ids) p.push_back(s.data());
                ++rid;
                rc = option
                         ? api->SubscribeSOPMarketData(p.data(), static_cast<int>(p.size()), rid)
                         : api->SubscribeStockMarketData(p.data(), static_cast<int>(p.size()), rid);
                if (rc != 0) return refused("the ID list", rc);
                subs.push_back({rid, ids.size(), "the ID list"});
            }
        }
        // Waits up to 2 s per request. Refused instruments are printed, and the run continues.
        for (const Sub& s : subs) {
            for (const auto& a : spi.WaitAnswers(s.rid, 2.0, s.answers)) {
                if (!a.ok)
                    std::fprintf(stderr, "velmor-gateway: %s (code %d)\n", a.text.c_str(),
                                 a.error_id);
            }
        }
        // Queued like any status message; it goes out once the publisher thread is connected.
        pub.Status("upstream", "\"state\":\"connected\",\"front\":\"" + o.front + "\"");
        std::fprintf(stderr, "velmor-gateway: logged in to %s, publishing to %s (stream %s)\n",
                     o.front.c_str(), o.nats_urls[0].c_str(), o.stream.c_str());

        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        Clock::time_point last_progress = start, last_status = start;
        long long last_acked = 0;
        const char* reason = "stopped";
        for (;;) {
            timespec wait = {0, 50 * 1000 * 1000};
            // Ticks every 50 ms. sigtimedwait returns -1 on timeout, which falls through to the
            // periodic work.
            const int sig = sigtimedwait(&stop_signals, nullptr, &wait);
            if (sig == SIGINT || sig == SIGTERM) {
                reason = sig == SIGINT ? "SIGINT" : "SIGTERM";
                break;
            }
            // A stream that cannot take the quotes ends the run with exit status 7.
            if (pub.stream_error()) {
                reason = "stream conflict";
                exit_code = kExitStreamConflict;
                break;
            }
            const Clock::time_point now = Clock::now();
            if (std::chrono::duration<double>(now - last_status).count() >= o.status_interval_s) {
                pub.Status("counters", pub.CountersJson());
                last_status = now;
            }
            if (std::chrono::duration<double>(now - last_progress).count() >=
                o.progress_interval_s) {
                const long long acked = pub.acked();
                // The rate uses the real elapsed time. For example, 5000 more acknowledgements
                // over 1.0 s print 5000/s.
                const double secs = std::chrono::duration<double>(now - last_progress).count();
                const RecordQueue::Counts c = queue.Get();
                std::fprintf(stderr,
                             "velmor-gateway: received %lld  acked %lld  %.0f/s  queued %zu  "
                             "conflated %lld  dropped %lld  upstream losses %d\n",
                             c.received, acked, static_cast<double>(acked - last_acked) / secs,
                             c.queued, c.conflated, c.dropped, spi.losses());
                last_acked = acked;
                last_progress = now;
            }
        }
        // No record arrives after Release: what is queued then is everything to publish.
        spi.SetStopping();
        api->Release();
        // Queued before Stop, so the publisher thread still sends these last status messages
        // during its flush.
        pub.Status("upstream", "\"state\":\"stopped\",\"reason\":\"" + std::string(reason) + "\"");
        pub.Status("counters", pub.CountersJson());
        // Publishes and awaits acknowledgement of everything left, for up to --flush-timeout
        // seconds.
        pub.Stop();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        const RecordQueue::Counts c = queue.Get();
        // What remains after Stop was never acknowledged.
        const long long left = pub.unpublished();
        std::fprintf(stderr,
                     "velmor-gateway: stopped (%s): received %lld, acknowledged %lld in %.1f s, "
                     "conflated %lld, dropped %lld, unpublished at exit %lld, upstream losses %d, "
                     "restored %d\n",
                     reason, c.received, pub.acked(), secs, c.conflated, c.dropped, left,
                     spi.losses(), spi.restores());
    }
    // Runs after the block, once the Publisher has closed and destroyed its connection.
    nats_Close();
    return exit_code;
}
