// End-to-end quote path: an application of libVelmorMdApi.so against a
// quote-front child process streaming flat out over loopback. Prints, each
// beside its yardstick measured in the same run and its goal:
//   0. marginal memory per cached instrument (10,000 -> 100,000);
//   1. records/s delivered to OnStockMarketData (1 and 10 records per push,
//      AsyncRecvCallback on and off, API log on and off) beside a bare
//      buffered-recv-and-slice loop reading the same push packets, with the
//      library's CPU time per record and heap allocations per record;
//   2. the worst heap allocations per delivered record in steady state
//      (every thread of this process; the server is another process);
//   3. records/s with compressed pushes, and the inflate step alone against
//      zlib's on the same push bodies;
//   4. resident memory sampled over a long stream (10 M records), every
//      shape (--long-async / --long-log pick one, at 10 per push);
//   5. latency from the front's write to callback entry beside a bare
//      loopback write -> recv of the same packets;
//   6. with MaxQueuedQuotes = 10000 and a 1 ms callback: resident memory,
//      records conflated, and whether the latest state of every instrument
//      was delivered.
// CPU per record is the CPU time of the library's threads (every thread
// but the main one) from their own CPU clocks between two marks of a run.
// The program loads a private copy of the library from a directory of its
// own, so that the configuration file beside it (read when the first API
// object is created) belongs to this run.
//   e2e_quote_bench [--records N] [--long N] [--long-async on|off] [--long-log on|off]
//                   [--latency-rate R] [--latency-seconds S] [--latency-async on|off]
//                   [--conflate-records N]
//                   [--only P,async,log]   (one throughput shape, e.g. 10,on,off)
//                   [--only latency|memory|memory-sync|long]  (that section alone;
//                                          memory-sync: with AsyncRecvCallback off)
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "VelmorMdApi/meriq_md_api.h"
#include "push_packet.h"
#include "quote_front.h"
#include "quote_walk.h"
#include "qzcom/packet/packet_head.h"
#include "support/heap_counter.h"
#include "support/inflate_compare.h"
#include "universe.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// ---- the library copy ------------------------------------------------------

class Library {
public:
    bool Load() {
        char tmpl[] = "/tmp/velmor_e2e_bench_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return false;
        m_dir = std::string(tmpl) + "/";
        const std::string copy = m_dir + "libVelmorMdApi.so.1";
        std::error_code ec;
        std::filesystem::copy_file(VELMOR_MD_API_SO, copy, ec);
        if (ec) {
            std::fprintf(stderr, "copy of the library failed: %s\n", ec.message().c_str());
            return false;
        }
        void* handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
            return false;
        }
        m_create = reinterpret_cast<MERIQSECMdApi* (*)(const char*)>(
            ::dlsym(handle, "_ZN13MERIQSECMdApi16CreateMERIQMdApiEPKc"));
        return m_create != nullptr;
    }
    ~Library() {
        std::error_code ec;
        // VELMOR_BENCH_KEEP_LIB keeps the copy for a profiler's symbols.
        if (!m_dir.empty() && std::getenv("VELMOR_BENCH_KEEP_LIB") == nullptr)
            std::filesystem::remove_all(m_dir, ec);
    }
    // extra: more lines of the [VelmorMdApi] section.
    // VELMOR_BENCH_CONFIG: more lines of the section for every run (e.g.
    // "DeliverySpinMicros=30"), to compare settings.
    void Config(bool async, const std::string& extra = "") const {
        const char* more = std::getenv("VELMOR_BENCH_CONFIG");
        std::ofstream(m_dir + "VelmorMdApi.ini", std::ios::trunc)
            << "[VelmorMdApi]\nAsyncRecvCallback=" << (async ? "true" : "false")
            << "\nAsyncCBThr=1\nQueryRealtimeData=false\n"
            << extra << (more != nullptr ? std::string(more) + "\n" : std::string())
            << "[FixApi]\nWriteLog=false\n";
    }
    // With the API log (the default an application gets with a log
    // directory) or without it (no directory).
    MERIQSECMdApi* Create(bool api_log = true) const {
        return m_create(api_log ? (m_dir + "log/").c_str() : nullptr);
    }

private:
    std::string m_dir;
    MERIQSECMdApi* (*m_create)(const char*) = nullptr;
};

// ---- the quote-front child ---------------------------------------------------

class Front {
public:
    bool Start(const std::vector<std::string>& extra) {
        int out[2];
        if (::pipe(out) != 0) return false;
        std::vector<std::string> args = {QUOTE_FRONT_BIN,     "--listen",    "127.0.0.1:0",
                                         "--account",         "1001:123456", "--no-request-log",
                                         "--no-stream-stats", "--push-rate", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::chdir("/tmp");
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[256];
        while (m_port == 0) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            const size_t at = text.find("(port ");
            if (at != std::string::npos && text.find(')', at) != std::string::npos) {
                m_port = std::atoi(text.c_str() + at + 6);
            }
        }
        m_out = out[0];  // kept open so the child never writes to a closed pipe
        return m_port != 0;
    }
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
        m_pid = -1;
        m_out = -1;
        m_port = 0;
    }
    ~Front() { Stop(); }
    std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
};

