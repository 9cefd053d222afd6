// The delivery queue: a plain FIFO without a limit; with one, conflation per
// instrument that keeps the bound, the order per instrument and the newest
// state of every instrument.
#include "md/quote_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velmor {
namespace {

std::shared_ptr<bmq_data_v3_t> Rec(const std::string& exchange, const std::string& code,
                                   int64_t time) {
    auto r = std::make_shared<bmq_data_v3_t>();
    r->exchange = exchange;
    r->code = code;
    r->updateTime = time;
    return r;
}

std::vector<std::string> Drain(QuoteQueue& q) {
    std::vector<std::string> out;
    while (!q.empty()) {
        auto r = q.take_front();
        out.push_back(r->exchange + r->code + "@" + std::to_string(r->updateTime));
    }
    return out;
}

TEST(QuoteQueueTest, ConflatesOnlyAtTheLimitAndKeepsOrder) {
    struct Case {
        const char* name;
        size_t limit;
        std::vector<std::pair<const char*, int>> pushes;  // code, time (exchange SH)
        std::vector<std::string> delivered;
        uint64_t conflated;
    };
    const Case cases[] = {
        {"no limit: every record in order",
         0,
         {{"A", 1}, {"A", 2}, {"A", 3}, {"B", 4}},
         {"SHA@1", "SHA@2", "SHA@3", "SHB@4"},
         0},
        {"below the limit: appended",
         4,
         {{"A", 1}, {"A", 2}, {"B", 3}},
         {"SHA@1", "SHA@2", "SHB@3"},
         0},
        {"at the limit: the newest waiting record of the instrument is replaced in place",
         2,
         {{"A", 1}, {"B", 2}, {"A", 3}, {"B", 4}, {"A", 5}},
         {"SHA@5", "SHB@4"},
         3},
        {"at the limit: an instrument not waiting is appended",
         2,
         {{"A", 1}, {"A", 2}, {"B", 3}, {"C", 4}, {"B", 5}},
         {"SHA@1", "SHA@2", "SHB@5", "SHC@4"},
         1},
        {"duplicates below the limit: only the newest is replaced",
         3,
         {{"A", 1}, {"A", 2}, {"A", 3}, {"A", 4}},
         {"SHA@1", "SHA@2", "SHA@4"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuoteQueue q;
        q.SetLimit(c.limit);
        for (const auto& [code, time] : c.pushes) q.push_back(Rec("SH", code, time));
        EXPECT_EQ(q.Conflated(), c.conflated);
        EXPECT_EQ(Drain(q), c.delivered);
    }
}

TEST(QuoteQueueTest, ExchangeAndCodeTogetherNameTheInstrument) {
    QuoteQueue q;
    q.SetLimit(1);
    q.push_back(Rec("SH", "600000", 1));
    q.push_back(Rec("SZ", "600000", 2));  // another instrument: appended
    q.push_back(Rec("S", "H600000", 3));  // the same letters, another instrument
    q.push_back(Rec("SZ", "600000", 4));
    EXPECT_EQ(q.Conflated(), 1u);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"SH600000@1", "SZ600000@4", "SH600000@3"}));
}

// A long stream over many instruments with a consumer that takes one record
// per few pushes: the bound holds throughout (across the ring's growth), the
// instruments keep their order and the last record of each is delivered.
TEST(QuoteQueueTest, BoundHoldsUnderASlowConsumer) {
    constexpr size_t kLimit = 100;
    constexpr int kInstruments = 300;
    QuoteQueue q;
    q.SetLimit(kLimit);
    std::map<std::string, int64_t> last_sent, last_taken;
    size_t largest = 0;
    uint64_t pushed = 0, taken = 0;
    auto take = [&] {
        auto r = q.take_front();
        ++taken;
        auto it = last_taken.find(r->code);
        if (it != last_taken.end()) {
            ASSERT_GT(r->updateTime, it->second) << r->code;
        }
        last_taken[r->code] = r->updateTime;
    };
    for (int64_t t = 1; t <= 200000; ++t) {
        const std::string code = std::to_string((t * 7919) % kInstruments);
        q.push_back(Rec("SH", code, t));
        ++pushed;
        last_sent[code] = t;
        largest = std::max(largest, q.size());
        if (t % 5 == 0) take();
    }
    while (!q.empty()) take();
    EXPECT_LE(largest, kLimit + kInstruments);
    EXPECT_GT(largest, kLimit);
    EXPECT_EQ(pushed, taken + q.Conflated());
    EXPECT_EQ(last_taken, last_sent);
}

TEST(QuoteQueueTest, ClearEmptiesTheIndexToo) {
    QuoteQueue q;
    q.SetLimit(1);
    q.push_back(Rec("SH", "A", 1));
    q.clear();
    q.push_back(Rec("SH", "B", 2));
    q.push_back(Rec("SH", "A", 3));  // A no longer waits: appended
    EXPECT_EQ(q.Conflated(), 0u);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"SHB@2", "SHA@3"}));
}

}  // namespace
}  // namespace velmor
