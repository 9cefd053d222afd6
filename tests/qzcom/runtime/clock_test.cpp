/*
 * Checks that GetMonoTimeUs reads within a second of GetWallTimeUs, yet advances only in whole
 * milliseconds.
 */
#include "qzcom/runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace qzbaselib;

TEST(Clocks, MonoTimeReadsLikeWallTimeInMillisecondSteps) {
    const int64_t wall = GetWallTimeUs();
    const int64_t mono = GetMonoTimeUs();
    EXPECT_LT(std::llabs(mono - wall), 1000000) << "offset makes it read like wall time";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t later = GetMonoTimeUs();
    // The bound leaves one millisecond of slack below the 20 ms slept.
    EXPECT_GE(later - mono, 19000);
    EXPECT_EQ((later - mono) % 1000, 0) << "the tick advances in whole milliseconds";
}
