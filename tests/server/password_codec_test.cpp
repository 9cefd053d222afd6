#include "password_codec.h"

#include <gtest/gtest.h>

#include "qzcom/crypto/encode_text.h"

namespace quotefront {
namespace {

TEST(PasswordCodec, DecodesWhatTheClientEncodes) {
    struct Case {
        const char* account;
        std::string password;
    };
    const Case cases[] = {
        {"1001", "123456"},
        {"", "no account"},                 // mask of blanks only
        {"SOP1234567890", "long account"},  // only the last 8 characters mask
        {"1001", "exactly sixteen!"},       // a whole pad block
        {"1001", std::string("a\0b", 3)},   // bytes pass through unchanged
        {"1001", std::string(300, 'x')},    // many blocks
    };
    for (const Case& c : cases) {
        const std::string encoded = qzbaselib::EncodeText(c.account, c.password);
        std::string decoded;
        ASSERT_TRUE(DecodeText(c.account, encoded, decoded)) << c.account;
        EXPECT_EQ(decoded, c.password) << c.account;
    }
}

TEST(PasswordCodec, RefusesWrongKeyAndDamagedText) {
    const std::string encoded = qzbaselib::EncodeText("1001", "123456");
    std::string out = "stale";
    // Another account recovers another AES key: the marker byte or the
    // padding gives it away.
    EXPECT_FALSE(DecodeText("1002", encoded, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(DecodeText("1001", "", out));
    EXPECT_FALSE(DecodeText("1001", "not base64 at all", out));
    EXPECT_FALSE(DecodeText("1001", encoded.substr(0, 24), out));  // key and half a block
    std::string flipped = encoded;
    flipped[30] = flipped[30] == 'A' ? 'B' : 'A';  // last cipher block damaged
    std::string damaged;
    const bool ok = DecodeText("1001", flipped, damaged);
    EXPECT_TRUE(!ok || damaged != "123456");
}

}  // namespace
}  // namespace quotefront
