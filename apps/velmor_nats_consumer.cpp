// velmor-nats-consumer: an example consumer of velmor-gateway's stream. Prints one line per
// quote of the subjects a filter selects, starting with the last message of every subject
// (the current state of every instrument), then every new one.
//
//   velmor-nats-consumer [--nats URL[,URL...]] [--subject velmor.md.stock.SH.>]
//                        [--stream VELMOR_MD] [--deliver last|all|new] [--count N]
//                        [--idle S] [--quiet]
//
// --count ends after N quotes, --idle after S seconds without one; SIGINT/SIGTERM end it too.
// A line: subject, per-subject sequence, update time, last price, bid 1, ask 1, volume, name.
// The subscription is an ordered consumer: the library recreates it after a gap or a lost
// server, from the last stream sequence it delivered, so a cluster failover goes unnoticed.
#include <nats/nats.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway_payload.h"

namespace {

namespace gw = velmor_gateway;

const char kUsage[] =
    "usage: velmor-nats-consumer [--nats URL[,URL...]] [--subject FILTER] [--stream NAME]\n"
    "                            [--deliver last|all|new] [--count N] [--idle S] [--quiet]\n"
    "Prints the quotes velmor-gateway publishes; FILTER defaults to velmor.md.>.\n";

// Set only by OnSignal and polled by the receive loop each time NextMsg returns, at least every
// 200 ms, so SIGINT or SIGTERM ends the run within about that wait.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
    // Defaults: one local server, every subject under velmor.md, and the stream VELMOR_MD.
    std::string urls = "nats://127.0.0.1:4222", subject = "velmor.md.>", stream = "VELMOR_MD";
    std::string deliver = "last";
    long long count = 0;
    double idle = 0;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--quiet") {
            quiet = true;
            continue;
        }
        // Every option except --help and --quiet takes the next argument as its value; a trailing
        // option without one ends the run with exit code 2.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "velmor-nats-consumer: %s needs a value\n%s", a.c_str(), kUsage);
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--nats") {
            urls = v;
        } else if (a == "--subject") {
            subject = v;
        } else if (a == "--stream") {
            stream = v;
        } else if (a == "--deliver" && (v == "last" || v == "all" || v == "new")) {
            deliver = v;
        } else if (a == "--count") {
            // atoll and atof return 0 for text that is not a number, and 0 means no limit for both
            // --count and --idle.
            count = std::atoll(v.c_str());
        } else if (a == "--idle") {
            idle = std::atof(v.c_str());
        } else {
            std::fprintf(stderr, "velmor-nats-consumer: bad option %s %s\n%s", a.c_str(), v.c_str(),
                         kUsage);
            return 2;
        }
    }
    // Both signals only set g_stop; the loop sees it at its next turn and still prints the
    // summary.
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    natsSubscription* sub = nullptr;
    natsOptions* opts = nullptr;
    std::vector<std::string> list;
    // Splits urls on commas and skips empty pieces: "a,,b," runs start 0→2→3→5→6 and yields only
    // "a" and "b".
    for (size_t start = 0; start <= urls.size();) {
        size_t comma = urls.find(',', start);
        if (comma == std::string::npos) comma = urls.size();
        if (comma > start) list.push_back(urls.substr(start, comma - start));
        start = comma + 1;
    }
    // These pointers point into the strings held by list, which is not changed after this point.
    std::vector<const char*> servers;
    for (const std::string& u : list) servers.push_back(u.c_str());
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK)
        s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
    // -1 allows unlimited reconnect attempts, spaced 200 ms apart.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 200);
    if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
    if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
    // Holds the JetStream error code for the failure message below; it stays 0 when no step sets
    // it.
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (s == NATS_OK) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = stream.c_str();
        so.Ordered = true;
        so.Config.Heartbeat = 1000000000;  // 1 s: a lost server is noticed soon
        // "last" delivers the last message of each subject, "new" delivers only later messages,
        // and anything else ("all") replays the whole stream.
        so.Config.DeliverPolicy = deliver == "last"  ? js_DeliverLastPerSubject
                                  : deliver == "new" ? js_DeliverNew
                                                     : js_DeliverAll;
        s = js_SubscribeSync(&sub, js, subject.c_str(), nullptr, &so, &jerr);
    }
    // A failure in any step, from creating the options to subscribing, ends here with exit code 3,
    // naming the first status that was not NATS_OK.
    if (s != NATS_OK) {
        std::fprintf(stderr, "velmor-nats-consumer: cannot subscribe to %s on %s: %s (%d)\n",
                     subject.c_str(), urls.c_str(), natsStatus_GetText(s), static_cast<int>(jerr));
        natsOptions_Destroy(opts);
        return 3;
    }

    // n counts decoded quotes and is the number --count is compared against; bad counts payloads
    // that Decode rejected, which never count toward --count.
    long long n = 0, bad = 0;
    auto last = std::chrono::steady_clock::now();
    gw::QuoteMessage m;
    std::string error;
    while (!g_stop.load() && (count == 0 || n < count)) {
        natsMsg* msg = nullptr;
        // The 200 ms wait bounds how long the stop flag and the idle check can go unseen.
        s = natsSubscription_NextMsg(&msg, sub, 200);
        if (s == NATS_TIMEOUT) {
            // The idle time runs from the last message received, decodable or not, or from the
            // start. With --idle 5 and no messages, the run stops after about 5 s, checked in 200
            // ms steps.
            if (idle > 0 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count() >=
                    idle)
                break;
            continue;
        }
        // Any other status ends the loop, yet the run still prints the summary and returns 0.
        if (s != NATS_OK) {
            std::fprintf(stderr, "velmor-nats-consumer: %s\n", natsStatus_GetText(s));
            break;
        }
        last = std::chrono::steady_clock::now();
        if (!gw::Decode(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)), &m,
                        &error)) {
            ++bad;
            std::fprintf(stderr, "velmor-nats-consumer: %s: %s\n", natsMsg_GetSubject(msg),
                         error.c_str());
        } else {
            ++n;
            if (!quiet) {
                const MERIQSharedDataField& sh = m.Shared();
                const std::string name =
                    gw::detail::Convert(gw::detail::Text(m.Static().securityName), "UTF-8", "GBK");
                std::printf(
                    "%s seq=%llu time=%s last=%.4f bid=%.4f/%lld ask=%.4f/%lld vol=%lld %s\n",
                    natsMsg_GetSubject(msg), static_cast<unsigned long long>(m.seq),
                    std::string(gw::detail::Text(sh.updateTime)).c_str(), sh.latestPrice,
                    sh.bidPrice1, sh.bidQty1, sh.askPrice1, sh.askQty1, sh.tradeQty, name.c_str());
                // Each line is flushed at once so that a reader on a pipe sees every quote as it
                // arrives.
                std::fflush(stdout);
            }
        }
        // Every received message is destroyed here, whether or not it decoded.
        natsMsg_Destroy(msg);
    }
    // The summary goes to standard error, so standard output holds only quote lines.
    std::fprintf(stderr, "velmor-nats-consumer: %lld quotes, %lld undecodable\n", n, bad);
    // Objects are destroyed in the reverse order of their creation, and nats_Close runs last.
    natsSubscription_Destroy(sub);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
    nats_Close();
    return 0;
}
