// Heap allocation counting for the benchmark programs.
//
// Linking heap_counter.cpp into a program replaces the malloc family and the
// global operator new/delete with versions that count every allocation
// before forwarding to glibc. Counting is off (the counters stay 0) in
// sanitizer builds, which bring their own allocator.
#pragma once

#include <cstdint>

namespace benchsupport {

// True when this build counts allocations.
bool HeapCounting();
// Allocations made by the calling thread so far (no locked instruction on
// the counting path, so counting does not slow a heap yardstick down).
uint64_t ThreadHeapAllocs();
// Allocations made by every thread of the process so far.
uint64_t ProcessHeapAllocs();

}  // namespace benchsupport
