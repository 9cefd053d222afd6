// Readers of the certificate exchange's replies: fields, the clock check
// and the refusals, fed text directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fixapi/fix_cert_reply.h"

namespace {

using fixapi::CertStep1Reply;

// A reply splits at its first ";": the text before it is read as "|"-separated fields, with the
// first taken as server_time and the third as allowed, and the rest is kept whole as cert.
TEST(CertReplyTest, StepOneFieldsAndCertificate) {
    CertStep1Reply r;
    ASSERT_TRUE(fixapi::ParseCertStep1Reply("1700000061|QFtoken|60;-----BEGIN X;Y", r));
    EXPECT_EQ(r.server_time, 1700000061);
    EXPECT_EQ(r.allowed, 60);
    EXPECT_EQ(r.cert, "-----BEGIN X;Y");  // everything after the first ";"
    // Missing fields read as 0; no ";" at all is refused.
    ASSERT_TRUE(fixapi::ParseCertStep1Reply("17;", r));
    EXPECT_EQ(r.server_time, 17);
    EXPECT_EQ(r.allowed, 0);
    EXPECT_EQ(r.cert, "");
    EXPECT_FALSE(fixapi::ParseCertStep1Reply("1700000000|x|60", r));
    EXPECT_FALSE(fixapi::ParseCertStep1Reply("", r));
}

// Each row compares server minus client against allowed. For example, 1700000061 - 1700000000 = 61
// exceeds 60, so it is too far, while 60 is not; an allowed of 0 or below never reports too far.
TEST(CertReplyTest, ClockCheck) {
    const int64_t client = 1700000000;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const struct {
        int64_t server, allowed;
        bool too_far;
    } cases[] = {
        {client + 61, 60, true},
        {client + 60, 60, false},
        {client + 61, 0, false},
        {client - 1000, 60, false},
        {client + 61, -5, false},
        // Hostile values compare without overflow.
        {kMax, 60, true},
        {kMin, 60, false},
        {kMax, kMax, false},
    };
    for (const auto& c : cases) {
        CertStep1Reply r;
        r.server_time = c.server;
        r.allowed = c.allowed;
        EXPECT_EQ(fixapi::CertClockTooFarAhead(r, client), c.too_far)
            << c.server << " " << c.allowed;
    }
    // With the client at the int64 minimum, 10 - kMin would overflow, yet the check still reports
    // the server as too far ahead.
    CertStep1Reply r;
    r.server_time = 10;
    r.allowed = 5;
    EXPECT_TRUE(fixapi::CertClockTooFarAhead(r, kMin));
}

TEST(CertReplyTest, StepTwoNeedsSevenFields) {
    std::vector<std::string> f;
    ASSERT_TRUE(fixapi::ParseCertStep2Reply("1|tok|1|none|rc4|0123456789abcdef|ok", f));
    EXPECT_EQ(f[4], "rc4");
    EXPECT_EQ(f[5], "0123456789abcdef");
    EXPECT_TRUE(fixapi::ParseCertStep2Reply("1||||||x", f));  // empty fields count
    // A short reply is refused but still leaves its three split fields in f, as the next check
    // shows.
    EXPECT_FALSE(fixapi::ParseCertStep2Reply("1|tok|1", f));
    EXPECT_EQ(f.size(), 3u);
    EXPECT_FALSE(fixapi::ParseCertStep2Reply("1|tok|1|none|rc4|key|", f));  // empty last is dropped
    EXPECT_FALSE(fixapi::ParseCertStep2Reply("", f));
}

}  // namespace
