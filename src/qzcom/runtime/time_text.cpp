// Local-time texts of microsecond and second instants.
#include "time_text.h"

#include <cstdio>
#include <ctime>

#include "clock.h"

namespace qzbaselib {

namespace {

// Breaks microseconds since 1970 (0 or less: now) into local calendar time
// and the microseconds within the second.
void SplitLocalUs(int64_t us, tm* out, int64_t* frac_us) {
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

}  // namespace

std::string DateTimeMs(int64_t us) { return TimeWithFraction(us, "%Y%m%d %H:%M:%S", false); }
std::string DateTimeUs(int64_t us) { return TimeWithFraction(us, "%Y%m%d %H:%M:%S", true); }
std::string TimeMs(int64_t us) { return TimeWithFraction(us, "%H:%M:%S", false); }
std::string TimeUs(int64_t us) { return TimeWithFraction(us, "%H:%M:%S", true); }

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

}  // namespace qzbaselib
