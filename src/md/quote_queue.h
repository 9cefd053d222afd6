// QuoteQueue: the FIFO of merged records waiting for "market_data_proc".
//
// Without a limit (0, the default) it is a plain FIFO that grows with the
// backlog. With a limit N, once N records wait, a record of an instrument
// that already has a record waiting takes that record's place in the queue
// (conflation: a record is the complete merged snapshot of its instrument,
// so only intermediate ticks are lost); a record of an instrument with none
// waiting is appended. The queue thus never holds more than N records plus
// one per instrument, and the records of one instrument keep their order.
//
// The ring of slots doubles when full and keeps its size otherwise, and the
// index of waiting instruments draws its nodes from a pool of its own: once
// the largest backlog has been seen, queueing and taking allocate nothing.
// Not thread-safe: the worker's mutex guards it. The counters are atomics so
// that statistics may read them from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

#include "md/bmq_data.h"
#include "md/md_layer.h"

namespace velmor {

class QuoteQueue {
public:
    using Item = std::shared_ptr<bmq_data_v3_t>;

    QuoteQueue();
    QuoteQueue(const QuoteQueue&) = delete;
    QuoteQueue& operator=(const QuoteQueue&) = delete;

    // 0: unbounded. Set while the queue is empty (before the worker starts).
    void SetLimit(size_t limit) { m_limit = limit; }
    size_t Limit() const { return m_limit; }

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    // Appends item, or (limit reached, its instrument waiting) puts it in
    // the place of the newest waiting record of its instrument.
    void push_back(Item item);
    // The first item, moved out.
    Item take_front();
    // Drops every waiting record; the ring keeps its size.
    void clear();

    // Records replaced by a newer record of their instrument, since
    // construction.
    uint64_t Conflated() const { return m_conflated.load(std::memory_order_relaxed); }

private:
    // Exchange followed by code, as the quote cache keys its entries; the
    // exchange's length first so that no two instruments share a key.
    using Key = std::pmr::string;
    Key KeyOf(const bmq_data_v3_t& r);
    void Grow();
    Item& Slot(uint64_t seq) { return m_slots[seq & (m_slots.size() - 1)]; }

    std::vector<Item> m_slots;  // a power of two in size, or empty
    uint64_t m_head = 0;        // sequence number of the first waiting record
    size_t m_size = 0;
    size_t m_limit = 0;
    std::atomic<uint64_t> m_conflated{0};
    // Only with a limit: per instrument with a record waiting, the sequence
    // number of its newest waiting record.
    std::pmr::unsynchronized_pool_resource m_nodes;
    std::pmr::unordered_map<Key, uint64_t> m_waiting{&m_nodes};
};

}  // namespace velmor
