// Number <-> text helpers shared by the packet writer, reader and scanner.
// Integers are written through a table of two-digit pairs; texts are read
// with the usual decimal rules (leading blanks, optional sign, digits up to
// the first non-digit), saturating instead of overflowing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace qzbaselib {

constexpr char kSoh = '\x01';

// Longest decimal text of a 64-bit integer, sign included.
constexpr size_t kMaxIntText = 20;

// Writes the decimal text of v (no terminating zero) and returns its length;
// `out` needs kMaxIntText bytes.
size_t FormatInt64(int64_t v, char* out);

// Decimal value of text[0, len): leading white space, an optional sign, then
// digits; anything after the digits is ignored; no digits give 0. Values
// out of range saturate.
int64_t ParseInt64(const char* text, size_t len);

inline int32_t ParseInt32(const char* text, size_t len) {
    const int64_t v = ParseInt64(text, len);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Copy of data[0, len) for log lines: SOH shows as "#", a zero byte as
// "0x00", everything else unchanged.
std::string PrintableBody(const char* data, size_t len);

}  // namespace qzbaselib
