// stream_expect: prints what a quote-front stream carries, for the Python
// tests. With the universe options the front was started with:
//
//   stream_expect --condition COND --count N [--seed S --stocks N --options N]
//       one JSON object per line: record k = 0..N-1 of a stream over the
//       instruments COND selects
//   stream_expect --condition COND --snapshot [...]
//       the selected instruments as generated (what the quote-information
//       query answers while prices stand still), in universe order
//
// Prices are the integers of the wire (units of 1/10000); names are the
// hex of their GBK bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "condition.h"
#include "quote_front.h"
#include "quote_walk.h"

namespace {

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

void Print(const quotefront::Instrument& in, long long k) {
    const quotefront::Quote& q = in.quote;
    std::printf(
        "{\"k\":%lld,\"exchange\":\"%s\",\"code\":\"%s\",\"name_gbk\":\"%s\","
        "\"contract\":\"%s\",\"kind\":%d,\"pre_settle\":%lld,\"pre_close\":%lld,"
        "\"open\":%lld,\"last\":%lld,\"volume\":%lld,\"turnover\":%lld,"
        "\"upper_limit\":%lld,\"lower_limit\":%lld,\"high\":%lld,\"low\":%lld,"
        "\"open_interest\":%lld,\"ref_price\":%lld,\"strike\":%lld,"
        "\"update_time\":%lld,\"phase\":\"%s\"",
        k, in.exchange.c_str(), in.code.c_str(), Hex(in.name).c_str(), in.contract.c_str(), in.kind,
        (long long)q.pre_settle, (long long)q.pre_close, (long long)q.open, (long long)q.last,
        (long long)q.volume, (long long)q.turnover, (long long)q.upper_limit,
        (long long)q.lower_limit, (long long)q.high, (long long)q.low, (long long)q.open_interest,
        (long long)q.ref_price, (long long)q.strike, (long long)q.update_time,
        Hex(std::string(q.phase, sizeof q.phase)).c_str());
    for (int i = 0; i < 5; ++i) {
        std::printf(",\"bid%d\":%lld,\"bid_qty%d\":%d,\"ask%d\":%lld,\"ask_qty%d\":%d", i + 1,
                    (long long)q.bid[i], i + 1, q.bid_qty[i], i + 1, (long long)q.ask[i], i + 1,
                    q.ask_qty[i]);
    }
    std::printf("}\n");
}

}  // namespace

int main(int argc, char** argv) {
    quotefront::FrontOptions options;
    std::string condition;
    long long count = 0;
    bool snapshot = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "stream_expect: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--condition") {
            condition = next();
        } else if (a == "--count") {
            count = std::atoll(next().c_str());
        } else if (a == "--snapshot") {
            snapshot = true;
        } else if (a == "--seed") {
            options.universe.seed = static_cast<uint32_t>(std::atoll(next().c_str()));
        } else if (a == "--stocks") {
            options.universe.stocks_per_exchange = std::atoi(next().c_str());
        } else if (a == "--options") {
            options.universe.options_per_exchange = std::atoi(next().c_str());
        } else {
            std::fprintf(stderr, "stream_expect: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    quotefront::Universe universe(options.universe);
    quotefront::Condition parsed;
    quotefront::ConditionError error;
    if (!parsed.Parse(condition, &error)) {
        std::fprintf(stderr, "stream_expect: %s\n", error.Text().c_str());
        return 2;
    }
    const std::vector<size_t> sel = quotefront::SelectByCondition(universe, parsed);
    if (snapshot) {
        for (size_t i : sel) Print(universe.BaseAt(i), -1);
        return 0;
    }
    if (sel.empty()) return 0;
    quotefront::StreamWalker walker(universe, sel);
    for (long long k = 0; k < count; ++k) Print(walker.Next(), k);
    return 0;
}
