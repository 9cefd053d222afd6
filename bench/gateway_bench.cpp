// gateway_bench: velmor-gateway between an in-process quote-front and a nats-server with
// JetStream (started here on a loopback port, store in a temporary directory).
//
//   1. throughput: the front sends a flat-out stream (10 records per push) of one exchange's
//      stocks; records per second from the first message stored to the last, through the
//      library and the gateway into JetStream with acknowledgements;
//   2. the yardstick, in the same run against the same server: libnats publishing payloads
//      of the same size to the same stream as fast as it can (asynchronous, acknowledged,
//      the gateway's limit of messages in flight); the ratio and the goal (>= 50 %);
//   3. latency at a paced rate (default 50,000 records/s): from the front's send() of a push
//      to the callback of a JetStream consumer in this process; p50 and p99.
//
// The gateway keeps one message per instrument in flight (so that a resend never lands after
// a later record of its instrument): its rate grows with the number of instruments, so the
// throughput is measured for 100 and for 1000 instruments (--stocks N: that one only).
//
// The gateway keeps one message per instrument in flight (so that a resend never lands after
// a later record of its instrument): its rate grows with the number of instruments, so the
// throughput is measured for 100 and for 1000 instruments (--stocks N: that one only).
//
//   gateway_bench [--records N] [--stocks N] [--rate R] [--seconds S]
#include <dlfcn.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gateway_payload.h"
#include "quote_front.h"
#include "quote_walk.h"
#include "qzcom/packet/packet_head.h"

// Declared so that posix_spawnp can pass this process's environment on to nats-server and the
// gateway.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace gw = velmor_gateway;

// Monotonic nanoseconds from steady_clock; only the difference between two readings means
// anything, such as a push stamp against a consumer arrival.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Checks cond, then sleeps 2 ms, until cond is true or the deadline has passed; returns whether
// cond became true. cond is called at least once, even when seconds is zero.
bool WaitFor(const std::function<bool()>& cond, double seconds) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    while (!cond()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Binds a loopback TCP socket to port 0 so the kernel picks an unused port, reads the number back,
// closes the socket and returns it for nats-server to listen on.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// args is taken by value so argv can point into the strings' own writable buffers, which live
// until posix_spawnp returns. The child's stdout is opened on out in append mode and stderr is
// duplicated onto it, so both go to one log. Returns -1 when the spawn fails.
pid_t Spawn(std::vector<std::string> args, const std::string& out) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0], so a bare "nats-server" is enough.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Sends sig, then blocks in waitpid until the child is reaped. Returns its exit code if it exited
// normally, and -1 if it died from a signal or pid is not positive.
int Stop(pid_t pid, int sig) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- the front's writes: the time each data push was handed to the kernel ----------------

struct WriteProbe {
    // Gate read by the send() hook; bytes are parsed only while it is true, which is only during
    // the latency phase.
    std::atomic<bool> on{false};
    // The front's listening port, which IsServerSide uses to recognise the front's accepted
    // socket.
    std::atomic<int> port{0};
    // The first socket that matches is cached here; after that only this descriptor is parsed.
    std::atomic<int> server_fd{-1};
    // Send time per push index; it must be sized before on is set, because the hook writes into
    // it.
    std::vector<int64_t> stamps;
    // Number of complete push packets seen, including any that no longer fit in stamps.
    std::atomic<uint64_t> pushes{0};
    // Header bytes gathered across send() calls; ProbeBytes copies up to kPacketHeadSize bytes
    // into it.
    char head[64];
    size_t head_have = 0;
    // Body bytes of the current packet still to be skipped.
    uint64_t body_left = 0;
    // Whether the current packet is a data push, meaning type 3 with def 0 in its header.
    bool in_push = false;
};
// The send() override can reach its state only through a global.
WriteProbe g_probe;

