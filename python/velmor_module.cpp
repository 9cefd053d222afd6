// _velmor: the native part of the Python module `velmor`.
//
// MdApi wraps one API object and its callback object. The callback object
// never touches Python: answers go into a table keyed by request ID, quotes
// into a bounded queue with an explicit overflow policy. Blocking calls drop
// the GIL while the library works and while they wait for their answer, and
// take it back only to build the Python result. The optional quote callback
// runs on a thread of this module that takes the GIL per quote, so a slow
// Python consumer holds back that thread and the queue, never a thread of the
// library.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VelmorMdApi/velmor_md_api.h"
#include "gateway_payload.h"
#include "velmor_ext.h"
#ifdef VELMOR_WITH_NATS
#include <nats/nats.h>
#endif

namespace py = pybind11;

namespace {

// The values double as array indices: kStock and kOption index MdApi's two-element subscription
// mirror. For that reason kMargin (2) is always folded to kStock before it is used as an index.
enum Kind { kStock = 0, kOption = 1, kMargin = 2 };

// Reads up to the first NUL, or all n bytes when the field has none, so a full field without a
// terminator is still read within bounds. Example: an 8-byte field holding "SH" then NULs gives
// "SH"; eight letters and no NUL give all eight.
std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

template <size_t N>
std::string Field(const char (&a)[N]) {
    // The array overload takes the length from the field's type, so callers pass the field itself
    // and cannot give a wrong size.
    return Field(a, N);
}

py::str DecodeGbk(const std::string& s) {
    // "replace" turns undecodable bytes into replacement characters instead of raising, so a
    // malformed name or error text from the library still reaches Python. The new reference is
    // stolen, so it is released exactly once; the GIL must be held.
    PyObject* u = PyUnicode_Decode(s.data(), static_cast<Py_ssize_t>(s.size()), "gbk", "replace");
    if (u == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(u);
}

// Raises velmor.Error, or the subclass that goes with the code.
[[noreturn]] void RaiseError(int error_id, const py::str& message) {
    velmor_py::RaiseForCode(error_id, message);
}

// The std::string and const char* overloads only wrap their text in a py::str, which reads it as
// UTF-8 and needs the GIL. GBK text from the library goes through DecodeGbk and the py::str
// overload instead.
[[noreturn]] void RaiseError(int error_id, const std::string& ascii) {
    RaiseError(error_id, py::str(ascii));
}

[[noreturn]] void RaiseError(int error_id, const char* ascii) {
    RaiseError(error_id, py::str(ascii));
}

// Copies a Python str into a fixed char field (GBK); too long is an argument error.
template <size_t N>
void CopyText(char (&dst)[N], const std::string& src, const char* what) {
    // The test is >= N rather than > N because the last byte must stay NUL. With N = 16 at most 15
    // bytes fit. The length counts bytes of src as given, not characters.
    if (src.size() >= N) {
        throw py::value_error(std::string(what) + " is longer than " + std::to_string(N - 1) +
                              " bytes");
    }
    // Zeroing the whole field first means a shorter value leaves no bytes of earlier content, and
    // the result is always NUL-terminated.
    std::memset(dst, 0, N);
    std::memcpy(dst, src.data(), src.size());
}

std::string EncodeGbk(const py::str& s) {
    // "strict" makes a character GBK cannot express raise a Python exception through
    // error_already_set rather than be replaced. An app_id or instrument ID therefore never
    // reaches the library altered.
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "gbk", "strict");
    if (b == nullptr) throw py::error_already_set();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
    return std::string(bytes);
}

double NowSeconds() {
    using namespace std::chrono;
    // Wall-clock seconds with microsecond resolution, used for recv_time and event times. It
    // follows system clock adjustments, unlike the steady_clock deadlines used for every wait.
    return static_cast<double>(
               duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) *
           1e-6;
}

// One delivered record, copied out of the library's callback.
struct QuoteRec {
    // option selects which payload is valid; the other stays zero-initialised. Every record
    // carries both structures, so the queue's memory per record is the size of both.
    bool option = false;
    MERIQStockDepthMarketDataField stock = {};
    MERIQSOPDepthMarketDataField sop = {};
    double recv_time = 0;

    // Static and Shared let common code read the parts both record types have without branching on
    // option at each use.
    const MERIQStaticDataField& Static() const {
        return option ? sop.staticData : stock.staticData;
    }
    const MERIQSharedDataField& Shared() const {
        return option ? sop.sharedData : stock.sharedData;
    }
};

// One answer of the library to a request of this module.
struct Answer {
    // A record with ok false carries error_id and error_msg, and account from the error field; the
    // other strings stay empty.
    bool ok = false;
    int error_id = 0;
    std::string error_msg;  // GBK
    std::string account;
    std::string exchange;
    std::string security;
    std::string name;  // GBK
    std::string login_time;
    long long session_id = 0;
    // Only query rows set is_last, from the library's flag or on an error. Query's wait ends once
    // the last stored answer carries it.
    bool is_last = false;
};

// kDropOldest discards the front of the queue to make room and keeps the most recent quotes.
// kDropNewest leaves the queue as it is and discards the arriving record.
enum class Overflow { kDropOldest, kDropNewest };

// The bounded queue between the library's market-data threads and Python.
class QuoteQueue {
public:
    // A failed eventfd is not an error: m_event_fd stays negative and every use checks for that.
    // Blocking Pop keeps working, but EnableNotify then returns -1.
    QuoteQueue(size_t capacity, Overflow policy) : m_capacity(capacity), m_policy(policy) {
        m_event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~QuoteQueue() {
        if (m_event_fd >= 0) close(m_event_fd);
    }

    // Runs on the library's thread. The lock covers only the deque change; the notify and the
    // eventfd write follow it. Example with capacity 2 holding [a, b] and c arriving: drop_oldest
    // leaves [b, c], drop_newest leaves [a, b]. In both cases received and dropped rise by one.
    void Push(const QuoteRec& r) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            // Counting every offered record, dropped ones included, keeps received equal to
            // delivered + dropped + queued at every unlock. Pop and Consume add to delivered what
            // they remove.
            ++m_received;
            if (m_queue.size() >= m_capacity) {
                ++m_dropped;
                if (m_policy == Overflow::kDropNewest) return;
                m_queue.pop_front();
            }
            m_queue.push_back(r);
        }
        m_cv.notify_one();
        // The descriptor is written only after EnableNotify, so an application that never polls
        // pays no system call per quote. The acquire load pairs with the release store in
        // EnableNotify.
        if (m_notify_fd.load(std::memory_order_acquire) && m_event_fd >= 0) {
            uint64_t one = 1;
            ssize_t n = write(m_event_fd, &one, sizeof one);
            (void)n;  // a full counter already says "readable"
        }
    }

    // Waits up to timeout_ms (negative: no limit) for a record.
    bool Pop(QuoteRec* out, int timeout_ms) {
        // A negative timeout waits without limit; zero checks once without blocking. False means
        // timeout, or closed and empty. A closed queue still hands out the records it holds.
        std::unique_lock<std::mutex> lock(m_mu);
        auto ready = [&] { return !m_queue.empty() || m_closed; };
        if (timeout_ms < 0) {
            m_cv.wait(lock, ready);
        } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
            return false;
        }
        // Reached when Close woke the wait with nothing queued.
        if (m_queue.empty()) return false;
        *out = m_queue.front();
        m_queue.pop_front();
        ++m_delivered;
        return true;
    }

    // Clears the readiness descriptor, then takes a record if one is there.
    bool TryPop(QuoteRec* out) {
        // One read resets the counter however many pushes wrote it. A record pushed after the read
        // writes it again, so none is missed. Because several records may sit behind one read, a
        // poller must call until nothing is returned before it waits on the descriptor again.
        if (m_event_fd >= 0) {
            uint64_t v;
            ssize_t n = read(m_event_fd, &v, sizeof v);
            (void)n;
        }
        return Pop(out, 0);
    }

    // A snapshot: Push and Pop on other threads may change the size as soon as the lock is
    // released.
    size_t Size() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_queue.size();
    }

    // Hands up to n queued records to fn(begin, end) under the lock, then removes them;
    // returns how many.
    template <class Fn>
    size_t Consume(size_t n, Fn fn) {
        // fn runs with the queue locked, so it must not wait on the queue itself. It sees the
        // records in queue order, and they are erased only after it returns. If fn throws, nothing
        // is removed and delivered stays unchanged.
        std::lock_guard<std::mutex> lock(m_mu);
        n = std::min(n, m_queue.size());
        // n was clamped to the size, so end stays inside the deque; deque iterators are
        // random-access, so the offset costs constant time.
        auto end = m_queue.begin() + static_cast<long>(n);
        fn(m_queue.begin(), end);
        m_queue.erase(m_queue.begin(), end);
        m_delivered += n;
        return n;
    }

    // Records pushed before this call did not write the descriptor. A poller should therefore try
    // a pop once after enabling it.
    int EnableNotify() {
        m_notify_fd.store(true, std::memory_order_release);
        return m_event_fd;
    }

    // Setting m_closed under the lock and then waking all waiters makes each Pop return the queued
    // records and then false without waiting. Reopen brings blocking waits back.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_closed = true;
        }
        m_cv.notify_all();
    }
    void Reopen() {
        std::lock_guard<std::mutex> lock(m_mu);
        m_closed = false;
    }

    // Python objects are built while the queue mutex is held, so this needs the GIL and briefly
    // holds up Push on the library's thread.
    py::dict Stats() {
        std::lock_guard<std::mutex> lock(m_mu);
        py::dict d;
        d["received"] = m_received;
        d["delivered"] = m_delivered;
        d["dropped"] = m_dropped;
        d["queued"] = m_queue.size();
        d["capacity"] = m_capacity;
        d["overflow"] = m_policy == Overflow::kDropOldest ? "drop_oldest" : "drop_newest";
        return d;
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<QuoteRec> m_queue;
    size_t m_capacity;
    Overflow m_policy;
    // When true, Pop stops waiting for records.
    bool m_closed = false;
    unsigned long long m_received = 0;
    unsigned long long m_delivered = 0;
    unsigned long long m_dropped = 0;
    int m_event_fd = -1;
    // Set once by EnableNotify and never cleared.
    std::atomic<bool> m_notify_fd{false};
};

