// Secure random bytes, random texts of the library's alphabet and random
// (version 4) identifiers.
#include "random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#include "qz_exception.h"

namespace qzbaselib {

namespace {
std::mutex g_uuid_lock;
}  // namespace

std::string NewUuid() {
    unsigned char b[16];
    {
        std::lock_guard<std::mutex> guard(g_uuid_lock);
        SecureRandomBytes(b, sizeof b);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const unsigned data1 =
        (unsigned{b[0]} << 24) | (unsigned{b[1]} << 16) | (unsigned{b[2]} << 8) | unsigned{b[3]};
    const unsigned data2 = (unsigned{b[4]} << 8) | unsigned{b[5]};
    const unsigned data3 = (unsigned{b[6]} << 8) | unsigned{b[7]};
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1,
                  data2, data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// ---------------------------------------------------------- random texts

const char kRandomAlphabet[65] = "./abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

void SecureRandomBytes(void* out, size_t length) {
    if (out == nullptr || length == 0) return;
    unsigned char* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    // RAND_bytes takes an int count; hand it the request in int-sized pieces.
    while (done < length) {
        const size_t piece = std::min<size_t>(length - done, INT_MAX);
        if (RAND_bytes(p + done, static_cast<int>(piece)) != 1) break;
        done += piece;
    }
    while (done < length) {
        const ssize_t got = getrandom(p + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw CQzException("SecureRandomBytes()", "secure random generator failed");
        }
        done += static_cast<size_t>(got);
    }
}

namespace {
// Alphabet characters from random bytes: 256 is a multiple of 64, so the low
// six bits pick every character with the same chance.
void FillAlphabet(char* out, size_t length) {
    unsigned char chunk[256];
    size_t done = 0;
    while (done < length) {
        const size_t n = std::min(length - done, sizeof chunk);
        SecureRandomBytes(chunk, n);
        for (size_t i = 0; i < n; ++i) out[done + i] = kRandomAlphabet[chunk[i] & 63];
        done += n;
    }
}
}  // namespace

std::string RandomString(int count) {
    if (count <= 0) return std::string();
    std::string text(static_cast<size_t>(count), '\0');
    FillAlphabet(text.data(), text.size());
    return text;
}

void RandomBytes(char* buffer, int length) {
    if (buffer == nullptr || length <= 0) return;
    FillAlphabet(buffer, static_cast<size_t>(length));
}

}  // namespace qzbaselib