long RssKb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of every thread of this process but the main one (the library's
// threads: the connection's receive thread, "market_data_proc",
// "async_msg_proc", the log's flush thread), read from each thread's own CPU
// clock: what the library spends, whatever the simulator does on the other
// core. By thread name as well, for the breakdown.
struct ThreadCpu {
    int64_t total_ns = 0;
    std::map<std::string, int64_t> by_name;
};

ThreadCpu LibraryThreadCpu() {
    ThreadCpu r;
    const pid_t main_tid = ::getpid();
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return r;
    while (dirent* e = ::readdir(d)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid <= 0 || tid == main_tid) continue;
        // The per-thread CPU clock of a thread of this process, by its id.
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
        timespec ts{};
        if (::clock_gettime(clock, &ts) != 0) continue;
        const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        char name[64] = {};
        std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm")
            .getline(name, sizeof name);
        r.total_ns += ns;
        r.by_name[name] += ns;
    }
    ::closedir(d);
    return r;
}

// ---- the application ---------------------------------------------------------

class Spi : public MERIQSECMdSpi {
public:
    void OnFrontConnected() override { connected.store(true); }
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField*,
                                 MERIQSECRspInfoField* e) override {
        if (e != nullptr && e->errorID != 0) sub_error.store(e->errorID);
        subscribed.store(true);
    }
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        const uint64_t n = count.load(std::memory_order_relaxed) + 1;
        count.store(n, std::memory_order_relaxed);
        sink += d->sharedData.latestPrice;
        if (n == 1) first = Clock::now();
        if (n == mark_a) {
            allocs_a = benchsupport::ProcessHeapAllocs();
            cpu_a = LibraryThreadCpu();
            allocs_a_end = benchsupport::ProcessHeapAllocs();
        }
        if (n == mark_b) {
            allocs_b = benchsupport::ProcessHeapAllocs();
            cpu_b = LibraryThreadCpu();
        }
        if (n == target) {
            last = Clock::now();
            done.store(true, std::memory_order_release);
        }
    }

    std::atomic<bool> connected{false}, subscribed{false}, done{false};
    std::atomic<int> sub_error{0};
    std::atomic<uint64_t> count{0};
    uint64_t target = 0, mark_a = 0, mark_b = 0;
    uint64_t allocs_a = 0, allocs_b = 0, allocs_a_end = 0;
    ThreadCpu cpu_a, cpu_b;
    Clock::time_point first, last;
    double sink = 0;
};

template <class Pred>
bool WaitUntil(Pred pred, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct RunResult {
    bool ok = false;
    uint64_t delivered = 0;
    double rate = 0;  // records/s from the first to the last record
    double allocs_per_record = -1;
    double cpu_ns_per_record = -1;  // library threads, from their CPU clocks
    std::map<std::string, double> cpu_ns_by_thread;
    long rss_before_kb = 0, rss_after_kb = 0;
    std::vector<long> rss_samples_kb;
};

// One run: a front streaming `records` records flat out, one API object
// subscribing to whole exchanges, records counted until the last arrives.
RunResult Run(const Library& lib, bool async, int per_push, uint64_t records, bool compress,
              int stocks, const std::vector<const char*>& exchanges, uint64_t rss_every = 0,
              bool api_log = true) {
    RunResult r;
    std::vector<std::string> args = {
        "--stocks",           std::to_string(stocks),
        "--options",          "0",
        "--flat-out",         std::to_string(records / exchanges.size()),
        "--records-per-push", std::to_string(per_push)};
    if (compress) args.push_back("--compress-pushes");
    Front front;
    if (!front.Start(args)) {
        std::fprintf(stderr, "quote-front did not start\n");
        return r;
    }
    lib.Config(async);
    Spi spi;
    spi.target = records / exchanges.size() * exchanges.size();
    spi.mark_a = spi.target / 4;
    spi.mark_b = spi.target / 4 * 3;
    MERIQSECMdApi* api = lib.Create(api_log);
    if (api == nullptr || api->Init(front.Url().c_str(), &spi) != 0 ||
        !WaitUntil([&] { return spi.connected.load(); }, 10)) {
        std::fprintf(stderr, "no connection\n");
        if (api != nullptr) api->Release();
        return r;
    }
    ::malloc_trim(0);
    r.rss_before_kb = RssKb();
    int id = 1;
    for (const char* ex : exchanges) {
        char e[8];
        std::snprintf(e, sizeof e, "%s", ex);
        api->SubscribeStockMarketDataByExchange(e, id++);
    }
    const double limit = 120;
    const auto end = Clock::now() + std::chrono::duration<double>(limit);
    uint64_t next_sample = rss_every;
    while (!spi.done.load(std::memory_order_acquire) && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rss_every != 0 ? 2 : 5));
        if (rss_every != 0 && spi.count.load(std::memory_order_relaxed) >= next_sample) {
            r.rss_samples_kb.push_back(RssKb());
            next_sample += rss_every;
        }
    }
    // What is still arriving (the current quotes a subscription may start
    // with) has arrived once the count stays put for 200 ms; freed memory
    // goes back to the system before resident memory is read.
    for (uint64_t seen = ~uint64_t{0}; seen != spi.count.load();) {
        seen = spi.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::malloc_trim(0);
    r.rss_after_kb = RssKb();
    r.delivered = spi.count.load();
    r.ok = spi.done.load();
    if (r.ok && spi.target > 1)
        r.rate = static_cast<double>(spi.target - 1) / Seconds(spi.first, spi.last);
    if (r.ok && spi.mark_b > spi.mark_a) {
        // The sampling's own allocations (reading /proc) are left out.
        r.allocs_per_record =
            static_cast<double>(spi.allocs_b - spi.allocs_a - (spi.allocs_a_end - spi.allocs_a)) /
            static_cast<double>(spi.mark_b - spi.mark_a);
        const double span = static_cast<double>(spi.mark_b - spi.mark_a);
        r.cpu_ns_per_record = static_cast<double>(spi.cpu_b.total_ns - spi.cpu_a.total_ns) / span;
        for (const auto& [name, ns] : spi.cpu_b.by_name) {
            auto it = spi.cpu_a.by_name.find(name);
            const int64_t before = it != spi.cpu_a.by_name.end() ? it->second : 0;
            r.cpu_ns_by_thread[name] = static_cast<double>(ns - before) / span;
        }
    }
    api->Release();
    front.Stop();
    if (!r.ok) {
        std::fprintf(stderr, "run ended with %llu of %llu records (sub error %d)\n",
                     static_cast<unsigned long long>(r.delivered),
                     static_cast<unsigned long long>(spi.target), spi.sub_error.load());
    }
    return r;
}

