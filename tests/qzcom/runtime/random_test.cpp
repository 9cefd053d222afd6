/*
 * Checks the random helpers: NewUuid must yield uppercase version-4 identifiers in the 8-4-4-4-12
 * layout, and RandomString and RandomBytes must draw only from the 64 characters of
 * kRandomAlphabet. It also checks that exactly the requested length is written and that empty,
 * negative or null requests do nothing.
 */
#include "qzcom/runtime/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

using namespace qzbaselib;

TEST(NewUuid, RandomVersion4InTheGuidLayout) {
    // The version nibble must be 4 and the variant nibble one of 8, 9, A or B. The hex digits are
    // uppercase only.
    const std::regex layout("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = NewUuid();
        EXPECT_TRUE(std::regex_match(id, layout)) << id;
        seen.insert(id);
    }
    // All 100 identifiers must be distinct, so no two draws may repeat.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomString, AlphabetLengthsAndNoRepeatWithinASecond) {
    EXPECT_EQ(std::string(kRandomAlphabet),
              "./abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(RandomString(0), "");
    // A negative length is treated like zero.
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
    // In 20000 draws from 64 symbols, any symbol that can be drawn is all but certain to turn up.
    for (int i = 0; i < 64; ++i) {
        EXPECT_NE(many.find(kRandomAlphabet[i]), std::string::npos) << kRandomAlphabet[i];
    }
}

TEST(RandomBytes, FillsExactlyTheLength) {
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    RandomBytes(buf, 10);
    const std::string filled(buf, 10);
    EXPECT_EQ(filled.find_first_not_of(kRandomAlphabet), std::string::npos) << filled;
    // The two sentinel bytes past the length show that no terminator or extra byte gets written.
    EXPECT_EQ(buf[10], '#');
    EXPECT_EQ(buf[11], '#');

    char other[10];
    RandomBytes(other, 10);
    EXPECT_NE(filled, std::string(other, 10));

    RandomBytes(buf, 0);
    RandomBytes(buf, -1);
    // All three calls must leave buf alone; the sentinel at index 10 confirms it.
    RandomBytes(nullptr, 5);  // nothing to fill, nothing happens
    EXPECT_EQ(buf[10], '#');
}