// A change of the connection's state, as the callback object saw it.
struct StateEvent {
    // The kind strings are exactly those passed to Spi::Event.
    std::string kind;  // connected, connect_failed, lost, restored, subscriptions_restored,
                       // restore_refused
    int code = 0;
    std::string text;  // GBK
    // Wall-clock seconds from NowSeconds at the moment Event recorded it.
    double time = 0;
};

// The callback object: stores, never calls Python. It shares the queue with the MdApi
// and is itself shared with a connect still running in the library (see Connect).
class Spi : public MERIQSECMdSpi {
public:
    // This descriptor signals state events only; quotes have their own descriptor in QuoteQueue.
    explicit Spi(std::shared_ptr<QuoteQueue> queue) : m_queue(std::move(queue)) {
        m_event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Spi() {
        if (m_event_fd >= 0) close(m_event_fd);
    }

    // Waits up to timeout_ms (0: does not wait) for a state event; clears the descriptor's
    // readiness first so that a waiter on it sees every later event.
    bool PopEvent(StateEvent* out, int timeout_ms) {
        // A zero or negative timeout checks the event deque once without blocking; MdApi::PopEvent
        // clamps negative values to zero first. As with the quote descriptor, one read clears any
        // number of events, so a poller keeps popping until this returns false.
        if (m_event_fd >= 0) {
            uint64_t v;
            ssize_t n = read(m_event_fd, &v, sizeof v);
            (void)n;
        }
        std::unique_lock<std::mutex> lock(m_mu);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return !m_events.empty(); })) {
            return false;
        }
        *out = m_events.front();
        m_events.pop_front();
        return true;
    }
    int EventFd() const { return m_event_fd; }

    // Answers are kept only for request IDs a blocking call is waiting for.
    void Expect(int rid) {
        std::lock_guard<std::mutex> lock(m_mu);
        // operator[] creates an empty answer list for rid. Add stores answers only for keys
        // present here, so Expect must come before the request is sent, or a fast answer is
        // dropped.
        m_answers[rid];
    }
    void Forget(int rid) {
        std::lock_guard<std::mutex> lock(m_mu);
        // Each Expect needs a Forget on every path, or the entry and its answers stay in the map.
        // Wait always ends with one.
        m_answers.erase(rid);
    }
    // Waits up to ms for done(answers of rid) to hold; the answers are copied out.
    template <class Done>
    bool WaitSlice(int rid, int ms, Done done, std::vector<Answer>* out) {
        // The predicate runs under m_mu, the lock Add also takes, so done must not call back into
        // Spi. The answers are copied even on timeout, so callers can look at partial results such
        // as rows already received.
        std::unique_lock<std::mutex> lock(m_mu);
        bool ok = m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            auto it = m_answers.find(rid);
            return it != m_answers.end() && done(it->second);
        });
        auto it = m_answers.find(rid);
        if (it != m_answers.end()) *out = it->second;
        return ok;
    }

    // These atomics are read from any thread without m_mu.
    bool connected() const { return m_connected.load(); }
    int connects() const { return m_connects.load(); }
    int disconnects() const { return m_disconnects.load(); }
    bool init_done() const { return m_init_done.load(); }
    // Waits up to ms for the result of Init (connected, or the connection failed).
    bool WaitInitDone(int ms) {
        // Shares the condition variable with answers and events. The connect and disconnect
        // callbacks set m_init_done before Event, and Event's notify_all wakes this wait.
        std::unique_lock<std::mutex> lock(m_mu);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return m_init_done.load(); });
    }

    // Runs on the library's thread. fetch_add returns the earlier count: the first connection
    // gives again = false and the event "connected"; every later one gives "restored".
    void OnFrontConnected() override {
        m_connected = true;
        bool again = m_connects.fetch_add(1) > 0;
        m_init_done = true;
        // After a reconnect the library restores the subscriptions by itself and says
        // nothing when it succeeds: the first record after the return shows it.
        if (again) m_restoring = true;
        Event(again ? "restored" : "connected", 0, "");
    }
    // The logout test reads m_logout_events under m_mu because Add increments it under the same
    // lock.
    void OnFrontDisconnected(int reason) override {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            // The event that closes a logout leaves the connection open.
            if (reason == 0 && m_logout_events > 0) {
                --m_logout_events;
                return;
            }
        }
        m_connected = false;
        ++m_disconnects;
        // A reason-0 disconnect does not end connect()'s Init wait; any other reason does, and
        // connect() then finds connected() false and raises.
        if (reason != 0) m_init_done = true;
        // Reason -17 is reported as connect_failed, every other reason as lost.
        Event(reason == -17 ? "connect_failed" : "lost", reason, "");
    }
    // All three login kinds share one handler; the stored answer carries no kind, only the request
    // ID it belongs to.
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login(r, e);
    }
    void OnRspSOPUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login(r, e);
    }
    void OnRspFASLUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login(r, e);
    }
    void OnRspStockUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* e) override {
        Logout(r, e);
    }
    void OnRspSOPUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* e) override {
        Logout(r, e);
    }
    void OnRspFASLUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* e) override {
        Logout(r, e);
    }
    // Subscribe and unsubscribe answers of both kinds take the same path and are told apart only
    // by the request ID.
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* e) override {
        Instrument(r, e);
    }
    void OnRspStockUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                   MERIQSECRspInfoField* e) override {
        Instrument(r, e);
    }
    void OnRspSOPSubMarketData(MERIQSECSpecificInstrumentField* r,
                               MERIQSECRspInfoField* e) override {
        Instrument(r, e);
    }
    void OnRspSOPUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* e) override {
        Instrument(r, e);
    }
    void OnRspStockAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* e,
                                 bool last) override {
        // The library's last flag travels into the answer as is_last.
        Row(r, e, last);
    }
    void OnRspSOPAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* e,
                               bool last) override {
        Row(r, e, last);
    }
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        // The record belongs to the library, so it is copied by value before it is queued. The
        // receive time is taken here, on the library's thread.
        if (d == nullptr) return;
        QuoteRec q;
        q.stock = *d;
        q.recv_time = NowSeconds();
        Restored();
        m_queue->Push(q);
    }
    void OnSOPMarketData(MERIQSOPDepthMarketDataField* d) override {
        if (d == nullptr) return;
        QuoteRec q;
        q.option = true;
        q.sop = *d;
        q.recv_time = NowSeconds();
        Restored();
        m_queue->Push(q);
    }

private:
    static Answer FromError(const MERIQSECRspInfoField* e) {
        // Callers pass a non-null e; the account comes from the error field.
        Answer a;
        a.error_id = e->errorID;
        a.error_msg = Field(e->errorMsg);
        a.account = Field(e->accountID);
        return a;
    }
    // Stores an answer for a waiting call; false when nobody waits for rid.
    bool Add(int rid, const Answer& a, bool logout = false) {
        {
            // The logout counter rises even when nobody waits for the answer, so the following
            // reason-0 disconnect is still absorbed.
            std::lock_guard<std::mutex> lock(m_mu);
            if (logout) ++m_logout_events;
            auto it = m_answers.find(rid);
            // No Expect for rid, or Forget already ran: the answer is discarded and nobody is
            // notified.
            if (it == m_answers.end()) return false;
            it->second.push_back(a);
        }
        m_cv.notify_all();
        return true;
    }
    void Event(const char* kind, int code, const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            // Events are kept even when nobody reads them. The event after the thousandth pushes
            // out the oldest. notify_all also wakes WaitSlice and WaitInitDone, whose predicates
            // simply check again.
            if (m_events.size() >= kMaxEvents) m_events.pop_front();
            m_events.push_back(StateEvent{kind, code, text, NowSeconds()});
        }
        m_cv.notify_all();
        if (m_event_fd >= 0) {
            uint64_t one = 1;
            ssize_t n = write(m_event_fd, &one, sizeof one);
            (void)n;
        }
    }
    void Restored() {
        // The relaxed load keeps the usual case to one read per quote. The exchange lets only one
        // of two market-data threads that see the flag at once emit the event.
        if (m_restoring.load(std::memory_order_relaxed) && m_restoring.exchange(false)) {
            Event("subscriptions_restored", 0, "");
        }
    }
    void Login(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) {
        // A success record wins when both pointers are given. With both null nothing is stored,
        // and the waiting login ends on its timeout.
        if (r != nullptr) {
            Answer a;
            a.ok = true;
            a.account = Field(r->accountID);
            a.session_id = r->sessionID;
            a.login_time = Field(r->loginTime);
            Add(r->requestID, a);
        } else if (e != nullptr) {
            Add(e->requestID, FromError(e));
        }
    }
    // Only a successful logout passes logout = true, so only it counts toward the disconnect
    // absorbed in OnFrontDisconnected.
    void Logout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* e) {
        if (r != nullptr) {
            Answer a;
            a.ok = true;
            a.account = Field(r->accountID);
            Add(r->requestID, a, true);
        } else if (e != nullptr) {
            Add(e->requestID, FromError(e));
        }
    }
    void Instrument(MERIQSECSpecificInstrumentField* r, MERIQSECRspInfoField* e) {
        if (r != nullptr) {
            Answer a;
            a.ok = true;
            a.exchange = Field(r->exchangeID);
            a.security = Field(r->securityID);
            Add(r->requestID, a);
        } else if (e != nullptr) {
            // A refusal nobody waits for: a subscription the front would not restore.
            if (!Add(e->requestID, FromError(e)) && e->errorID == -37) {
                Event("restore_refused", e->errorID, Field(e->errorMsg));
            }
        }
    }
    void Row(MERIQRspQuotQryField* r, MERIQSECRspInfoField* e, bool last) {
        if (r != nullptr) {
            Answer a;
            a.ok = true;
            a.account = Field(r->accountID);
            a.exchange = Field(r->exchangeID);
            a.security = Field(r->securityID);
            a.name = Field(r->securityName);
            a.is_last = last;
            Add(r->requestID, a);
        } else if (e != nullptr) {
            // An error is stored with is_last set, so Query's wait ends at once instead of running
            // to its timeout.
            Answer a = FromError(e);
            a.is_last = true;
            Add(e->requestID, a);
        }
    }

    // Bounds m_events; Event drops the oldest beyond it.
    static constexpr size_t kMaxEvents = 1000;
    std::shared_ptr<QuoteQueue> m_queue;
    std::mutex m_mu;
    std::condition_variable m_cv;
    // Request ID to every answer received so far; a subscription or query collects several.
    std::map<int, std::vector<Answer>> m_answers;
    // Successful logouts whose closing disconnect has not come yet.
    int m_logout_events = 0;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_init_done{false};
    std::atomic<int> m_connects{0};
    std::atomic<int> m_disconnects{0};
    // Set by a reconnect and cleared by the first record after it, which emits
    // subscriptions_restored.
    std::atomic<bool> m_restoring{false};
    std::deque<StateEvent> m_events;  // oldest dropped beyond kMaxEvents
    int m_event_fd = -1;
};

