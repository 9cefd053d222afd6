// The library's clocks: wall time and a monotonic time that reads like it.
#include "clock.h"

#include <atomic>
#include <ctime>

namespace qzbaselib {

namespace {

int64_t ClockUs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Monotonic tick in whole milliseconds.
int64_t TickMs() { return ClockUs(CLOCK_MONOTONIC) / 1000; }

std::atomic<int64_t> g_mono_offset{0};
std::atomic<bool> g_mono_offset_set{false};

}  // namespace

int64_t GetMonoTimeUs() {
    const int64_t tick_us = TickMs() * 1000;
    if (!g_mono_offset_set.load(std::memory_order_acquire)) {
        // Every thread computes the same kind of value; the first store wins
        // only in the sense that later calls read some such value.
        g_mono_offset.store(GetWallTimeUs() - tick_us, std::memory_order_relaxed);
        g_mono_offset_set.store(true, std::memory_order_release);
    }
    return tick_us + g_mono_offset.load(std::memory_order_relaxed);
}

int64_t GetWallTimeUs() { return ClockUs(CLOCK_REALTIME); }

}  // namespace qzbaselib
