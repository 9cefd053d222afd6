// Hex decoding of arbitrary text: bounded by the capacity and by the pairs in
// the text, and exact for what HexEncode produces.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qzcom/runtime/codec.h"

using namespace qzbaselib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t capacity = data[0] % 2 == 0 ? size : data[0] / 8;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    std::vector<unsigned char> out(capacity);
    const size_t n = HexDecode(text, length, out.data(), capacity);
    if (n > capacity || n > length / 2) __builtin_trap();
    if (n < capacity && n != length / 2) __builtin_trap();  // room left: every pair decoded

    const std::string hex = HexEncode(out.data(), n);
    std::vector<unsigned char> back(n);
    if (HexDecode(hex.data(), hex.size(), back.data(), back.size()) != n) __builtin_trap();
    if (n > 0 && std::memcmp(back.data(), out.data(), n) != 0) __builtin_trap();
    return 0;
}
