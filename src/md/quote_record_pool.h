// QuoteRecordPool: recycles decoded quote records so a steady flow of pushes
// does not allocate. Get hands out a record as a shared pointer whose deleter
// puts it back; up to the capacity idle records are kept, the rest are
// destroyed. The shared pointer's control block comes from the pool too, so
// handing out a warm record allocates nothing. Any thread.
//
// Records are taken on the thread that decodes and given back on the thread
// that delivered them, so each kind of idle object is kept in two stacks: the
// takers' and the givers', each under a mutex of its own. A taker finding its
// stack empty swaps it with the givers' whole stack: the two sides meet once
// per batch, not once per record.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "md/bmq_data.h"
#include "md/md_layer.h"

namespace velmor {

class QuoteRecordPool : public std::enable_shared_from_this<QuoteRecordPool> {
public:
    // Idle records (and idle control blocks) kept on each side. A backlog of
    // records waiting for delivery larger than this costs allocations again.
    // A delivering thread preempted for 10 ms on a busy machine falls some
    // 6,000 records behind a stream of 600,000 a second: the pool rides that
    // out (at most ~7 MB of idle records), a slower consumer allocates.
    static constexpr int kCapacity = 16384;
    // Size of a pooled control block; larger requests go to the heap.
    static constexpr size_t kBlockBytes = 128;

    QuoteRecordPool();
    ~QuoteRecordPool();
    QuoteRecordPool(const QuoteRecordPool&) = delete;
    QuoteRecordPool& operator=(const QuoteRecordPool&) = delete;

    // The pool must be owned by a shared pointer: records handed out keep it
    // alive, so a record released after the API object is gone is safe.
    // A record in its initial state.
    std::shared_ptr<bmq_data_v3_t> Get();
    // A record whose every field the caller overwrites (copy-assigns a whole
    // record into it): its contents are whatever it held last.
    std::shared_ptr<bmq_data_v3_t> GetForOverwrite();
    void Put(bmq_data_v3_t* record);
    // Destroys every idle record and control block.
    void Drain();
    int IdleCount() const;

    // Memory for the control blocks of handed-out records.
    void* TakeBlock(size_t bytes);
    void GiveBlock(void* block, size_t bytes);

private:
    // Idle objects of one kind: taken from `take`, given back to `give`.
    struct Stacks {
        std::mutex take_mutex;
        std::vector<void*> take;
        std::mutex give_mutex;
        std::vector<void*> give;
        std::atomic<size_t> give_count{0};
        // The top of take, refilled from give when empty; null when both
        // are empty.
        void* Pop();
        // False when the givers' stack is full (the caller frees the object).
        bool Push(void* p);
        template <class Free>
        void Clear(Free free);
        size_t Count();
    };

    std::shared_ptr<bmq_data_v3_t> Wrap(bmq_data_v3_t* record);

    Stacks m_records;
    Stacks m_blocks;
};

}  // namespace velmor
