/*
 * Keeps the process-wide IO buffer sizes in atomics and the named buffer pools in a heap record
 * published through an atomic pointer. Init builds a fresh record holding the "qzcom" and
 * "qzcom_zip" allocators and swaps it in; Exit swaps in null and deletes what it took out.
 * SetIOBufferSize stores new sizes and, while a record is published, rebuilds both standard
 * allocators under that record's lock. GetAllocator and GetIOBuffer read the pointer, then look up
 * or create allocators under the same lock, and give null when no record is published.
 */
#include "gdata_base.h"

#include <atomic>
#include <map>

#include "../runtime/qz_lock.h"
#include "../runtime/qz_log.h"

namespace qzbaselib {

namespace {

// The pools by name; exists only between Init and Exit.
struct Pools {
    // Guards the map; the record owns every allocator in it, which ReplaceAllocator or DeletePools
    // deletes.
    CQzLock lock;
    std::map<std::string, CIOBuffer::Allocator*> allocators;
};

// Swapped with acq_rel and read with acquire, so a thread that sees a record also sees the
// allocators built into it before the swap.
std::atomic<Pools*> g_pools{nullptr};

// The IO buffer sizes live outside the pools and keep their values across
// Init / Exit.
constexpr uint64_t kDefaultIOBufferSize = 16384;
// With the defaults: unzip 16384 * 5 = 81920, zip buffer 28 + (uint64)(81920 * 1.001) = 28 + 82001
// = 82029.
constexpr uint64_t kDefaultUnzipSize = kDefaultIOBufferSize * 5;
std::atomic<uint64_t> g_iobuffer_size{kDefaultIOBufferSize};
std::atomic<uint64_t> g_medium_size{1048576};
std::atomic<uint64_t> g_max_size{10485760};
std::atomic<int64_t> g_free_count{3000};
std::atomic<int64_t> g_medium_free_count{2};
std::atomic<uint64_t> g_unzip_size{kDefaultUnzipSize};
std::atomic<uint64_t> g_zip_buffer_size{28 + static_cast<uint64_t>(kDefaultUnzipSize * 1.001)};

// The standard pools always get these spare limits, not the configured free count.
constexpr int64_t kQzcomCount = 3000;
constexpr int64_t kZipCount = 1000;

const char* const kQzcom = "qzcom";
const char* const kQzcomZip = "qzcom_zip";

Pools* Data() { return g_pools.load(std::memory_order_acquire); }

// Replaces the allocator registered under name by a new one. Caller holds
// the pools' lock.
CIOBuffer::Allocator* ReplaceAllocator(Pools* d, const std::string& name, uint64_t unit,
                                       int64_t count) {
    // Deleting the old allocator deletes its two pools; buffers still held from them lose their
    // owner and are freed by their own last Release.
    auto it = d->allocators.find(name);
    if (it != d->allocators.end()) {
        delete it->second;
        d->allocators.erase(it);
    }
    auto* allocator = new CIOBuffer::Allocator(name, unit, count);
    d->allocators[name] = allocator;
    return allocator;
}

void DeletePools(Pools* d) {
    if (d == nullptr) return;
    for (auto& [name, allocator] : d->allocators) delete allocator;
    delete d;
}

uint64_t ZipAllocatorUnit() {
    // With the default zip size 82029 the zip pool's unit is 82039.
    uint64_t unit = g_zip_buffer_size.load(std::memory_order_relaxed) + 10;
    // A zip buffer size that wraps to 0 falls back to the iobuffer size.
    return unit != 0 ? unit : g_iobuffer_size.load(std::memory_order_relaxed);
}

}  // namespace

bool GDataBase::Init() {
    // When the runtime refuses, no record is built and the published pointer is left as it is.
    if (!GRuntime::Init()) return false;
    auto* d = new Pools;
    {
        CQzAutoLock guard(&d->lock);
        ReplaceAllocator(d, kQzcom, g_iobuffer_size.load(std::memory_order_relaxed), kQzcomCount);
        ReplaceAllocator(d, kQzcomZip, ZipAllocatorUnit(), kZipCount);
    }
    // Pools left by a runtime Exit that bypassed this one are replaced.
    DeletePools(g_pools.exchange(d, std::memory_order_acq_rel));
    return true;
}

bool GDataBase::Exit() {
    // The pools go before the runtime's Exit, and nothing is touched when the runtime was never
    // initialised.
    if (!GRuntime::IsInit()) return false;
    DeletePools(g_pools.exchange(nullptr, std::memory_order_acq_rel));
    return GRuntime::Exit();
}

// --- IO buffer sizes and allocators ---

bool GDataBase::SetIOBufferSize(uint64_t size, uint64_t medium, uint64_t max, int64_t free,
                                int64_t medium_free) {
    // Example: SetIOBufferSize(0, 0, 0, 0, 0) gives size 16384, medium 163840, max 1638400, free
    // 3000, medium_free 2; these derived medium and max differ from the start values 1048576 and
    // 10485760.
    if (size == 0) size = kDefaultIOBufferSize;
    if (medium <= size) medium = size * 10;
    if (max <= medium) max = medium * 10;
    if (free <= 0) free = 3000;
    if (medium_free <= 0) medium_free = 2;

    // Same derivation as the start values: size 4096 gives unzip 20480 and zip buffer 28 + 20500 =
    // 20528.
    uint64_t unzip = size * 5;
    g_iobuffer_size.store(size, std::memory_order_relaxed);
    g_medium_size.store(medium, std::memory_order_relaxed);
    g_max_size.store(max, std::memory_order_relaxed);
    g_free_count.store(free, std::memory_order_relaxed);
    g_medium_free_count.store(medium_free, std::memory_order_relaxed);
    g_unzip_size.store(unzip, std::memory_order_relaxed);
    g_zip_buffer_size.store(28 + static_cast<uint64_t>(static_cast<double>(unzip) * 1.001),
                            std::memory_order_relaxed);

    // The sizes are stored first, so the rebuilt "-large" pools read the new medium size and
    // medium free count. Allocators created through GetAllocator under other names keep their old
    // units.
    if (Pools* d = Data()) {
        CQzAutoLock guard(&d->lock);
        ReplaceAllocator(d, kQzcom, size, kQzcomCount);
        ReplaceAllocator(d, kQzcomZip, ZipAllocatorUnit(), kZipCount);
    }

    QZLOG(QZLOG_LOG, 0,
          "iobuffer size:{1}, medium_size:{2}, max_size:{3}, free:{4}, medium_free:{5}.", size,
          medium, max, free, medium_free);
    return true;
}

uint64_t GDataBase::GetIOBufferUnit() { return g_iobuffer_size.load(std::memory_order_relaxed); }
uint64_t GDataBase::GetMediumSize() { return g_medium_size.load(std::memory_order_relaxed); }
uint64_t GDataBase::GetMaxSize() { return g_max_size.load(std::memory_order_relaxed); }
int64_t GDataBase::GetFreeCount() { return g_free_count.load(std::memory_order_relaxed); }
int64_t GDataBase::GetMediumFreeCount() {
    return g_medium_free_count.load(std::memory_order_relaxed);
}
uint64_t GDataBase::GetUnzipSize() { return g_unzip_size.load(std::memory_order_relaxed); }
uint64_t GDataBase::GetZipBufferSize() { return g_zip_buffer_size.load(std::memory_order_relaxed); }

CIOBuffer::Allocator* GDataBase::GetAllocator(const std::string& name, uint64_t unit,
                                              int64_t count) {
    Pools* d = Data();
    if (d == nullptr) return nullptr;
    CQzAutoLock guard(&d->lock);
    auto it = d->allocators.find(name);
    if (it != d->allocators.end()) return it->second;
    // Unit and count matter only on creation; an existing entry is returned whatever they say.
    if (unit == 0) unit = GetIOBufferUnit();
    if (count == 0) count = GetFreeCount();
    auto* allocator = new CIOBuffer::Allocator(name, unit, count);
    d->allocators[name] = allocator;
    return allocator;
}

CIOBuffer* GDataBase::GetIOBuffer(int64_t size) {
    // Creates "qzcom" with the iobuffer size and the free count if Init's entry is missing.
    CIOBuffer::Allocator* allocator = GetAllocator(kQzcom);
    if (allocator == nullptr) return nullptr;
    // Negative sizes become 0, which Allocator::Allocate serves from the main pool's pooled path.
    return allocator->Allocate(size <= 0 ? 0 : size);
}

}  // namespace qzbaselib
