// Reference-counted, fixed-capacity byte buffers handed out by named pools.
//
// A buffer crosses threads: each holder that keeps it beyond a call adds a
// reference and releases it when done; the last release returns it to its
// pool. The pool lock is never held while a buffer's contents are touched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../runtime/qz_lock.h"

namespace qzbaselib {

constexpr uint32_t kPacketHeadSize = 28;

class CIOBuffer {
public:
    class Alloc;
    class Allocator;

    // Counted doubly linked list of buffers (a pool's free, in-use and
    // temporary lists).
    struct List {
        CIOBuffer* head = nullptr;
        int64_t count = 0;
        void PushFront(CIOBuffer* b);
        void Remove(CIOBuffer* b);
        CIOBuffer* PopFront();
    };

    void AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the last one returns the buffer to its pool. A
    // release with the count already at 0 is reported and ignored.
    void Release();
    int64_t GetRef() const { return m_ref.load(std::memory_order_relaxed); }

    // Appends when it fits; false (and a WARN line) otherwise.
    bool AddData(const void* bytes, uint64_t length);
    char* GetData() { return m_data; }
    const char* GetData() const { return m_data; }
    char* GetBody() { return m_data + kPacketHeadSize; }
    const char* GetBody() const { return m_data + kPacketHeadSize; }
    uint64_t GetCapacity() const { return m_capacity; }
    uint64_t GetUsed() const { return m_used; }
    void AddUsed(uint64_t n) { m_used += n; }
    void SetUsed(uint64_t n) { m_used = n; }
    uint64_t GetFree() const { return m_capacity - m_used; }
    void Zero();
    // Moves the first n used bytes into a new buffer of exactly n bytes from
    // the same pool and shifts the rest to the data start. Null when n
    // exceeds the used length or no buffer can be had.
    CIOBuffer* SplitOff(uint64_t n);

    bool IsTemporary() const { return m_temporary; }
    Alloc* GetOwner() const { return m_owner; }
    void* GetUserPtr() const { return m_user; }
    void SetUserPtr(void* p) { m_user = p; }
    char* GetCursor() const { return m_cursor; }
    uint64_t GetCursorRemain() const { return m_cursor_remain; }
    void SetCursor(char* p, uint64_t remain) {
        m_cursor = p;
        m_cursor_remain = remain;
    }

    // A pool of buffers of one size. Destroying it frees its spare buffers;
    // buffers still held lose their pool and are freed by their last Release.
    class Alloc {
    public:
        Alloc(std::string name, uint64_t buffer_size, int64_t max_free);
        virtual ~Alloc();
        Alloc(const Alloc&) = delete;
        Alloc& operator=(const Alloc&) = delete;

        CIOBuffer* Allocate();
        // A buffer of at least `length` bytes: pooled when it fits the pool
        // size, else made to measure (temporary, freed on release).
        CIOBuffer* AllocateInSize(uint64_t length);
        void Release(CIOBuffer* buffer);

        const std::string& GetName() const { return m_name; }
        uint64_t GetBufferSize() const { return m_buffer_size; }
        int64_t GetMaxFree() const { return m_max_free; }
        int64_t GetFreeCount();
        int64_t GetInUseCount();
        int64_t GetTempCount();

    private:
        CIOBuffer* NewBlock(uint64_t capacity, bool temporary);

        std::string m_name;
        uint64_t m_buffer_size;
        List m_free;
        List m_inuse;
        List m_temp;
        int64_t m_max_free;
        // Guards the three lists only; nothing else is done under it.
        CQzSpinLock m_lock;
    };

    // A named pool pair: the main pool and a "-large" medium pool.
    class Allocator {
    public:
        Allocator(const std::string& name, uint64_t buffer_size, int64_t max_free);
        virtual ~Allocator();
        Allocator(const Allocator&) = delete;
        Allocator& operator=(const Allocator&) = delete;

        // Length 0 or less, or not above the buffer size: a pooled buffer;
        // larger: a temporary buffer of exactly that length.
        CIOBuffer* Allocate(int64_t length);
        const std::string& GetName() const { return m_name; }
        uint64_t GetBufferSize() const { return m_buffer_size; }
        Alloc* GetMain() { return m_main; }
        Alloc* GetLarge() { return m_large; }

    private:
        std::string m_name;
        uint64_t m_buffer_size;
        Alloc* m_main;
        Alloc* m_large;
    };

private:
    friend class Alloc;
    friend struct List;
    CIOBuffer() = default;
    ~CIOBuffer() = default;
    // Ends the control record and frees the block (control record and data).
    static void FreeBlock(CIOBuffer* b);

    CIOBuffer* m_next = nullptr;
    CIOBuffer* m_prev = nullptr;
    List* m_list = nullptr;
    std::atomic<int64_t> m_ref{1};
    uint64_t m_capacity = 0;
    uint64_t m_used = 0;
    char* m_cursor = nullptr;
    uint64_t m_cursor_remain = 0;
    Alloc* m_owner = nullptr;
    void* m_user = nullptr;
    bool m_temporary = false;
    char* m_data = nullptr;
};

}  // namespace qzbaselib
