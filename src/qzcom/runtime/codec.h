// Base64 (standard alphabet, "=" padding) and hex codecs.
#pragma once

#include <cstddef>
#include <string>

namespace qzbaselib {

// Base64 encode into out (capacity bytes incl. the terminating zero); the
// text length, or 0 when it does not fit.
int Base64Encode(const void* data, size_t length, char* out, size_t capacity);
std::string Base64Encode(const void* data, size_t length);
// Characters outside the alphabet are skipped; '=' and the end of the text
// count as padding; decoding stops after the first group of four that yields
// fewer than three bytes. Byte count, or -1 for a null text or an output that
// would not fit (bytes before the failure may have been written).
int Base64Decode(const char* text, size_t length, void* out, size_t capacity);
// Decodes pairs of characters; non-hex characters count as 0, an odd last
// character is ignored. Returns the byte count written (at most capacity).
size_t HexDecode(const char* text, size_t length, void* out, size_t capacity);
// Two upper-case hex digits per byte.
std::string HexEncode(const void* data, size_t length);

}  // namespace qzbaselib