// ---- a slow application with MaxQueuedQuotes ----------------------------------

class SlowSpi : public MERIQSECMdSpi {
public:
    void OnFrontConnected() override { connected.store(true); }
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Last& l = last[std::string(d->staticData.securityID)];
        l.volume = d->sharedData.tradeQty;
        l.time = d->sharedData.updateTime;
        count.fetch_add(1, std::memory_order_release);
    }
    struct Last {
        long long volume = 0;
        std::string time;
    };
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> count{0};
    std::map<std::string, Last> last;  // by code; only the delivering thread writes
};

struct ConflationResult {
    bool ok = false;
    uint64_t delivered = 0, sent = 0;
    long rss_growth_kb = 0;
    int instruments = 0, latest_right = 0;
};

// A flat-out stream of `records` records over `stocks` SH stocks to an
// application whose callback takes 1 ms, with MaxQueuedQuotes = limit.
ConflationResult ConflationRun(const Library& lib, uint64_t records, int stocks, int limit) {
    ConflationResult r;
    Front front;
    if (!front.Start({"--stocks", std::to_string(stocks), "--options", "0", "--flat-out",
                      std::to_string(records), "--records-per-push", "10"})) {
        return r;
    }
    lib.Config(true, "MaxQueuedQuotes=" + std::to_string(limit) + "\n");
    SlowSpi spi;
    MERIQSECMdApi* api = lib.Create(true);
    if (api == nullptr || api->Init(front.Url().c_str(), &spi) != 0 ||
        !WaitUntil([&] { return spi.connected.load(); }, 10)) {
        if (api != nullptr) api->Release();
        return r;
    }
    ::malloc_trim(0);
    const long before = RssKb();
    long peak = before;
    char sh[] = "SH";
    api->SubscribeStockMarketDataByExchange(sh, 1);
    // Until the queue has drained: no record for 300 ms once records came.
    const auto end = Clock::now() + std::chrono::seconds(120);
    uint64_t seen = 0;
    auto still = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        peak = std::max(peak, RssKb());
        const uint64_t n = spi.count.load(std::memory_order_acquire);
        if (n != seen) {
            seen = n;
            still = Clock::now();
        } else if (n > 0 && Seconds(still, Clock::now()) > 0.3) {
            break;
        }
    }
    api->Release();
    front.Stop();
    r.delivered = spi.count.load();
    r.rss_growth_kb = peak - before;
    // What the front sent last per instrument: its stream walked again.
    quotefront::UniverseConfig config;
    config.stocks_per_exchange = stocks;
    config.options_per_exchange = 0;
    quotefront::Universe universe(config);
    std::vector<size_t> sel;
    for (size_t i = 0; i < universe.Size(); ++i) {
        if (universe.BaseAt(i).exchange == "SH" &&
            universe.BaseAt(i).kind == quotefront::kKindStock)
            sel.push_back(i);
    }
    r.sent = records + sel.size();  // the stream and one snapshot each
    std::map<std::string, quotefront::Quote> sent_last;
    for (size_t i : sel) sent_last[universe.BaseAt(i).code] = universe.BaseAt(i).quote;
    quotefront::StreamWalker walker(universe, sel);
    for (uint64_t k = 0; k < records; ++k) {
        const quotefront::Instrument& in = walker.Next();
        sent_last[in.code] = in.quote;
    }
    r.instruments = static_cast<int>(sent_last.size());
    for (const auto& [code, q] : sent_last) {
        auto it = spi.last.find(code.substr(0, 10));
        if (it == spi.last.end()) continue;
        const int64_t t = q.update_time % 1000000000;
        char time[32];
        std::snprintf(time, sizeof time, "%02i:%02i:%02i.%03i", static_cast<int>(t / 10000000),
                      static_cast<int>(t / 100000 % 100), static_cast<int>(t / 1000 % 100),
                      static_cast<int>(t % 1000));
        if (it->second.volume == q.volume && it->second.time == time) ++r.latest_right;
    }
    r.ok = true;
    return r;
}

