// Pushes through Fix_Subscribe callbacks from a quote-front streaming flat
// out in the same process, over loopback (Blowfish off on both sides, so the
// client and the yardstick read the same plain bytes): pushes per second and
// records per second with one record per push and with ten. The yardstick
// in the same run reads a stream of the same push packets with a bare
// buffered recv loop and slices it into packets by the header's len; the
// ratio of the two is printed. Heap allocations per push in steady state
// are counted on the connection's receive thread (where the pushes are
// dispatched; goal 0: sessions and buffers come from the pools).
// Rows marked zlib have quote-front compress every push (the client
// inflates each; the yardstick only slices the compressed packets).
// "recv CPU ns/push" is the receive thread's own CPU time per push in steady
// state (its thread clock, read at the end of the warm-up and of the run):
// the client's cost of a push, callback included, steadier than the rates on
// a shared machine.
//
// Command-line arguments are accepted and ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixapi/fixapi.h"
#include "push_packet.h"
#include "quote_front.h"
#include "quote_walk.h"
#include "qzcom/packet/packet_head.h"
#include "support/front_select.h"
#include "support/heap_counter.h"

namespace {

constexpr int64_t kRecords = 300000;  // records per run
constexpr int64_t kWarmupPushes = 2000;

int64_t ThreadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int64_t pushes = 0;
    int64_t bytes = 0;
    int64_t target_bytes = 0;
    uint64_t allocs_at_warmup = 0;
    uint64_t allocs_at_end = 0;
    int64_t cpu_ns_at_warmup = 0;
    int64_t cpu_ns_at_end = 0;
    int64_t pushes_at_end = 0;
    bool done = false;
};

bool OnPush(HANDLE_CONN, HANDLE_SESSION s, int64_t, void* user) {
    auto* c = static_cast<Counter*>(user);
    if (Fix_GetPubType(s) != FIX_PUB_TYPE_DATA) return true;
    char raw[8192];
    int size = sizeof raw;
    if (!Fix_GetItemBuf(s, raw, &size, 0)) return true;
    ++c->pushes;
    c->bytes += size;
    if (c->pushes == kWarmupPushes) {
        c->allocs_at_warmup = benchsupport::ThreadHeapAllocs();
        c->cpu_ns_at_warmup = ThreadCpuNs();
    }
    if (c->bytes >= c->target_bytes) {
        c->cpu_ns_at_end = ThreadCpuNs();
        c->allocs_at_end = benchsupport::ThreadHeapAllocs();
        c->pushes_at_end = c->pushes;
        std::lock_guard<std::mutex> guard(c->m);
        c->done = true;
        c->cv.notify_all();
    }
    return true;
}

struct Result {
    double pushes_per_s = 0;
    double records_per_s = 0;
    double allocs_per_push = -1;
    double cpu_ns_per_push = -1;
};

bool RunClient(quotefront::QuoteFront& front, const std::string& condition, size_t record_size,
               Result& out) {
    char addr[64];
    std::snprintf(addr, sizeof addr, "127.0.0.1@%d/TCP", front.Port());
    HANDLE_CONN conn = Fix_Connect(addr, "", "", 5);
    if (conn == nullptr) return false;
    Counter counter;
    counter.target_bytes = kRecords * static_cast<int64_t>(record_size);
    HANDLE_SESSION s = Fix_AllocateSession(conn);
    Fix_CreateReq(s, "100088");
    Fix_SetItem(s, 220, condition.c_str());
    int64_t handle = 0;
    const auto start = std::chrono::steady_clock::now();
    bool ok = Fix_Subscribe(s, &handle, &OnPush, &counter);
    if (ok) {
        std::unique_lock<std::mutex> lock(counter.m);
        ok = counter.cv.wait_for(lock, std::chrono::seconds(120), [&] { return counter.done; });
    }
    const double secs = Seconds(start);
    if (ok) {
        out.pushes_per_s = static_cast<double>(counter.pushes_at_end) / secs;
        out.records_per_s = static_cast<double>(kRecords) / secs;
        if (counter.pushes_at_end > kWarmupPushes) {
            out.cpu_ns_per_push =
                static_cast<double>(counter.cpu_ns_at_end - counter.cpu_ns_at_warmup) /
                static_cast<double>(counter.pushes_at_end - kWarmupPushes);
        }
        if (benchsupport::HeapCounting() && counter.pushes_at_end > kWarmupPushes) {
            out.allocs_per_push =
                static_cast<double>(counter.allocs_at_end - counter.allocs_at_warmup) /
                static_cast<double>(counter.pushes_at_end - kWarmupPushes);
        }
    }
    Fix_Unsubscribe(s, handle);
    Fix_ReleaseSession(s);
    Fix_Close(conn);
    return ok;
}

