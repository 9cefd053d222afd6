/*
 * Exercises ConvertCharset, which converts bytes between GBK, UTF-8 and UTF-16 by charset name. It
 * stores the result in an output string and returns its byte count, or returns -1 and puts a
 * message in the error string. One Chinese sentence, held in all three encodings, is converted
 * between every pair. Further tests cover a character outside the Basic Plane, name matching,
 * empty input, unsupported pairs and invalid input. In every failure checked here the output
 * string keeps its earlier contents.
 */
#include "qzcom/runtime/charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qzcom/runtime/codec.h"

using namespace qzbaselib;

namespace {

// Allocates half the hex length and ignores the count HexDecode returns, so the result is exactly
// that many bytes; the reference forms below are built at static initialisation, after this
// function is defined.
std::string FromHex(const std::string& hex) {
    std::string out(hex.size() / 2, '\0');
    HexDecode(hex.data(), hex.size(), out.data(), out.size());
    return out;
}

// "中文行情测试，证券代码600000" in the three charsets.
const std::string kUtf8 = "中文行情测试，证券代码600000";
const std::string kGbk = FromHex("d6d0cec4d0d0c7e9b2e2cad4a3acd6a4c8afb4fac2eb363030303030");
const std::string kUtf16 =
    FromHex("2d4e87654c88c5604b6dd58b0cffc18b3852e34e0178360030003000300030003000");

}  // namespace

// Runs all nine ordered pairs, including each charset to itself.
TEST(ConvertCharset, RoundTripsChineseTextBetweenAllPairs) {
    const std::pair<const char*, const std::string*> forms[] = {
        {"gbk", &kGbk}, {"utf-8", &kUtf8}, {"utf-16", &kUtf16}};
    for (const auto& [from, in] : forms) {
        for (const auto& [to, want] : forms) {
            // Preset so that a result appended to the old contents, instead of replacing them,
            // fails the comparison.
            std::string out = "stale";
            std::string error;
            // The count is the byte size of the target form, not a character count.
            const int n = ConvertCharset(*in, out, from, to, error);
            EXPECT_EQ(n, static_cast<int>(want->size())) << from << "->" << to << " " << error;
            EXPECT_EQ(out, *want) << from << "->" << to;
        }
    }
}

TEST(ConvertCharset, CharacterOutsideTheBasicPlane) {
    const std::string utf8 = "\xf0\xa0\x80\x80";  // U+20000
    // Explicit length 4 because the literal holds a zero byte; this character needs a surrogate
    // pair in UTF-16.
    const std::string utf16 = std::string("\x40\xd8\x00\xdc", 4);
    std::string out, error;
    // A count of 4 in both directions shows that no byte order mark is added or expected for
    // "utf-16".
    ASSERT_EQ(ConvertCharset(utf8, out, "utf-8", "utf-16", error), 4);
    EXPECT_EQ(out, utf16);
    ASSERT_EQ(ConvertCharset(utf16, out, "utf-16", "utf-8", error), 4);
    EXPECT_EQ(out, utf8);
}

TEST(ConvertCharset, NamesAndEmptyInput) {
    std::string out, error;
    // Equal names (any case) copy, even bytes that are not valid in the charset.
    const std::string raw = "\xff\xfe ok";
    EXPECT_EQ(ConvertCharset(raw, out, "UTF-8", "utf-8", error), 5);
    EXPECT_EQ(out, raw);
    EXPECT_EQ(ConvertCharset(kGbk, out, "GBK", "Utf-8", error), static_cast<int>(kUtf8.size()));
    EXPECT_EQ(out, kUtf8);

    out = "stale";
    // Empty input returns 0 and clears the output rather than leaving "stale".
    EXPECT_EQ(ConvertCharset("", out, "gbk", "utf-16", error), 0);
    EXPECT_EQ(out, "");

    // An unsupported pair names the charsets as the caller wrote them.
    const std::pair<const char*, const char*> unsupported[] = {
        {"utf-8", "latin1"}, {"Latin1", "GBK"}, {"utf-16", "UTF-32"}};
    for (const auto& [from, to] : unsupported) {
        out = "stale";
        error.clear();
        // Returns -1 and leaves out untouched; the second pair, for example, must yield "unsupport
        // convert from Latin1 to GBK".
        EXPECT_EQ(ConvertCharset("abc", out, from, to, error), -1);
        EXPECT_EQ(error, std::string("unsupport convert from ") + from + " to " + to);
        EXPECT_EQ(out, "stale");
    }
}

// Each case names the errno whose strerror text must be in the error string: EILSEQ for bytes that
// are invalid or have no form in the target, EINVAL for input that ends inside a character.
TEST(ConvertCharset, InvalidSequencesFailWithTheSystemText) {
    struct Case {
        std::string input;
        const char* from;
        const char* to;
        int err;
    };
    const Case cases[] = {
        {"ab\xff"
         "cd",
         "utf-8", "gbk", EILSEQ},                                       // not UTF-8 at all
        {"ab\xe4\xb8", "utf-8", "utf-16", EINVAL},                      // cut off in a character
        {"\xd6\xd0\xd6", "gbk", "utf-8", EINVAL},                       // GBK lead byte at the end
        {"\xd6\x7f", "gbk", "utf-16", EILSEQ},                          // invalid GBK trail byte
        {std::string("\x2d\x4e\x87", 3), "utf-16", "utf-8", EINVAL},    // odd length
        {std::string("\x00\xdc\x41\x00", 4), "utf-16", "gbk", EILSEQ},  // lone low surrogate
        {"\xf0\xa0\x80\x80", "utf-8", "gbk", EILSEQ},                   // no GBK form for U+20000
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        std::string error;
        EXPECT_EQ(ConvertCharset(c.input, out, c.from, c.to, error), -1) << c.from << "->" << c.to;
        EXPECT_EQ(error, std::strerror(c.err)) << c.from << "->" << c.to;
        EXPECT_EQ(out, "stale") << "no partial text on failure";
    }
}