// What a subscription kind has subscribed, as this module asked for it.
struct SubMirror {
    // Keys are exchange + security as the library's answers give them; the IDs a caller passes are
    // compared against the same form.
    std::set<std::string> ids;
    // Set once the "*" or "#" marker was accepted; from then on SubList expects no per-ID answers.
    bool everything = false;
    // Exchanges subscribed through ByExchange; a second subscription of one returns [] without
    // waiting.
    std::set<std::string> exchanges;
};

// An immutable copy of one record, handed to Python. Every property reads from it, so a Quote
// stays valid after the queue moves on.
class Quote {
public:
    explicit Quote(const QuoteRec& r) : m_r(r) {}
    const QuoteRec& rec() const { return m_r; }

private:
    QuoteRec m_r;
};

class MdApi;

class QuoteIter {
public:
    // owner is the Python MdApi, held so that the raw m_api stays valid while iteration goes on. A
    // negative max_count means no limit.
    QuoteIter(MdApi* api, py::object owner, double timeout, long long max_count)
        : m_api(api), m_owner(std::move(owner)), m_timeout(timeout), m_left(max_count) {}
    py::object Next();

private:
    MdApi* m_api;
    py::object m_owner;  // keeps the MdApi alive while iterating
    double m_timeout;
    // Negative: unlimited; otherwise the quotes still to return, counted down by Next.
    long long m_left;
};

// Every wait without the GIL is cut into slices of this length, so each blocking call returns to
// Python at least every 100 ms to check for signals and its deadline.
constexpr int kSliceMs = 100;

// What Connect shares with the thread that runs Init.
struct InitState {
    // The mutex guards finished, abandoned and rc, and cv wakes connect() when Init returns or
    // close() abandons it.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool abandoned = false;  // closed meanwhile: the thread releases the API object
    int rc = 1;
};

class MdApi {
public:
    // Arguments are checked with the GIL held, before anything is created; only the library's
    // constructor runs without the GIL.
    MdApi(py::object log_dir, size_t queue_size, const std::string& overflow) {
        if (queue_size == 0) throw py::value_error("queue_size must be at least 1");
        Overflow policy;
        if (overflow == "drop_oldest") {
            policy = Overflow::kDropOldest;
        } else if (overflow == "drop_newest") {
            policy = Overflow::kDropNewest;
        } else {
            throw py::value_error("overflow must be 'drop_oldest' or 'drop_newest'");
        }
        m_queue = std::make_shared<QuoteQueue>(queue_size, policy);
        m_spi = std::make_shared<Spi>(m_queue);
        std::string dir;
        bool has_dir = !log_dir.is_none();
        // py::str applies Python's str() to log_dir, so any object with a string form works, for
        // example a path object.
        if (has_dir) dir = py::str(log_dir);
        py::gil_scoped_release release;
        m_api = MERIQSECMdApi::CreateMERIQMdApi(has_dir ? dir.c_str() : nullptr);
        // If creation fails the constructor throws, so ~MdApi never runs; the queue and callback
        // object are freed as members.
        if (m_api == nullptr) {
            py::gil_scoped_acquire acquire;
            throw std::runtime_error("the API object could not be created");
        }
    }
    ~MdApi() {
        // A Python object being collected: release without waiting for Python.
        if (PyGILState_Check()) {
            py::gil_scoped_release release;
            CloseNoGil();
        } else {
            CloseNoGil();
        }
    }

    // close() may be called repeatedly: CloseNoGil tests each resource before releasing it.
    void Close() {
        py::gil_scoped_release release;
        CloseNoGil();
    }

    void Connect(const std::string& front, double timeout) {
        // Api() only raises when the object is already closed.
        Api();
        auto init = std::make_shared<InitState>();
        MERIQSECMdApi* api;
        {
            // close() on another thread either comes first (the object is closed) or finds
            // this connect registered and leaves the release to its thread.
            std::lock_guard<std::mutex> lock(m_init_mu);
            // Checks and registration happen under m_init_mu, the lock CloseNoGil takes before it
            // inspects m_init.
            if (m_closing) RaiseError(-1, "the API object is closed");
            if (m_init) RaiseError(-1, "connect was already called on this object");
            m_init = init;
            api = m_api;
        }
        // Init runs on a detached thread that shares the callback object and the queue:
        // when close() comes while Init is still connecting, that thread finishes on its own
        // and releases the API object itself, so close() never waits for the library's
        // connect timeout.
        std::shared_ptr<Spi> spi = m_spi;
        // The thread captures the raw API pointer plus shared pointers to the callback object and
        // its own state, so those two outlive the MdApi. Only the release of the API object
        // depends on the abandoned handshake.
        std::thread([api, spi, front, init] {
            int rc = api->Init(front.c_str(), spi.get());
            bool abandoned;
            {
                std::lock_guard<std::mutex> lock(init->mu);
                init->rc = rc;
                init->finished = true;
                abandoned = init->abandoned;
            }
            init->cv.notify_all();
            // finished and abandoned are both handled under init->mu, so exactly one side releases
            // the object. If close() came first, this thread releases; if Init finished first,
            // CloseNoGil finds finished and releases itself.
            if (abandoned) api->Release();
        }).detach();
        // Example: timeout 2.5 gives now plus 2,500,000 µs. A negative timeout still yields a
        // deadline, but it is never checked.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(timeout * 1e6));
        for (;;) {
            bool done;
            {
                py::gil_scoped_release release;
                std::unique_lock<std::mutex> lock(init->mu);
                // The wait also ends when close() abandons the connect; the lock block below tells
                // the two cases apart.
                done = init->cv.wait_for(lock, std::chrono::milliseconds(kSliceMs),
                                         [&] { return init->finished || init->abandoned; });
            }
            if (done) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            // Raising here leaves the Init thread running and m_init set, so a later connect() on
            // this object raises "already called".
            if (timeout >= 0 && std::chrono::steady_clock::now() > deadline) {
                velmor_py::RaiseTimeout(-17, "connect to " + front + " timed out", true);
            }
        }
        int rc;
        {
            std::lock_guard<std::mutex> lock(init->mu);
            // finished is false only when close() set abandoned first.
            if (!init->finished) RaiseError(-1, "closed while connecting");
            rc = init->rc;
        }
        // -17 from Init is reported as an unreachable front; any other nonzero code as a refused
        // address.
        if (rc == -17) velmor_py::RaiseConnect(-17, "cannot connect to " + front);
        if (rc != 0)
            velmor_py::RaiseConnect(rc, "connect refused (bad address or already connecting)");
        // Init may return before its callback reports the connection.
        for (;;) {
            bool done;
            {
                py::gil_scoped_release release;
                done = m_spi->WaitInitDone(kSliceMs);
            }
            if (done) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (timeout >= 0 && std::chrono::steady_clock::now() > deadline) {
                velmor_py::RaiseTimeout(-17, "connect to " + front + " timed out", true);
            }
        }
        // WaitInitDone also ends when the connection failed with a nonzero reason, and connected
        // then stays false.
        if (!m_spi->connected()) velmor_py::RaiseConnect(-17, "cannot connect to " + front);
    }

    py::dict Login(const std::string& account, const std::string& password, const std::string& kind,
                   py::object app_id, double timeout) {
        Api();
        int k = ParseKind(kind, true);
        MERIQSECReqUserLoginField req = {};
        // IDs come from an atomic counter starting at 1, so concurrent calls never share one.
        int rid = NextId();
        req.requestID = rid;
        CopyText(req.accountID, account, "account");
        CopyText(req.password, password, "password");
        // app_id is encoded to GBK strictly. account and password reach CopyText as pybind11
        // converted them from str.
        if (!app_id.is_none()) CopyText(req.appID, EncodeGbk(app_id), "app_id");
        m_spi->Expect(rid);
        int rc;
        {
            py::gil_scoped_release release;
            // m_op_mu serialises requests to the library across Python threads; the GIL is
            // released before it is taken, so a wait here does not block Python.
            std::lock_guard<std::mutex> lock(m_op_mu);
            if (k == kStock) {
                rc = m_api->ReqStockUserLogin(&req);
            } else if (k == kOption) {
                rc = m_api->ReqSOPUserLogin(&req);
            } else {
                rc = m_api->ReqFASLUserLogin(&req);
            }
        }
        // For -1 and -20 no callback follows, so the entry is dropped and the error raised at
        // once. Other nonzero codes still wait, because an error callback may come.
        if (rc == -1 || rc == -20) {
            m_spi->Forget(rid);
            RaiseError(rc, rc == -20 ? "not connected" : "login impossible: connect first");
        }
        std::vector<Answer> got;
        bool answered = Wait(
            rid, timeout, [](const std::vector<Answer>& a) { return !a.empty(); }, &got);
        // A nonzero code and no answer report the code rather than a timeout.
        if (!answered && rc != 0) {
            RaiseError(rc, "login answered " + std::to_string(rc) + " without a callback");
        }
        if (!answered) velmor_py::RaiseTimeout(-1, "login not answered within the timeout");
        // The predicate required one answer, so got is not empty here; only the first answer is
        // used.
        const Answer& a = got.front();
        if (!a.ok) RaiseError(a.error_id, DecodeGbk(a.error_msg));
        // Stored only after a successful login; logout, query and the subscription kind default to
        // them.
        m_account = account;
        m_login_kind = k;
        py::dict d;
        d["account"] = a.account;
        d["session_id"] = a.session_id;
        d["login_time"] = a.login_time;
        d["kind"] = kind;
        return d;
    }

