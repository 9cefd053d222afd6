/*
 * Runs the quote front simulator. Start builds a Shared, which holds the universe, the RSA key
 * pair, the security setup, the counters and the live switches. It then binds the listeners, opens
 * a wake pipe and starts the acceptor, ticker and stats threads. AcceptLoop polls the listeners
 * and the pipe, wraps each accepted socket in a FrontConn (with a TLS tunnel over a socket pair
 * when TLS is set up) and reaps finished connections. StopServing flags the stop, wakes every
 * sleeper and the poll, and joins the threads. It can then send removal pushes and let queues
 * drain before it shuts down every connection. The setters write to m_options or Impl as well as
 * the live Shared, so their values outlive a Restart.
 */
#include "quote_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include "condition.h"
#include "front_conn.h"
#include "front_log.h"
#include "front_shared.h"
#include "quote_walk.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/clock.h"
#include "qzcom/runtime/time_text.h"
#include "replay.h"

namespace quotefront {

namespace {

// A trading date of 0 or below falls back to qzbaselib::DateInt(0).
int TodayOr(int date) { return date > 0 ? date : qzbaselib::DateInt(0); }

// Takes the config by value and returns the copy with the date filled in.
UniverseConfig WithDate(UniverseConfig config, int date) {
    config.trading_date = date;
    return config;
}

std::string PeerText(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return std::string("[") + host + "]:" + std::to_string(port);
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

// A listening socket on host:port (numeric IPv4 or IPv6 host); *port_out
// receives the bound port. On failure *fd may still hold a socket for the
// caller to close.
bool OpenListener(const std::string& host, int port, int* fd, int* port_out, std::string* why) {
    sockaddr_storage ss{};
    socklen_t ss_len = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // IPv4 text is tried first; text such as "::1" fails that parse and is taken as IPv6. Host
    // names are refused.
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        ss_len = sizeof *a4;
    } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        ss_len = sizeof *a6;
    } else {
        *why = "listen host must be a numeric address";
        return false;
    }
    *fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With V6ONLY set, an IPv6 listener does not also claim the IPv4 port, so an IPv4 listener can
    // bind the same port number.
    if (ss.ss_family == AF_INET6) ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) {
        *why = std::string("cannot bind: ") + std::strerror(errno);
        return false;
    }
    if (::listen(*fd, 128) != 0) {
        *why = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    // With port 0 the kernel picks the port; getsockname reads back the one actually bound.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    *port_out = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
}

}  // namespace

// ------------------------------------------------------------------ Shared

QuoteFront::Shared::Shared(const FrontOptions& opts)
    : options(opts),
      universe(WithDate(opts.universe, TodayOr(opts.trading_date)),
               opts.replay ? &opts.replay->instruments : nullptr),
      trading_date(TodayOr(opts.trading_date)),
      buffers(std::make_unique<qzbaselib::CIOBuffer::Allocator>("quotefront", 4096, 256)) {
    // The switches a test can change while running live in atomics, seeded here from the options.
    compress.store(opts.compress_answers);
    compress_pushes.store(opts.compress_pushes);
    push_rate.store(opts.push_rate);
    records_per_push.store(opts.records_per_push);
    flat_out_records.store(opts.flat_out_records);
    subscribe_delay_ms.store(opts.subscribe_delay_ms);
}

// Returns an empty rule (Fault::kNone) when no rule applies. The has_rules flag lets requests skip
// the lock while no rule is set.
FaultRule QuoteFront::Shared::RuleFor(const std::string& func) {
    if (!has_rules.load(std::memory_order_acquire)) return FaultRule{};
    std::lock_guard<std::mutex> guard(rules_lock);
    auto it = rules.find(func);
    if (it != rules.end()) return it->second;
    // Handshake and heartbeat functions fall outside "*". With only {"*": kDrop}, function "10"
    // gets no fault and "QE0053" is dropped.
    if (func == "9" || func == "16" || func == "10") return FaultRule{};
    it = rules.find("*");
    return it != rules.end() ? it->second : FaultRule{};
}

