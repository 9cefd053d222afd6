#include "qzcom/runtime/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace qzbaselib;

namespace {

// Runs the body with the local time zone set to UTC, restoring it after.
class UtcZone {
public:
    UtcZone() {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) m_saved = tz;
        m_had = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone() {
        if (m_had) {
            setenv("TZ", m_saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had = false;
    std::string m_saved;
};

}  // namespace

TEST(TimeTexts, FixedInstantInUtc) {
    UtcZone utc;
    const int64_t us = 1706700245123456LL;  // 2024-01-31 11:24:05.123456 UTC
    EXPECT_EQ(DateTimeMs(us), "20240131 11:24:05.123");
    EXPECT_EQ(DateTimeUs(us), "20240131 11:24:05.123456");
    EXPECT_EQ(TimeMs(us), "11:24:05.123");
    EXPECT_EQ(TimeUs(us), "11:24:05.123456");
    EXPECT_EQ(TimeUs(1706659200000007LL), "00:00:00.000007");
    EXPECT_EQ(DateInt(1706700245), 20240131);
    EXPECT_EQ(TimeText(1706700245), "11:24:05");
    EXPECT_EQ(DateTimeText(1706659200 + 7), "20240131 00:00:07");
}

TEST(TimeTexts, ZeroOrLessMeansNow) {
    UtcZone utc;
    const time_t now = time(nullptr);
    tm local{};
    gmtime_r(&now, &local);
    const int today = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    // The date cannot change between the two reads unless run at midnight;
    // accept the next day as well.
    const int got = DateInt(0);
    EXPECT_TRUE(got == today || got == DateInt(now + 5)) << got;
    EXPECT_EQ(DateInt(-3), got);
    EXPECT_EQ(DateTimeUs(0).substr(0, 8), std::to_string(got));
    EXPECT_EQ(DateTimeMs(-1).size(), std::string("20240131 11:24:05.123").size());
}
