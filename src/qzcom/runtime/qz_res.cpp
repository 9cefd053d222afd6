#include "qz_res.h"

#include <cstddef>
#include <vector>

#include "qz_log.h"

namespace qzbaselib {

void CQzList::PushFront(Node* n) {
    n->prev = nullptr;
    n->next = m_head;
    if (m_head) m_head->prev = n;
    m_head = n;
    n->list = this;
    ++m_count;
}

void CQzList::Remove(Node* n) {
    if (n == nullptr || n->list != this) return;
    if (n->prev) {
        n->prev->next = n->next;
    } else {
        m_head = n->next;
    }
    if (n->next) n->next->prev = n->prev;
    n->next = nullptr;
    n->prev = nullptr;
    n->list = nullptr;
    --m_count;
}

CQzList::Node* CQzList::PopFront() {
    Node* n = m_head;
    Remove(n);
    return n;
}

CQzRes::~CQzRes() {
    if (m_node.list) m_node.list->Remove(&m_node);
}

int64_t CQzRes::Release() {
    // Decrement only from a positive count, so a surplus release can never
    // push the count below 0 or hand the object to its pool a second time.
    int64_t before = m_ref.load(std::memory_order_acquire);
    while (before > 0 &&
           !m_ref.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel)) {
    }
    if (before <= 0) {
        QZLOG(QZLOG_ERROR, 0, "qzres release fail. name:{1}, ref:{2}, ptr:{3}.",
              m_owner ? m_owner->GetName() : std::string(), before, static_cast<const void*>(this));
        return before;
    }
    if (before > 1) return before;
    // The last reference: back to the pool. An object made outside a pool
    // stays as it is at count 0; its creator deletes it.
    if (m_owner) m_owner->Recycle(this);
    return 0;
}

CQzResMgrBase::CQzResMgrBase(std::string name, int64_t limit)
    : m_limit(limit), m_name(std::move(name)) {}

CQzResMgrBase::~CQzResMgrBase() = default;

CQzRes* CQzResMgrBase::FromNode(CQzList::Node* n) {
    if (n == nullptr) return nullptr;
        // The node is a member of the (singly, non-virtually derived) CQzRes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr size_t kOffset = offsetof(CQzRes, m_node);
#pragma GCC diagnostic pop
    return reinterpret_cast<CQzRes*>(reinterpret_cast<char*>(n) - kOffset);
}

void CQzResMgrBase::Recycle(CQzRes* object) {
    if (object == nullptr) return;
    bool drop = false;
    {
        CQzAutoLock guard(&m_lock);
        if (object->m_node.list) object->m_node.list->Remove(&object->m_node);
        if (m_limit != 0 && m_free.Count() >= m_limit) {
            drop = true;
        } else {
            object->Reset();
            m_free.PushFront(&object->m_node);
        }
    }
    if (drop) delete object;
}

int64_t CQzResMgrBase::GetFreeCount() {
    CQzAutoLock guard(&m_lock);
    return m_free.Count();
}

int64_t CQzResMgrBase::GetInUseCount() {
    CQzAutoLock guard(&m_lock);
    return m_inuse.Count();
}

void CQzResMgrBase::Clear() {
    std::vector<CQzRes*> doomed;
    {
        CQzAutoLock guard(&m_lock);
        doomed.reserve(static_cast<size_t>(m_inuse.Count() + m_free.Count()));
        while (CQzList::Node* n = m_inuse.PopFront()) doomed.push_back(FromNode(n));
        while (CQzList::Node* n = m_free.PopFront()) doomed.push_back(FromNode(n));
    }
    for (CQzRes* res : doomed) delete res;
}

}  // namespace qzbaselib