// Runs the front's outgoing byte stream through a packet parser whose state survives between
// calls, so a header or body split over several send() calls is handled. For each packet it
// gathers header bytes, reads the total length, then skips the body. When a push packet ends, its
// stamp is the `when` of the send() call that carried its last bytes.
void ProbeBytes(const char* p, size_t n, int64_t when) {
    WriteProbe& g = g_probe;
    while (n > 0) {
        if (g.body_left == 0 && g.head_have < qzbaselib::kPacketHeadSize) {
            const size_t take = std::min(n, qzbaselib::kPacketHeadSize - g.head_have);
            std::memcpy(g.head + g.head_have, p, take);
            g.head_have += take;
            p += take;
            n -= take;
            // The header is still incomplete; the rest comes with a later send().
            if (g.head_have < qzbaselib::kPacketHeadSize) return;
            const uint32_t len = qzbaselib::HeadGetLen(g.head);
            g.in_push = qzbaselib::HeadGetType(g.head) == 3 && qzbaselib::HeadGetDef(g.head) == 0;
            // The length includes the header. A length no larger than the header means no body, so
            // the packet ends right after the header.
            g.body_left = len > qzbaselib::kPacketHeadSize ? len - qzbaselib::kPacketHeadSize : 0;
        }
        const size_t take = std::min<uint64_t>(n, g.body_left);
        p += take;
        n -= take;
        g.body_left -= take;
        if (g.body_left == 0) {
            if (g.in_push) {
                const uint64_t k = g.pushes.load(std::memory_order_relaxed);
                // Pushes beyond the capacity of stamps are still counted but not stamped.
                if (k < g.stamps.size()) g.stamps[k] = when;
                g.pushes.store(k + 1, std::memory_order_release);
            }
            // Resets for the next packet; the loop goes on with any bytes of this send() that
            // remain.
            g.head_have = 0;
            g.in_push = false;
        }
    }
}

// Matches a socket whose local IPv4 port is the front's listening port and that has a peer, which
// picks out the front's end of a connection. Sockets this process opens to nats-server have other
// local ports and are rejected. Once one matches, its number is cached and every later call only
// compares against it.
bool IsServerSide(int fd) {
    const int known = g_probe.server_fd.load(std::memory_order_relaxed);
    if (known >= 0) return fd == known;
    sockaddr_in a{}, peer{};
    socklen_t alen = sizeof a, plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.sin_family != AF_INET)
        return false;
    if (ntohs(a.sin_port) != g_probe.port.load() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
        return false;
    g_probe.server_fd.store(fd);
    return true;
}

// ---- NATS helpers ------------------------------------------------------------------------

struct Nats {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    // If the connection fails, nc and js both stay null, so callers test js, as main's readiness
    // probe does. max_pending caps the number of asynchronous publishes awaiting acknowledgement.
    explicit Nats(const std::string& url, int64_t max_pending = 4096) {
        if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return;
        jsOptions o;
        jsOptions_Init(&o);
        o.PublishAsync.MaxPending = max_pending;
        natsConnection_JetStream(&js, nc, &o);
    }
    ~Nats() {
        if (js) jsCtx_Destroy(js);
        if (nc) natsConnection_Destroy(nc);
    }
    // Returns 0 when the stream info cannot be fetched, for example before the gateway has created
    // the stream. GatewayThroughput reads that as nothing stored yet.
    uint64_t StreamMsgs(const char* stream = "VELMOR_MD") {
        jsStreamInfo* si = nullptr;
        if (js_GetStreamInfo(&si, js, stream, nullptr, nullptr) != NATS_OK) return 0;
        const uint64_t n = si->State.Msgs;
        jsStreamInfo_Destroy(si);
        return n;
    }
};

struct Options {
    // Records the front sends flat out in each throughput run.
    long long records = 200000;
    int stocks = 0;  // 0: 100 and 1000
    // Records per second the front is paced at in the latency phase.
    double rate = 50000;
    // Length of the paced latency phase in seconds.
    double seconds = 4;
};

struct Env {
    // dir ends with '/', so file names are appended directly; pw is the path of the gateway's
    // password file.
    std::string dir, nats_url, pw;
    pid_t nats = -1;
};

