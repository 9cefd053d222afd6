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

QuoteRecordPool::~QuoteRecordPool() { Drain(); }

std::shared_ptr<bmq_data_v3_t> QuoteRecordPool::Get() {
    bmq_data_v3_t* record = nullptr;
    if (m_top.load() != -1) {
        std::lock_guard<std::mutex> guard(m_mutex);
        const int top = m_top.load();
        if (top >= 0) {
            record = m_slots[top];
            m_slots[top] = nullptr;
            m_top.store(top - 1);
            m_count.fetch_sub(1);
        }
    }
    if (record != nullptr) {
        record->Reset();
    } else {
        record = new bmq_data_v3_t();
    }
    // Should the control block fail to allocate, the constructor hands the
    // record to the deleter before it throws.
    return std::shared_ptr<bmq_data_v3_t>(
        record, [this](bmq_data_v3_t* r) { Put(r); },
        PoolBlockAllocator<bmq_data_v3_t>(shared_from_this()));
}

void QuoteRecordPool::Put(bmq_data_v3_t* record) {
    if (record == nullptr) return;
    if (m_count.load() < kCapacity) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_count.load() < kCapacity) {
            const int top = m_top.load() + 1;
            m_slots[top] = record;
            m_top.store(top);
            m_count.fetch_add(1);
            return;
        }
    }
    delete record;
}

void* QuoteRecordPool::TakeBlock(size_t bytes) {
    if (bytes > kBlockBytes) return ::operator new(bytes);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_block_count > 0) return m_blocks[--m_block_count];
    }
    return ::operator new(kBlockBytes);
}

void QuoteRecordPool::GiveBlock(void* block, size_t bytes) {
    if (block == nullptr) return;
    if (bytes <= kBlockBytes) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_block_count < kCapacity) {
            m_blocks[m_block_count++] = block;
            return;
        }
    }
    ::operator delete(block);
}

void QuoteRecordPool::Drain() {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (int i = 0; i <= m_top.load(); ++i) {
        delete m_slots[i];
        m_slots[i] = nullptr;
    }
    m_top.store(-1);
    m_count.store(0);
    for (int i = 0; i < m_block_count; ++i) ::operator delete(m_blocks[i]);
    m_block_count = 0;
}

}  // namespace velmor
