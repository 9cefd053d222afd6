// Synchronous request round trips of the messaging client against a
// quote-front running in the same process, over loopback with Blowfish on:
// one round trip is Fix_AllocateSession, Fix_CreateReq, three items, Fix_Run,
// reading the row (a text item and the raw quote record) and
// Fix_ReleaseSession. The yardstick is a bare TCP ping-pong in the same run:
// a client thread writes as many bytes as the request takes on the wire and
// an echo thread answers with as many bytes as the answer takes, both with
// blocking send/recv. Prints round trips per second of both, their ratio,
// and the heap allocations per round trip in steady state (operator new
// counted on the client's threads: the caller and the connection's receive
// thread; the simulator's own allocations separately).
//
// Command-line arguments are accepted and ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "fixapi/fix_conn.h"
#include "fixapi/fix_session.h"
#include "fixapi/fixapi.h"
#include "quote_front.h"
#include "qzcom/packet/gdata_base.h"
#include "support/ping_pong.h"

namespace {

std::atomic<int64_t> g_client_allocs{0};
std::atomic<int64_t> g_other_allocs{0};
std::atomic<uint32_t> g_main_tid{0};
std::atomic<uint32_t> g_recv_tid{0};

uint32_t Tid() {
    thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return tid;
}

void CountAlloc() {
    const uint32_t t = Tid();
    if (t == g_main_tid.load(std::memory_order_relaxed) ||
        t == g_recv_tid.load(std::memory_order_relaxed)) {
        g_client_allocs.fetch_add(1, std::memory_order_relaxed);
    } else {
        g_other_allocs.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

// The replacements pair malloc with free; the compiler cannot see that the
// replaced operator new is malloc underneath.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    CountAlloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kWarmup = 2000;
constexpr int kRoundTrips = 20000;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One client round trip; false when anything went wrong.
bool RoundTrip(HANDLE_CONN conn, std::string& row) {
    HANDLE_SESSION s = Fix_AllocateSession(conn);
    if (s == nullptr) return false;
    bool ok = Fix_CreateReq(s, "QE0053") && Fix_SetLong(s, 1332, 0) &&
              Fix_SetItem(s, 1185, "600000.SH") && Fix_SetItem(s, 9020, "1") && Fix_Run(s) &&
              Fix_GetCode(s) == 0 && Fix_GetCount(s) == 1;
    if (ok) {
        char text[256];
        int size = sizeof text;
        Fix_GetItem(s, 3046, text, &size, 0);
        char raw[1024];
        int raw_size = sizeof raw;
        ok = size > 0 && Fix_GetItemBuf(s, raw, &raw_size, 0);
        if (ok) row.assign(text, static_cast<size_t>(size));
    }
    Fix_ReleaseSession(s);
    return ok;
}

}  // namespace

int main() {
    g_main_tid.store(Tid());
    if (!Fix_Initialize()) {
        std::fprintf(stderr, "Fix_Initialize failed\n");
        return 1;
    }
    Fix_SetWriteLog(false);
    // The simulator logs every request through the base library's log; keep
    // that off the console so the figures measure the protocol, not a
    // terminal.
    qzbaselib::GDataBase::SetValue("log.std.output", 0);
    quotefront::FrontOptions options;
    options.listen = {"127.0.0.1:0"};
    // The simulator logs every request by default; a load run measures the
    // round trip, not the server's log file.
    options.log_requests = false;
    quotefront::QuoteFront front(options);
    std::string err;
    if (!front.Start(&err)) {
        std::fprintf(stderr, "quote-front failed to start: %s\n", err.c_str());
        Fix_Uninitialize();
        return 1;
    }
    const std::string addr = "127.0.0.1@" + std::to_string(front.Port()) + "/TCP";
    HANDLE_CONN conn = Fix_Connect(addr.c_str(), "", "", 5);
    if (conn == nullptr) {
        std::fprintf(stderr, "connect failed\n");
        front.Stop();
        Fix_Uninitialize();
        return 1;
    }
    fixapi::CFixConn* c = fixapi::ToConn(conn);
    g_recv_tid.store(c->GetReceiveThreadId());

    std::string row;
    // Bytes on the wire of one round trip (Blowfish included).
    const int64_t sent_before = front.Stats().requests;
    const int64_t recv_before = c->GetRecvBytes();
    if (!RoundTrip(conn, row)) {
        std::fprintf(stderr, "round trip failed\n");
        Fix_Close(conn);
        front.Stop();
        Fix_Uninitialize();
        return 1;
    }
    const size_t answer_bytes = static_cast<size_t>(c->GetRecvBytes() - recv_before);
    (void)sent_before;
    // The request's size on the wire: the sealed packet, its body padded to
    // whole Blowfish blocks plus the 4-byte length trailer.
    size_t request_bytes = 0;
    {
        HANDLE_SESSION probe = Fix_AllocateSession(conn);
        Fix_CreateReq(probe, "QE0053");
        Fix_SetLong(probe, 1332, 0);
        Fix_SetItem(probe, 1185, "600000.SH");
        Fix_SetItem(probe, 9020, "1");
        auto* ps = reinterpret_cast<fixapi::CFixSession*>(probe);
        qzbaselib::CIOBuffer* b = ps->RequestPacket().GetBuffer();
        const size_t body = b != nullptr ? b->GetUsed() - qzbaselib::kPacketHeadSize : 0;
        request_bytes = qzbaselib::kPacketHeadSize + (body + 7) / 8 * 8 + 4;
        Fix_ReleaseSession(probe);
    }

    for (int i = 0; i < kWarmup; ++i) RoundTrip(conn, row);
    const int64_t client_allocs = g_client_allocs.load();
    const int64_t other_allocs = g_other_allocs.load();
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        if (!RoundTrip(conn, row)) ++failures;
    }
    const double client_secs = Seconds(start);
    const double client_rate = kRoundTrips / client_secs;
    const double client_alloc_per =
        static_cast<double>(g_client_allocs.load() - client_allocs) / kRoundTrips;
    const double other_alloc_per =
        static_cast<double>(g_other_allocs.load() - other_allocs) / kRoundTrips;

    Fix_Close(conn);
    front.Stop();
    Fix_Uninitialize();

    const double bare_rate =
        velmor_bench::PingPong(request_bytes, answer_bytes, kRoundTrips, kWarmup);

    std::printf("fixapi sync round trip (QE0053, 1 row, Blowfish on, loopback)\n");
    std::printf("  answer bytes on the wire per round trip: %zu\n", answer_bytes);
    std::printf("  client round trips/s:        %10.0f  (%d round trips, %d failed)\n", client_rate,
                kRoundTrips, failures);
    std::printf("  bare TCP ping-pong trips/s:  %10.0f  (%zu-byte request, %zu-byte answer)\n",
                bare_rate, request_bytes, answer_bytes);
    std::printf("  ratio client / bare:         %10.3f\n", client_rate / bare_rate);
    std::printf("  heap allocations per round trip, client threads: %.2f\n", client_alloc_per);
    std::printf("  heap allocations per round trip, simulator:      %.2f\n", other_alloc_per);
    return failures == 0 ? 0 : 1;
}
