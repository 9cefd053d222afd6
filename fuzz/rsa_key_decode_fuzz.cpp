// Decoding of encoded key texts: never writes past the room it is given,
// changes nothing on refusal, and what it accepts encodes and decodes back
// to the same bytes and stamp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qzcom/crypto/rsa_key_codec.h"

using namespace qzbaselib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the room of the output, from too small to ample.
    const size_t room = data[0] % 2 == 0 ? size : data[0] / 4;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<char> out(room);  // exactly sized: overruns reach the sanitizer
    size_t length = room;
    int64_t stamp = -1;
    if (!AESDecodeRSAKey(text, out.data(), &length, &stamp)) {
        if (length != room || stamp != -1) __builtin_trap();
        return 0;
    }
    if (length > room) __builtin_trap();
    const std::string again = AESEncodeRSAKey(out.data(), length, stamp);
    std::vector<char> back(length + 16);
    size_t back_len = back.size();
    int64_t back_stamp = 0;
    if (!AESDecodeRSAKey(again, back.data(), &back_len, &back_stamp)) __builtin_trap();
    if (back_len != length || back_stamp != stamp ||
        std::string(back.data(), back_len) != std::string(out.data(), length)) {
        __builtin_trap();
    }
    return 0;
}