// Starts the gateway executable against the front with account 1001 and the password file, large
// queue and per-subject limits, and progress and status intervals of 3600 seconds, longer than any
// run here. stream_extra is appended as one more argument when it is not null; every caller here
// passes null.
pid_t StartGateway(const Env& env, int front_port, const char* stream_extra) {
    std::vector<std::string> args = {VELMOR_GATEWAY_EXE,
                                     "--front",
                                     "tcp://127.0.0.1:" + std::to_string(front_port),
                                     "--account",
                                     "1001",
                                     "--password-file",
                                     env.pw,
                                     "--nats",
                                     env.nats_url,
                                     "--stock-exchanges",
                                     "SZ",
                                     "--max-per-subject",
                                     "1000000",
                                     "--max-queue-records",
                                     "1000000",
                                     "--max-queue-bytes",
                                     "2000000000",
                                     "--progress-interval",
                                     "3600",
                                     "--status-interval",
                                     "3600"};
    if (stream_extra != nullptr) args.push_back(stream_extra);
    return Spawn(args, env.dir + "gateway.log");
}

// Options shared by both phases: account 1001 with the password that main writes to the password
// file, stocks only (o.stocks per exchange), 10 records per push, and a backlog of 64 << 20 =
// 67,108,864.
quotefront::FrontOptions FrontOptions(const Options& o) {
    quotefront::FrontOptions f;
    f.accounts["1001"] = "123456";
    f.log_requests = false;
    f.log_stream_stats = false;
    f.universe.stocks_per_exchange = o.stocks;
    f.universe.options_per_exchange = 0;
    f.records_per_push = 10;
    f.max_backlog = 64 << 20;
    return f;
}

// Records per second of the gateway, and the size of a payload it published.
double GatewayThroughput(const Env& env, const Options& o, size_t* payload_size, uint64_t* stored) {
    quotefront::FrontOptions f = FrontOptions(o);
    // The front sends this many records as fast as it can.
    f.flat_out_records = o.records;
    quotefront::QuoteFront front(f);
    std::string error;
    if (!front.Start(&error)) {
        std::fprintf(stderr, "front: %s\n", error.c_str());
        return 0;
    }
    // Connecting before the gateway starts lets polling begin at once.
    Nats n(env.nats_url);
    const pid_t gwpid = StartGateway(env, front.Port(), nullptr);
    // One snapshot per stock plus every flat-out record. For example, 100 stocks and 200,000
    // records give 200,100 messages.
    const uint64_t total = static_cast<uint64_t>(o.stocks) + static_cast<uint64_t>(o.records);
    int64_t first_ns = 0;
    // first_ns is set by the first poll that sees any stored message, so the clock starts at the
    // first message stored, not at the gateway's launch. After 120 s it gives up, and the rate
    // then covers what was stored by then.
    WaitFor(
        [&] {
            const uint64_t m = n.StreamMsgs();
            if (m > 0 && first_ns == 0) first_ns = NowNs();
            return m >= total;
        },
        120);
    const int64_t end_ns = NowNs();
    *stored = n.StreamMsgs();
    natsMsg* last = nullptr;
    // The last message on one subject gives the payload size. If this call fails, payload_size is
    // left as it was, and main then falls back to 320.
    if (js_GetLastMsg(&last, n.js, "VELMOR_MD", "velmor.md.stock.SZ.000001", nullptr, nullptr) ==
        NATS_OK) {
        *payload_size = static_cast<size_t>(natsMsg_GetDataLength(last));
        natsMsg_Destroy(last);
    }
    Stop(gwpid, SIGTERM);
    front.Stop();
    // Deleting the stream leaves it empty for the yardstick and the next run.
    js_DeleteStream(n.js, "VELMOR_MD", nullptr, nullptr);
    // If nothing was stored, stored is 0 and the result is 0, whatever the elapsed time.
    const double secs = static_cast<double>(end_ns - first_ns) / 1e9;
    // Every stored message counts, snapshots included.
    return secs > 0 ? static_cast<double>(*stored) / secs : 0;
}