// ---- the yardstick -----------------------------------------------------------

// The push packets of a stream over the SH stocks of the default universe,
// `per_push` records each: what the front sends for one subscription.
std::vector<std::string> StreamPackets(int per_push, size_t packets) {
    quotefront::UniverseConfig config;
    config.options_per_exchange = 0;
    quotefront::Universe universe(config);
    std::vector<size_t> sel;
    for (size_t i = 0; i < universe.Size(); ++i) {
        if (universe.BaseAt(i).exchange == "SH") sel.push_back(i);
    }
    quotefront::StreamWalker walker(universe, sel);
    std::vector<std::string> out;
    for (size_t p = 0; p < packets; ++p) {
        std::string records;
        for (int k = 0; k < per_push; ++k) records += quotefront::EncodeQuoteRecord(walker.Next());
        out.push_back(quotefront::BuildPush("100088", "1", records, false));
    }
    return out;
}

// A writer thread sends the packets over loopback again and again; the
// reader recv()s into a 64 KiB buffer and slices packets by the header's
// len, counting records. Returns records/s.
double Yardstick(int per_push, uint64_t records) {
    const std::vector<std::string> packets = StreamPackets(per_push, 4096);
    std::string block;
    for (const std::string& p : packets) block += p;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t alen = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const uint64_t packets_wanted = records / static_cast<uint64_t>(per_push);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            size_t off = 0;
            while (off < block.size()) {
                const ssize_t n =
                    ::send(server, block.data() + off, block.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return;
                off += static_cast<size_t>(n);
            }
        }
    });
    std::vector<char> buf(65536);
    size_t have = 0;
    uint64_t got = 0;
    uint64_t sum = 0;
    Clock::time_point first;
    while (got < packets_wanted) {
        const ssize_t n = ::recv(client, buf.data() + have, buf.size() - have, 0);
        if (n <= 0) break;
        if (got == 0 && have == 0) first = Clock::now();
        have += static_cast<size_t>(n);
        size_t pos = 0;
        while (have - pos >= qzbaselib::kPacketHeadSize) {
            uint32_t len;
            std::memcpy(&len, buf.data() + pos + 2, sizeof len);
            if (len < qzbaselib::kPacketHeadSize || have - pos < len) break;
            sum += static_cast<unsigned char>(buf[pos + len - 1]);
            pos += len;
            ++got;
        }
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
    }
    const Clock::time_point last = Clock::now();
    stop.store(true);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    writer.join();
    ::close(client);
    ::close(server);
    if (sum == 1) std::printf(" ");
    return static_cast<double>(got * static_cast<uint64_t>(per_push)) / Seconds(first, last);
}

// ---- latency: server write -> callback entry -------------------------------

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// While the probe is on, every send() of this process on a socket bound to
// the probe port (the in-process quote front's side of the connection) is
// followed through its packets: when the last byte of a data push has been
// handed to the kernel, the time the send began is kept under the push's
// number.
struct WriteProbe {
    std::atomic<bool> on{false};
    std::atomic<int> port{0};
    std::atomic<int> server_fd{-1};
    std::vector<int64_t> stamps;  // per data push, in order
    std::atomic<uint64_t> pushes{0};
    // Packet parse state across sends (one connection, one writer thread).
    char head[64];
    size_t head_have = 0;
    uint64_t body_left = 0;
    bool in_push = false;
};
WriteProbe g_probe;

void ProbeBytes(const char* p, size_t n, int64_t when) {
    WriteProbe& g = g_probe;
    while (n > 0) {
        if (g.body_left == 0 && g.head_have < qzbaselib::kPacketHeadSize) {
            const size_t take = std::min(n, qzbaselib::kPacketHeadSize - g.head_have);
            std::memcpy(g.head + g.head_have, p, take);
            g.head_have += take;
            p += take;
            n -= take;
            if (g.head_have < qzbaselib::kPacketHeadSize) return;
            const uint32_t len = qzbaselib::HeadGetLen(g.head);
            g.in_push = qzbaselib::HeadGetType(g.head) == 3 && qzbaselib::HeadGetDef(g.head) == 0;
            g.body_left = len > qzbaselib::kPacketHeadSize ? len - qzbaselib::kPacketHeadSize : 0;
        }
        const size_t take = std::min<uint64_t>(n, g.body_left);
        p += take;
        n -= take;
        g.body_left -= take;
        if (g.body_left == 0) {
            if (g.in_push) {
                const uint64_t k = g.pushes.load(std::memory_order_relaxed);
                if (k < g.stamps.size()) g.stamps[k] = when;
                g.pushes.store(k + 1, std::memory_order_release);
            }
            g.head_have = 0;
            g.in_push = false;
        }
    }
}

bool IsServerSide(int fd) {
    const int known = g_probe.server_fd.load(std::memory_order_relaxed);
    if (known >= 0) return fd == known;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.sin_family != AF_INET)
        return false;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // The listener's port on the local end, and a connected peer: the
    // front's side of a client connection.
    if (ntohs(a.sin_port) != g_probe.port.load() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
        return false;
    g_probe.server_fd.store(fd);
    return true;
}

