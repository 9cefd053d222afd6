// Shared helpers of the socket transport tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/io_buffer.h"

namespace nettest {

struct BufferRelease {
    void operator()(qzbaselib::CIOBuffer* b) const {
        if (b) b->Release();
    }
};
using BufferPtr = std::unique_ptr<qzbaselib::CIOBuffer, BufferRelease>;

// A buffer from the default pool holding exactly these bytes (room to spare).
inline BufferPtr MakeBuffer(const std::string& bytes) {
    BufferPtr b(qzbaselib::GDataBase::GetIOBuffer(static_cast<int64_t>(bytes.size()) + 64));
    if (b) b->AddData(bytes.data(), bytes.size());
    return b;
}

// size bytes of a recognisable pattern.
inline std::string Pattern(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    return s;
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace nettest
