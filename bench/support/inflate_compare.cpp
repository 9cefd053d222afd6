/*
 * Starts a loopback quote-front, takes records for its first ten stocks and builds three zlib
 * bodies: two pushes deflated by quote-front and one 2000-record answer deflated here.
 * CompareInflate checks zlib's uncompress and InflateZlib against each plain body once. It then
 * times both through the same Rate template and fills one InflateFigure per body.
 * PrintInflateFigures later turns those figures into the table and the goal verdict.
 */
#include "support/inflate_compare.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "push_packet.h"
#include "quote_front.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_zip.h"
#include "support/front_select.h"

namespace benchsupport {

namespace {

struct Body {
    const char* name;
    std::string plain;
    std::string zip;
};

// compressBound gives the largest possible output, compress2 stores the real length in n, and the
// string is cut to that length.
std::string Deflate(const std::string& plain) {
    uLongf n = compressBound(plain.size());
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n,
              reinterpret_cast<const Bytef*>(plain.data()), plain.size(), Z_DEFAULT_COMPRESSION);
    out.resize(n);
    return out;
}

// Output MB/s of `inflate` over the body, run for about `seconds`.
template <class Fn>
double Rate(const Body& b, double seconds, Fn&& inflate) {
    std::vector<char> out(b.plain.size() + 64);
    int64_t rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 64; ++i) {
            // n is reset on every call because both inflaters overwrite it with the length they
            // produced.
            uint64_t n = out.size();
            if (!inflate(out.data(), n, b.zip) || n != b.plain.size()) return -1;
        }
        rounds += 64;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(rounds) * static_cast<double>(b.plain.size()) / elapsed / 1e6;
}

// n carries the output capacity in and the produced length out; the result is true only on Z_OK.
bool ZlibInflate(char* out, uint64_t& n, const std::string& zip) {
    uLongf len = static_cast<uLongf>(n);
    const int rc = uncompress(reinterpret_cast<Bytef*>(out), &len,
                              reinterpret_cast<const Bytef*>(zip.data()), zip.size());
    n = len;
    return rc == Z_OK;
}

bool OurInflate(char* out, uint64_t& n, const std::string& zip) {
    return qzbaselib::InflateZlib(out, n, zip.data(), zip.size()) == qzbaselib::kInflateOk;
}

}  // namespace

bool CompareInflate(std::vector<InflateFigure>& figures, std::string* error) {
    quotefront::FrontOptions options;
    options.listen = {"127.0.0.1:0"};
    options.log_requests = false;
    options.log_stream_stats = false;
    quotefront::QuoteFront front(options);
    if (!front.Start(error)) {
        *error = "quote-front: " + *error;
        return false;
    }
    std::vector<size_t> sel;
    TenStocks(front, &sel);
    if (sel.empty()) {
        *error = "no instruments selected";
        return false;
    }
    // Concatenates the records front.StreamRecord makes for the selected instruments with i = 0 to
    // n−1.
    auto records = [&](int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += front.StreamRecord(sel, static_cast<uint64_t>(i));
        return r;
    };
    // A push's body as the client inflates it: the push packet built plain,
    // without its header; its zlib data exactly as quote-front sends it.
    std::vector<Body> bodies;
    for (int n : {1, 10}) {
        Body b{n == 1 ? "push, 1 record" : "push, 10 records", "", ""};
        b.plain = quotefront::BuildPush("100088", "1", records(n), false)
                      .substr(qzbaselib::kPacketHeadSize);
        b.zip = quotefront::BuildPush("100088", "1", records(n), true)
                    .substr(qzbaselib::kPacketHeadSize);
        bodies.push_back(b);
    }
    // No push carries the answer, so its body is deflated here at zlib's default level.
    bodies.push_back(Body{"answer, 2000 records", records(2000), ""});
    bodies.back().zip = Deflate(bodies.back().plain);

    figures.clear();
    for (const Body& b : bodies) {
        // Same output from both.
        std::vector<char> a(b.plain.size() + 64), c(b.plain.size() + 64);
        uint64_t na = a.size(), nc = c.size();
        if (!ZlibInflate(a.data(), na, b.zip) || !OurInflate(c.data(), nc, b.zip) ||
            std::string(a.data(), na) != b.plain || std::string(c.data(), nc) != b.plain) {
            *error = std::string(b.name) + ": the inflated output differs from the plain body";
            return false;
        }
        // Alternating short slices, best of each: other load on the machine
        // hits both sides alike and is left out as far as it can be.
        double z = 0, l = 0;
        // A failed slice returns -1, which max drops; z or l stays 0 only if every slice of that
        // side failed.
        for (int slice = 0; slice < 10; ++slice) {
            z = std::max(z, Rate(b, 0.1, ZlibInflate));
            l = std::max(l, Rate(b, 0.1, OurInflate));
        }
        figures.push_back(InflateFigure{b.name, b.plain.size(), b.zip.size(), z, l});
    }
    return true;
}

bool PrintInflateFigures(const std::vector<InflateFigure>& figures) {
    std::printf("%-22s %10s %10s %12s %12s %7s %5s\n", "body", "plain B", "zip B", "zlib MB/s",
                "lib MB/s", "ratio", "goal");
    bool all_met = true;
    for (const InflateFigure& f : figures) {
        // For example, 900 MB/s against zlib's 450 gives 2.00x, which meets the 1.8 goal.
        const double ratio = f.lib_mb_s / f.zlib_mb_s;
        const bool met = ratio >= kInflateGoal;
        all_met = all_met && met;
        std::printf("%-22s %10zu %10zu %12.1f %12.1f %6.2fx %5s\n", f.body.c_str(), f.plain_bytes,
                    f.zip_bytes, f.zlib_mb_s, f.lib_mb_s, ratio, met ? "met" : "NOT");
    }
    std::printf("goal (library inflate >= 1.8x zlib on every body): %s\n",
                all_met ? "met" : "not met");
    return all_met;
}

}  // namespace benchsupport