struct Percentiles {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

Percentiles Summarize(std::vector<double> us) {
    Percentiles r;
    if (us.empty()) return r;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
    };
    r.p50 = at(0.50);
    r.p99 = at(0.99);
    r.p999 = at(0.999);
    r.max = us.back();
    return r;
}

class LatencySpi : public MERIQSECMdSpi {
public:
    explicit LatencySpi(size_t n) : stamps(n, 0), volumes(n, 0) {}
    void OnFrontConnected() override { connected.store(true); }
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        const int64_t now = NowNs();
        const uint64_t k = count.load(std::memory_order_relaxed);
        if (k < stamps.size()) {
            stamps[k] = now;
            volumes[k] = d->sharedData.tradeQty;
        }
        count.store(k + 1, std::memory_order_release);
    }
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> count{0};
    std::vector<int64_t> stamps;
    std::vector<long long> volumes;  // traded volume: tells the stream's records apart
};

// The API against an in-process front pacing one record per push at
// `rate` records/s; microseconds from the send of push k to the entry of
// the callback of record k, after `warm` records.
std::vector<double> ApiLatency(const Library& lib, double rate, size_t n, size_t warm, bool async,
                               int per_push, bool api_log) {
    std::vector<double> out;
    quotefront::FrontOptions options;
    options.accounts = {{"1001", "123456"}};
    options.log_requests = false;
    options.log_stream_stats = false;
    options.universe.options_per_exchange = 0;
    options.push_rate = rate;
    options.records_per_push = per_push;
    options.max_backlog = 64 << 20;
    quotefront::QuoteFront front(options);
    std::string err;
    std::vector<size_t> sel;  // the SH stocks: what the subscription streams
    if (front.Start(&err)) {
        const quotefront::Universe& u = front.GetUniverse();
        for (size_t i = 0; i < u.Size(); ++i) {
            if (u.BaseAt(i).exchange == "SH" && u.BaseAt(i).kind == quotefront::kKindStock)
                sel.push_back(i);
        }
    } else {
        std::fprintf(stderr, "front: %s\n", err.c_str());
        return out;
    }
    g_probe.stamps.assign(n, 0);
    g_probe.pushes.store(0);
    g_probe.head_have = 0;
    g_probe.body_left = 0;
    g_probe.server_fd.store(-1);
    g_probe.port.store(front.Port());
    g_probe.on.store(true);
    lib.Config(async);
    LatencySpi spi(n);
    MERIQSECMdApi* api = lib.Create(api_log);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(front.Port());
    if (api != nullptr && api->Init(url.c_str(), &spi) == 0 &&
        WaitUntil([&] { return spi.connected.load(); }, 10)) {
        char sh[] = "SH";
        api->SubscribeStockMarketDataByExchange(sh, 1);
        WaitUntil([&] { return spi.count.load() >= n; }, 10 + static_cast<double>(n) / rate * 3);
    }
    g_probe.on.store(false);
    if (api != nullptr) api->Release();
    front.Stop();
    // Records delivered before the stream's first push (the current quotes
    // a subscription may start with) are skipped: record 0 of the stream is
    // found by its content.
    quotefront::StreamWalker walker(front.GetUniverse(), sel);
    const long long first_volume = walker.Next().quote.volume;
    const size_t delivered = std::min<uint64_t>(spi.count.load(), n);
    size_t offset = 0;
    while (offset < delivered && spi.volumes[offset] != first_volume) ++offset;
    const size_t pushes = g_probe.pushes.load();
    // Record k of the stream came with push k / per_push.
    const size_t pp = static_cast<size_t>(per_push);
    for (size_t k = warm; k / pp < pushes && offset + k < delivered; ++k) {
        out.push_back(static_cast<double>(spi.stamps[offset + k] - g_probe.stamps[k / pp]) /
                      1000.0);
    }
    return out;
}

// The yardstick: the same push packets written one at a time at `rate`
// packets/s over a loopback connection (TCP_NODELAY, like the front) and
// read by a blocking recv loop that slices them; microseconds from the
// call of send to the packet's completion in the reader.
std::vector<double> BareLatency(double rate, size_t n, size_t warm, int per_push) {
    // Packets of per_push records at rate / per_push packets a second; one
    // figure per packet (every record of a packet completes with it).
    const std::vector<std::string> packets = StreamPackets(per_push, 4096);
    rate /= per_push;
    n /= static_cast<size_t>(per_push);
    warm /= static_cast<size_t>(per_push);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t alen = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<int64_t> sent(n, 0), recvd(n, 0);
    std::thread writer([&] {
        const int64_t start = NowNs();
        const double gap = 1e9 / rate;
        for (size_t i = 0; i < n; ++i) {
            const int64_t due = start + static_cast<int64_t>(gap * static_cast<double>(i));
            while (NowNs() < due) {
            }
            const std::string& p = packets[i % packets.size()];
            sent[i] = NowNs();
            size_t off = 0;
            while (off < p.size()) {
                const ssize_t w = ::send(server, p.data() + off, p.size() - off, MSG_NOSIGNAL);
                if (w <= 0) return;
                off += static_cast<size_t>(w);
            }
        }
    });
    std::vector<char> buf(65536);
    size_t have = 0, got = 0;
    while (got < n) {
        const ssize_t r = ::recv(client, buf.data() + have, buf.size() - have, 0);
        if (r <= 0) break;
        have += static_cast<size_t>(r);
        size_t pos = 0;
        while (have - pos >= qzbaselib::kPacketHeadSize) {
            const uint32_t len = qzbaselib::HeadGetLen(buf.data() + pos);
            if (len < qzbaselib::kPacketHeadSize || have - pos < len) break;
            if (got < n) recvd[got++] = NowNs();
            pos += len;
        }
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
    }
    writer.join();
    ::close(client);
    ::close(server);
    std::vector<double> out;
    for (size_t k = warm; k < got; ++k)
        out.push_back(static_cast<double>(recvd[k] - sent[k]) / 1000.0);
    return out;
}