// libnats alone: the same number of payloads of the same size, asynchronous with acks.
double Yardstick(const Env& env, const Options& o, size_t payload_size) {
    Nats n(env.nats_url);
    // No gateway runs here, so the stream is created directly with subjects velmor.md.>, up to
    // 1,000,000 messages per subject and file storage. Publishing goes ahead even if the creation
    // call fails.
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {"velmor.md.>"};
    cfg.Name = "VELMOR_MD";
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.MaxMsgsPerSubject = 1000000;
    cfg.Storage = js_FileStorage;
    jsStreamInfo* si = nullptr;
    if (js_AddStream(&si, n.js, &cfg, nullptr, nullptr) == NATS_OK) jsStreamInfo_Destroy(si);
    std::vector<std::string> subs;
    // Subjects are named by index, not by stock code. Record k goes to subject k % N, so with 1000
    // stocks record 2500 goes to subject 500.
    for (int i = 0; i < o.stocks; ++i) subs.push_back("velmor.md.stock.SZ." + std::to_string(i));
    const std::string payload(payload_size, 'x');
    const int64_t start = NowNs();
    for (long long k = 0; k < o.records; ++k) {
        const std::string& s = subs[static_cast<size_t>(k) % subs.size()];
        // A publish that returns NATS_TIMEOUT is retried until it is accepted; any other error
        // drops that record.
        while (js_PublishAsync(n.js, s.c_str(), payload.data(), static_cast<int>(payload.size()),
                               nullptr) == NATS_TIMEOUT) {
        }
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    // Waits up to 60,000 ms for all outstanding acknowledgements before the clock stops, so the
    // rate covers acknowledged messages; the result of the wait is not checked.
    js_PublishAsyncComplete(n.js, &po);
    const int64_t end = NowNs();
    js_DeleteStream(n.js, "VELMOR_MD", nullptr, nullptr);
    // The rate covers publishing and acknowledgement only; stream creation happened before start.
    return static_cast<double>(o.records) / (static_cast<double>(end - start) / 1e9);
}

struct LatencyState {
    std::vector<size_t> pos_of;              // universe index -> position in the selection
    std::map<std::string, size_t> index_of;  // subject -> position in the selection
    // The number of selected instruments, which is the stride from a per-subject sequence number
    // to a stream record index.
    size_t n = 0;
    std::vector<int64_t> arrived;  // per stream record k: when the consumer had it
    // Every delivered message is counted, including snapshots and messages that fail to decode.
    std::atomic<uint64_t> count{0};
};

// Called on the subscription's delivery thread; the time is taken on entry, before decoding.
// Messages that fail to decode, carry seq 1 or have an unknown subject are counted but not timed.
// For example, with n = 1000, seq 5 at position 7 gives k = 3 × 1000 + 7 = 3007.
void OnLatencyMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    const int64_t now = NowNs();
    auto* st = static_cast<LatencyState*>(closure);
    gw::QuoteMessage m;
    std::string error;
    if (gw::Decode(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)), &m,
                   &error) &&
        m.seq >= 2) {
        auto it = st->index_of.find(natsMsg_GetSubject(msg));
        if (it != st->index_of.end()) {
            // Per-subject message 1 is the subscription's snapshot; message q >= 2 is stream
            // record (q - 2) * n + position.
            const uint64_t k = (m.seq - 2) * st->n + it->second;
            if (k < st->arrived.size()) st->arrived[k] = now;
        }
    }
    st->count.fetch_add(1, std::memory_order_relaxed);
    // The callback owns msg and must destroy it.
    natsMsg_Destroy(msg);
}

