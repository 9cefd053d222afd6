// ReadAhead: a receive buffer that a packet reader fills with whatever one
// receive gives (many packets at once when they are there) and takes exact
// byte counts from, so that a stream of small packets costs one system call
// per buffer fill instead of two per packet (header, then body).
//
// Reads larger than half the buffer go straight to the caller's memory once
// what is buffered has been taken, so a big body is not copied twice.
//
// One reader thread at a time; the owner clears the buffer when the socket
// it was filled from is closed.
#pragma once

#include <cstring>
#include <memory>

namespace qzbaselib {

class ReadAhead {
public:
    static constexpr int kDefaultCapacity = 64 * 1024;

    explicit ReadAhead(int capacity = kDefaultCapacity)
        : m_capacity(capacity > 0 ? capacity : kDefaultCapacity),
          m_data(new char[static_cast<size_t>(m_capacity)]) {}

    int Capacity() const { return m_capacity; }
    int Buffered() const { return m_end - m_begin; }
    void Clear() { m_begin = m_end = 0; }

    // Copies exactly length bytes into dst: first what is buffered, then from
    // fill(at, room, had), which receives into at at most room bytes and
    // returns the count (> 0) or a code (<= 0); had is the count of the
    // requested bytes received so far. A code is returned as it is and the
    // buffer is cleared (the stream is broken). Returns length on success.
    template <class Fill>
    int Read(char* dst, int length, Fill&& fill) {
        if (length <= 0) return 0;
        int got = Take(dst, length);
        if (got == length) return length;
        // The buffer is empty now.
        const int rest = length - got;
        if (rest > m_capacity / 2) {
            while (got < length) {
                const int r = fill(dst + got, length - got, got);
                if (r <= 0) return Fail(r);
                got += r;
            }
            return length;
        }
        while (m_end < rest) {
            const int r = fill(m_data.get() + m_end, m_capacity - m_end, got + m_end);
            if (r <= 0) return Fail(r);
            m_end += r;
        }
        Take(dst + got, rest);
        return length;
    }

private:
    int Take(char* dst, int length) {
        int n = m_end - m_begin;
        if (n > length) n = length;
        if (n > 0) {
            std::memcpy(dst, m_data.get() + m_begin, static_cast<size_t>(n));
            m_begin += n;
        }
        if (m_begin == m_end) m_begin = m_end = 0;
        return n;
    }
    int Fail(int code) {
        Clear();
        return code;
    }

    int m_capacity;
    std::unique_ptr<char[]> m_data;
    int m_begin = 0;
    int m_end = 0;
};

}  // namespace qzbaselib