// False when the file cannot be written whole.
bool WriteSamples(const std::string& path, const std::vector<double>& api,
                  const std::vector<double>& bare) {
    std::ofstream out(path, std::ios::trunc);
    out << "series,microseconds\n";
    for (double v : api) out << "api," << v << "\n";
    for (double v : bare) out << "yardstick," << v << "\n";
    out.close();
    return !out.fail();
}

const char* Met(bool met) { return met ? "MET" : "NOT MET"; }

}  // namespace

// Section 0: resident memory per cached instrument (each instrument
// delivered once), between 10,000 and 100,000 instruments. async: whether
// records pass through "market_data_proc" (its backlog is counted too).
static void MemorySection(const Library& lib, bool async = true) {
    std::printf(
        "\n== 0. memory per cached instrument, first while the heap is fresh, async %s (goal: <= "
        "512 bytes per instrument between 10,000 and 100,000)\n",
        async ? "on" : "off");

    long growth_kb[2] = {0, 0};
    bool ok = true;
    int k = 0;
    for (int stocks : {5000, 50000}) {
        // Every instrument of both exchanges delivered once: each is cached.
        const RunResult r =
            Run(lib, async, 10, static_cast<uint64_t>(stocks) * 2, false, stocks, {"SH", "SZ"});
        growth_kb[k++] = r.rss_after_kb - r.rss_before_kb;
        ok = ok && r.ok;
        std::printf("%6d instruments, each delivered once (%llu records): resident +%ld KiB\n",
                    stocks * 2, static_cast<unsigned long long>(r.delivered),
                    r.rss_after_kb - r.rss_before_kb);
    }
    const double marginal = static_cast<double>(growth_kb[1] - growth_kb[0]) * 1024.0 / 90000.0;
    std::printf("marginal memory per cached instrument (10,000 -> 100,000): %.0f bytes  %s\n",
                marginal, Met(ok && marginal <= 512));
}

// Section 4: resident memory sampled over a long stream, for every shape
// (only_async / only_log: -1 every value, else that one; 10 per push then).
static void LongSection(const Library& lib, uint64_t long_records, int only_async, int only_log) {
    std::printf(
        "\n== 4. resident memory over a long stream of %llu records (goal: growth after warm-up "
        "<= 16 MiB; KiB sampled every tenth of the stream)\n",
        static_cast<unsigned long long>(long_records));
    const bool every = only_async < 0 && only_log < 0;
    for (int per_push : {1, 10}) {
        if (!every && per_push != 10) continue;
        for (bool log : {true, false}) {
            if (only_log >= 0 && log != (only_log != 0)) continue;
            for (bool async : {true, false}) {
                if (only_async >= 0 && async != (only_async != 0)) continue;
                const RunResult r = Run(lib, async, per_push, long_records, false, 40, {"SH"},
                                        long_records / 10, log);
                // Growth after warm-up (the first two samples): the largest
                // later sample against the second.
                long growth_kb = -1;
                if (r.ok && r.rss_samples_kb.size() >= 4) {
                    growth_kb = 0;
                    for (size_t i = 2; i < r.rss_samples_kb.size(); ++i)
                        growth_kb = std::max(growth_kb, r.rss_samples_kb[i] - r.rss_samples_kb[1]);
                }
                const bool flat = growth_kb >= 0 && growth_kb <= 16 * 1024;
                std::printf(
                    "%d/push, async %s, log %s: growth %ld KiB %s (%.0f records/s):", per_push,
                    async ? "on" : "off", log ? "on" : "off", growth_kb, Met(flat), r.rate);
                for (long kb : r.rss_samples_kb) std::printf(" %ld", kb);
                std::printf("\n");
            }
        }
    }
}