std::vector<double> Latency(const Env& env, const Options& o) {
    std::vector<double> out;
    quotefront::FrontOptions f = FrontOptions(o);
    // push_rate paces the front at o.rate records per second instead of flat out.
    f.push_rate = o.rate;
    quotefront::QuoteFront front(f);
    std::string error;
    if (!front.Start(&error)) return out;
    std::vector<size_t> sel;
    // Position j in sel is the per-subject position that OnLatencyMsg adds to the stream index.
    front.SelectForCondition("((getstring(599) == 'SZ') && (getlong(719) < 1000000))", sel);
    LatencyState st;
    st.n = sel.size();
    const quotefront::Universe& u = front.GetUniverse();
    for (size_t j = 0; j < sel.size(); ++j) {
        st.index_of["velmor.md.stock.SZ." + u.BaseAt(sel[j]).code] = j;
    }
    // Sized for rate × (seconds + 30) records: 50,000 × 34 = 1,700,000 at the defaults. Records
    // beyond that are not timed.
    const size_t records = static_cast<size_t>(o.rate * (o.seconds + 30));
    st.arrived.assign(records, 0);
    // One stamp per push of 10 records, so 170,001 entries at the defaults. Both arrays are sized
    // before on is set.
    g_probe.stamps.assign(records / 10 + 1, 0);
    // port is stored before on, so the hook can recognise the front's socket from its first parsed
    // write.
    g_probe.port.store(front.Port());
    g_probe.on.store(true);

    Nats n(env.nats_url);
    const pid_t gwpid = StartGateway(env, front.Port(), nullptr);
    natsSubscription* sub = nullptr;
    // Retries the subscription for up to 30 s until the gateway has created the stream. The
    // ordered consumer delivers everything from the stream's start, snapshots included.
    WaitFor(
        [&] {
            jsSubOptions so;
            jsSubOptions_Init(&so);
            so.Stream = "VELMOR_MD";
            so.Ordered = true;
            so.Config.DeliverPolicy = js_DeliverAll;
            if (js_Subscribe(&sub, n.js, "velmor.md.>", &OnLatencyMsg, &st, nullptr, &so,
                             nullptr) == NATS_OK)
                return true;
            sub = nullptr;
            return false;
        },
        30);
    // At the defaults this waits for 200,000 delivered messages, for at most 4 × 4 + 30 = 46 s.
    const double want = o.rate * o.seconds;
    WaitFor([&] { return static_cast<double>(st.count.load()) >= want; }, o.seconds * 4 + 30);
    // Stamping stops before the gateway and the front are torn down.
    g_probe.on.store(false);
    Stop(gwpid, SIGTERM);
    if (sub != nullptr) natsSubscription_Destroy(sub);
    front.Stop();
    js_DeleteStream(n.js, "VELMOR_MD", nullptr, nullptr);
    const uint64_t pushes = g_probe.pushes.load();
    // The first half second warms the path up.
    const size_t warm = static_cast<size_t>(o.rate / 2);
    // Record k belongs to push k / 10, since FrontOptions sets 10 records per push; for example, k
    // = 25,013 belongs to push 2,501. Only pushes the probe completed are used, and records
    // missing either time are skipped. Results are in microseconds.
    for (size_t k = warm; k < records && k / 10 < pushes; ++k) {
        if (st.arrived[k] == 0 || g_probe.stamps[k / 10] == 0) continue;
        out.push_back(static_cast<double>(st.arrived[k] - g_probe.stamps[k / 10]) / 1000.0);
    }
    return out;
}

}  // namespace

// Every send() of this process goes through here; the front's pushes are stamped.
extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
    using SendFn = ssize_t (*)(int, const void*, size_t, int);
    // This definition replaces send for the whole process, libnats and the in-process front
    // included. The next definition, normally libc's, is looked up once on the first call.
    static const SendFn real = reinterpret_cast<SendFn>(::dlsym(RTLD_NEXT, "send"));
    // The time is taken before the real call, so a push is stamped when it was handed to the
    // kernel.
    const int64_t start = NowNs();
    const ssize_t w = real(fd, buf, n, flags);
    // Only the w bytes actually written are parsed, which keeps the parser in step across partial
    // writes.
    if (w > 0 && g_probe.on.load(std::memory_order_relaxed) && IsServerSide(fd)) {
        ProbeBytes(static_cast<const char*>(buf), static_cast<size_t>(w), start);
    }
    return w;
}

