// Clocks, time texts, identifiers, random texts and splitting.
#include "comm_func.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "qz_exception.h"

namespace qzbaselib {

namespace {

// Seconds and nanoseconds of the given clock folded into microseconds; sub-microsecond parts are
// truncated.
int64_t ClockUs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Monotonic tick in whole milliseconds.
int64_t TickMs() { return ClockUs(CLOCK_MONOTONIC) / 1000; }

// Breaks microseconds since 1970 (0 or less: now) into local calendar time
// and the microseconds within the second.
void SplitLocalUs(int64_t us, tm* out, int64_t* frac_us) {
    // us is positive past this point, so frac_us below falls in 0..999999.
    if (us <= 0) us = GetWallTimeUs();
    const time_t seconds = static_cast<time_t>(us / 1000000);
    *frac_us = us % 1000000;
    localtime_r(&seconds, out);
}

// Local calendar time of seconds since 1970 (0 or less: now).
tm LocalSeconds(int64_t seconds) {
    time_t t = seconds <= 0 ? time(nullptr) : static_cast<time_t>(seconds);
    tm out{};
    localtime_r(&t, &out);
    return out;
}

// Calendar part via strftime, then ".mmm" or ".uuuuuu" appended right after it; e.g. us = 1500250
// gives a fraction of 500250, printed as ".500" or ".500250".
std::string TimeWithFraction(int64_t us, const char* date_format, bool micro) {
    tm local{};
    int64_t frac = 0;
    SplitLocalUs(us, &local, &frac);
    char text[64];
    size_t n = strftime(text, sizeof text, date_format, &local);
    if (micro) {
        std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(frac));
    } else {
        std::snprintf(text + n, sizeof text - n, ".%03lld", static_cast<long long>(frac / 1000));
    }
    return text;
}

// Difference between wall time and the monotonic tick, taken at the first GetMonoTimeUs call;
// g_mono_offset_set tells whether it has been taken.
std::atomic<int64_t> g_mono_offset{0};
std::atomic<bool> g_mono_offset_set{false};
// Serializes the random reads of NewUuid.
std::mutex g_uuid_lock;

}  // namespace

// ---------------------------------------------------------------- clocks

int64_t GetMonoTimeUs() {
    // With tick 5000 ms and wall time 9000123 us at the first call, the offset becomes 4000123; a
    // later tick of 5001 ms then reads 9001123, whatever the wall clock did meanwhile.
    const int64_t tick_us = TickMs() * 1000;
    if (!g_mono_offset_set.load(std::memory_order_acquire)) {
        // Every thread computes the same kind of value; the first store wins
        // only in the sense that later calls read some such value.
        g_mono_offset.store(GetWallTimeUs() - tick_us, std::memory_order_relaxed);
        g_mono_offset_set.store(true, std::memory_order_release);
    }
    return tick_us + g_mono_offset.load(std::memory_order_relaxed);
}

int64_t GetWallTimeUs() { return ClockUs(CLOCK_REALTIME); }

// ------------------------------------------------------------ time texts

std::string DateTimeMs(int64_t us) { return TimeWithFraction(us, "%Y%m%d %H:%M:%S", false); }
std::string DateTimeUs(int64_t us) { return TimeWithFraction(us, "%Y%m%d %H:%M:%S", true); }
std::string TimeMs(int64_t us) { return TimeWithFraction(us, "%H:%M:%S", false); }
std::string TimeUs(int64_t us) { return TimeWithFraction(us, "%H:%M:%S", true); }

// Local year, month and day packed as decimal digits: year * 10000 + month * 100 + day, with
// tm_year and tm_mon brought back from their 1900 and 0 bases.
int DateInt(int64_t seconds) {
    const tm local = LocalSeconds(seconds);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

std::string TimeText(int64_t seconds) {
    const tm local = LocalSeconds(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string DateTimeText(int64_t seconds) {
    // One calendar read for both halves, so the text cannot straddle midnight.
    if (seconds <= 0) seconds = time(nullptr);
    char text[48];
    std::snprintf(text, sizeof text, "%i %s", DateInt(seconds), TimeText(seconds).c_str());
    return text;
}

// ----------------------------------------------------------- identifiers

std::string NewUuid() {
    unsigned char b[16];
    {
        std::lock_guard<std::mutex> guard(g_uuid_lock);
        SecureRandomBytes(b, sizeof b);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // The first eight bytes are read big-endian into the 8-4-4 groups; the rest print byte by
    // byte, giving the 36-character upper-case 8-4-4-4-12 form.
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
    // Nothing is written for a null buffer or zero length.
    if (out == nullptr || length == 0) return;
    unsigned char* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    // RAND_bytes takes an int count; hand it the request in int-sized pieces.
    while (done < length) {
        const size_t piece = std::min<size_t>(length - done, INT_MAX);
        // On failure, the bytes already filled stay and the rest is requested from getrandom
        // below.
        if (RAND_bytes(p + done, static_cast<int>(piece)) != 1) break;
        done += piece;
    }
    while (done < length) {
        // getrandom may return fewer bytes than asked, so the loop goes on until done reaches
        // length; an interrupted call is retried and any other error throws.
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
    // Random bytes are drawn at most 256 at a time and each one maps to one output character.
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

// ------------------------------------------------------------- splitting

namespace {
template <typename IsSeparator>
void SplitWith(const char* text, int length, std::vector<std::string>& out, IsSeparator is_sep) {
    // Previous contents are dropped even when text is null.
    out.clear();
    if (text == nullptr) return;
    // A negative length measures up to the terminating zero; otherwise exactly length characters
    // are read, zeros included.
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (is_sep(text[i])) {
            out.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    // Only a non-empty tail becomes a piece: "a,,b," split at ',' gives "a", "" and "b", and ","
    // alone gives one empty piece.
    if (start < n) out.emplace_back(text + start, n - start);
}
}  // namespace

void Split(const char* text, char separator, std::vector<std::string>& out, int length) {
    SplitWith(text, length, out, [separator](char c) { return c == separator; });
}

void SplitAny(const char* text, const char* separators, std::vector<std::string>& out, int length) {
    const char* set = separators == nullptr ? "" : separators;
    // strchr would match the set's terminating zero, so a zero byte in the text is never a
    // separator.
    SplitWith(text, length, out, [set](char c) { return c != '\0' && std::strchr(set, c); });
}

}  // namespace qzbaselib