// The same push packets through a bare buffered recv loop that slices them
// by the header's len: pushes per second.
double Yardstick(const std::vector<std::string>& packets, int64_t total_pushes) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::string block;  // the packets back to back, sent again and again
    for (const std::string& p : packets) block += p;
    std::thread writer([&] {
        int fd = accept(listener, nullptr, nullptr);
        int64_t sent = 0;
        while (sent < total_pushes) {
            size_t off = 0;
            while (off < block.size()) {
                const ssize_t r = send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
                if (r <= 0) break;
                off += static_cast<size_t>(r);
            }
            if (off < block.size()) break;
            sent += static_cast<int64_t>(packets.size());
        }
        shutdown(fd, SHUT_WR);
        char drain[256];
        while (recv(fd, drain, sizeof drain, 0) > 0) {
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buf(256 * 1024);
    size_t have = 0;
    int64_t pushes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (pushes < total_pushes) {
        const ssize_t r = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (r <= 0) break;
        have += static_cast<size_t>(r);
        size_t pos = 0;
        while (have - pos >= qzbaselib::kPacketHeadSize) {
            const uint32_t n = qzbaselib::HeadGetLen(buf.data() + pos);
            if (n < qzbaselib::kPacketHeadSize || have - pos < n) break;
            pos += n;
            ++pushes;
        }
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
    }
    const double secs = Seconds(start);
    close(fd);
    writer.join();
    close(listener);
    return static_cast<double>(pushes) / secs;
}

}  // namespace

int main(int, char**) {
    if (!Fix_Initialize()) {
        std::fprintf(stderr, "Fix_Initialize failed\n");
        return 1;
    }
    Fix_SetWriteLog(false);
    Fix_SetOption("fixapi-nocrypt", "on");
    quotefront::FrontOptions options;
    options.listen = {"127.0.0.1:0"};
    options.log_requests = false;
    options.log_stream_stats = false;
    options.max_backlog = 64u << 20;
    options.flat_out_records = kRecords;
    quotefront::QuoteFront front(options);
    std::string error;
    if (!front.Start(&error)) {
        std::fprintf(stderr, "quote-front: %s\n", error.c_str());
        return 1;
    }
    // Ten stocks.
    std::vector<size_t> sel;
    const std::string condition = benchsupport::TenStocks(front, &sel);
    const std::string one = front.StreamRecord(sel, 0);

    std::printf("fixapi push benchmark: %lld records per run over loopback, no cipher\n",
                static_cast<long long>(kRecords));
    std::printf("%-18s %14s %14s %16s %8s %14s %18s\n", "records/push", "pushes/s", "records/s",
                "yardstick push/s", "ratio", "allocs/push", "recv CPU ns/push");
    struct Shape {
        int per_push;
        bool compressed;
    };
    for (const Shape shape : {Shape{1, false}, Shape{10, false}, Shape{1, true}, Shape{10, true}}) {
        const int per_push = shape.per_push;
        front.SetRecordsPerPush(per_push);
        front.SetCompressPushes(shape.compressed);
        Result r;
        if (!RunClient(front, condition, one.size(), r)) {
            std::fprintf(stderr, "client run with %d records per push failed\n", per_push);
            return 1;
        }
        // The yardstick stream: push packets of the same shape.
        std::vector<std::string> packets;
        for (int i = 0; i < 1000; ++i) {
            std::string records;
            for (int j = 0; j < per_push; ++j) {
                records += front.StreamRecord(sel, static_cast<uint64_t>(i * per_push + j) % 50);
            }
            packets.push_back(quotefront::BuildPush("100088", "1", records, shape.compressed));
        }
        const double bare = Yardstick(packets, kRecords / per_push);
        char allocs[32];
        if (r.allocs_per_push >= 0) {
            std::snprintf(allocs, sizeof allocs, "%.2f", r.allocs_per_push);
        } else {
            std::snprintf(allocs, sizeof allocs, "n/a");
        }
        char label[32];
        std::snprintf(label, sizeof label, "%d%s", per_push, shape.compressed ? " zlib" : "");
        std::printf("%-18s %14.0f %14.0f %16.0f %8.3f %14s %18.0f\n", label, r.pushes_per_s,
                    r.records_per_s, bare, r.pushes_per_s / bare, allocs, r.cpu_ns_per_push);
    }
    front.Stop();
    Fix_Uninitialize();
    return 0;
}
