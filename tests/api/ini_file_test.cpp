// The configuration file reader: the syntax rules the file format promises.
#include "api/ini_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmor::IniFile;

// Each row parses its text into a fresh IniFile and checks one section/key lookup. Every row tests
// one syntax rule on its own, and SCOPED_TRACE names the row that fails.
TEST(IniFileTest, SyntaxRules) {
    const struct {
        const char* name;
        std::string text;
        const char* section;
        const char* key;
        const char* value;  // null: the key is absent
    } cases[] = {
        {"plain key", "[S]\nk=v\n", "S", "k", "v"},
        {"colon, blanks around", "[S]\n  k :  v w  \n", "S", "k", "v w"},
        {"names are case-insensitive", "[Sec]\nKey=v\n", "sEC", "kEY", "v"},
        {"byte-order mark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
        {"CRLF line ends", "[S]\r\nk=v\r\n", "S", "k", "v"},
        {"inline comment after white space", "[S]\nk=v ; note\n", "S", "k", "v"},
        {"';' without white space is part of the value", "[S]\nk=a;b\n", "S", "k", "a;b"},
        {"comment lines", "[S]\n; k=x\n# k=y\n", "S", "k", nullptr},
        {"a key given twice keeps both", "[S]\nk=a\nk=b\n", "S", "k", "a\nb"},
        {"an indented line continues the value", "[S]\nk=a\n  b ; c\n", "S", "k", "a\nb"},
        {"malformed line ignored", "[S]\nno separator\nk=v\n", "S", "k", "v"},
        {"unclosed section ignored", "[S]\n[T\nk=v\n", "S", "k", "v"},
        {"key before any section", "k=v\n[S]\n", "", "k", "v"},
        {"empty value", "[S]\nk=\n", "S", "k", ""},
        {"last line without line feed", "[S]\nk=v", "S", "k", "v"},
        {"other section", "[S]\nk=v\n[T]\nk=w\n", "T", "k", "w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per row keeps keys parsed in earlier rows out of later lookups.
        IniFile ini;
        ini.Parse(c.text);
        // Absent keys are checked with both Has and Get. Get alone could not tell an absent key
        // from one whose value happens to equal the default "def".
        if (c.value == nullptr) {
            EXPECT_FALSE(ini.Has(c.section, c.key));
            EXPECT_EQ(ini.Get(c.section, c.key, "def"), "def");
        } else {
            // Repeated keys and continuation lines come back joined by a line feed. For example,
            // k=a followed by k=b reads as "a\nb".
            EXPECT_EQ(ini.Get(c.section, c.key, "def"), c.value);
        }
    }
}

TEST(IniFileTest, LineLengthLimitAndUnreadableFile) {
    IniFile ini;
    const std::string kept = "a=" + std::string(1021, 'x');     // 1023 characters
    const std::string refused = "b=" + std::string(1022, 'y');  // 1024 characters
    // The kept line is 1023 characters and is followed by "\r\n", which would make 1024 if the
    // carriage return counted. It still parses, so the line end is not part of the limit.
    ini.Parse("[S]\n" + kept + "\r\n" + refused + "\nc=1\n[T\n");
    EXPECT_EQ(ini.Get("S", "a", ""), std::string(1021, 'x'));
    // A line over the limit is dropped whole, not cut to the limit.
    EXPECT_FALSE(ini.Has("S", "b"));
    // Parsing goes on after a refused line.
    EXPECT_EQ(ini.Get("S", "c", ""), "1");
    EXPECT_EQ(ini.RefusedLines(), std::vector<int>{3});
    EXPECT_EQ(ini.MalformedLines(), std::vector<int>{5});

    IniFile none;
    // A file that cannot be opened makes Load return false and leaves the object empty, so lookups
    // fall back to their default.
    EXPECT_FALSE(none.Load("/nonexistent/dir/VelmorMdApi.ini"));
    EXPECT_EQ(none.Get("S", "a", "def"), "def");
}

}  // namespace
