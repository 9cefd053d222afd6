#include "qzcom/runtime/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qzbaselib;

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
        V out = {"stale"};
        Split(c.text, ',', out, c.length);
        EXPECT_EQ(out, c.want) << c.text << " len " << c.length;
    }
    V out = {"stale"};
    Split(nullptr, ',', out);
    EXPECT_TRUE(out.empty());
}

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
