/*
 * Each buffer is one malloc block: the CIOBuffer control record followed directly by its data
 * bytes. An Alloc keeps three counted intrusive lists under a spin lock (spare buffers, pooled
 * buffers handed out, and made-to-measure temporaries), and each buffer's m_list names the list
 * that holds it. CIOBuffer::Release counts references down and at zero hands the buffer to its
 * owning Alloc, which keeps it as a spare or frees it. Allocator pairs a main Alloc with a
 * "-large" one sized from the medium size; its Allocate routes every request to the main pool.
 */
#include "io_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "../runtime/qz_log.h"
#include "gdata_base.h"

namespace qzbaselib {

// ---------------------------------------------------------------- List

void CIOBuffer::List::PushFront(CIOBuffer* b) {
    // The buffer must be on no list: its old links are overwritten, not unlinked.
    b->m_prev = nullptr;
    b->m_next = head;
    if (head) head->m_prev = b;
    head = b;
    b->m_list = this;
    ++count;
}

void CIOBuffer::List::Remove(CIOBuffer* b) {
    // Null and buffers of another list are ignored, so PopFront on an empty list returns null and
    // leaves count at 0.
    if (b == nullptr || b->m_list != this) return;
    if (b->m_prev) {
        b->m_prev->m_next = b->m_next;
    } else {
        head = b->m_next;
    }
    if (b->m_next) b->m_next->m_prev = b->m_prev;
    b->m_next = nullptr;
    b->m_prev = nullptr;
    b->m_list = nullptr;
    --count;
}

CIOBuffer* CIOBuffer::List::PopFront() {
    CIOBuffer* b = head;
    Remove(b);
    return b;
}

// ---------------------------------------------------------------- CIOBuffer

void CIOBuffer::FreeBlock(CIOBuffer* b) {
    // The record was made by placement new in NewBlock, so it is ended explicitly and its block
    // freed with free, not delete.
    b->~CIOBuffer();
    std::free(b);
}

void CIOBuffer::Release() {
    // Decrement only from a positive count: a surplus release is reported and
    // can never return the buffer to its pool a second time.
    int64_t before = m_ref.load(std::memory_order_acquire);
    // On failure compare_exchange_weak reloads before, so the loop ends when the count is seen at
    // 0 or one decrement lands. Two threads releasing from 2 end with one seeing before 2 and the
    // other before 1.
    while (before > 0 &&
           !m_ref.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel)) {
    }
    if (before <= 0) {
        QZLOG(QZLOG_WARN, 573, "iobuffer release fail. m_ref is already 0. ref:{1}.", before);
        return;
    }
    // Only the release that took the count from 1 to 0 goes on.
    if (before != 1) return;

    // The count stays 0 while the buffer is spare; Alloc::Allocate sets it back to 1.
    m_used = 0;
    m_user = nullptr;
    m_cursor = m_data;
    m_cursor_remain = m_capacity;
    // The owner is null only after its Alloc's destructor detached this held buffer.
    if (m_owner) {
        m_owner->Release(this);
    } else {
        // Its pool was destroyed while the buffer was held: nobody else
        // knows the block any more.
        FreeBlock(this);
    }
}

bool CIOBuffer::AddData(const void* bytes, uint64_t length) {
    // Example: capacity 16384, used 16000, length 500 gives free 384, so nothing is copied.
    uint64_t free_bytes = m_capacity - m_used;
    if (length > free_bytes) {
        QZLOG(QZLOG_WARN, 572,
              "iobuffer adddata fail. not enough space in buffer. len:{1}, free:{2}, size:{3}.",
              length, free_bytes, m_capacity);
        return false;
    }
    // An empty append succeeds even with null bytes; null with a nonzero length fails without a
    // log line.
    if (length == 0) return true;
    if (bytes == nullptr) return false;
    std::memcpy(m_data + m_used, bytes, length);
    m_used += length;
    return true;
}

// Clears all capacity bytes but leaves the used length.
void CIOBuffer::Zero() { std::memset(m_data, 0, m_capacity); }

CIOBuffer* CIOBuffer::SplitOff(uint64_t n) {
    // A buffer detached from its pool cannot split. n of 0 is allowed and yields an empty pooled
    // buffer.
    if (n > m_used || m_owner == nullptr) return nullptr;
    // When n fits the pool size the new buffer is a pooled one with the pool's capacity; only a
    // larger n gets a temporary block of exactly n bytes.
    CIOBuffer* out = m_owner->AllocateInSize(n);
    if (out == nullptr) return nullptr;
    std::memcpy(out->m_data, m_data, n);
    out->m_used = n;
    // The source and destination overlap, hence memmove.
    std::memmove(m_data, m_data + n, m_used - n);
    m_used -= n;
    return out;
}

// ---------------------------------------------------------------- Alloc

CIOBuffer::Alloc::Alloc(std::string name, uint64_t buffer_size, int64_t max_free)
    : m_name(std::move(name)), m_buffer_size(buffer_size), m_max_free(max_free) {}

CIOBuffer::Alloc::~Alloc() {
    // Spares are collected under the lock and freed after it.
    std::vector<CIOBuffer*> spare;
    {
        CQzSpinGuard guard(m_lock);
        while (CIOBuffer* b = m_free.PopFront()) spare.push_back(b);
        // Buffers still held are let go rather than freed under their
        // holders: each is freed by its own last Release.
        for (List* list : {&m_inuse, &m_temp}) {
            while (CIOBuffer* b = list->PopFront()) b->m_owner = nullptr;
        }
    }
    for (CIOBuffer* b : spare) FreeBlock(b);
}