    void Logout(py::object account, py::object kind, double timeout) {
        Api();
        // Before any login the defaults are an empty account and kind stock.
        int k = kind.is_none() ? m_login_kind : ParseKind(py::str(kind), true);
        std::string acct = account.is_none() ? m_account : std::string(py::str(account));
        MERIQSECReqUserLogoutField req = {};
        int rid = NextId();
        req.requestID = rid;
        CopyText(req.accountID, acct, "account");
        m_spi->Expect(rid);
        int rc;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_op_mu);
            if (k == kStock) {
                rc = m_api->ReqStockUserLogout(&req);
            } else if (k == kOption) {
                rc = m_api->ReqSOPUserLogout(&req);
            } else {
                rc = m_api->ReqFASLUserLogout(&req);
            }
        }
        if (rc != 0) {
            m_spi->Forget(rid);
            RaiseError(rc, "logout refused: not connected or account " + acct + " not logged in");
        }
        std::vector<Answer> got;
        // The wait's result is not checked, so the mirror below is cleared whether the answer
        // came, failed or timed out.
        Wait(
            rid, timeout, [](const std::vector<Answer>& a) { return !a.empty(); }, &got);
        // The library has cancelled the kind's subscriptions (margin: the stock ones).
        std::lock_guard<std::mutex> lock(m_op_mu);
        // Margin folds into the stock slot, the same slot its subscriptions use.
        m_mirror[k == kOption ? kOption : kStock] = SubMirror();
    }

    py::list Query(const std::string& kind, py::object exchange, double timeout) {
        Api();
        int k = ParseKind(kind, false);
        MERIQReqQuotQryField req = {};
        int rid = NextId();
        req.requestID = rid;
        // The account of the last successful login is used, empty before one.
        CopyText(req.accountID, m_account, "account");
        if (!exchange.is_none()) CopyText(req.exchangeID, py::str(exchange), "exchange");
        m_spi->Expect(rid);
        int rc;
        {
            py::gil_scoped_release release;
            // Only kOption chooses the option query; stock goes to the stock query.
            rc = k == kOption ? m_api->ReqSOPAvailableQuotQry(&req)
                              : m_api->ReqStockAvailableQuotQry(&req);
        }
        std::vector<Answer> got;
        auto last = [](const std::vector<Answer>& a) { return !a.empty() && a.back().is_last; };
        if (rc != 0) {
            // A query that could not be sent also answers with its error.
            Wait(rid, 1.0, last, &got);
            if (!got.empty() && !got.back().ok) {
                RaiseError(got.back().error_id, DecodeGbk(got.back().error_msg));
            }
            RaiseError(rc, "query refused: not connected");
        }
        // An answer without rows produces no callback: the timeout ends the wait.
        Wait(rid, timeout, last, &got);
        // An error answer carries is_last, so it is the last entry; rows before it are dropped by
        // the raise.
        if (!got.empty() && !got.back().ok) {
            RaiseError(got.back().error_id, DecodeGbk(got.back().error_msg));
        }
        py::list out;
        for (const Answer& a : got) {
            // m_instrument_type is the Instrument namedtuple the module's init lambda stores,
            // built as (exchange, security_id, name).
            out.append(m_instrument_type(a.exchange, a.security, DecodeGbk(a.name)));
        }
        return out;
    }

    py::list Subscribe(py::object ids, py::object exchange, py::object kind, bool unsubscribe,
                       double timeout) {
        Api();
        int k = SubKind(kind);
        // Exactly one of ids and exchange must be given; both or neither raise.
        if (ids.is_none() == exchange.is_none()) {
            throw py::value_error("give either a list of instrument IDs or exchange=");
        }
        if (!exchange.is_none()) return ByExchange(py::str(exchange), k, unsubscribe, timeout);
        // A str iterates by character, so without this check "SH600000" would become eight
        // one-letter IDs.
        if (py::isinstance<py::str>(ids)) {
            throw py::type_error("ids must be a list of instrument IDs, not one string");
        }
        std::vector<std::string> list;
        for (py::handle h : ids) {
            if (!py::isinstance<py::str>(h)) throw py::type_error("instrument IDs must be str");
            // Each ID is GBK-encoded strictly. Order and duplicates are kept as given.
            std::string id = EncodeGbk(py::reinterpret_borrow<py::str>(h));
            if (id.empty()) throw py::value_error("empty instrument ID");
            list.push_back(id);
        }
        if (list.empty()) throw py::value_error("no instrument IDs given");
        return unsubscribe ? UnsubList(list, k, timeout) : SubList(list, k, timeout);
    }

    std::unique_ptr<QuoteIter> Quotes(py::object self, py::object timeout, py::object max_count) {
        // A running callback thread and an iterator would pop from the same queue, so iteration is
        // refused while one exists.
        if (m_callback_thread.joinable()) {
            throw std::runtime_error("quotes go to the callback; iterate only without one");
        }
        double t = timeout.is_none() ? -1.0 : timeout.cast<double>();
        long long n = max_count.is_none() ? -1 : max_count.cast<long long>();
        return std::make_unique<QuoteIter>(this, std::move(self), t, n);
    }

    // Waits for one record (None on timeout), checking for signals.
    py::object NextQuote(double timeout) {
        // A negative timeout still computes a deadline, but the deadline is only checked when
        // timeout is non-negative.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(timeout * 1e6));
        QuoteRec r;
        for (;;) {
            int slice = kSliceMs;
            if (timeout >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                // The slice is the remaining time clipped to 0–100 ms. Example: timeout 0.25 gives
                // slices of 100, 100 and 50 ms, then a 0 ms check, after which the deadline has
                // passed and None is returned.
                slice = static_cast<int>(std::max<long long>(0, std::min<long long>(left, slice)));
            }
            bool got;
            {
                py::gil_scoped_release release;
                got = m_queue->Pop(&r, slice);
            }
            if (got) return py::cast(Quote(r));
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            // m_closed is tested only after an empty pop, so quotes queued before close() are
            // still returned first.
            if (m_closed) return py::none();
            if (timeout >= 0 && std::chrono::steady_clock::now() >= deadline) return py::none();
        }
    }

    py::object TryPop() {
        QuoteRec r;
        bool got;
        {
            py::gil_scoped_release release;
            // Even a non-blocking pop may wait for the queue mutex held by Push or Consume, so the
            // GIL is released around it.
            got = m_queue->TryPop(&r);
        }
        if (!got) return py::none();
        return py::cast(Quote(r));
    }

    int NotifyFd() { return m_queue->EnableNotify(); }

    void SetCallback(py::object fn) {
        // Any earlier callback thread is stopped first, so at most one runs; None only stops it.
        StopCallback();
        if (fn.is_none()) return;
        if (!PyCallable_Check(fn.ptr())) throw py::type_error("callback must be callable");
        // Clears a closed state, for example one left by close(), so the new thread's Pop blocks
        // for records again.
        m_queue->Reopen();
        m_callback_state = std::make_shared<CallbackState>();
        m_callback_state->fn = fn;
        // The thread gets shared pointers, never this, as CallbackState explains.
        m_callback_thread = std::thread(CallbackLoop, m_queue, m_callback_state);
    }

    // Up to max_n queued records as one structured array; waits up to timeout for the first.
    py::object Drain(long long max_n, double timeout) {
        // The callback thread would compete for the same records, so drain is refused while one
        // exists.
        if (max_n < 0) throw py::value_error("max_n must not be negative");
        if (m_callback_thread.joinable()) {
            throw std::runtime_error("quotes go to the callback; drain only without one");
        }
        std::vector<QuoteRec> first;
        QuoteRec r;
        // TryPop also clears the notify descriptor. Only when nothing is queued and timeout > 0
        // does NextQuote wait for the first record.
        if (max_n > 0 && m_queue->TryPop(&r)) {
            first.push_back(r);
        } else if (max_n > 0 && timeout > 0) {
            // The first record may still be on its way: wait for it in slices, as quotes() does.
            py::object q = NextQuote(timeout);
            if (!q.is_none()) first.push_back(q.cast<const Quote&>().rec());
        }
        if (first.empty()) return velmor_py::NewArray(0);
        // want counts the first record plus those queued now; later arrivals stay for the next
        // call. Example: max_n 10, one taken, three queued: want 4.
        size_t want = std::min(static_cast<size_t>(max_n), 1 + m_queue->Size());
        // The array is allocated for want rows and cut down below if fewer are filled.
        py::object arr = velmor_py::NewArray(want);
        velmor_py::RecView v = View(first[0]);
        velmor_py::FillRows(arr, 0, &v, 1);
        // The rows are written straight from the queue, a bounded chunk per hold of its lock,
        // so the library's thread that pushes waits at most for one chunk.
        size_t row = 1;
        std::vector<velmor_py::RecView> views;
        while (row < want) {
            size_t got =
                m_queue->Consume(std::min<size_t>(want - row, 1024), [&](auto begin, auto end) {
                    views.clear();
                    for (auto it = begin; it != end; ++it) views.push_back(View(*it));
                    velmor_py::FillRows(arr, row, views.data(), views.size());
                });
            // Consume returns 0 only when the queue is empty, for instance after another reader
            // took the rest.
            if (got == 0) break;  // taken by another reader meanwhile
            row += got;
        }
        // The array is cut to the filled rows. Example: want 4 but two filled give rows 0 and 1.
        if (row < want) arr = arr[py::slice(0, static_cast<py::ssize_t>(row), 1)];
        return arr;
    }

    static velmor_py::RecView View(const QuoteRec& r) {
        // The view points into r, so it is valid only while r lives. Inside Consume that means
        // only until the records are erased.
        return velmor_py::RecView{r.option,
                                  &r.Static(),
                                  &r.Shared(),
                                  r.option ? nullptr : &r.stock.specificData,
                                  r.option ? &r.sop.specificData : nullptr,
                                  r.recv_time};
    }

    // (kind, code, text, time) of the next state event, None when none came within timeout.
    py::object PopEvent(double timeout) {
        StateEvent e;
        bool got;
        {
            py::gil_scoped_release release;
            // Seconds become whole milliseconds: 0.25 gives 250; negative values become 0, a
            // single check.
            got = m_spi->PopEvent(&e, static_cast<int>(std::max(0.0, timeout) * 1000));
        }
        if (!got) return py::none();
        return py::make_tuple(e.kind, e.code, DecodeGbk(e.text), e.time);
    }
    int EventFd() { return m_spi->EventFd(); }

    py::dict Stats() {
        py::dict d = m_queue->Stats();
        d["connected"] = m_spi->connected();
        int c = m_spi->connects();
        // The first connection is not a reconnect, so one is subtracted. The library's own figure
        // replaces it below when available.
        d["reconnects"] = c > 0 ? c - 1 : 0;
        d["disconnects"] = m_spi->disconnects();
        // The library's own figures of the object (VelmorMdGetStats), while it lives.
        VelmorMdStats s{};
        bool got = false;
        {
            py::gil_scoped_release release;
            // m_init_mu stops close() from releasing the API object while VelmorMdGetStats reads
            // it. The library's figures are added only when that call returns 0.
            std::lock_guard<std::mutex> lock(m_init_mu);
            got = m_api != nullptr && !m_closing && VelmorMdGetStats(m_api, &s, sizeof(s)) == 0;
        }
        if (got) {
            d["records_delivered"] = s.recordsDelivered;
            d["queued_records"] = s.queuedRecords;
            d["conflated_records"] = s.conflatedRecords;
            d["reconnects"] = s.reconnects;
            d["subscriptions_restored"] = s.subscriptionsRestored;
            d["last_latency_ns"] = s.lastLatencyNs;
        }
        return d;
    }

    bool Connected() const { return m_spi->connected(); }
    bool Closed() const { return m_closed; }

    // Set by the module's init lambda right after construction; Query builds its rows with it.
    py::object m_instrument_type;