int main(int argc, char** argv) {
    Options o;
    // Arguments are read in pairs. A lone trailing argument is ignored, and a value that is not a
    // number converts to 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--records")
            o.records = std::atoll(argv[i + 1]);
        else if (a == "--stocks")
            o.stocks = std::atoi(argv[i + 1]);
        else if (a == "--rate")
            o.rate = std::atof(argv[i + 1]);
        else if (a == "--seconds")
            o.seconds = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr,
                         "usage: gateway_bench [--records N] [--stocks N] [--rate R] "
                         "[--seconds S]\n");
            return 2;
        }
    }
    // Ignoring SIGPIPE makes a write to a closed socket return an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    Env env;
    // mkdtemp replaces the XXXXXX in tmpl itself.
    char tmpl[] = "/tmp/velmor_gwbench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    env.dir = std::string(tmpl) + "/";
    env.pw = env.dir + "pw";
    // The password of account 1001 in FrontOptions.
    std::ofstream(env.pw) << "123456\n";
    const int port = FreePort();
    env.nats_url = "nats://127.0.0.1:" + std::to_string(port);
    // nats-server with JetStream, bound to loopback on the chosen port, storing under the
    // temporary directory.
    env.nats = Spawn({"nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd",
                      env.dir + "js"},
                     env.dir + "nats.log");
    // Each try opens a fresh connection. The server counts as up only when a JetStream
    // account-info request succeeds within 20 s.
    const bool up = WaitFor(
        [&] {
            Nats n(env.nats_url);
            jsAccountInfo* ai = nullptr;
            if (n.js == nullptr || js_GetAccountInfo(&ai, n.js, nullptr, nullptr) != NATS_OK)
                return false;
            jsAccountInfo_Destroy(ai);
            return true;
        },
        20);
    if (!up) {
        std::fprintf(stderr, "nats-server did not start (is it installed?)\n");
        Stop(env.nats, SIGKILL);
        return 1;
    }
    std::printf("gateway_bench: nats-server on %s, quote-front in process\n", env.nats_url.c_str());
    const std::vector<int> counts =
        o.stocks > 0 ? std::vector<int>{o.stocks} : std::vector<int>{100, 1000};
    for (int stocks : counts) {
        // Each run works on its own copy, so the per-run stock count does not change o.
        Options run = o;
        run.stocks = stocks;
        size_t payload = 0;
        uint64_t stored = 0;
        const double gw_rate = GatewayThroughput(env, run, &payload, &stored);
        std::printf(
            "%d SZ stocks: gateway %llu records stored (%lld flat out, 10 per push, "
            "+ snapshots), payload %zu bytes: %.0f records/s\n",
            stocks, static_cast<unsigned long long>(stored), run.records, payload, gw_rate);
        // 320 bytes is used when the gateway's payload size could not be read.
        const double yard = Yardstick(env, run, payload > 0 ? payload : 320);
        std::printf(
            "%d SZ stocks: yardstick libnats js_PublishAsync, %lld payloads of %zu "
            "bytes over %d subjects, acknowledged: %.0f msgs/s\n",
            stocks, run.records, payload, stocks, yard);
        // A percentage: 120,000 records/s against 200,000 msgs/s gives 60.0 %, which meets the
        // goal.
        const double ratio = yard > 0 ? gw_rate / yard * 100 : 0;
        std::printf("%d SZ stocks: ratio gateway / yardstick %.1f %%  (goal >= 50 %%: %s)\n",
                    stocks, ratio, ratio >= 50 ? "MET" : "NOT MET");
        std::fflush(stdout);
    }
    // When no --stocks was given, the latency phase uses 1000 stocks.
    if (o.stocks == 0) o.stocks = 1000;

    std::vector<double> lat = Latency(env, o);
    std::sort(lat.begin(), lat.end());
    if (lat.empty()) {
        std::printf("latency: no samples\n");
    } else {
        // Takes the sample at index floor(q × size), capped at the last one; with 1000 samples,
        // p99 is index 990.
        auto at = [&](double q) {
            return lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))];
        };
        std::printf(
            "latency quote-front send -> consumer callback at %.0f records/s: p50 %.0f us, "
            "p99 %.0f us, max %.0f us (%zu samples)\n",
            o.rate, at(0.5), at(0.99), lat.back(), lat.size());
    }
    Stop(env.nats, SIGTERM);
    std::error_code ec;
    // The error_code overload ignores any failure to remove the directory.
    std::filesystem::remove_all(env.dir, ec);
    return 0;
}