// Section 5: latency from the front's write to callback entry beside the
// bare loopback yardstick (the same packets written one at a time at the
// same rate), for every shape; only_async: -1 every shape, else that one.
static void LatencySection(const Library& lib, double latency_rate, double latency_seconds,
                           int only_async) {
    std::printf(
        "\n== 5. latency, server write -> callback entry, %.0f records/s (goal: p50 and p99 "
        "within 2x of the yardstick)\n",
        latency_rate);
    std::printf("%-30s %9s %9s %9s %9s %9s  %s\n", "us", "p50", "p99", "p99.9", "max", "samples",
                "goal");
    const size_t n = static_cast<size_t>(latency_rate * latency_seconds);
    const size_t warm = n / 10;
    bool wrote = false;
    for (int per_push : {1, 10}) {
        const std::vector<double> bare = BareLatency(latency_rate, n, warm, per_push);
        const Percentiles pb = Summarize(bare);
        std::printf("%-30s %9.1f %9.1f %9.1f %9.1f %9zu\n",
                    (std::string("yardstick, ") + std::to_string(per_push) + "/push").c_str(),
                    pb.p50, pb.p99, pb.p999, pb.max, bare.size());
        for (bool log : {true, false}) {
            for (bool async : {true, false}) {
                if (only_async >= 0 && async != (only_async != 0)) continue;
                const std::vector<double> api =
                    ApiLatency(lib, latency_rate, n, warm, async, per_push, log);
                const Percentiles pa = Summarize(api);
                char shape[64];
                std::snprintf(shape, sizeof shape, "%d/push, async %s, log %s", per_push,
                              async ? "on" : "off", log ? "on" : "off");
                const bool ok = !api.empty() && !bare.empty();
                std::printf("%-30s %9.1f %9.1f %9.1f %9.1f %9zu  p50 %.1fx %s, p99 %.1fx %s\n",
                            shape, pa.p50, pa.p99, pa.p999, pa.max, api.size(), pa.p50 / pb.p50,
                            Met(ok && pa.p50 <= 2 * pb.p50), pa.p99 / pb.p99,
                            Met(ok && pa.p99 <= 2 * pb.p99));
                if (!wrote) {
                    // The samples of the first shape, for the histogram.
                    wrote = true;
                    const char* dir = std::getenv("VELMOR_BENCH_OUT");
                    const std::string path =
                        std::string(dir != nullptr ? dir : ".") + "/e2e_latency.csv";
                    if (WriteSamples(path, api, bare)) {
                        std::printf("(samples of %s: %s; scripts/plot_latency.py draws them)\n",
                                    shape, path.c_str());
                    }
                }
            }
        }
    }
}

