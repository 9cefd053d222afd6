/*
 * A ring of slots addressed by ever-growing sequence numbers holds the waiting records, each at
 * its sequence masked by the ring size; with a limit, a map from instrument key to that
 * instrument's newest waiting sequence lets push_back overwrite the slot in place, and take_front
 * drops the entry when that record leaves.
 */
#include "md/quote_queue.h"

#include <utility>

namespace velmor {

QuoteQueue::QuoteQueue() = default;

// For exchange "SH" and code "600000" the key is the byte 2 followed by "SH600000"; the key's
// memory comes from the index's own pool.
QuoteQueue::Key QuoteQueue::KeyOf(const bmq_data_v3_t& r) {
    Key key(&m_nodes);
    key.reserve(r.exchange.size() + r.code.size() + 1);
    key.push_back(static_cast<char>(r.exchange.size()));
    key.append(r.exchange).append(r.code);
    return key;
}

void QuoteQueue::push_back(Item item) {
    if (m_limit > 0 && item) {
        Key key = KeyOf(*item);
        auto it = m_waiting.find(key);
        if (it != m_waiting.end()) {
            if (m_size >= m_limit) {
                // The waiting record goes (back to its pool) once replaced.
                Slot(it->second) = std::move(item);
                m_conflated.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            it->second = m_head + m_size;
        } else {
            m_waiting.emplace(std::move(key), m_head + m_size);
        }
    }
    if (m_size == m_slots.size()) Grow();
    Slot(m_head + m_size) = std::move(item);
    ++m_size;
}

QuoteQueue::Item QuoteQueue::take_front() {
    Item item = std::move(Slot(m_head));
    if (m_limit > 0 && item) {
        auto it = m_waiting.find(KeyOf(*item));
        // Only the newest record of its instrument is indexed.
        if (it != m_waiting.end() && it->second == m_head) m_waiting.erase(it);
    }
    ++m_head;
    --m_size;
    return item;
}

void QuoteQueue::clear() {
    while (m_size > 0) (void)take_front();
    m_waiting.clear();
}

void QuoteQueue::Grow() {
    // The new size is again a power of two, so the slot mask keeps working.
    std::vector<Item> bigger(m_slots.empty() ? size_t{256} : m_slots.size() * 2);
    for (size_t i = 0; i < m_size; ++i) {
        // Each record moves to its sequence masked by the new size: with head 300, the first
        // record sits at slot 44 in a 256-slot ring and at slot 300 in a 512-slot ring.
        bigger[(m_head + i) & (bigger.size() - 1)] = std::move(Slot(m_head + i));
    }
    m_slots.swap(bigger);
}

}  // namespace velmor
