// Base64 (standard alphabet, "=" padding) and hex codecs.
#include "codec.h"

#include <cstdint>
#include <cstring>

namespace qzbaselib {

namespace {

// Standard Base64 alphabet: index 0..63 maps to the character that encodes those six bits; the
// encoder indexes it directly and the decode table is built from it.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kPad = 64;   // '='
constexpr int kSkip = -1;  // any character outside the alphabet

// Reverse lookup from any byte to its six-bit value, kPad for '=', or kSkip; built once at static
// initialisation so decoding is a single table read per character.
struct Base64Table {
    signed char value[256];
    Base64Table() {
        std::memset(value, kSkip, sizeof value);
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
        value[static_cast<unsigned char>('=')] = kPad;
    }
};
// Shared by every Base64Decode call.
const Base64Table kBase64Table;

// Four output characters per started group of three input bytes, e.g. 4 bytes give (4+2)/3*4 = 8;
// excludes the terminating zero.
size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

}  // namespace

int Base64Encode(const void* data, size_t length, char* out, size_t capacity) {
    if (out == nullptr || (data == nullptr && length != 0)) return 0;
    const size_t need = Base64Length(length);
    // The first test keeps Base64Length from overflowing size_t, the second leaves room for the
    // terminating zero, and the third keeps the length representable in the int return value.
    if (length > (SIZE_MAX - 3) / 4 * 3 || capacity < need + 1 || need > INT32_MAX) return 0;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        *o++ = kBase64Alphabet[(v >> 18) & 63];
        *o++ = kBase64Alphabet[(v >> 12) & 63];
        *o++ = kBase64Alphabet[(v >> 6) & 63];
        *o++ = kBase64Alphabet[v & 63];
    }
    // Zero, one or two bytes remain after the whole groups.
    const size_t rest = length - i;
    if (rest > 0) {
        // With one byte left only the top 12 bits carry data, so two characters are written and
        // two '=' follow; with two bytes left three characters and one '=' are written.
        const unsigned v = (unsigned{in[i]} << 16) | (rest == 2 ? unsigned{in[i + 1]} << 8 : 0u);
        *o++ = kBase64Alphabet[(v >> 18) & 63];
        *o++ = kBase64Alphabet[(v >> 12) & 63];
        *o++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return static_cast<int>(o - out);
}

std::string Base64Encode(const void* data, size_t length) {
    std::string text(Base64Length(length) + 1, '\0');
    const int n = Base64Encode(data, length, text.data(), text.size());
    text.resize(static_cast<size_t>(n));
    return text;
}

// Reads groups of four alphabet characters (other characters are skipped,
// '=' and the end of the text count as padding). A group yields as many
// bytes as it has data characters before its first pad, less one; decoding
// stops after the first group that yields fewer than three bytes.
int Base64Decode(const char* text, size_t length, void* out, size_t capacity) {
    if (text == nullptr) return -1;
    // out may be null as long as no group yields bytes, e.g. for an empty text, which returns 0.
    unsigned char* o = static_cast<unsigned char*>(out);
    size_t written = 0;
    size_t pos = 0;
    for (;;) {
        int group[4];
        int filled = 0;
        while (filled < 4 && pos < length) {
            const int v = kBase64Table.value[static_cast<unsigned char>(text[pos++])];
            if (v != kSkip) group[filled++] = v;
        }
        while (filled < 4) group[filled++] = kPad;

        // A group "AB==" has two data characters and yields one byte: v = (0 << 18) | (1 << 12) =
        // 4096, so the byte is 4096 >> 16 = 0.
        int data_chars = 0;
        while (data_chars < 4 && group[data_chars] != kPad) ++data_chars;
        const int bytes = data_chars > 0 ? data_chars - 1 : 0;
        if (bytes > 0) {
            if (o == nullptr || written + static_cast<size_t>(bytes) > capacity ||
                written + static_cast<size_t>(bytes) > INT32_MAX) {
                return -1;
            }
            unsigned v = 0;
            for (int k = 0; k < 4; ++k) {
                // Pads count as zero bits so the data sits in the high bits of the 24-bit value.
                v = (v << 6) | static_cast<unsigned>(group[k] == kPad ? 0 : group[k]);
            }
            const unsigned char b[3] = {static_cast<unsigned char>(v >> 16),
                                        static_cast<unsigned char>(v >> 8),
                                        static_cast<unsigned char>(v)};
            std::memcpy(o + written, b, static_cast<size_t>(bytes));
            written += static_cast<size_t>(bytes);
        }
        // Only a full group of four data characters lets decoding continue; anything shorter ends
        // the text.
        if (bytes < 3) break;
    }
    return static_cast<int>(written);
}

size_t HexDecode(const char* text, size_t length, void* out, size_t capacity) {
    if (text == nullptr || out == nullptr) return 0;
    unsigned char* o = static_cast<unsigned char*>(out);
    size_t n = 0;
    // Both capacity and a missing second character end the loop, so an odd length drops its last
    // character.
    for (size_t i = 0; i + 1 < length && n < capacity; i += 2) {
        o[n++] = static_cast<unsigned char>((HexDigit(text[i]) << 4) | HexDigit(text[i + 1]));
    }
    return n;
}

std::string HexEncode(const void* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (data == nullptr) return text;
    // Two characters per byte, so one allocation holds the whole text.
    text.reserve(length * 2);
    const unsigned char* in = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[in[i] >> 4]);
        text.push_back(kDigits[in[i] & 15]);
    }
    return text;
}

}  // namespace qzbaselib
