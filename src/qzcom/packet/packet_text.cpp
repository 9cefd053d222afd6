/*
 * Converts between 64-bit integers and decimal text, and makes bodies printable for log lines.
 * Formatting fills a local buffer from its end, two digits at a time, then copies the used tail to
 * the caller. Parsing accumulates an unsigned magnitude and clamps it to the signed range.
 */
#include "packet_text.h"

namespace qzbaselib {
namespace {

// "00" "01" ... "99": two digits per table step halve the divisions.
constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

size_t FormatInt64(int64_t v, char* out) {
    // Magnitude as unsigned so that the smallest value has no overflow.
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char tmp[kMaxIntText];
    char* p = tmp + sizeof tmp;
    // E.g. -1234: the loop writes "34" and leaves u at 12, the branch below writes "12", then the
    // sign is added, giving 5 bytes.
    while (u >= 100) {
        const unsigned pair = static_cast<unsigned>(u % 100) * 2;
        u /= 100;
        p -= 2;
        p[0] = kDigitPairs[pair];
        p[1] = kDigitPairs[pair + 1];
    }
    if (u >= 10) {
        const unsigned pair = static_cast<unsigned>(u) * 2;
        p -= 2;
        p[0] = kDigitPairs[pair];
        p[1] = kDigitPairs[pair + 1];
    } else {
        *--p = static_cast<char>('0' + u);
    }
    if (v < 0) *--p = '-';
    const size_t n = static_cast<size_t>(tmp + sizeof tmp - p);
    std::memcpy(out, p, n);
    return n;
}

int64_t ParseInt64(const char* text, size_t len) {
    size_t i = 0;
    while (i < len && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < len && (text[i] == '-' || text[i] == '+')) {
        neg = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude; beyond 2^63 it only saturates.
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    uint64_t mag = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // The test holds exactly when mag*10+d would exceed 2^63, so mag sticks at kLimit and
        // never wraps.
        mag = mag > (kLimit - d) / 10 ? kLimit : mag * 10 + d;
    }
    if (neg) {
        // A magnitude of exactly 2^63 is valid only when negative, giving the minimum; a positive
        // one clamps to the maximum.
        return mag >= kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
    }
    return mag >= kLimit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(mag);
}

std::string PrintableBody(const char* data, size_t len) {
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        const char c = data[i];
        if (c == kSoh) {
            out += '#';
        } else if (c == '\0') {
            // A zero byte becomes four characters, so the result can outgrow the reserved length.
            out += "0x00";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qzbaselib
