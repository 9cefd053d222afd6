#include "qzcom/runtime/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace qzbaselib;

namespace {

// Decodes text into a buffer of `capacity` bytes; "<-1>" for a failure.
std::string Decode(const char* text, size_t length, size_t capacity = 256) {
    std::string out(capacity, '\0');
    const int n = Base64Decode(text, length, out.data(), capacity);
    if (n < 0) return "<-1>";
    out.resize(static_cast<size_t>(n));
    return out;
}
std::string Decode(const std::string& text) { return Decode(text.c_str(), text.size()); }

}  // namespace

TEST(Base64, RfcVectorsRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},  // '+' and '/' of the alphabet
    };
    for (const auto& [plain, b64] : cases) {
        EXPECT_EQ(Base64Encode(plain.data(), plain.size()), b64);
        EXPECT_EQ(Decode(b64), plain) << b64;
    }
    // All byte values through a round trip.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(Decode(Base64Encode(all.data(), all.size()).c_str(), 344, 300), all);
}

TEST(Base64, EncodeRefusesABufferTooSmall) {
    char out[9];
    // "foobar" needs 8 characters plus the terminating zero.
    EXPECT_EQ(Base64Encode("foobar", 6, out, 8), 0);
    EXPECT_EQ(Base64Encode("foobar", 6, out, 9), 8);
    EXPECT_STREQ(out, "Zm9vYmFy");
    EXPECT_EQ(Base64Encode("f", 1, out, 4), 0);
}

TEST(Base64, DecodeOfMalformedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},  // line breaks are skipped
        {"Z m9v*Y-mF y", "foobar"},  // so is any other foreign character
        {"Zm9vYg", "foob"},          // missing padding: the end counts as padding
        {"Zm9vYmE", "fooba"},
        {"Zg==Zm9v", "f"},  // decoding stops after a short group
        {"Zm9vY", "foo"},   // a lone trailing character yields nothing
        {"====", ""},
        {"!!!!", ""},   // nothing of the alphabet at all
        {"Zm=v", "f"},  // a pad inside a group ends the data there
    };
    for (const auto& [text, plain] : cases) EXPECT_EQ(Decode(text), plain) << text;
}

TEST(Base64, DecodeRefusesNullTextAndOverflow) {
    char out[8];
    EXPECT_EQ(Base64Decode(nullptr, 4, out, sizeof out), -1);
    // "foobar" is 6 bytes: a 5-byte buffer is refused and nothing past it is written.
    char guarded[8];
    std::memset(guarded, '#', sizeof guarded);
    EXPECT_EQ(Base64Decode("Zm9vYmFy", 8, guarded, 5), -1);
    EXPECT_EQ(guarded[5], '#');
    EXPECT_EQ(Base64Decode("Zm9vYmFy", 8, guarded, 6), 6);
    // A length shorter than the text reads only that much.
    EXPECT_EQ(Decode("Zm9vYmFy", 4), "foo");
}

TEST(Hex, DecodeAndEncode) {
    const std::pair<std::string, std::string> cases[] = {
        {"00ff7F80", std::string("\x00\xff\x7f\x80", 4)},
        {"aBcD", "\xab\xcd"},
        {"zz1g", std::string("\x00\x10", 2)},  // non-digits count as 0
        {"414", "A"},                          // an odd last character has no pair
        {"", ""},
    };
    for (const auto& [text, bytes] : cases) {
        char out[16];
        const size_t n = HexDecode(text.data(), text.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), bytes) << text;
    }
    EXPECT_EQ(HexEncode("\x00\xab\x10\xff", 4), "00AB10FF");

    // Never more than the capacity.
    char small[2] = {'#', '#'};
    EXPECT_EQ(HexDecode("41424344", 8, small, 1), 1u);
    EXPECT_EQ(small[0], 'A');
    EXPECT_EQ(small[1], '#');
    EXPECT_EQ(HexDecode(nullptr, 4, small, 2), 0u);
}
