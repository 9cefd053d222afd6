// The per-record quote work of the receive thread, without the socket:
//   BM_Decode       decoding one pushed record (the callback does nothing);
//   BM_DecodeMerge  decoding it and merging it into the quote cache through
//                   onQuoteRecord (a pooled record filled with the merged
//                   snapshot, dropped at once so it goes back to the pool);
//   BM_Lookup       a cache lookup by its "SH600000" text, as a subscription
//                   check makes it.
// The records are those quote-front streams: every instrument of its default
// universe, round-robin, with every value field present.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "md/quote_cache.h"
#include "md/quote_decoder.h"
#include "md/quote_record_pool.h"
#include "quote_walk.h"
#include "universe.h"

namespace {

struct Stream {
    std::vector<std::string> records;
    std::vector<std::string> ids;
};

const Stream& TheStream() {
    static const Stream stream = [] {
        Stream s;
        quotefront::Universe universe{quotefront::UniverseConfig()};
        std::vector<size_t> sel;
        for (size_t i = 0; i < universe.Size(); ++i) sel.push_back(i);
        quotefront::StreamWalker walker(universe, sel);
        for (int k = 0; k < 1024; ++k) {
            const quotefront::Instrument& inst = walker.Next();
            s.records.push_back(quotefront::EncodeQuoteRecord(inst));
            if (k < static_cast<int>(sel.size())) s.ids.push_back(inst.exchange + inst.code);
        }
        return s;
    }();
    return stream;
}

void BM_Decode(benchmark::State& state) {
    const Stream& s = TheStream();
    size_t k = 0;
    int64_t sum = 0;
    const velmor::QuoteRecordFn fn = [&sum](const velmor::bmq_data_v3_t& r, void*) {
        sum += r.latestPrice;
    };
    for (auto _ : state) {
        const std::string& rec = s.records[k++ & 1023];
        benchmark::DoNotOptimize(velmor::decode(rec.data(), rec.size(), fn, nullptr));
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode);

void BM_DecodeMerge(benchmark::State& state) {
    const Stream& s = TheStream();
    velmor::QuoteCache cache;
    auto pool = std::make_shared<velmor::QuoteRecordPool>();
    size_t k = 0;
    int64_t sum = 0;
    const velmor::QuoteRecordFn fn = [&](const velmor::bmq_data_v3_t& r, void*) {
        std::shared_ptr<velmor::bmq_data_v3_t> out =
            velmor::onQuoteRecord(cache, *pool, velmor::InstrumentKind::kStock, r, false);
        sum += out->latestPrice + static_cast<int64_t>(out->shortName.size());
    };
    for (auto _ : state) {
        const std::string& rec = s.records[k++ & 1023];
        benchmark::DoNotOptimize(velmor::decode(rec.data(), rec.size(), fn, nullptr));
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMerge);

void BM_Lookup(benchmark::State& state) {
    const Stream& s = TheStream();
    velmor::QuoteCache cache;
    const velmor::QuoteRecordFn fn = [&](const velmor::bmq_data_v3_t& r, void*) {
        cache.Merge(r, nullptr);
    };
    for (const std::string& rec : s.records) velmor::decode(rec.data(), rec.size(), fn, nullptr);
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.HasNamedEntry(s.ids[k++ % s.ids.size()]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup);

}  // namespace

BENCHMARK_MAIN();