private:
    MERIQSECMdApi* Api() {
        // m_api is null after close(), including while an abandoned Init thread still owns the
        // object.
        if (m_api == nullptr) RaiseError(-1, "the API object is closed");
        return m_api;
    }
    int NextId() { return m_next_id.fetch_add(1); }

    // margin_ok separates login and logout, which accept margin, from query, which does not.
    static int ParseKind(const std::string& kind, bool margin_ok) {
        if (kind == "stock") return kStock;
        if (kind == "option") return kOption;
        if (kind == "margin" && margin_ok) return kMargin;
        throw py::value_error(std::string("kind must be 'stock', 'option'") +
                              (margin_ok ? " or 'margin'" : "") + ", not '" + kind + "'");
    }
    // Subscriptions exist for stocks and options; a margin account subscribes stocks.
    int SubKind(const py::object& kind) const {
        // Without kind, the kind of the last login decides; margin and stock both subscribe
        // stocks.
        if (kind.is_none()) return m_login_kind == kOption ? kOption : kStock;
        int k = ParseKind(py::str(kind), true);
        return k == kOption ? kOption : kStock;
    }

    // The loop runs at least one slice, so timeout 0 or a negative timeout still waits up to 100
    // ms. On a signal the entry is forgotten before the exception leaves, and every other exit
    // forgets it too, so later answers for rid are dropped.
    template <class Done>
    bool Wait(int rid, double timeout, Done done, std::vector<Answer>* out) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(timeout * 1e6));
        bool ok = false;
        for (;;) {
            {
                py::gil_scoped_release release;
                ok = m_spi->WaitSlice(rid, kSliceMs, done, out);
            }
            if (ok) break;
            if (PyErr_CheckSignals() != 0) {
                m_spi->Forget(rid);
                throw py::error_already_set();
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        m_spi->Forget(rid);
        return ok;
    }

    // Refused operations answer with an error record (-37/-40); a refusal
    // without one (not connected) ends the wait early.
    [[noreturn]] void RaiseRefused(int rid, int rc, const char* what) {
        // Waits up to two seconds for an error record only while connected; when not connected
        // none will come, so the entry is dropped at once. The first error's own code and text win
        // over the generic message.
        std::vector<Answer> got;
        auto has_error = [](const std::vector<Answer>& a) {
            for (const Answer& x : a) {
                if (!x.ok) return true;
            }
            return false;
        };
        if (m_spi->connected()) {
            Wait(rid, 2.0, has_error, &got);
        } else {
            m_spi->Forget(rid);
        }
        for (const Answer& x : got) {
            if (!x.ok) RaiseError(x.error_id, DecodeGbk(x.error_msg));
        }
        RaiseError(rc, std::string(what) + (m_spi->connected() ? " refused" : ": not connected"));
    }

    py::list SubList(const std::vector<std::string>& ids, int k, double timeout) {
        // The marker that stands for every instrument of the kind: "*" for stocks, "#" for
        // options.
        const char* all = k == kOption ? "#" : "*";
        std::vector<char*> argv;
        // argv points into the strings of ids, which outlive the call; the cast only fits the
        // library's char* parameter.
        for (const std::string& s : ids) argv.push_back(const_cast<char*>(s.c_str()));
        int rid = NextId();
        m_spi->Expect(rid);
        std::vector<Answer> got;
        std::set<std::string> expected;
        // Only the first element is compared with the marker.
        bool want_all = ids[0] == all;
        bool nothing_new = false;
        int rc;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_op_mu);
            SubMirror& m = m_mirror[k];
            // expected holds the IDs the mirror does not yet have. With the mirror at everything,
            // or for the marker itself, nothing is expected.
            if (!want_all && !m.everything) {
                for (const std::string& s : ids) {
                    if (m.ids.count(s) == 0) expected.insert(s);
                }
            }
            // Nothing new, or everything subscribed already: the library answers nothing.
            nothing_new = want_all ? m.everything : expected.empty();
            // The mirror read and the request go out under one hold of m_op_mu.
            rc = k == kOption ? m_api->SubscribeSOPMarketData(argv.data(),
                                                              static_cast<int>(argv.size()), rid)
                              : m_api->SubscribeStockMarketData(argv.data(),
                                                                static_cast<int>(argv.size()), rid);
        }
        if (rc != 0) RaiseRefused(rid, rc, "subscription");
        if (nothing_new) {
            m_spi->Forget(rid);
            return py::list();
        }
        // Every new ID is answered, accepted or invalid; a switch to
        // everything answers once with the marker.
        auto done = [&](const std::vector<Answer>& a) {
            size_t resolved = 0;
            for (const Answer& x : a) {
                if (x.ok && x.security == all) return true;
                if (!x.ok && x.error_id != -38) return true;
                ++resolved;
            }
            // When the marker was requested, only its answer or an error ends the wait.
            return !want_all && resolved >= expected.size();
        };
        if (!Wait(rid, timeout, done, &got)) {
            velmor_py::RaiseTimeout(-1, "subscription not answered within the timeout");
        }
        py::list out;
        std::string first_error;
        int error_id = 0;
        std::vector<std::string> accepted;
        for (const Answer& x : got) {
            if (x.ok) {
                accepted.push_back(x.exchange + x.security);
            } else if (error_id == 0) {
                error_id = x.error_id;
                first_error = x.error_msg;
            }
        }
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_op_mu);
            SubMirror& m = m_mirror[k];
            for (const std::string& s : accepted) {
                if (s == all) {
                    m.everything = true;
                } else {
                    m.ids.insert(s);
                }
            }
        }
        for (const std::string& s : accepted) out.append(s);
        // The mirror keeps the IDs accepted in the same request even when another failed. The
        // raise reports the first error in answer order, and the accepted list is not returned.
        if (error_id != 0) RaiseError(error_id, DecodeGbk(first_error));
        return out;
    }

    py::list UnsubList(const std::vector<std::string>& ids, int k, double timeout) {
        const char* all = k == kOption ? "#" : "*";
        std::vector<char*> argv;
        for (const std::string& s : ids) argv.push_back(const_cast<char*>(s.c_str()));
        int rid = NextId();
        m_spi->Expect(rid);
        std::set<std::string> expected;
        bool want_all = ids[0] == all;
        int rc;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_op_mu);
            SubMirror& m = m_mirror[k];
            for (const std::string& s : ids) {
                // expected holds only the IDs the mirror knows. If none is known, the predicate
                // holds at once and the call returns with whatever answers already arrived,
                // possibly [].
                if (m.ids.count(s) != 0) expected.insert(s);
            }
            rc = k == kOption ? m_api->UnSubscribeSOPMarketData(argv.data(),
                                                                static_cast<int>(argv.size()), rid)
                              : m_api->UnSubscribeStockMarketData(
                                    argv.data(), static_cast<int>(argv.size()), rid);
        }
        if (rc != 0) RaiseRefused(rid, rc, "unsubscription");
        std::vector<Answer> got;
        auto done = [&](const std::vector<Answer>& a) {
            size_t n = 0;
            for (const Answer& x : a) {
                // Any error or the marker's answer ends the wait.
                if (!x.ok || x.security == all) return true;
                ++n;
            }
            return !want_all && n >= expected.size();
        };
        if (!Wait(rid, timeout, done, &got)) {
            velmor_py::RaiseTimeout(-1, "unsubscription not answered within the timeout");
        }
        py::list out;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_op_mu);
            SubMirror& m = m_mirror[k];
            // Every success updates the mirror before the loop below raises on the first error.
            // The marker clears both the ids and everything.
            for (const Answer& x : got) {
                if (!x.ok) continue;
                if (x.security == all) {
                    m.ids.clear();
                    m.everything = false;
                } else {
                    m.ids.erase(x.exchange + x.security);
                }
            }
        }
        for (const Answer& x : got) {
            if (!x.ok) RaiseError(x.error_id, DecodeGbk(x.error_msg));
            out.append(x.exchange + x.security);
        }
        return out;
    }

    py::list ByExchange(const std::string& exchange, int k, bool unsubscribe, double timeout) {
        if (exchange.empty()) throw py::value_error("empty exchange ID");
        // A NUL-terminated mutable copy, because the library takes char*.
        std::vector<char> x(exchange.begin(), exchange.end());
        x.push_back('\0');
        int rid = NextId();
        m_spi->Expect(rid);
        bool already = false;
        int rc;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_op_mu);
            SubMirror& m = m_mirror[k];
            // already applies only to subscribing. The request is still sent, and [] returns
            // without waiting.
            already = !unsubscribe && m.exchanges.count(exchange) != 0;
            if (unsubscribe) {
                rc = k == kOption ? m_api->UnSubscribeSOPMarketDataByExchange(x.data(), rid)
                                  : m_api->UnSubscribeStockMarketDataByExchange(x.data(), rid);
            } else {
                rc = k == kOption ? m_api->SubscribeSOPMarketDataByExchange(x.data(), rid)
                                  : m_api->SubscribeStockMarketDataByExchange(x.data(), rid);
            }
        }
        if (rc != 0) RaiseRefused(rid, rc, unsubscribe ? "unsubscription" : "subscription");
        if (already) {
            m_spi->Forget(rid);
            return py::list();
        }
        std::vector<Answer> got;
        // One answer ends the wait, and only that first answer is looked at.
        if (!Wait(
                rid, timeout, [](const std::vector<Answer>& a) { return !a.empty(); }, &got)) {
            velmor_py::RaiseTimeout(-1, "exchange subscription not answered within the timeout");
        }
        const Answer& a = got.front();
        if (!a.ok) RaiseError(a.error_id, DecodeGbk(a.error_msg));
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_op_mu);
            // The exchange mirror changes only after a successful answer.
            if (unsubscribe) {
                m_mirror[k].exchanges.erase(exchange);
            } else {
                m_mirror[k].exchanges.insert(exchange);
            }
        }
        py::list out;
        out.append(a.exchange);
        return out;
    }

    // What the callback thread uses; shared, so that the thread never reads
    // the MdApi (which may go while the callback runs).
    struct CallbackState {
        // stop is set by StopCallback and CloseNoGil; fn is dropped by the loop itself while it
        // holds the GIL.
        std::atomic<bool> stop{false};
        py::object fn;
    };

    static void CallbackLoop(std::shared_ptr<QuoteQueue> queue,
                             std::shared_ptr<CallbackState> state) {
        QuoteRec r;
        while (!state->stop.load()) {
            // Pop returns false every 100 ms, or at once once the queue is closed, so the stop
            // flag is checked again without taking the GIL.
            if (!queue->Pop(&r, kSliceMs)) continue;
            // The GIL is taken once per quote, so other Python threads run between quotes.
            py::gil_scoped_acquire acquire;
            // StopCallback may set stop while this thread waits for the GIL; the popped record is
            // then not delivered.
            if (state->stop.load()) break;
            try {
                state->fn(Quote(r));
            } catch (py::error_already_set& e) {
                // The application's exception is reported and delivery goes on.
                e.discard_as_unraisable("velmor quote callback");
            }
        }
        // Dropping the last reference to a Python object needs the GIL, so the callable is
        // released here at the end of the loop.
        py::gil_scoped_acquire acquire;
        state->fn = py::object();
    }

    // Called without the GIL.
    void StopCallback() {
        // Nothing to do without a running callback thread.
        if (!m_callback_thread.joinable()) return;
        // stop is set before Close, so the thread that wakes from Pop ends its loop instead of
        // waiting again.
        m_callback_state->stop = true;
        m_queue->Close();
        {
            py::gil_scoped_release release;
            // The thread may itself be waiting for the GIL, so it is released during the join.
            m_callback_thread.join();
        }
        m_callback_thread = std::thread();
        m_callback_state.reset();
        // Reopen lets iteration and drain block for records again.
        m_queue->Reopen();
    }

    // Stops the callback thread, then the Init handshake, then releases the API object. m_closed
    // and the closed queue end any iterator or drain wait. Each step tests its state, so repeated
    // calls are harmless.
    void CloseNoGil() {
        if (m_callback_thread.joinable()) {
            m_callback_state->stop = true;
            m_queue->Close();
            // The last reference may go inside the callback (a cycle collected
            // there): that thread cannot join itself; it ends after this call.
            if (m_callback_thread.get_id() == std::this_thread::get_id()) {
                m_callback_thread.detach();
            } else {
                m_callback_thread.join();
            }
            // m_callback_state stays, and the thread drops fn itself while it holds the GIL.
            m_callback_thread = std::thread();
            // The callable is dropped when the GIL is held again (below or at destruction).
        }
        // m_init_mu also covers m_api for Stats, so the release below cannot overlap
        // VelmorMdGetStats.
        std::lock_guard<std::mutex> init_lock(m_init_mu);
        m_closing = true;
        if (m_init) {
            bool running;
            {
                std::lock_guard<std::mutex> lock(m_init->mu);
                running = !m_init->finished;
                m_init->abandoned = true;
            }
            m_init->cv.notify_all();
            // The connect thread releases the API object once Init returns.
            if (running) m_api = nullptr;
        }
        if (m_api != nullptr) {
            m_api->Release();
            m_api = nullptr;
        }
        // NextQuote returns None on an empty pop from now on; closing the queue last wakes every
        // waiter.
        m_closed = true;
        m_queue->Close();
    }

    MERIQSECMdApi* m_api = nullptr;
    std::shared_ptr<QuoteQueue> m_queue;
    std::shared_ptr<Spi> m_spi;
    // Also held while Stats reads m_api, and while CloseNoGil releases it.
    std::mutex m_init_mu;               // guards m_init and m_closing
    std::shared_ptr<InitState> m_init;  // set by connect()
    bool m_closing = false;
    // Serialises requests to the library and guards m_mirror.
    std::mutex m_op_mu;
    std::atomic<int> m_next_id{1};
    std::string m_account;
    int m_login_kind = kStock;
    // Indexed by kStock and kOption; margin uses the stock slot.
    SubMirror m_mirror[2];
    std::thread m_callback_thread;
    std::shared_ptr<CallbackState> m_callback_state;
    std::atomic<bool> m_closed{false};
};