// Returns true when the full interval passed, and false as soon as stopping is set. Loops use it
// as their continue condition.
bool QuoteFront::Shared::SleepMs(int ms) {
    std::unique_lock<std::mutex> guard(stop_lock);
    return !stop_cv.wait_for(guard, std::chrono::milliseconds(ms),
                             [this] { return stopping.load(); });
}

// ------------------------------------------------------------- QuoteFront

struct QuoteFront::Impl {
    // These threads are joined in StopServing.
    std::thread acceptor;
    std::thread ticker;
    std::thread stats;
    // Switches set on the front survive a restart (a new Shared).
    bool silent = false;
    bool refuse_subscriptions = false;
    std::mutex conns_lock;
    // Holds every connection, finished or not, until ReapFinished removes it; guarded by
    // conns_lock.
    std::list<std::unique_ptr<FrontConn>> conns;

    // Calls action on every connection that has not ended, under the
    // connections' lock; returns how many.
    template <class Action>
    int EachOpen(Action&& action) {
        // Finished connections are skipped but not removed here.
        std::lock_guard<std::mutex> guard(conns_lock);
        int n = 0;
        for (auto& c : conns) {
            if (c->Finished()) continue;
            action(*c);
            ++n;
        }
        return n;
    }
};

QuoteFront::QuoteFront(FrontOptions options)
    : m_options(std::move(options)), m_impl(std::make_unique<Impl>()) {}

QuoteFront::~QuoteFront() { Stop(); }

bool QuoteFront::Start(std::string* error) {
    // m_shared stays set after Stop, so only a Restart, which resets it, can start the front
    // again.
    if (m_running.load() || m_shared) {
        if (error) *error = "already started";
        return false;
    }
    // Undoes everything Start has done so far, so a failed Start leaves no listener, runtime or
    // Shared behind.
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        for (int fd : m_listen_fds) ::close(fd);
        m_listen_fds.clear();
        m_ports.clear();
        if (m_owns_runtime) {
            qzbaselib::GDataBase::Exit();
            m_owns_runtime = false;
        }
        m_shared.reset();
        return false;
    };
    // The runtime is ended again on stop or failure only if this front started it.
    if (!qzbaselib::GDataBase::IsInit()) {
        qzbaselib::GDataBase::Init();
        m_owns_runtime = true;
    }
    qzbaselib::GDataBase::AddLogFile(kLogName);
    m_shared = std::make_unique<Shared>(m_options);
    // Points the shared state at the front's counter, so subscription ids keep counting up across
    // restarts.
    m_shared->next_sub_id = &m_next_sub_id;
    m_shared->silent.store(m_impl->silent);
    m_shared->refuse_subscriptions.store(m_impl->refuse_subscriptions);
    if (!m_shared->rsa.Init()) return fail("failed to make the server key pair");
    m_shared->public_key_text = m_shared->rsa.ExportPub(qzbaselib::GetWallTimeUs());
    if (m_shared->public_key_text.empty()) return fail("failed to export the server public key");
    m_shared->security = std::make_unique<FrontSecurity>();
    {
        std::string why;
        if (!m_shared->security->Load(m_options, &why)) return fail(why);
    }

    if (m_options.listen.empty()) return fail("no listen address");
    for (const std::string& addr : m_options.listen) {
        std::string host;
        int port = 0;
        if (!ParseListenAddress(addr, host, port)) return fail("invalid listen address " + addr);
        if (port == 0 && !m_ports.empty()) port = m_ports.front();
        int fd = -1;
        int bound_port = 0;
        std::string why;
        const bool ok = OpenListener(host, port, &fd, &bound_port, &why);
        // The fd is recorded even when OpenListener fails, so fail closes it.
        if (fd >= 0) m_listen_fds.push_back(fd);
        if (!ok) return fail(why + " (" + addr + ")");
        m_ports.push_back(bound_port);
        QFLOG(qzbaselib::QZLOG_INFO, "quote front listening. addr:{1}, port:{2}.", host,
              bound_port);
    }
    // Writing to this pipe wakes AcceptLoop's poll at shutdown.
    if (::pipe2(m_wake, O_CLOEXEC) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
    m_running.store(true);
    m_impl->acceptor = std::thread([this] { AcceptLoop(); });
    if (m_options.tick_ms > 0) m_impl->ticker = std::thread([this] { TickLoop(); });
    if (m_options.log_stream_stats) m_impl->stats = std::thread([this] { StatsLoop(); });
    QFLOG(qzbaselib::QZLOG_INFO, "quote front started. instruments:{1}, accounts:{2}, date:{3}.",
          static_cast<unsigned long long>(m_shared->universe.Size()),
          static_cast<unsigned long long>(m_options.accounts.size()), m_shared->trading_date);
    return true;
}

