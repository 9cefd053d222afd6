// Reference-counted pooled objects (CQzRes) and their pools (CQzResMgr<T>).
//
// Any thread may AddRef/Release; exactly one caller sees the count reach 0
// and recycles the object. Alloc, Recycle and the pool destructor take the
// pool lock; Reset runs under it and must not call back into the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "qz_lock.h"

namespace qzbaselib {

class CQzResMgrBase;

// Intrusive doubly linked list; a node is on at most one list at a time.
class CQzList {
public:
    struct Node {
        Node* next = nullptr;
        Node* prev = nullptr;
        CQzList* list = nullptr;
    };

    Node* Head() const { return m_head; }
    int64_t Count() const { return m_count; }
    void PushFront(Node* n);
    void Remove(Node* n);
    Node* PopFront();

private:
    Node* m_head = nullptr;
    int64_t m_count = 0;
};

class CQzRes {
public:
    explicit CQzRes(CQzResMgrBase* owner = nullptr) : m_owner(owner) {}
    virtual ~CQzRes();
    CQzRes(const CQzRes&) = delete;
    CQzRes& operator=(const CQzRes&) = delete;

    // Clears the object's state for reuse; called under the pool lock.
    virtual void Reset() = 0;

    void AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }
    // Returns the count held before the call, or 0 when this call released
    // the last reference (the object went back to its pool; one made outside
    // a pool stays at count 0 for its creator to delete). A release at count
    // 0 or less is logged, changes nothing and returns that count.
    int64_t Release();
    int64_t GetRef() const { return m_ref.load(std::memory_order_relaxed); }

    CQzList::Node m_node;

private:
    template <class T>
    friend class CQzResMgr;
    std::atomic<int64_t> m_ref{1};
    CQzResMgrBase* m_owner;
};

class CQzResMgrBase {
public:
    CQzResMgrBase(std::string name, int64_t limit);
    virtual ~CQzResMgrBase();
    CQzResMgrBase(const CQzResMgrBase&) = delete;
    CQzResMgrBase& operator=(const CQzResMgrBase&) = delete;

    // Takes back an object whose count reached 0 (called by Release only).
    void Recycle(CQzRes* object);

    const std::string& GetName() const { return m_name; }
    int64_t GetLimit() const { return m_limit; }
    int64_t GetFreeCount();
    int64_t GetInUseCount();

protected:
    // Deletes every object of both lists; derived destructors call it.
    void Clear();
    static CQzRes* FromNode(CQzList::Node* n);

    int64_t m_limit;
    CQzList m_free;
    CQzList m_inuse;
    std::string m_name;
    CQzLock m_lock;
};

template <class T>
class CQzResMgr : public CQzResMgrBase {
public:
    CQzResMgr(std::string name, int64_t limit) : CQzResMgrBase(std::move(name), limit) {}
    ~CQzResMgr() override { Clear(); }

    // An object with count 1, on the in-use list.
    T* Alloc() {
        CQzAutoLock guard(&m_lock);
        CQzRes* res;
        if (m_free.Count() == 0) {
            res = new T(this);
        } else {
            res = FromNode(m_free.PopFront());
            res->m_ref.store(1, std::memory_order_relaxed);  // 0 on the free list
        }
        m_inuse.PushFront(&res->m_node);
        return static_cast<T*>(res);
    }
};

}  // namespace qzbaselib
