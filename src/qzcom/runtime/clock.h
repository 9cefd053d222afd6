// The library's clocks (microseconds since 1970 UTC). Safe from any thread.
#pragma once

#include <cstdint>

namespace qzbaselib {

// Reads like wall time but never jumps with clock changes; steps of 1000.
int64_t GetMonoTimeUs();
int64_t GetWallTimeUs();

}  // namespace qzbaselib
