// The bare TCP ping-pong yardstick of the round-trip benchmarks: a loopback
// echo thread answers every request of request_bytes with answer_bytes.
#pragma once

#include <cstddef>

namespace velmor_bench {

// Round trips per second over `rounds` timed round trips, after `warmup`
// untimed ones. Both ends use TCP_NODELAY.
double PingPong(size_t request_bytes, size_t answer_bytes, int rounds, int warmup);

}  // namespace velmor_bench
