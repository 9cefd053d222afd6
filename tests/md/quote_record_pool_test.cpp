// The record pool: records come back reset, the idle capacity holds, and a
// record may outlive the pool's owner.
#include "md/quote_record_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(QuoteRecordPoolTest, RecordsReturnResetAndTheCapacityHolds) {
    auto pool = std::make_shared<velmor::QuoteRecordPool>();
    velmor::bmq_data_v3_t* first = nullptr;
    {
        auto r = pool->Get();
        first = r.get();
        r->code = "600000";
        r->kind = velmor::InstrumentKind::kStock;
        r->mask = 0xff;
        r->bidPrice[4] = 5;
        std::memcpy(r->tradingPhase, "T1234567", 8);
    }
    EXPECT_EQ(pool->IdleCount(), 1);
    auto again = pool->Get();
    EXPECT_EQ(again.get(), first);  // recycled
    EXPECT_EQ(again->code, "");
    EXPECT_EQ(again->kind, velmor::InstrumentKind::kNone);
    EXPECT_EQ(again->mask, 0u);
    EXPECT_EQ(again->bidPrice[4], 0);
    EXPECT_EQ(again->tradingPhase[0], '\0');
    again.reset();

    std::vector<std::shared_ptr<velmor::bmq_data_v3_t>> many;
    for (int i = 0; i < velmor::QuoteRecordPool::kCapacity + 50; ++i) many.push_back(pool->Get());
    many.clear();
    EXPECT_EQ(pool->IdleCount(), velmor::QuoteRecordPool::kCapacity);
    pool->Drain();
    EXPECT_EQ(pool->IdleCount(), 0);
    // A record outliving the pool's owner still goes back safely.
    auto late = pool->Get();
    pool.reset();
    late.reset();
}

// Records taken on one thread and given back on another (the decoding and
// the delivering thread) are taken again: a steady flow recycles the same
// records, whichever side holds them.
TEST(QuoteRecordPoolTest, RecordsGivenBackOnAnotherThreadAreTakenAgain) {
    auto pool = std::make_shared<velmor::QuoteRecordPool>();
    std::set<velmor::bmq_data_v3_t*> first_round;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<velmor::bmq_data_v3_t>> taken;
        for (int i = 0; i < 100; ++i) taken.push_back(pool->GetForOverwrite());
        if (round == 0) {
            for (const auto& r : taken) first_round.insert(r.get());
        } else {
            for (const auto& r : taken) EXPECT_EQ(first_round.count(r.get()), 1u) << round;
        }
        std::thread([&taken] { taken.clear(); }).join();
        EXPECT_EQ(pool->IdleCount(), 100);
    }
    // Get still hands out a record in its initial state.
    {
        auto r = pool->GetForOverwrite();
        r->code = "600000";
        r->latestPrice = 7;
    }
    auto again = pool->Get();
    EXPECT_EQ(again->code, "");
    EXPECT_EQ(again->latestPrice, 0);
}

}  // namespace
