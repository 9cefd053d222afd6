// The subscription condition language: what it selects, and refusals that
// name the position where the text went wrong.
#include "condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quotefront {
namespace {

// An SH stock, an SZ stock and an SH option whose number is above 9999999. Each case is checked
// against all three, so < 1000000 and > 9999999 tell stocks from options, and the exchange text
// tells SH from SZ.
const ConditionSubject kStock{"SH600000", "SH", 600000};
const ConditionSubject kSzStock{"SZ000001", "SZ", 1};
const ConditionSubject kOption{"SH10000001", "SH", 10000001};

// Every text must parse, and must then match exactly the three subjects its flags mark. Among the
// cases, empty list entries are skipped, and reading the number field as text ('600000') compares
// as text.
TEST(Condition, SelectsWhatTheLibrarySends) {
    struct Case {
        const char* text;
        bool stock, sz_stock, option;
    };
    const Case cases[] = {
        // The library's own texts: list, exchange, everything of a kind,
        // and the re-subscription list with its trailing space.
        {"getstring(898).in('SH600000,SZ000001') && getlong(719) < 1000000", true, true, false},
        {"getstring(898).in('SH600000,SH10000001') && getlong(719) > 9999999", false, false, true},
        {"((getstring(599) == 'SH') && (getlong(719) < 1000000))", true, false, false},
        {"((getstring(599) == 'SH') && (getlong(719) > 9999999))", false, false, true},
        {"getlong(719) < 1000000", true, true, false},
        {"getstring(898).in('SZ000001') ", false, true, false},
        // Spaces, empty list entries, the other operators.
        {"  (  getstring(599)=='SZ'  )  ", false, true, false},
        {"getstring(898).in(',,SH600000,')", true, false, false},
        {"getstring(599) != 'SH' || getlong(719) >= 10000001", false, true, true},
        {"getlong(719) <= 1 || getlong(719) == 600000", true, true, false},
        {"getstring(719) == '600000'", true, false, false},
        {"getlong(719) > -5 && getlong(719) != 1", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Condition cond;
        ConditionError error;
        ASSERT_TRUE(cond.Parse(c.text, &error)) << error.Text();
        EXPECT_EQ(cond.Matches(kStock), c.stock);
        EXPECT_EQ(cond.Matches(kSzStock), c.sz_stock);
        EXPECT_EQ(cond.Matches(kOption), c.option);
    }
}

// Positions are 0-based offsets into the text. "getstring(898).in(" is 18 characters long, so an
// unclosed quote is reported at 18, the quote itself. Whitespace-only input is reported at its
// end, 3. Note that deep is refused at 64, the 65th opening parenthesis.
TEST(Condition, RefusalsNameThePosition) {
    struct Case {
        std::string text;
        size_t position;
        std::string what;
    };
    const std::string deep = std::string(65, '(') + "getlong(719) < 5" + std::string(65, ')');
    const std::vector<Case> cases = {
        {"", 0, "empty condition"},
        {"   ", 3, "empty condition"},
        {"getstring(898).in('SH600000", 18, "quote is not closed"},
        {"getstring(898).in(SH600000)", 18, "expected a quoted text"},
        {"(getlong(719) < 5", 17, "'(' at position 0 is not closed"},
        {"getlong(719) < 5)", 16, "unexpected text after the end"},
        {"getlong(719 < 5", 12, "expected ')'"},
        {"getfoo(898) == 'x'", 0, "unknown function 'getfoo'"},
        {"getstring(123) == 'x'", 10, "unknown field 123"},
        {"getlong(898) < 5", 8, "field 898 is not a number"},
        {"getlong(719) < 'x'", 15, "expected a number"},
        {"getstring(599) < 'SH'", 15, "texts compare with == and != only"},
        {"getstring(599) == SH", 18, "expected a quoted text"},
        {"getstring(599).at('SH')", 15, "unknown method 'at'"},
        {"getlong(719).in('1')", 13, "'in' needs a text field"},
        {"getlong(719) < 99999999999999999999", 15, "number out of range"},
        {"getlong(719) < 5 &&", 19, "unexpected end of condition"},
        {"getlong(719) ~ 5", 13, "expected a comparison or '.in'"},
        {"getstring(898) == 'A' & getlong(719) < 5", 22, "unexpected text after the end"},
        {"&& getlong(719) < 5", 0, "expected a field or '('"},
        {deep, 64, "parentheses nested deeper than 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        Condition cond;
        ConditionError error;
        EXPECT_FALSE(cond.Parse(c.text, &error));
        EXPECT_EQ(error.position, c.position);
        EXPECT_EQ(error.what, c.what);
        // Parse has failed here, and the refused condition must select nothing, not keep a
        // match-all or stale state.
        EXPECT_FALSE(cond.Matches(kStock));  // a refused text matches nothing
    }
    ConditionError error;
    Condition cond;
    // The return value is ignored; only the formatted error text is checked. It reads "at position
    // N: what".
    cond.Parse("getstring(898).in('SH600000", &error);
    EXPECT_EQ(error.Text(), "invalid condition at position 18: quote is not closed");
}

TEST(Condition, LargeListsAndLongChains) {
    // 10,000 instruments in one list, as a big list subscription sends them.
    std::string list;
    // The list holds SH600000 up to SH609999, so SH609999 is the last match and SH610000 is the
    // first miss.
    for (int i = 0; i < 10000; ++i) {
        if (i) list += ",";
        list += "SH" + std::to_string(600000 + i);
    }
    Condition cond;
    ConditionError error;
    ASSERT_TRUE(cond.Parse("getstring(898).in('" + list + "') && getlong(719) < 1000000", &error))
        << error.Text();
    EXPECT_TRUE(cond.Matches(kStock));
    EXPECT_TRUE(cond.Matches({"SH609999", "SH", 609999}));
    EXPECT_FALSE(cond.Matches({"SH610000", "SH", 610000}));
    EXPECT_FALSE(cond.Matches(kSzStock));

    // A long flat chain stays shallow (no recursion per clause).
    std::string chain = "getlong(719) > 0";
    // This gives 50,001 clauses; each added clause is 20 characters, so the text runs to 1,000,016
    // characters. A successful parse therefore also shows kMaxConditionLength is at least that.
    for (int i = 0; i < 50000; ++i) chain += " && getlong(719) > 0";
    ASSERT_TRUE(cond.Parse(chain, &error)) << error.Text();
    EXPECT_TRUE(cond.Matches(kStock));

    // One character past the limit is refused at position kMaxConditionLength. The text is all
    // spaces, so it is refused for its length before any check for an empty condition.
    const std::string too_long(kMaxConditionLength + 1, ' ');
    EXPECT_FALSE(cond.Parse(too_long, &error));
    EXPECT_EQ(error.position, kMaxConditionLength);
}

}  // namespace
}  // namespace quotefront
