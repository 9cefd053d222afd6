/*
 * Replaces malloc, calloc, realloc, the aligned allocators and the global operator new/delete with
 * versions that bump a per-thread counter and a process-wide atomic counter, then forward to
 * glibc's __libc_ entry points. operator new goes through the replaced malloc, so each C++
 * allocation is counted once, and free is never counted. When a sanitizer is detected,
 * HEAP_COUNTING is 0, none of the replacements are compiled, and both counters stay at 0.
 */
#include "heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define HEAP_COUNTING 0
#endif
#endif
#ifndef HEAP_COUNTING
#define HEAP_COUNTING 1
#endif

namespace {
thread_local uint64_t g_thread_allocs = 0;
std::atomic<uint64_t> g_process_allocs{0};

inline void Count() {
    ++g_thread_allocs;
    // Relaxed order is enough because only the running total is read, not any data published along
    // with it.
    g_process_allocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

namespace benchsupport {
bool HeapCounting() { return HEAP_COUNTING != 0; }
uint64_t ThreadHeapAllocs() { return g_thread_allocs; }
uint64_t ProcessHeapAllocs() { return g_process_allocs.load(std::memory_order_relaxed); }
}  // namespace benchsupport

#if HEAP_COUNTING
// glibc's own entry points; the replacements count and forward.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);

void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* ptr, size_t size) {
    Count();
    return __libc_realloc(ptr, size);
}
void* memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    Count();
    void* p = __libc_memalign(alignment, size);
    // On failure *out is left untouched and ENOMEM is returned instead of a pointer.
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* ptr) { __libc_free(ptr); }
}

// operator new goes through the counted malloc.
void* operator new(size_t size) {
    // A zero-byte request asks for 1 byte, so a successful new never hands back a null pointer.
    void* p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
#endif