void QuoteFront::AcceptLoop() {
    std::vector<pollfd> fds;
    // The wake pipe is the last entry, and the accept loop below stops before it.
    for (int fd : m_listen_fds) fds.push_back(pollfd{fd, POLLIN, 0});
    fds.push_back(pollfd{m_wake[0], POLLIN, 0});
    while (!m_shared->stopping.load()) {
        for (pollfd& p : fds) p.revents = 0;
        // The one-second timeout keeps the stopping check and the reaping of finished connections
        // going when nothing arrives.
        const int n = ::poll(fds.data(), fds.size(), 1000);
        // Any poll error other than EINTR ends the loop.
        if (n < 0 && errno != EINTR) break;
        ReapFinished(false);
        if (n <= 0) continue;
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_storage peer{};
            socklen_t peer_len = sizeof peer;
            const int fd =
                ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Only unfinished connections count. With the default 512, the 513th concurrent client
            // is accepted and closed at once.
            if (ConnectionCount() >= m_options.max_connections) {
                QFLOG(qzbaselib::QZLOG_WARN,
                      "connection refused, too many clients. peer:{1}, max:{2}.", PeerText(peer),
                      m_options.max_connections);
                ::close(fd);
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_shared->counters.connections++;
            std::unique_ptr<FrontConn> conn;
            if (SSL_CTX* tls = m_shared->security->tls_ctx) {
                // The connection reads and writes plain bytes on one end of a
                // socket pair; the tunnel carries them over TLS.
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                    ::close(fd);
                    continue;
                }
                // pair[0] is the connection's plain end; pair[1] and the network socket belong to
                // the tunnel.
                conn = std::make_unique<FrontConn>(*m_shared, pair[0], PeerText(peer));
                conn->AttachTunnel(std::make_unique<TlsTunnel>(
                    tls, fd, pair[1], PeerText(peer), m_shared->security->tls_handshake_ms));
            } else {
                conn = std::make_unique<FrontConn>(*m_shared, fd, PeerText(peer));
            }
            // The connection is started and listed under the lock, so EachOpen and ReapFinished
            // see it only once it has started.
            std::lock_guard<std::mutex> guard(m_impl->conns_lock);
            conn->Start();
            m_impl->conns.push_back(std::move(conn));
        }
    }
}

// Each tick moves every price one step until stop.
void QuoteFront::TickLoop() {
    while (m_shared->SleepMs(m_options.tick_ms)) m_shared->universe.Advance();
}

void QuoteFront::StatsLoop() {
    const auto& c = m_shared->counters;
    // Baselines taken once; each loop turn logs the one-second difference from them.
    int64_t pushes = c.pushes.load(), records = c.pushed_records.load(),
            dropped = c.dropped_records.load();
    while (m_shared->SleepMs(1000)) {
        const int64_t p = c.pushes.load(), r = c.pushed_records.load(),
                      d = c.dropped_records.load();
        // A line is logged only when pushes or drops changed, so an idle front stays quiet.
        if (p != pushes || d != dropped) {
            QFLOG(qzbaselib::QZLOG_INFO,
                  "stream. port:{1}, pushes/s:{2}, records/s:{3}, dropped records/s:{4}, "
                  "subscriptions:{5}, connections:{6}.",
                  Port(), static_cast<long long>(p - pushes), static_cast<long long>(r - records),
                  static_cast<long long>(d - dropped), SubscriptionCount(), ConnectionCount());
        }
        pushes = p;
        records = r;
        dropped = d;
    }
}

