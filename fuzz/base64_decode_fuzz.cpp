// Base64 decoding of arbitrary text: never writes past the buffer it is
// given, refuses what does not fit, and whatever it decodes survives an
// encode/decode round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qzcom/runtime/codec.h"

using namespace qzbaselib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the output capacity, from far too small to ample.
    const size_t capacity = data[0] % 2 == 0 ? size : data[0] / 8;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    // Exactly-sized heap buffer: any write past it is caught by the sanitizer.
    std::vector<unsigned char> out(capacity);
    const int n = Base64Decode(text, length, out.data(), capacity);
    if (n < -1 || (n >= 0 && static_cast<size_t>(n) > capacity)) __builtin_trap();
    if (n < 0) return 0;
    if (static_cast<size_t>(n) > length) __builtin_trap();  // never more bytes than characters

    const std::string again = Base64Encode(out.data(), static_cast<size_t>(n));
    std::vector<unsigned char> back(static_cast<size_t>(n));
    if (Base64Decode(again.data(), again.size(), back.data(), back.size()) != n) __builtin_trap();
    if (n > 0 && std::memcmp(back.data(), out.data(), static_cast<size_t>(n)) != 0) {
        __builtin_trap();
    }
    return 0;
}
