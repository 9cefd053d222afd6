// QuoteRecordPool: recycles decoded quote records so a steady flow of pushes
// does not allocate. Get hands out a record in its initial state as a shared
// pointer whose deleter puts it back; up to the capacity idle records are
// kept, the rest are destroyed. The shared pointer's control block comes from
// the pool too, so handing out a warm record allocates nothing. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "md/bmq_data.h"
#include "md/md_layer.h"

namespace velmor {

class QuoteRecordPool : public std::enable_shared_from_this<QuoteRecordPool> {
public:
    // Idle records (and idle control blocks) kept. A backlog of records
    // waiting for delivery larger than this costs allocations again.
    static constexpr int kCapacity = 4096;
    // Size of a pooled control block; larger requests go to the heap.
    static constexpr size_t kBlockBytes = 128;

    QuoteRecordPool() = default;
    ~QuoteRecordPool();
    QuoteRecordPool(const QuoteRecordPool&) = delete;
    QuoteRecordPool& operator=(const QuoteRecordPool&) = delete;

    // The pool must be owned by a shared pointer: records handed out keep it
    // alive, so a record released after the API object is gone is safe.
    std::shared_ptr<bmq_data_v3_t> Get();
    void Put(bmq_data_v3_t* record);
    // Destroys every idle record and control block.
    void Drain();
    int IdleCount() const { return m_count.load(); }

    // Memory for the control blocks of handed-out records.
    void* TakeBlock(size_t bytes);
    void GiveBlock(void* block, size_t bytes);

private:
    std::mutex m_mutex;
    bmq_data_v3_t* m_slots[kCapacity] = {};
    std::atomic<int> m_top{-1};
    std::atomic<int> m_count{0};
    void* m_blocks[kCapacity] = {};
    int m_block_count = 0;
};

}  // namespace velmor
