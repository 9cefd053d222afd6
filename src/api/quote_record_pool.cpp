/*
 * Keeps a bounded stack of spare quote records for reuse. Get pops a spare and resets it, or
 * allocates a new one, and wraps the record in a shared_ptr whose deleter calls Put. Put keeps up
 * to kCapacity spares and deletes the rest, and Drain deletes every spare.
 */
#include "api/quote_record_pool.h"

namespace velmor {

QuoteRecordPool::~QuoteRecordPool() { Drain(); }

std::shared_ptr<bmq_data_v3_t> QuoteRecordPool::Get() {
    bmq_data_v3_t* record = nullptr;
    // An unlocked look at m_top skips the mutex when the stack is empty; the value is checked
    // again under the lock.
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
    // The deleter holds the pool, so the pool lives until its last record returns;
    // shared_from_this requires the pool itself to be owned by a shared_ptr.
    std::shared_ptr<QuoteRecordPool> self = shared_from_this();
    return std::shared_ptr<bmq_data_v3_t>(record, [self](bmq_data_v3_t* r) { self->Put(r); });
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

void QuoteRecordPool::Drain() {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (int i = 0; i <= m_top.load(); ++i) {
        delete m_slots[i];
        m_slots[i] = nullptr;
    }
    m_top.store(-1);
    m_count.store(0);
}

}  // namespace velmor
