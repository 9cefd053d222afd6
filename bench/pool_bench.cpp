// Warm pools against the heap: IO buffer Allocate+Release and CQzResMgr
// Alloc+Release, each beside new/delete of the same size in the same run.
// Prints nanoseconds per cycle, the speed ratio, and the heap allocations
// per cycle counted by the replaced malloc family (support/heap_counter) (a warm pool should
// make none).
//
// Command-line arguments are accepted and ignored, so the program runs
// under the same invocation as the Google Benchmark programs.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/io_buffer.h"
#include "qzcom/runtime/qz_res.h"
#include "support/heap_counter.h"

namespace {

using qzbaselib::CIOBuffer;
using qzbaselib::CQzRes;
using qzbaselib::CQzResMgr;
using qzbaselib::CQzResMgrBase;
using Clock = std::chrono::steady_clock;

// Makes the pointer visible to the outside so the compiler keeps the
// allocation and release around it.
inline void Escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

constexpr int kRuns = 5;
// Sanitizer builds are far slower; there the run only shows that it works.
constexpr int64_t kCycles = 2000000;

struct Figure {
    double ns_per_cycle;
    double allocs_per_cycle;
};

// Median time of kRuns runs of kCycles cycles; allocations counted over all.
template <class Cycle>
Figure Measure(Cycle cycle) {
    for (int i = 0; i < 1000; ++i) cycle();  // warm up: fills the pool
    std::vector<double> ns;
    uint64_t allocs_before = benchsupport::ThreadHeapAllocs();
    for (int run = 0; run < kRuns; ++run) {
        auto begin = Clock::now();
        for (int64_t i = 0; i < kCycles; ++i) cycle();
        auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
        ns.push_back(elapsed / static_cast<double>(kCycles));
    }
    uint64_t allocs = benchsupport::ThreadHeapAllocs() - allocs_before;
    std::sort(ns.begin(), ns.end());
    return {ns[kRuns / 2], static_cast<double>(allocs) / (double(kRuns) * kCycles)};
}

void PrintRow(const char* name, const Figure& f) {
    if (benchsupport::HeapCounting()) {
        std::printf("  %-40s %9.1f ns/cycle   %6.3f heap allocs/cycle\n", name, f.ns_per_cycle,
                    f.allocs_per_cycle);
    } else {
        std::printf("  %-40s %9.1f ns/cycle   (allocs not counted in sanitizer builds)\n", name,
                    f.ns_per_cycle);
    }
}

void Compare(const char* title, const char* pool_name, const Figure& pool, const char* heap_name,
             const Figure& heap) {
    std::printf("%s\n", title);
    PrintRow(pool_name, pool);
    PrintRow(heap_name, heap);
    std::printf("  ratio new/delete time / pool time: %.2fx\n\n",
                heap.ns_per_cycle / pool.ns_per_cycle);
}

void IOBufferCase(uint64_t size) {
    // The default allocator as the client configures it: one buffer size,
    // the rest derived.
    qzbaselib::GDataBase::SetIOBufferSize(size, 0, 0, 1000, 2);
    CIOBuffer::Allocator* allocator = qzbaselib::GDataBase::GetAllocator("qzcom");
    if (allocator == nullptr) {
        std::printf("no \"qzcom\" allocator\n");
        return;
    }
    Figure pool = Measure([allocator] {
        CIOBuffer* b = allocator->Allocate(0);
        Escape(b);
        b->Release();
    });
    Figure heap = Measure([size] {
        char* p = new char[size];
        Escape(p);
        delete[] p;
    });
    char title[128];
    std::snprintf(title, sizeof(title), "IO buffer, %llu bytes (\"qzcom\" allocator)",
                  static_cast<unsigned long long>(size));
    Compare(title, "CIOBuffer Allocate(0) + Release", pool, "new char[] + delete[]", heap);
}

// A pooled object the size of a small session record.
class Record : public CQzRes {
public:
    explicit Record(CQzResMgrBase* owner = nullptr) : CQzRes(owner) {}
    void Reset() override { fields[0] = 0; }
    int64_t fields[16] = {};
};

void ResMgrCase() {
    CQzResMgr<Record> pool("BenchRecord", 1000);
    Figure pooled = Measure([&pool] {
        Record* r = pool.Alloc();
        Escape(r);
        r->Release();
    });
    Figure heap = Measure([] {
        Record* r = new Record();
        Escape(r);
        delete r;
    });
    char title[128];
    std::snprintf(title, sizeof(title), "CQzResMgr, %zu-byte object", sizeof(Record));
    Compare(title, "CQzResMgr Alloc + Release", pooled, "new + delete", heap);
}

}  // namespace

int main(int, char**) {
    // The library always runs beside other threads (receive, watchdog), and
    // glibc's malloc skips its arena locks until a process has made a second
    // thread; make one so the yardstick is the heap the library really meets.
    std::thread([] {}).join();
    qzbaselib::GDataBase::Init();
    std::printf(
        "Warm pool vs heap in a multi-threaded process, cycles on one thread; median of %d "
        "runs of %lld cycles.\n\n",
        kRuns, static_cast<long long>(kCycles));
    IOBufferCase(4096);
    IOBufferCase(16384);
    ResMgrCase();
    qzbaselib::GDataBase::Exit();
    return 0;
}
