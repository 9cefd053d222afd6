/*
 * Tests the common helpers: clock readings, date and time texts, UUIDs, random strings and bytes,
 * and splitting text on separators. The time-text tests hold a UtcZone for their whole body, so
 * the expected digits do not depend on the host's zone. UtcZone saves TZ, switches to UTC and
 * restores the old value when it goes out of scope. The random tests check alphabet, length and
 * that repeated calls differ. The split tests run tables of inputs against expected pieces,
 * starting each time from a non-empty vector.
 */
#include "qzcom/runtime/comm_func.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qzbaselib;

namespace {

// Runs the body with the local time zone set to UTC, restoring it after.
class UtcZone {
public:
    // Saves the earlier TZ before overwriting it; tzset makes the C library's local-time functions
    // pick up the new value.
    UtcZone() {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) m_saved = tz;
        m_had = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Unsets TZ when it was absent beforehand, instead of leaving it empty, so the process zone is
    // as it was.
    ~UtcZone() {
        if (m_had) {
            setenv("TZ", m_saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Tells an absent TZ apart from an empty one.
    bool m_had = false;
    std::string m_saved;
};

}  // namespace

TEST(Clocks, MonoTimeReadsLikeWallTimeInMillisecondSteps) {
    const int64_t wall = GetWallTimeUs();
    const int64_t mono = GetMonoTimeUs();
    EXPECT_LT(std::llabs(mono - wall), 1000000) << "offset makes it read like wall time";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t later = GetMonoTimeUs();
    EXPECT_GE(later - mono, 19000);
    EXPECT_EQ((later - mono) % 1000, 0) << "the tick advances in whole milliseconds";
}

// The *Us and *Ms texts take microseconds since the epoch; DateInt, TimeText and DateTimeText take
// seconds. The millisecond forms keep three of the six fraction digits, so 123456 shows as .123.
TEST(TimeTexts, FixedInstantInUtc) {
    UtcZone utc;
    const int64_t us = 1706700245123456LL;  // 2024-01-31 11:24:05.123456 UTC
    EXPECT_EQ(DateTimeMs(us), "20240131 11:24:05.123");
    EXPECT_EQ(DateTimeUs(us), "20240131 11:24:05.123456");
    EXPECT_EQ(TimeMs(us), "11:24:05.123");
    EXPECT_EQ(TimeUs(us), "11:24:05.123456");
    // 1706659200 s is midnight of the same day (see the last check), so 7 µs shows zero-padded to
    // six digits.
    EXPECT_EQ(TimeUs(1706659200000007LL), "00:00:00.000007");
    EXPECT_EQ(DateInt(1706700245), 20240131);
    EXPECT_EQ(TimeText(1706700245), "11:24:05");
    EXPECT_EQ(DateTimeText(1706659200 + 7), "20240131 00:00:07");
}

// Any argument of zero or less stands for the current time.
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
    // Only the length is checked, since the current time's digits are unknown.
    EXPECT_EQ(DateTimeMs(-1).size(), std::string("20240131 11:24:05.123").size());
}

// Expects 36 uppercase hex characters in 8-4-4-4-12 groups, version digit 4, variant digit 8 to B,
// and no repeats among 100 calls.
TEST(NewUuid, RandomVersion4InTheGuidLayout) {
    const std::regex layout("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = NewUuid();
        EXPECT_TRUE(std::regex_match(id, layout)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// kRandomAlphabet has 64 characters; a length of zero or less gives an empty string.
TEST(RandomString, AlphabetLengthsAndNoRepeatWithinASecond) {
    EXPECT_EQ(std::string(kRandomAlphabet),
              "./abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(RandomString(0), "");
    EXPECT_EQ(RandomString(-4), "");
    for (int n : {1, 8, 16, 300}) {
        const std::string s = RandomString(n);
        ASSERT_EQ(s.size(), static_cast<size_t>(n));
        EXPECT_EQ(s.find_first_not_of(kRandomAlphabet), std::string::npos) << s;
    }
    // Called twice in the same second the texts still differ.
    EXPECT_NE(RandomString(16), RandomString(16));

    // Every one of the 64 characters is reachable.
    const std::string many = RandomString(20000);
    // 20000 draws make a miss of any one of the 64 characters vanishingly unlikely.
    for (int i = 0; i < 64; ++i) {
        EXPECT_NE(many.find(kRandomAlphabet[i]), std::string::npos) << kRandomAlphabet[i];
    }
}

// RandomBytes writes exactly len characters from kRandomAlphabet with no terminating zero; buf[10]
// and buf[11] stay as guards.
TEST(RandomBytes, FillsExactlyTheLength) {
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    RandomBytes(buf, 10);
    const std::string filled(buf, 10);
    EXPECT_EQ(filled.find_first_not_of(kRandomAlphabet), std::string::npos) << filled;
    EXPECT_EQ(buf[10], '#');
    EXPECT_EQ(buf[11], '#');

    char other[10];
    RandomBytes(other, 10);
    EXPECT_NE(filled, std::string(other, 10));

    // Zero, negative and null arguments must write nothing.
    RandomBytes(buf, 0);
    RandomBytes(buf, -1);
    RandomBytes(nullptr, 5);  // nothing to fill, nothing happens
    EXPECT_EQ(buf[10], '#');
}

TEST(Split, Table) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        int length;
        V want;
    };
    const Case cases[] = {
        {"a,b,c", -1, {"a", "b", "c"}},
        {"a,,b", -1, {"a", "", "b"}},  // empty pieces between separators are kept
        {",a", -1, {"", "a"}},
        {"a,b,", -1, {"a", "b"}},  // an empty last piece is not
        {"", -1, {}},
        {",", -1, {""}},
        {"a,b,c", 3, {"a", "b"}},  // only the given length is read
    };
    for (const Case& c : cases) {
        // Starts non-empty, so Split must clear the vector before filling it.
        V out = {"stale"};
        // A length of -1 reads up to the terminating zero; 3 stops after "a,b".
        Split(c.text, ',', out, c.length);
        EXPECT_EQ(out, c.want) << c.text << " len " << c.length;
    }
    V out = {"stale"};
    // Null text with the default length leaves an empty vector.
    Split(nullptr, ',', out);
    EXPECT_TRUE(out.empty());
}

// Any character of the set separates; adjacent separators give an empty piece and a trailing
// separator gives none, as with Split.
TEST(SplitAny, BackslashesAndSlashes) {
    std::vector<std::string> out;
    SplitAny("C:\\app/bin\\\\x/", "\\/", out);
    EXPECT_EQ(out, (std::vector<std::string>{"C:", "app", "bin", "", "x"}));
    SplitAny("no separators", "\\/", out);
    EXPECT_EQ(out, (std::vector<std::string>{"no separators"}));
    // A zero byte inside an explicit length is data, not a separator.
    SplitAny("a\0b/c", "/", out, 5);
    EXPECT_EQ(out, (std::vector<std::string>{std::string("a\0b", 3), "c"}));
}
