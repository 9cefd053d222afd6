// Merges from several push threads: every snapshot handed out is one state
// of the cache, never half of one update (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "md/quote_cache.h"
#include "md/subscription_manager.h"

namespace velmor {
namespace {

// Four threads push 2000 updates each for the same instrument through one cache and one pool.
// Every update sets latestPrice and updateTime to the same number, so a snapshot whose two fields
// differ mixes two merges, and `torn` counts those.
TEST(QuoteCacheThreads, SnapshotsAreConsistent) {
    QuoteCache cache;
    auto pool = std::make_shared<QuoteRecordPool>();
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            bmq_data_v3_t r;
            r.exchange = "SH";
            r.code = "600000";
            // Bits 4 and 34 announce latestPrice and updateTime, so each merge touches just these
            // two fields.
            r.mask = (uint64_t{1} << 4) | (uint64_t{1} << 34);
            // The value t * 100000 + i differs between threads; for example, thread 3 at i = 5
            // writes 300005 into both fields.
            for (int i = 0; i < 2000; ++i) {
                // Each update sets both fields to the same value.
                r.latestPrice = r.updateTime = t * 100000 + i;
                auto snap = onQuoteRecord(cache, *pool, InstrumentKind::kStock, r, false);
                if (snap->latestPrice != snap->updateTime) torn.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
    // All threads push the one key "SH600000", so the cache ends with a single entry.
    EXPECT_EQ(cache.Size(), 1u);
}

// Hands out the handles 1, 2, 3, … from an atomic counter, and every unsubscribe succeeds.
class CountingServer : public SubscriptionServer {
public:
    bool Subscribe(InstrumentKind, bool, const std::string&, int64_t* handle,
                   std::string*) override {
        *handle = ++m_last;
        return true;
    }
    bool Unsubscribe(int64_t, std::string*) override { return true; }

private:
    std::atomic<int64_t> m_last{0};
};

// A pusher thread keeps calling CheckListPush while the main thread subscribes 200 instruments,
// one per call, until `done` is set.
TEST(SubscriptionThreads, PushChecksWhileSubscribing) {
    QuoteCache cache;
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        ids.push_back("SH" + std::to_string(600000 + i));
        // Each instrument gets a short name here, so the cache holds a named entry for it before
        // it is subscribed.
        cache.UpdateQuoteInfo({"SH", std::to_string(600000 + i), "N", ""});
    }
    SubscriptionManager m(InstrumentKind::kStock, cache, nullptr, nullptr);
    CountingServer server;
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        std::string cond;
        while (!done.load()) {
            int64_t expected = 0;
            m.CheckListPush(0, &expected, nullptr);
            // The first call passes handle 0 and asks for the expected handle. Only a positive
            // answer is passed back as the handle, with a condition text to fill.
            if (expected > 0) m.CheckListPush(expected, nullptr, &cond);
        }
    });
    for (const std::string& id : ids) {
        // Subscribe takes an array of C strings; this one-element array holds the current ID.
        char* one[] = {const_cast<char*>(id.c_str())};
        ASSERT_EQ(m.Subscribe(true, server, one, 1, 1, nullptr), 0);
    }
    done.store(true);
    pusher.join();
    EXPECT_EQ(m.SubscribedIDs().size(), 200u);
    // 200 Subscribe calls drew 200 handles from CountingServer, and the list handle must be the
    // last of them.
    EXPECT_EQ(m.ListHandle(), 200);
}

}  // namespace
}  // namespace velmor
