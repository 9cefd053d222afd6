/*
 * Each Stacks pair hands idle pointers out of its takers' vector, takes them back into its givers'
 * vector, and swaps the two when the takers' side runs dry. One pair keeps records; the other
 * keeps blocks of kBlockBytes for shared-pointer control blocks. Get pops or allocates a record,
 * and Wrap gives it a deleter that calls Put and an allocator that uses TakeBlock and GiveBlock.
 */
#include "md/quote_record_pool.h"

#include <new>

namespace velmor {

namespace {

// Allocates the control blocks of the pool's shared pointers from the pool.
// Each copy holds the pool: the copy the control block keeps makes the pool
// outlive the block's own release, which comes after the deleter has run.
template <class U>
struct PoolBlockAllocator {
    using value_type = U;

    explicit PoolBlockAllocator(std::shared_ptr<QuoteRecordPool> p) : pool(std::move(p)) {}
    template <class V>
    PoolBlockAllocator(const PoolBlockAllocator<V>& other) : pool(other.pool) {}

    U* allocate(size_t n) { return static_cast<U*>(pool->TakeBlock(n * sizeof(U))); }
    void deallocate(U* p, size_t n) { pool->GiveBlock(p, n * sizeof(U)); }

    template <class V>
    bool operator==(const PoolBlockAllocator<V>& other) const {
        return pool == other.pool;
    }
    template <class V>
    bool operator!=(const PoolBlockAllocator<V>& other) const {
        return pool != other.pool;
    }

    std::shared_ptr<QuoteRecordPool> pool;
};

}  // namespace

void* QuoteRecordPool::Stacks::Pop() {
    std::lock_guard<std::mutex> guard(take_mutex);
    // Pop, Clear and Count lock take_mutex before give_mutex, and Push locks give_mutex alone, so
    // the locks never wait on each other in reverse order; the relaxed count only decides whether
    // to lock the givers' side.
    if (take.empty() && give_count.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<std::mutex> give_guard(give_mutex);
        // The givers get back the emptied vector with its reserved capacity, so neither side
        // reallocates.
        take.swap(give);
        give_count.store(0, std::memory_order_relaxed);
    }
    if (take.empty()) return nullptr;
    void* p = take.back();
    take.pop_back();
    return p;
}

bool QuoteRecordPool::Stacks::Push(void* p) {
    std::lock_guard<std::mutex> guard(give_mutex);
    // The takers' side only ever receives a whole givers' stack, so neither side holds more than
    // kCapacity.
    if (give.size() >= static_cast<size_t>(kCapacity)) return false;
    give.push_back(p);
    give_count.store(give.size(), std::memory_order_relaxed);
    return true;
}

template <class Free>
void QuoteRecordPool::Stacks::Clear(Free free) {
    std::lock_guard<std::mutex> guard(take_mutex);
    std::lock_guard<std::mutex> give_guard(give_mutex);
    for (void* p : take) free(p);
    for (void* p : give) free(p);
    take.clear();
    give.clear();
    give_count.store(0, std::memory_order_relaxed);
}

size_t QuoteRecordPool::Stacks::Count() {
    std::lock_guard<std::mutex> guard(take_mutex);
    std::lock_guard<std::mutex> give_guard(give_mutex);
    return take.size() + give.size();
}

QuoteRecordPool::QuoteRecordPool() {
    // Both sides hold up to the capacity: a swap never makes either grow.
    for (Stacks* s : {&m_records, &m_blocks}) {
        s->take.reserve(kCapacity);
        s->give.reserve(kCapacity);
    }
}

QuoteRecordPool::~QuoteRecordPool() { Drain(); }

std::shared_ptr<bmq_data_v3_t> QuoteRecordPool::Wrap(bmq_data_v3_t* record) {
    // Should the control block fail to allocate, the constructor hands the
    // record to the deleter before it throws.
    return std::shared_ptr<bmq_data_v3_t>(
        record, [this](bmq_data_v3_t* r) { Put(r); },
        PoolBlockAllocator<bmq_data_v3_t>(shared_from_this()));
}

std::shared_ptr<bmq_data_v3_t> QuoteRecordPool::Get() {
    auto* record = static_cast<bmq_data_v3_t*>(m_records.Pop());
    if (record != nullptr) {
        // A reused record is reset; a new one starts in the initial state.
        record->Reset();
    } else {
        record = new bmq_data_v3_t();
    }
    return Wrap(record);
}

std::shared_ptr<bmq_data_v3_t> QuoteRecordPool::GetForOverwrite() {
    auto* record = static_cast<bmq_data_v3_t*>(m_records.Pop());
    if (record == nullptr) record = new bmq_data_v3_t();
    return Wrap(record);
}

void QuoteRecordPool::Put(bmq_data_v3_t* record) {
    if (record == nullptr) return;
    if (!m_records.Push(record)) delete record;
}

void* QuoteRecordPool::TakeBlock(size_t bytes) {
    // Every pooled block is kBlockBytes long, so any smaller request fits one; larger blocks never
    // enter the pool, because GiveBlock checks the same size.
    if (bytes > kBlockBytes) return ::operator new(bytes);
    void* block = m_blocks.Pop();
    return block != nullptr ? block : ::operator new(kBlockBytes);
}

void QuoteRecordPool::GiveBlock(void* block, size_t bytes) {
    if (block == nullptr) return;
    if (bytes <= kBlockBytes && m_blocks.Push(block)) return;
    ::operator delete(block);
}

int QuoteRecordPool::IdleCount() const {
    // Count locks the mutexes, hence the cast; idle control blocks are not counted.
    return static_cast<int>(const_cast<Stacks&>(m_records).Count());
}

void QuoteRecordPool::Drain() {
    // Records and blocks still handed out are left alone; they come back later through Put and
    // GiveBlock.
    m_records.Clear([](void* p) { delete static_cast<bmq_data_v3_t*>(p); });
    m_blocks.Clear([](void* p) { ::operator delete(p); });
}

}  // namespace velmor