py::object QuoteIter::Next() {
    // A negative m_left never reaches zero, so only the timeout or close() ends iteration.
    if (m_left == 0) throw py::stop_iteration();
    py::object q = m_api->NextQuote(m_timeout);
    if (q.is_none()) throw py::stop_iteration();
    if (m_left > 0) --m_left;
    return q;
}

py::tuple Levels(const MERIQSharedDataField& s, bool bid) {
    // Picks the five price and quantity fields of one side. Example: bid = true gives ((bidPrice1,
    // bidQty1), ..., (bidPrice5, bidQty5)), best first as the record orders them.
    const double p[5] = {bid ? s.bidPrice1 : s.askPrice1, bid ? s.bidPrice2 : s.askPrice2,
                         bid ? s.bidPrice3 : s.askPrice3, bid ? s.bidPrice4 : s.askPrice4,
                         bid ? s.bidPrice5 : s.askPrice5};
    const long long q[5] = {bid ? s.bidQty1 : s.askQty1, bid ? s.bidQty2 : s.askQty2,
                            bid ? s.bidQty3 : s.askQty3, bid ? s.bidQty4 : s.askQty4,
                            bid ? s.bidQty5 : s.askQty5};
    py::tuple t(5);
    for (int i = 0; i < 5; ++i) t[i] = py::make_tuple(p[i], q[i]);
    return t;
}

// The attributes of a quote, in the order of to_dict.
const char* const kQuoteFields[] = {
    "kind",
    "instrument_id",
    "exchange",
    "security_id",
    "name",
    "trading_day",
    "update_time",
    "update_time_text",
    "last",
    "volume",
    "turnover",
    "high",
    "low",
    "open",
    "pre_close",
    "upper_limit",
    "lower_limit",
    "bids",
    "asks",
    "trading_phase",
    "pe_ratio1",
    "pe_ratio2",
    "contract_id",
    "strike",
    "pre_settlement",
    "settlement",
    "open_interest",
    "auction_reference_price",
    "recv_time",
};

// A payload of velmor-gateway (binary or JSON) into the record the binding delivers; the
// receive time is the gateway's. ValueError for anything that is not such a payload.
Quote DecodePayload(const void* data, size_t size) {
    // Fields of the other record type stay zero, matching what the callback path leaves.
    velmor_gateway::QuoteMessage m;
    std::string error;
    // Decode's error text becomes the ValueError message.
    if (!velmor_gateway::Decode(data, size, &m, &error)) throw py::value_error(error);
    QuoteRec r;
    r.option = m.option;
    if (m.option) {
        r.sop = m.sop;
    } else {
        r.stock = m.stock;
    }
    // The gateway's microseconds become seconds: 2,500,000 µs gives 2.5.
    r.recv_time = static_cast<double>(m.recv_us) / 1e6;
    return Quote(r);
}