// With all set, every connection is shut down and removed whether finished or not; otherwise only
// finished ones go.
void QuoteFront::ReapFinished(bool all) {
    std::list<std::unique_ptr<FrontConn>> done;
    {
        std::lock_guard<std::mutex> guard(m_impl->conns_lock);
        for (auto it = m_impl->conns.begin(); it != m_impl->conns.end();) {
            if (all || (*it)->Finished()) {
                if (all) (*it)->Shutdown();
                done.push_back(std::move(*it));
                it = m_impl->conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    done.clear();  // joins outside the lock
}

void QuoteFront::Stop() { StopServing(true); }

void QuoteFront::StopServing(bool clean) {
    // The exchange lets only the first call do the work, so Stop after Restart's stop or in the
    // destructor is harmless.
    if (!m_running.exchange(false)) return;
    m_shared->stopping.store(true);
    { std::lock_guard<std::mutex> guard(m_shared->stop_lock); }
    m_shared->stop_cv.notify_all();
    const char byte = 1;
    // The byte only makes poll return; the loop then sees stopping.
    [[maybe_unused]] ssize_t w = ::write(m_wake[1], &byte, 1);
    // The acceptor is joined first, so no connection is added after this point.
    if (m_impl->acceptor.joinable()) m_impl->acceptor.join();
    if (m_impl->ticker.joinable()) m_impl->ticker.join();
    if (m_impl->stats.joinable()) m_impl->stats.join();
    for (int fd : m_listen_fds) ::close(fd);
    m_listen_fds.clear();
    if (clean) {
        // Removal pushes first, then each connection closes once its queue
        // is sent; a client that does not read is cut off after two seconds.
        int removed = 0;
        {
            std::lock_guard<std::mutex> guard(m_impl->conns_lock);
            for (auto& c : m_impl->conns) {
                // Each connection queues its removal pushes before it is told to close after its
                // queue drains.
                removed += c->RemoveSubscriptions();
                c->CloseAfterFlush();
            }
        }
        if (removed > 0) {
            QFLOG(qzbaselib::QZLOG_INFO, "subscriptions removed on shutdown:{1}.", removed);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The wait checks every 5 ms and ends early once no connection is left open.
        while (std::chrono::steady_clock::now() < deadline && ConnectionCount() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Whatever is still open, including a client that did not read, is shut down here.
    ReapFinished(true);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_wake[0] = m_wake[1] = -1;
    QFLOG(qzbaselib::QZLOG_INFO, "quote front stopped. connections served:{1}.",
          static_cast<long long>(m_shared->counters.connections.load()));
    // A Restart that follows starts the runtime anew in Start.
    if (m_owns_runtime) {
        qzbaselib::GDataBase::Exit();
        m_owns_runtime = false;
    }
}

bool QuoteFront::Restart(std::string* error) {
    if (!m_running.load()) {
        if (error) *error = "not running";
        return false;
    }
    std::vector<std::string> listen;
    for (size_t i = 0; i < m_options.listen.size() && i < m_ports.size(); ++i) {
        std::string host;
        int port = 0;
        ParseListenAddress(m_options.listen[i], host, port);
        const bool v6 = host.find(':') != std::string::npos;
        listen.push_back((v6 ? "[" + host + "]" : host) + ":" + std::to_string(m_ports[i]));
    }
    QFLOG(qzbaselib::QZLOG_INFO, "quote front restarting on the same ports.");
    // With clean false, no removal pushes are sent and connections are cut at once.
    StopServing(false);
    // The rebuilt list replaces the configured one for good, so later restarts also use the fixed
    // ports.
    m_options.listen = listen;
    m_ports.clear();
    // Start refuses while m_shared is set. Resetting it also drops the universe, the fault rules
    // and the counters.
    m_shared.reset();
    return Start(error);
}

// Gives 0 for an index past the bound listeners.
int QuoteFront::Port(size_t i) const { return i < m_ports.size() ? m_ports[i] : 0; }

FrontStats QuoteFront::Stats() const {
    FrontStats s;
    // Zeros before the first Start. After Stop the last counters stay readable, because m_shared
    // is kept.
    if (!m_shared) return s;
    // Each counter is loaded separately, so under traffic the snapshot does not reflect one single
    // instant.
    const auto& c = m_shared->counters;
    s.connections = c.connections.load();
    s.authenticated = c.authenticated.load();
    s.requests = c.requests.load();
    s.encrypted_requests = c.encrypted.load();
    s.heartbeats = c.heartbeats.load();
    s.logins_ok = c.logins_ok.load();
    s.logins_refused = c.logins_refused.load();
    s.queries = c.queries.load();
    s.queries_without_quotes = c.queries_without_quotes.load();
    s.bad_packets = c.bad_packets.load();
    s.token_mismatches = c.token_mismatches.load();
    s.subscriptions = c.subscriptions.load();
    s.subscribe_refused = c.subscribe_refused.load();
    s.unsubscriptions = c.unsubscriptions.load();
    s.unsubscribe_refused = c.unsubscribe_refused.load();
    s.pushes = c.pushes.load();
    s.pushed_records = c.pushed_records.load();
    s.compressed_pushes = c.compressed_pushes.load();
    s.removal_pushes = c.removal_pushes.load();
    s.dropped_pushes = c.dropped_pushes.load();
    s.dropped_records = c.dropped_records.load();
    s.slow_consumer_closes = c.slow_consumer_closes.load();
    s.silent_requests = c.silent_requests.load();
    s.drops = c.drops.load();
    return s;
}

int QuoteFront::ConnectionCount() const {
    return m_impl->EachOpen([](FrontConn&) {});
}

void QuoteFront::SetCompressAnswers(bool on) {
    // Stored in the options too, so the Shared built by a Restart starts with it.
    m_options.compress_answers = on;
    if (m_shared) m_shared->compress.store(on);
}

void QuoteFront::SetFault(const FaultRule& rule) {
    // This does nothing before Start, and the rules live in Shared, so Restart discards them.
    if (!m_shared) return;
    std::lock_guard<std::mutex> guard(m_shared->rules_lock);
    m_shared->rules[rule.func] = rule;
    // The release store pairs with the acquire load in RuleFor, so a reader that sees the flag
    // also sees the rule.
    m_shared->has_rules.store(true, std::memory_order_release);
}

void QuoteFront::ClearFaults() {
    if (!m_shared) return;
    std::lock_guard<std::mutex> guard(m_shared->rules_lock);
    m_shared->rules.clear();
    m_shared->has_rules.store(false, std::memory_order_release);
}

int QuoteFront::DropAllConnections() {
    // Only unfinished connections are shut down and counted.
    const int n = m_impl->EachOpen([](FrontConn& c) { c.Shutdown(); });
    if (m_shared) m_shared->counters.drops += n;
    QFLOG(qzbaselib::QZLOG_INFO,
          "dropping every connection (test switch). port:{1}, connections:{2}.", Port(), n);
    return n;
}

void QuoteFront::SetSilent(bool on) {
    // Kept in Impl, so Start copies it into the next Shared.
    m_impl->silent = on;
    if (m_shared) m_shared->silent.store(on);
    QFLOG(qzbaselib::QZLOG_INFO, "test switch: silent {1}.", on ? "on" : "off");
}

int QuoteFront::SilenceConnections() {
    // Affects only the connections open now; later ones are served normally.
    const int n = m_impl->EachOpen([](FrontConn& c) { c.Silence(); });
    QFLOG(qzbaselib::QZLOG_INFO, "test switch: {1} connections silent.", n);
    return n;
}

void QuoteFront::SetRefuseSubscriptions(bool on) {
    m_impl->refuse_subscriptions = on;
    if (m_shared) m_shared->refuse_subscriptions.store(on);
    QFLOG(qzbaselib::QZLOG_INFO, "test switch: refuse subscriptions {1}.", on ? "on" : "off");
}

void QuoteFront::SetSubscribeDelayMs(int ms) {
    m_options.subscribe_delay_ms = ms;
    if (m_shared) m_shared->subscribe_delay_ms.store(ms);
}

void QuoteFront::SetCompressPushes(bool on) {
    m_options.compress_pushes = on;
    if (m_shared) m_shared->compress_pushes.store(on);
}

void QuoteFront::SetPushRate(double records_per_second) {
    m_options.push_rate = records_per_second;
    if (m_shared) m_shared->push_rate.store(records_per_second);
}

void QuoteFront::SetRecordsPerPush(int n) {
    m_options.records_per_push = n;
    if (m_shared) m_shared->records_per_push.store(n);
}

void QuoteFront::SetFlatOutRecords(int64_t n) {
    m_options.flat_out_records = n;
    if (m_shared) m_shared->flat_out_records.store(n);
}

int QuoteFront::RemoveAllSubscriptions() {
    int n = 0;
    std::lock_guard<std::mutex> guard(m_impl->conns_lock);
    // Walks every listed connection, including finished ones not yet reaped.
    for (auto& c : m_impl->conns) n += c->RemoveSubscriptions();
    return n;
}

int QuoteFront::SubscriptionCount() const {
    std::lock_guard<std::mutex> guard(m_impl->conns_lock);
    size_t n = 0;
    for (const auto& c : m_impl->conns) n += c->SubscriptionCount();
    return static_cast<int>(n);
}

std::vector<std::string> QuoteFront::SubscriptionIds() const {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> guard(m_impl->conns_lock);
    for (const auto& c : m_impl->conns) {
        // The ids are moved out of each connection's returned copy.
        for (std::string& id : c->SubscriptionIds()) out.push_back(std::move(id));
    }
    return out;
}

int QuoteFront::InjectPacket(const std::string& packet) {
    int n = 0;
    std::lock_guard<std::mutex> guard(m_impl->conns_lock);
    // Counts the connections whose Inject accepted the packet.
    for (auto& c : m_impl->conns) n += c->Inject(packet) ? 1 : 0;
    return n;
}

bool QuoteFront::SelectForCondition(const std::string& condition, std::vector<size_t>& out,
                                    std::string* error) const {
    Condition parsed;
    ConditionError why;
    if (!parsed.Parse(condition, &why)) {
        if (error) *error = why.Text();
        return false;
    }
    // Needs m_shared, so it is valid only after Start.
    out = quotefront::SelectByCondition(m_shared->universe, parsed);
    return true;
}

Instrument QuoteFront::StreamInstrument(const std::vector<size_t>& sel, uint64_t k) const {
    return quotefront::StreamInstrument(m_shared->universe, sel, k);
}

std::string QuoteFront::StreamRecord(const std::vector<size_t>& sel, uint64_t k) const {
    return quotefront::StreamRecord(m_shared->universe, sel, k);
}

// The reference points into Shared, which Restart replaces.
Universe& QuoteFront::GetUniverse() { return m_shared->universe; }

}  // namespace quotefront

namespace quotefront {

void QuoteFront::SetCertFault(CertFault fault) {
    m_options.cert_fault = fault;
    // Stored as an int in the atomic; kept in the options so a restart's security setup can start
    // from it.
    if (m_shared && m_shared->security) m_shared->security->fault.store(static_cast<int>(fault));
}

// Written to the options too, so the values outlive a restart.
void QuoteFront::SetCertClock(int offset_seconds, int allowed_difference) {
    m_options.cert_clock_offset = offset_seconds;
    m_options.cert_clock_diff = allowed_difference;
    if (m_shared && m_shared->security) {
        m_shared->security->clock_offset.store(offset_seconds);
        m_shared->security->clock_diff.store(allowed_difference);
    }
}

}  // namespace quotefront