CIOBuffer* CIOBuffer::Alloc::NewBlock(uint64_t capacity, bool temporary) {
    // Keeps sizeof(CIOBuffer) + capacity from wrapping in size_t.
    if (capacity > SIZE_MAX - sizeof(CIOBuffer)) return nullptr;
    void* mem = std::malloc(sizeof(CIOBuffer) + capacity);
    if (mem == nullptr) return nullptr;
    // m_ref starts at 1 from its initializer, so the caller already holds the new block.
    CIOBuffer* b = new (mem) CIOBuffer();
    b->m_capacity = capacity;
    b->m_data = static_cast<char*>(mem) + sizeof(CIOBuffer);
    b->m_cursor = b->m_data;
    b->m_cursor_remain = capacity;
    b->m_owner = this;
    b->m_temporary = temporary;
    return b;
}

CIOBuffer* CIOBuffer::Alloc::Allocate() {
    {
        CQzSpinGuard guard(m_lock);
        if (CIOBuffer* b = m_free.PopFront()) {
            // Nobody holds a buffer of the free list: its count is 0.
            b->m_ref.store(1, std::memory_order_relaxed);
            b->m_user = nullptr;
            m_inuse.PushFront(b);
            return b;
        }
    }
    // The block is made outside the lock; only the linking needs it.
    CIOBuffer* b = NewBlock(m_buffer_size, false);
    if (b == nullptr) {
        QZLOG(QZLOG_ERROR, 0, "Failed allocate iobuffer. out of memory. size:{1}.", m_buffer_size);
        return nullptr;
    }
    CQzSpinGuard guard(m_lock);
    m_inuse.PushFront(b);
    return b;
}

CIOBuffer* CIOBuffer::Alloc::AllocateInSize(uint64_t length) {
    // Lengths up to the pool size get a pooled buffer, whose capacity may exceed the length.
    if (m_buffer_size >= length) return Allocate();
    // Read at each call, so a later SetIOBufferSize changes the cap: with the default max
    // 10485760, a request of 10485761 bytes fails.
    uint64_t max_size = GDataBase::GetMaxSize();
    if (length > max_size) {
        QZLOG(QZLOG_ERROR, 0,
              "Failed allocate iobuffer in size. data size exceed max_size. name:{1}, "
              "max_size:{2}, size:{3}.",
              m_name, max_size, length);
        return nullptr;
    }
    CIOBuffer* b = NewBlock(length, true);
    if (b == nullptr) {
        QZLOG(QZLOG_ERROR, 0,
              "Failed allocate iobuffer in size. out of memory. name:{1}, size:{2}.", m_name,
              length);
        return nullptr;
    }
    {
        CQzSpinGuard guard(m_lock);
        m_temp.PushFront(b);
    }
    if (QzLog::IsDebug()) {
        QZLOG(QZLOG_LOGD, 0, "successfully allocate temp iobuffer in size. name:{1}, size:{2}.",
              m_name, length);
    }
    return b;
}

void CIOBuffer::Alloc::Release(CIOBuffer* buffer) {
    if (buffer == nullptr) {
        QZLOG(QZLOG_WARN, 574, "iobuffer release fail. buffer is null.");
        return;
    }
    bool drop;
    {
        CQzSpinGuard guard(m_lock);
        // Unlinks from the in-use or temporary list.
        if (buffer->m_list) buffer->m_list->Remove(buffer);
        // m_max_free of 0 or less means no limit. With m_max_free 3000 and 3000 spares, the
        // returned buffer is freed.
        drop = buffer->m_temporary || (m_max_free > 0 && m_free.count >= m_max_free);
        if (!drop) {
            buffer->m_cursor = buffer->m_data;
            buffer->m_cursor_remain = buffer->m_capacity;
            buffer->m_used = 0;
            m_free.PushFront(buffer);
        }
    }
    // Freed outside the lock, like the spares in the destructor.
    if (drop) FreeBlock(buffer);
}

int64_t CIOBuffer::Alloc::GetFreeCount() {
    CQzSpinGuard guard(m_lock);
    return m_free.count;
}

int64_t CIOBuffer::Alloc::GetInUseCount() {
    CQzSpinGuard guard(m_lock);
    return m_inuse.count;
}

int64_t CIOBuffer::Alloc::GetTempCount() {
    CQzSpinGuard guard(m_lock);
    return m_temp.count;
}

// ---------------------------------------------------------------- Allocator

CIOBuffer::Allocator::Allocator(const std::string& name, uint64_t buffer_size, int64_t max_free)
    : m_name(name),
      m_buffer_size(buffer_size),
      m_main(new Alloc(name, buffer_size, max_free)),
      m_large(new Alloc(name + "-large", GDataBase::GetMediumSize(),
                        GDataBase::GetMediumFreeCount())) {}

// The Allocator owns both pools.
CIOBuffer::Allocator::~Allocator() {
    delete m_large;
    delete m_main;
}

CIOBuffer* CIOBuffer::Allocator::Allocate(int64_t length) {
    // With buffer size 16384: lengths -5, 0 and 16384 get a pooled buffer; 20000 gets a 20000-byte
    // temporary, or null above the max size.
    if (length <= 0 || static_cast<uint64_t>(length) <= m_buffer_size) return m_main->Allocate();
    return m_main->AllocateInSize(static_cast<uint64_t>(length));
}

}  // namespace qzbaselib
