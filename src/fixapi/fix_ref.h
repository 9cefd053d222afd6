// Ref<T>: one counted reference to an object of the messaging client that
// counts its own references (AddRef / Release; the last Release frees it,
// or gives it back to its pool). Every place that keeps a connection, a
// session or an answer row past a call holds it through this type, so a
// reference is let go exactly once, on every path.
//
// A Ref is moved, never copied; sharing is explicit (Share). Any thread may
// hold one; the object's own count is atomic.
#pragma once

namespace fixapi {

template <class T>
class Ref {
public:
    Ref() = default;
    // Adopts a reference the caller already owns.
    explicit Ref(T* p) : m_p(p) {}
    // Takes a new reference.
    static Ref Share(T* p) {
        if (p != nullptr) p->AddRef();
        return Ref(p);
    }
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            m_p = o.m_p;
            o.m_p = nullptr;
        }
        return *this;
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Gives the reference up to the caller.
    T* release() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    // Lets the reference go (possibly freeing the object: nothing of it may
    // be used afterwards).
    void reset() {
        T* p = m_p;
        m_p = nullptr;
        if (p != nullptr) p->Release();
    }

private:
    T* m_p = nullptr;
};

}  // namespace fixapi