int main(int argc, char** argv) {
    uint64_t records = 1000000;  // per throughput shape
    uint64_t long_records = 10000000;
    int long_async = -1;  // -1: every shape
    int long_log = -1;
    int latency_async = -1;
    double latency_rate = 100000;
    double latency_seconds = 3;
    uint64_t conflate_records = 1000000;
    int conflate_stocks = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--records") == 0)
            records = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--long") == 0)
            long_records = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--long-async") == 0)
            long_async = std::strcmp(argv[i + 1], "off") != 0 ? 1 : 0;
        if (std::strcmp(argv[i], "--long-log") == 0)
            long_log = std::strcmp(argv[i + 1], "off") != 0 ? 1 : 0;
        if (std::strcmp(argv[i], "--conflate-records") == 0)
            conflate_records = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--latency-async") == 0)
            latency_async = std::strcmp(argv[i + 1], "off") != 0 ? 1 : 0;
        if (std::strcmp(argv[i], "--latency-rate") == 0) latency_rate = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--latency-seconds") == 0)
            latency_seconds = std::atof(argv[i + 1]);
    }
    Library lib;
    if (!lib.Load()) return 1;
    // --only latency | memory | memory-sync: that section alone.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--only") != 0) continue;
        if (std::strcmp(argv[i + 1], "latency") == 0) {
            LatencySection(lib, latency_rate, latency_seconds, latency_async);
            return 0;
        }
        if (std::strcmp(argv[i + 1], "long") == 0) {
            LongSection(lib, long_records, long_async, long_log);
            return 0;
        }
        if (std::strncmp(argv[i + 1], "memory", 6) == 0) {
            MemorySection(lib, std::strcmp(argv[i + 1], "memory-sync") != 0);
            return 0;
        }
    }
    // --only P,async,log: one throughput shape (for a profiler), e.g. 10,on,on.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--only") != 0) continue;
        int per_push = 10;
        char async[8] = "on", log[8] = "on";
        std::sscanf(argv[i + 1], "%d,%7[^,],%7s", &per_push, async, log);
        const bool a = std::strcmp(async, "off") != 0, l = std::strcmp(log, "off") != 0;
        const RunResult r = Run(lib, a, per_push, records, false, 40, {"SH"}, 0, l);
        std::printf(
            "%d/push async %s log %s: %.0f records/s, CPU %.0f ns/record, allocs %.4f/record:",
            per_push, a ? "on" : "off", l ? "on" : "off", r.rate, r.cpu_ns_per_record,
            r.allocs_per_record);
        for (const auto& [name, ns] : r.cpu_ns_by_thread) std::printf(" %s %.0f", name.c_str(), ns);
        std::printf("\n");
        return r.ok ? 0 : 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf(
        "e2e_quote_bench: libVelmorMdApi.so <- quote-front (child process, flat out, loopback)\n");
    if (!benchsupport::HeapCounting()) std::printf("(heap counting is off in this build)\n");

    MemorySection(lib);
    std::printf(
        "\n== 1. throughput to OnStockMarketData beside the same-run yardstick, library CPU per "
        "record (its threads' CPU clocks), heap allocations per record\n"
        "   goals: >= 40%% of the yardstick with the API log off, >= 15%% with it on; <= 400 ns "
        "CPU per record with the log off, <= 900 ns with it on; 0 allocations\n");
    std::printf("%-30s %12s %12s %7s %-8s %9s %-8s %9s %-8s\n", "shape", "records/s", "yardstick",
                "ratio", "", "CPU ns/r", "", "allocs/r", "");
    double worst_allocs = 0;
    bool allocs_measured = false;
    for (int per_push : {1, 10}) {
        const uint64_t n = per_push == 1 ? records / 4 : records;
        const double yard = Yardstick(per_push, n * 2);
        for (bool log : {true, false}) {
            for (bool async : {true, false}) {
                const RunResult r = Run(lib, async, per_push, n, false, 40, {"SH"}, 0, log);
                char shape[64];
                std::snprintf(shape, sizeof shape, "%d/push, async %s, log %s", per_push,
                              async ? "on" : "off", log ? "on" : "off");
                const double ratio = r.rate / yard;
                const double cpu_goal = log ? 900 : 400;
                std::printf(
                    "%-30s %12.0f %12.0f %6.1f%% %-8s %9.0f %-8s %9.4f %-8s\n", shape, r.rate, yard,
                    ratio * 100, Met(r.ok && ratio >= (log ? 0.15 : 0.40)), r.cpu_ns_per_record,
                    Met(r.ok && r.cpu_ns_per_record >= 0 && r.cpu_ns_per_record <= cpu_goal),
                    r.allocs_per_record,
                    benchsupport::HeapCounting() ? Met(r.allocs_per_record == 0) : "-");
                std::printf("%-30s   CPU ns per record by thread:", "");
                for (const auto& [name, ns] : r.cpu_ns_by_thread) {
                    if (ns >= 1) std::printf(" %s %.0f", name.c_str(), ns);
                }
                std::printf("\n");
                if (r.allocs_per_record >= 0) {
                    allocs_measured = true;
                    worst_allocs = std::max(worst_allocs, r.allocs_per_record);
                }
            }
        }
    }

    std::printf(
        "\n== 2. heap allocations per delivered record, steady state, every thread (goal: "
        "0)\n");
    if (benchsupport::HeapCounting() && allocs_measured) {
        std::printf("worst shape: %.4f per record  %s\n", worst_allocs, Met(worst_allocs == 0));
    } else {
        std::printf("not counted in this build\n");
    }

    std::printf("\n== 3. compressed pushes (10 per push, async on)\n");
    {
        const RunResult plain = Run(lib, true, 10, records / 2, false, 40, {"SH"});
        const RunResult zipped = Run(lib, true, 10, records / 2, true, 40, {"SH"});
        std::printf(
            "plain %.0f records/s, compressed %.0f records/s (%.0f%% of plain); "
            "allocations per record compressed: %.4f\n",
            plain.rate, zipped.rate, zipped.rate / plain.rate * 100, zipped.allocs_per_record);
        // The inflate step alone, on push bodies as quote-front compresses
        // them, against zlib's on the same bodies.
        std::string error;
        std::vector<benchsupport::InflateFigure> figures;
        if (benchsupport::CompareInflate(figures, &error)) {
            std::printf("inflate step alone against zlib's uncompress on the same bodies:\n");
            benchsupport::PrintInflateFigures(figures);
        } else {
            std::printf("inflate step not measured: %s\n", error.c_str());
        }
    }

    LongSection(lib, long_records, long_async, long_log);
    LatencySection(lib, latency_rate, latency_seconds, latency_async);
    {
        const int limit = 10000;
        std::printf(
            "\n== 6. MaxQueuedQuotes = %d, a 1 ms callback, %llu records flat out over %d "
            "instruments (goals: resident growth <= 64 MiB; the last record delivered per "
            "instrument is the last sent)\n",
            limit, static_cast<unsigned long long>(conflate_records), conflate_stocks);
        const ConflationResult c = ConflationRun(lib, conflate_records, conflate_stocks, limit);
        std::printf(
            "delivered %llu of %llu records sent (%llu conflated); resident growth %ld KiB  %s; "
            "latest state delivered for %d of %d instruments  %s\n",
            static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.sent),
            static_cast<unsigned long long>(c.sent > c.delivered ? c.sent - c.delivered : 0),
            c.rss_growth_kb, Met(c.ok && c.rss_growth_kb <= 64 * 1024), c.latest_right,
            c.instruments, Met(c.ok && c.instruments > 0 && c.latest_right == c.instruments));
    }
    return 0;
}

// The probe's hook: send() of this process (the front's writer threads and
// the library's own sends) goes through here.
extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
    using SendFn = ssize_t (*)(int, const void*, size_t, int);
    static const SendFn real = reinterpret_cast<SendFn>(::dlsym(RTLD_NEXT, "send"));
    const int64_t start = NowNs();
    const ssize_t w = real(fd, buf, n, flags);
    if (w > 0 && g_probe.on.load(std::memory_order_relaxed) && IsServerSide(fd)) {
        ProbeBytes(static_cast<const char*>(buf), static_cast<size_t>(w), start);
    }
    return w;
}