Quote DecodeObject(const py::buffer& payload) {
    // The byte size is the item count times the item size; for a bytes object the item size is 1.
    const py::buffer_info info = payload.request();
    return DecodePayload(info.ptr, static_cast<size_t>(info.size * info.itemsize));
}

#ifdef VELMOR_WITH_NATS
// velmor.nats_quotes: the quotes of a JetStream subject filter, decoded, through libnats.
// An ordered consumer from the last message per subject (or every message, or new ones
// only); iteration ends after `timeout` seconds without a message (None: never).
class NatsQuotes {
public:
    NatsQuotes(const std::string& url, const std::string& subject, const std::string& deliver,
               py::object timeout, const std::string& stream)
        : m_timeout(timeout.is_none() ? -1.0 : timeout.cast<double>()) {
        // "last" is the default when deliver is neither "all" nor "new".
        jsDeliverPolicy policy = js_DeliverLastPerSubject;
        if (deliver == "all") {
            policy = js_DeliverAll;
        } else if (deliver == "new") {
            policy = js_DeliverNew;
        } else if (deliver != "last") {
            throw py::value_error("deliver must be 'last', 'all' or 'new'");
        }
        natsStatus s = NATS_OK;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        {
            // Connecting and subscribing run without the GIL; any failure is raised after the GIL
            // is back.
            py::gil_scoped_release release;
            s = natsConnection_ConnectTo(&m_nc, url.c_str());
            if (s == NATS_OK) s = natsConnection_JetStream(&m_js, m_nc, nullptr);
            if (s == NATS_OK) {
                jsSubOptions so;
                jsSubOptions_Init(&so);
                so.Stream = stream.c_str();
                so.Ordered = true;
                so.Config.Heartbeat = 1000000000;  // 1 s: a lost server is noticed soon
                so.Config.DeliverPolicy = policy;
                s = js_SubscribeSync(&m_sub, m_js, subject.c_str(), nullptr, &so, &jerr);
            }
        }
        if (s != NATS_OK) {
            std::string text =
                "cannot subscribe to " + subject + " on " + url + ": " + natsStatus_GetText(s);
            if (jerr != 0) text += " (JetStream error " + std::to_string(jerr) + ")";
            // Close destroys whatever part was created. The constructor throws, so the destructor
            // never runs and this is the only cleanup.
            Close();
            RaiseError(-1, py::str(text));
        }
    }
    ~NatsQuotes() { Close(); }
    NatsQuotes(const NatsQuotes&) = delete;
    NatsQuotes& operator=(const NatsQuotes&) = delete;

    py::object Next() {
        // After close(), iteration ends at once.
        if (m_sub == nullptr) throw py::stop_iteration();
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            natsMsg* msg = nullptr;
            natsStatus s = NATS_OK;
            {
                py::gil_scoped_release release;
                // Each try waits at most 100 ms, so signals are checked at least that often.
                s = natsSubscription_NextMsg(&msg, m_sub, 100);
            }
            // A message received in the same try is destroyed before the exception propagates.
            if (PyErr_CheckSignals() != 0) {
                if (msg != nullptr) natsMsg_Destroy(msg);
                throw py::error_already_set();
            }
            if (s == NATS_OK) {
                // The holder destroys the message after decoding, also when DecodePayload throws.
                std::unique_ptr<natsMsg, void (*)(natsMsg*)> hold(msg, natsMsg_Destroy);
                return py::cast(DecodePayload(natsMsg_GetData(msg),
                                              static_cast<size_t>(natsMsg_GetDataLength(msg))));
            }
            // Any status other than a timeout raises with libnats's text.
            if (s != NATS_TIMEOUT) RaiseError(-1, py::str(std::string(natsStatus_GetText(s))));
            const double waited =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The timeout counts from the start of this call, not from the last message received.
            if (m_timeout >= 0 && waited >= m_timeout) throw py::stop_iteration();
        }
    }

    // Objects are destroyed in reverse order of creation, and the nulls make repeated calls
    // harmless.
    void Close() {
        py::gil_scoped_release release;
        if (m_sub != nullptr) natsSubscription_Destroy(m_sub);
        if (m_js != nullptr) jsCtx_Destroy(m_js);
        if (m_nc != nullptr) natsConnection_Destroy(m_nc);
        m_sub = nullptr;
        m_js = nullptr;
        m_nc = nullptr;
    }

private:
    double m_timeout;
    natsConnection* m_nc = nullptr;
    jsCtx* m_js = nullptr;
    natsSubscription* m_sub = nullptr;
};
#endif

}  // namespace

PYBIND11_MODULE(_velmor, m) {
    m.doc() = "Native part of velmor: the market-data API object for Python";

    velmor_py::RegisterExt(m);

    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["__name__"] = "velmor";
    // The namedtuple is defined by running Python in a namespace whose __name__ is "velmor", so
    // the type reports velmor as its module.
    py::exec(R"(
import collections

Instrument = collections.namedtuple("Instrument", "exchange security_id name")
Instrument.__doc__ = """One row of query(): exchange ("SH"), security_id ("600000") and name."""
Instrument.exchange.__doc__ = "Two-letter exchange code."
Instrument.security_id.__doc__ = "Security code within the exchange (a str: leading zeros kept)."
Instrument.name.__doc__ = "Short name, decoded from GBK."
Instrument.instrument_id = property(lambda self: self.exchange + self.security_id,
                                    doc="exchange + security_id, as subscribe() takes it.")
)",
             ns);
    py::object instrument = ns["Instrument"];
    // The same object is captured by _MdApi's init lambda for query rows.
    m.attr("Instrument") = instrument;

    py::class_<Quote> quote(m, "Quote",
                            "One delivered quote (a stock or an option record); immutable.\n\n"
                            "Texts are decoded from GBK and stripped of surrounding blanks; IDs "
                            "are str (leading zeros kept); prices are float, quantities int.");
    // Registers a read-only property of Quote under the given name and docstring.
    auto ro = [&](const char* name, auto fn, const char* doc) {
        quote.def_property_readonly(name, fn, doc);
    };
    ro(
        "kind", [](const Quote& q) { return q.rec().option ? "option" : "stock"; },
        "\"stock\" or \"option\".");
    ro(
        "exchange", [](const Quote& q) { return Field(q.rec().Static().exchangeID); },
        "Two-letter exchange code (\"SH\", \"SZ\").");
    ro(
        "security_id", [](const Quote& q) { return Field(q.rec().Static().securityID); },
        "Security code within the exchange, a str (\"000001\").");
    ro(
        "instrument_id",
        [](const Quote& q) {
            return Field(q.rec().Static().exchangeID) + Field(q.rec().Static().securityID);
        },
        "exchange + security_id (\"SZ000001\"), as subscribe() takes it.");
    ro(
        "name",
        [](const Quote& q) {
            const auto& st = q.rec().Static();
            return velmor_py::StrippedGbk(st.securityName, sizeof st.securityName);
        },
        "Short name of the security.");
    ro(
        "trading_day", [](const Quote& q) { return q.rec().Static().tradingDay; },
        "Trading day of the update as an int YYYYMMDD.");
    ro(
        "update_time",
        [](const Quote& q) {
            const auto& sh = q.rec().Shared();
            return velmor_py::UpdateDateTime(q.rec().Static().tradingDay, sh.updateTime,
                                             sizeof sh.updateTime);
        },
        "Time of the update: an aware datetime.datetime in China Standard Time (UTC+8, "
        "velmor.TRADING_TZ) made of trading_day and the record's time of day, to the "
        "millisecond; None when the record's date or time is malformed.");
    ro(
        "update_time_text", [](const Quote& q) { return Field(q.rec().Shared().updateTime); },
        "The record's time of day as sent, \"HH:MM:SS.mmm\".");
    ro(
        "last", [](const Quote& q) { return q.rec().Shared().latestPrice; }, "Last traded price.");
    ro(
        "volume", [](const Quote& q) { return q.rec().Shared().tradeQty; },
        "Traded volume of the day.");
    ro(
        "turnover", [](const Quote& q) { return q.rec().Shared().turnover; },
        "Traded amount of the day.");
    ro(
        "high", [](const Quote& q) { return q.rec().Shared().highestPrice; }, "Day's high.");
    ro(
        "low", [](const Quote& q) { return q.rec().Shared().lowestPrice; }, "Day's low.");
    ro(
        "open", [](const Quote& q) { return q.rec().Static().openPrice; }, "Day's open.");
    ro(
        "pre_close", [](const Quote& q) { return q.rec().Static().preClosePrice; },
        "Previous close.");
    ro(
        "upper_limit", [](const Quote& q) { return q.rec().Static().upperLimitPrice; },
        "Highest price allowed today.");
    ro(
        "lower_limit", [](const Quote& q) { return q.rec().Static().lowerLimitPrice; },
        "Lowest price allowed today.");
    ro(
        "bids", [](const Quote& q) { return Levels(q.rec().Shared(), true); },
        "Five bid levels, best first: a tuple of (price, quantity).");
    ro(
        "asks", [](const Quote& q) { return Levels(q.rec().Shared(), false); },
        "Five ask levels, best first: a tuple of (price, quantity).");
    ro(
        "trading_phase",
        [](const Quote& q) {
            const auto& sh = q.rec().Shared();
            return velmor_py::StrippedGbk(sh.tradingPhaseCode, sizeof sh.tradingPhaseCode);
        },
        "Trading phase code.");
    ro(
        "pe_ratio1",
        [](const Quote& q) -> py::object {
            if (q.rec().option) return py::none();
            return py::float_(q.rec().stock.specificData.peRatio1);
        },
        "Price/earnings ratio 1 (stocks; None for options).");
    ro(
        "pe_ratio2",
        [](const Quote& q) -> py::object {
            if (q.rec().option) return py::none();
            return py::float_(q.rec().stock.specificData.peRatio2);
        },
        "Price/earnings ratio 2 (stocks; None for options).");
    // Wraps each getter so that stock records return None and only option records reach the option
    // payload.
    auto opt = [&](const char* name, auto fn, const char* doc) {
        quote.def_property_readonly(
            name,
            [fn](const Quote& q) -> py::object {
                if (!q.rec().option) return py::none();
                return fn(q.rec().sop.specificData);
            },
            doc);
    };
    opt(
        "contract_id",
        [](const MERIQSOPSpecificDataField& s) -> py::object {
            return velmor_py::StrippedGbk(s.contractID, sizeof s.contractID);
        },
        "Contract code of the option (None for stocks).");
    opt(
        "strike",
        [](const MERIQSOPSpecificDataField& s) -> py::object { return py::float_(s.execPrice); },
        "Strike price (options; None for stocks).");
    opt(
        "pre_settlement",
        [](const MERIQSOPSpecificDataField& s) -> py::object {
            return py::float_(s.preSettlementPrice);
        },
        "Previous settlement price (options; None for stocks).");
    opt(
        "settlement",
        [](const MERIQSOPSpecificDataField& s) -> py::object {
            return py::float_(s.settlementPrice);
        },
        "Settlement price (options; None for stocks).");
    opt(
        "open_interest",
        [](const MERIQSOPSpecificDataField& s) -> py::object { return py::int_(s.openInterest); },
        "Open interest (options; None for stocks).");
    opt(
        "auction_reference_price",
        [](const MERIQSOPSpecificDataField& s) -> py::object {
            return py::float_(s.auctionReferencePrice);
        },
        "Dynamic reference price of the auction (options; None for stocks).");
    ro(
        "recv_time", [](const Quote& q) { return q.rec().recv_time; },
        "When the library handed the record to this module: seconds since 1970 (float).");
    quote.def(
        "to_dict",
        [](py::object self) {
            py::dict d;
            // Reads the attributes by the names in kQuoteFields, so a new property appears in
            // to_dict only if it is added there too.
            for (const char* f : kQuoteFields) d[f] = self.attr(f);
            return d;
        },
        "Every attribute in a dict (update_time as the datetime).");
    quote.def("__repr__", [](const Quote& q) {
        const auto& s = q.rec().Shared();
        char buf[160];
        // snprintf truncates to the 160-byte buffer, so a very long representation is cut off
        // rather than overflowing.
        std::snprintf(buf, sizeof buf, "<velmor.Quote %s%s last=%.4f volume=%lld time=%s>",
                      Field(q.rec().Static().exchangeID).c_str(),
                      Field(q.rec().Static().securityID).c_str(), s.latestPrice, s.tradeQty,
                      Field(s.updateTime).c_str());
        return std::string(buf);
    });

    m.def("decode", &DecodeObject, py::arg("payload"),
          "Turns a payload of velmor-gateway (binary or JSON) into a Quote; recv_time is the "
          "gateway's receive time. ValueError for anything else.");
