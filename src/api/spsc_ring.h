// SpscRing<T>: a bounded ring of items between one producing thread and one
// consuming thread without a lock: the producer owns the tail, the consumer
// the head, each publishes its index with a release store and reads the
// other's with an acquire load (cached, so that most operations touch only
// their own cache line). Capacity is a power of two fixed at construction;
// the slots are constructed once, so queueing and taking allocate nothing.
//
// Exactly one thread at a time may call TryPush (callers that produce from
// several threads serialise them) and exactly one thread at a time may call
// TakeInto/Clear. Size and Empty may be called from any thread and are
// exact only on the consumer's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "api/api_layer.h"

namespace velmor {

template <class T>
class SpscRing {
public:
    explicit SpscRing(size_t capacity = 4096) : m_slots(RoundUp(capacity)) {
        m_mask = m_slots.size() - 1;
    }
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    size_t Capacity() const { return m_slots.size(); }
    // Empties the ring and gives it room for capacity items (rounded up to
    // a power of two). Only while no other thread uses the ring.
    void Resize(size_t capacity) {
        std::vector<T>(RoundUp(capacity)).swap(m_slots);
        m_mask = m_slots.size() - 1;
        m_head.store(0, std::memory_order_relaxed);
        m_tail.store(0, std::memory_order_relaxed);
        m_head_seen = 0;
        m_tail_seen = 0;
    }

    // Producer: false (item untouched) when the ring is full.
    bool TryPush(T& item) {
        const uint64_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail - m_head_seen == m_slots.size()) {
            m_head_seen = m_head.load(std::memory_order_acquire);
            if (tail - m_head_seen == m_slots.size()) return false;
        }
        m_slots[tail & m_mask] = std::move(item);
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer: moves up to max items, oldest first, to the end of out and
    // returns how many; their slots are left moved-from.
    template <class Out>
    size_t TakeInto(Out& out, size_t max) {
        const uint64_t head = m_head.load(std::memory_order_relaxed);
        if (m_tail_seen == head) {
            m_tail_seen = m_tail.load(std::memory_order_acquire);
            if (m_tail_seen == head) return 0;
        }
        const uint64_t available = m_tail_seen - head;
        const size_t n = available < max ? static_cast<size_t>(available) : max;
        for (size_t i = 0; i < n; ++i) out.push_back(std::move(m_slots[(head + i) & m_mask]));
        m_head.store(head + n, std::memory_order_release);
        return n;
    }

    // Consumer: moves the oldest item to out; false when there is none.
    bool TryPop(T& out) {
        const uint64_t head = m_head.load(std::memory_order_relaxed);
        if (m_tail_seen == head) {
            m_tail_seen = m_tail.load(std::memory_order_acquire);
            if (m_tail_seen == head) return false;
        }
        out = std::move(m_slots[head & m_mask]);
        m_head.store(head + 1, std::memory_order_release);
        return true;
    }

    // Consumer: drops every item waiting (each slot back to T()).
    void Clear() {
        const uint64_t tail = m_tail.load(std::memory_order_acquire);
        uint64_t head = m_head.load(std::memory_order_relaxed);
        for (; head != tail; ++head) m_slots[head & m_mask] = T();
        m_tail_seen = tail;
        m_head.store(head, std::memory_order_release);
    }

    bool Empty() const {
        return m_tail.load(std::memory_order_acquire) == m_head.load(std::memory_order_acquire);
    }
    size_t Size() const {
        const uint64_t head = m_head.load(std::memory_order_acquire);
        const uint64_t tail = m_tail.load(std::memory_order_acquire);
        return tail > head ? static_cast<size_t>(tail - head) : 0;
    }

private:
    static size_t RoundUp(size_t n) {
        size_t c = 2;
        while (c < n) c <<= 1;
        return c;
    }

    std::vector<T> m_slots;
    size_t m_mask = 0;
    // The consumer's index and its copy of the producer's, on a line of
    // their own; then the producer's.
    alignas(64) std::atomic<uint64_t> m_head{0};
    uint64_t m_tail_seen = 0;
    alignas(64) std::atomic<uint64_t> m_tail{0};
    uint64_t m_head_seen = 0;
};

}  // namespace velmor
