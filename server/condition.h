// The subscription condition language, as the quote front reads it.
//
//   condition  := or_expr
//   or_expr    := and_expr ( "||" and_expr )*
//   and_expr   := primary ( "&&" primary )*
//   primary    := "(" or_expr ")" | field ".in" "(" STRING ")" | field OP literal
//   field      := ( "getstring" | "getlong" ) "(" NUMBER ")"
//   OP         := "==" | "!=" | "<" | ">" | "<=" | ">="
//   literal    := STRING | ["-"] NUMBER
//
// STRING is a text in single quotes (no escapes). Spaces are allowed
// between tokens. Fields: 898 the instrument (exchange and code, "SH600000"),
// 599 the exchange, 719 the code as a number (below 1000000 for stocks,
// above 9999999 for options). getstring may read all three, getlong only 719;
// strings compare with == and != only. `.in` takes a comma-separated list;
// empty entries are ignored.
//
// Parse never throws and never recurses deeper than kMaxConditionDepth;
// a refusal names the byte offset (0-based) where the text went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quotefront {

constexpr int kMaxConditionDepth = 64;
constexpr size_t kMaxConditionLength = 1 << 20;

// What a condition is evaluated against.
struct ConditionSubject {
    std::string_view instrument;  // 898
    std::string_view exchange;    // 599
    int64_t number = 0;           // 719
};

struct ConditionError {
    size_t position = 0;
    std::string what;
    // "invalid condition at position N: what"
    std::string Text() const;
};

class Condition {
public:
    Condition();
    ~Condition();
    Condition(Condition&&) noexcept;
    Condition& operator=(Condition&&) noexcept;

    // Replaces this condition by the parsed text; false (with *error set)
    // when the text is not a condition, and this condition then matches
    // nothing.
    bool Parse(std::string_view text, ConditionError* error);
    bool Matches(const ConditionSubject& subject) const;

    struct Node;

private:
    std::unique_ptr<Node> m_root;
};

}  // namespace quotefront