#ifdef VELMOR_WITH_NATS
    py::class_<NatsQuotes>(m, "NatsQuotes",
                           "What nats_quotes() returns: an iterator of Quote from a JetStream "
                           "subject filter; close() (or leaving a with block) ends it.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &NatsQuotes::Next, "The next quote; StopIteration after the timeout.")
        .def("close", &NatsQuotes::Close, "Ends the subscription and the connection.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](NatsQuotes& n, py::args) {
            n.Close();
            return false;
        });
    m.def(
        "nats_quotes",
        [](const std::string& url, const std::string& subject, const std::string& deliver,
           py::object timeout, const std::string& stream) {
            return std::make_unique<NatsQuotes>(url, subject, deliver, std::move(timeout), stream);
        },
        py::arg("url"), py::arg("subject") = "velmor.md.>", py::arg("deliver") = "last",
        py::arg("timeout") = py::none(), py::arg("stream") = "VELMOR_MD",
        "Quotes of velmor-gateway's stream for a subject filter, through libnats: an iterator "
        "of Quote starting with the last message per subject (deliver='last'), every message "
        "('all') or new ones only ('new'); it ends after `timeout` seconds without one.");
#endif
    py::class_<QuoteIter>(m, "QuoteIterator", "What MdApi.quotes() returns: an iterator of Quote.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &QuoteIter::Next);

    py::class_<MdApi>(m, "_MdApi", "The native API object; use velmor.MdApi.")
        .def(py::init(
                 [instrument](py::object log_dir, size_t queue_size, const std::string& overflow) {
                     auto api = std::make_unique<MdApi>(log_dir, queue_size, overflow);
                     // Every instance gets the Instrument type used by query().
                     api->m_instrument_type = instrument;
                     return api;
                 }),
             py::arg("log_dir") = py::none(), py::arg("queue_size") = 100000,
             py::arg("overflow") = "drop_oldest",
             "Creates the API object. log_dir: directory of the library's logs (None: the "
             "library's default); queue_size: how many quotes wait for the application at "
             "most; overflow: \"drop_oldest\" or \"drop_newest\" when the queue is full.")
        .def("connect", &MdApi::Connect, py::arg("front"), py::arg("timeout") = 30.0,
             "Connects to a front (\"tcp://127.0.0.1:9000\") and waits for the connection.\n\n"
             "Raises ConnectError (code ERR_CONNECT_FAILED: nobody answered; another code: the "
             "address was refused) or ConnectTimeout after timeout seconds. Once per object. "
             "close() returns at once even while the library is still connecting.")
        .def("login", &MdApi::Login, py::arg("account"), py::arg("password"),
             py::arg("kind") = "stock", py::arg("app_id") = py::none(), py::arg("timeout") = 30.0,
             "Logs in (kind \"stock\", \"option\" or \"margin\") and returns a dict: account, "
             "session_id, login_time, kind.\n\nRaises LoginRefused with the front's reason, "
             "Error (ERR_NOT_SENT / ERR_FAILED) when not connected, Timeout when unanswered.")
        .def("logout", &MdApi::Logout, py::arg("account") = py::none(),
             py::arg("kind") = py::none(), py::arg("timeout") = 10.0,
             "Logs out (by default the account and kind of the last login); the connection "
             "stays open and the kind's subscriptions end.")
        .def("query", &MdApi::Query, py::arg("kind") = "stock", py::arg("exchange") = py::none(),
             py::arg("timeout") = 10.0,
             "The instruments the front offers, a list of Instrument; [] after timeout when "
             "the answer has no rows.")
        .def(
            "subscribe",
            [](MdApi& a, py::object ids, py::object exchange, py::object kind, double timeout) {
                return a.Subscribe(ids, exchange, kind, false, timeout);
            },
            py::arg("ids") = py::none(), py::kw_only(), py::arg("exchange") = py::none(),
            py::arg("kind") = py::none(), py::arg("timeout") = 30.0,
            "Subscribes a list of instrument IDs ([\"SH600000\"], [\"*\"] for every stock, "
            "[\"#\"] for every option) or a whole exchange (exchange=\"SH\"). Returns what was "
            "newly subscribed ([] when all were already).\n\nRaises SubscriptionRefused "
            "(ERR_INVALID_INSTRUMENT for an unknown ID, ERR_SUBSCRIBE_REFUSED) or Timeout.")
        .def(
            "unsubscribe",
            [](MdApi& a, py::object ids, py::object exchange, py::object kind, double timeout) {
                return a.Subscribe(ids, exchange, kind, true, timeout);
            },
            py::arg("ids") = py::none(), py::kw_only(), py::arg("exchange") = py::none(),
            py::arg("kind") = py::none(), py::arg("timeout") = 30.0,
            "Ends subscriptions made with subscribe(); returns what was unsubscribed. Raises "
            "SubscriptionRefused (ERR_UNSUBSCRIBE_REFUSED) when nothing was subscribed.")
        .def(
            "quotes",
            [](py::object self, py::object timeout, py::object max_count) {
                // self is passed as a Python object so the iterator holds a reference to it.
                return self.cast<MdApi&>().Quotes(self, timeout, max_count);
            },
            py::arg("timeout") = py::none(), py::arg("max_count") = py::none(),
            "Iterates queued quotes as they come; ends after timeout seconds without one, "
            "after max_count quotes, or when the object is closed.")
        .def("drain", &MdApi::Drain, py::arg("max_n") = 100000, py::arg("timeout") = 0.0,
             "Takes up to max_n queued quotes at once as a NumPy structured array "
             "(dtype velmor.QUOTE_DTYPE, one row per quote, in queue order). Waits up to "
             "timeout seconds for the first quote; an empty array when none came. Needs numpy.")
        .def("set_callback", &MdApi::SetCallback, py::arg("callback"),
             "Hands every quote to callback(quote) on a thread of this module (None: back to "
             "iterating). An exception the callback raises is reported and delivery goes on.")
        .def("stats", &MdApi::Stats,
             "Counters of the quote queue and the connection: received, delivered, dropped, "
             "queued, capacity, overflow, connected, reconnects, disconnects; while the object "
             "lives also the library's figures (as VelmorMdGetStats gives them in C++): "
             "records_delivered, queued_records, conflated_records, subscriptions_restored, "
             "last_latency_ns (receipt to callback of a recent pushed record, sampled one push "
             "in 16, -1 before one).")
        .def("close", &MdApi::Close,
             "Releases the API object; returns promptly, also while connect() is still "
             "running in the library. Idempotent.")
        .def_property_readonly("connected", &MdApi::Connected,
                               "True while the connection to the front is up.")
        .def_property_readonly("closed", &MdApi::Closed, "True once close() was called.")
        .def("_try_pop", &MdApi::TryPop)
        .def("_notify_fd", &MdApi::NotifyFd)
        .def("_pop_event", &MdApi::PopEvent, py::arg("timeout") = 0.0)
        .def("_event_fd", &MdApi::EventFd)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](MdApi& a, py::args) {
            // close() on leaving the block; False lets exceptions propagate.
            a.Close();
            return false;
        });
}
