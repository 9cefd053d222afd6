/*
 * Turns condition text into a tree of Nodes with a recursive-descent Parser and evaluates that
 * tree against one subject. Or and and chains become one flat node each, with && binding tighter
 * than ||, and parentheses add depth. Each leaf compares one field, either as text, as a number or
 * by membership in a set. The first parse error stops the parse. When it fails, Condition keeps a
 * null root, so Matches answers false until a later Parse succeeds.
 */
#include "condition.h"

#include <limits>

namespace quotefront {

namespace {

// These are the only field tags ParseComparison accepts, and TextOf maps each one to a member of
// the subject.
constexpr int kTagInstrument = 898;
constexpr int kTagExchange = 599;
constexpr int kTagNumber = 719;

enum class Op { kEq, kNe, kLt, kGt, kLe, kGe };

}  // namespace

struct Condition::Node {
    enum Kind { kAnd, kOr, kIn, kCompareText, kCompareNumber } kind = kAnd;
    std::vector<std::unique_ptr<Node>> kids;  // kAnd, kOr: flat, so long chains stay shallow
    int tag = 0;
    Op op = Op::kEq;
    std::string text;                      // kCompareText
    int64_t number = 0;                    // kCompareNumber
    std::unordered_set<std::string> list;  // kIn
};

std::string ConditionError::Text() const {
    return "invalid condition at position " + std::to_string(position) + ": " + what;
}

namespace {

using Node = Condition::Node;

// Recursive descent over the text; the first error stops everything.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    // The length limit is checked before any scanning. Text that is empty or only spaces fails at
    // its own length. Trailing text is reported only when no earlier error was recorded. A partly
    // built tree is dropped on failure, and error may be null.
    std::unique_ptr<Node> Run(ConditionError* error) {
        std::unique_ptr<Node> root;
        if (m_text.size() > kMaxConditionLength) {
            Fail(kMaxConditionLength,
                 "condition longer than " + std::to_string(kMaxConditionLength) + " bytes");
        } else {
            SkipSpace();
            if (m_pos == m_text.size()) {
                Fail(m_pos, "empty condition");
            } else {
                root = ParseOr(0);
                SkipSpace();
                if (!m_failed && m_pos != m_text.size())
                    Fail(m_pos, "unexpected text after the end");
            }
        }
        if (m_failed) {
            if (error != nullptr) *error = m_error;
            return nullptr;
        }
        return root;
    }

private:
    // Only the first failure is kept, so callers unwinding after an error cannot overwrite the
    // position that was reported first.
    void Fail(size_t pos, std::string what) {
        if (m_failed) return;
        m_failed = true;
        m_error.position = pos;
        m_error.what = std::move(what);
    }

    void SkipSpace() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                         m_text[m_pos] == '\r' || m_text[m_pos] == '\n')) {
            ++m_pos;
        }
    }

    // substr clamps at the end of the text, so a token longer than the text that remains simply
    // does not match.
    bool Accept(std::string_view token) {
        SkipSpace();
        if (m_text.substr(m_pos, token.size()) == token) {
            m_pos += token.size();
            return true;
        }
        return false;
    }

    bool Expect(std::string_view token) {
        if (Accept(token)) return true;
        Fail(m_pos, "expected '" + std::string(token) + "'");
        return false;
    }

    // A single operand is returned without a wrapper, and a || b || c becomes one kOr with three
    // kids. Depth grows only at parentheses, never along a chain.
    std::unique_ptr<Node> ParseOr(int depth) {
        std::unique_ptr<Node> first = ParseAnd(depth);
        if (m_failed || !Accept("||")) return m_failed ? nullptr : std::move(first);
        auto node = std::make_unique<Node>();
        node->kind = Node::kOr;
        node->kids.push_back(std::move(first));
        do {
            node->kids.push_back(ParseAnd(depth));
        } while (!m_failed && Accept("||"));
        return m_failed ? nullptr : std::move(node);
    }

    // Its operands are primaries and ParseOr's operands are and-chains, which is what makes &&
    // bind tighter than ||.
    std::unique_ptr<Node> ParseAnd(int depth) {
        std::unique_ptr<Node> first = ParsePrimary(depth);
        if (m_failed || !Accept("&&")) return m_failed ? nullptr : std::move(first);
        auto node = std::make_unique<Node>();
        node->kind = Node::kAnd;
        node->kids.push_back(std::move(first));
        do {
            node->kids.push_back(ParsePrimary(depth));
        } while (!m_failed && Accept("&&"));
        return m_failed ? nullptr : std::move(node);
    }

    // depth counts the open parentheses. The first '(' is seen at depth 0, so 64 nested pairs
    // parse and the 65th '(' is refused, which bounds the recursion.
    std::unique_ptr<Node> ParsePrimary(int depth) {
        SkipSpace();
        if (m_failed) return nullptr;
        if (m_pos >= m_text.size()) {
            Fail(m_pos, "unexpected end of condition");
            return nullptr;
        }
        if (m_text[m_pos] == '(') {
            if (depth >= kMaxConditionDepth) {
                Fail(m_pos, "parentheses nested deeper than " + std::to_string(kMaxConditionDepth));
                return nullptr;
            }
            const size_t open = m_pos++;
            std::unique_ptr<Node> inner = ParseOr(depth + 1);
            if (m_failed) return nullptr;
            SkipSpace();
            // A missing ')' is reported where it was expected, and the message names the offset of
            // its '('.
            if (m_pos >= m_text.size() || m_text[m_pos] != ')') {
                Fail(m_pos, "'(' at position " + std::to_string(open) + " is not closed");
                return nullptr;
            }
            ++m_pos;
            return inner;
        }
        return ParseComparison();
    }

    // An identifier made of letters.
    std::string_view Word() {
        const size_t begin = m_pos;
        while (m_pos < m_text.size() && ((m_text[m_pos] >= 'a' && m_text[m_pos] <= 'z') ||
                                         (m_text[m_pos] >= 'A' && m_text[m_pos] <= 'Z'))) {
            ++m_pos;
        }
        return m_text.substr(begin, m_pos - begin);
    }

    bool Number(int64_t* out) {
        SkipSpace();
        const size_t begin = m_pos;
        bool negative = false;
        // The '-' must be followed directly by a digit; "- 5" fails at the offset of the sign.
        if (m_pos < m_text.size() && m_text[m_pos] == '-') {
            negative = true;
            ++m_pos;
        }
        if (m_pos >= m_text.size() || m_text[m_pos] < '0' || m_text[m_pos] > '9') {
            Fail(begin, "expected a number");
            return false;
        }
        uint64_t value = 0;
        // Negative numbers may reach 2^63 because 0 - value wraps it to the lowest int64.
        // 9223372036854775807 parses, 9223372036854775808 fails and -9223372036854775808 parses.
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(m_text[m_pos] - '0');
            // This is value*10 + digit > limit rearranged so the multiplication cannot overflow.
            if (value > (limit - digit) / 10) {
                Fail(begin, "number out of range");
                return false;
            }
            value = value * 10 + digit;
            ++m_pos;
        }
        *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
        return true;
    }

    // There are no escapes: the next quote closes the text, which may hold commas, spaces and
    // newlines. '' gives an empty text.
    bool String(std::string_view* out) {
        SkipSpace();
        if (m_pos >= m_text.size() || m_text[m_pos] != '\'') {
            Fail(m_pos, "expected a quoted text");
            return false;
        }
        const size_t open = m_pos;
        const size_t close = m_text.find('\'', open + 1);
        if (close == std::string_view::npos) {
            Fail(open, "quote is not closed");
            return false;
        }
        *out = m_text.substr(open + 1, close - open - 1);
        m_pos = close + 1;
        return true;
    }

    // Checks run in a fixed order: the function name, '(', the tag number, whether the tag is
    // known, then getlong being allowed only on 719. getlong(898) therefore fails at the tag's
    // offset with "is not a number".
    std::unique_ptr<Node> ParseComparison() {
        const size_t begin = m_pos;
        const std::string_view name = Word();
        const bool text_field = name == "getstring";
        if (!text_field && name != "getlong") {
            Fail(begin, name.empty() ? std::string("expected a field or '('")
                                     : "unknown function '" + std::string(name) + "'");
            return nullptr;
        }
        if (!Expect("(")) return nullptr;
        SkipSpace();
        const size_t tag_pos = m_pos;
        int64_t tag = 0;
        if (!Number(&tag)) return nullptr;
        const bool known = tag == kTagInstrument || tag == kTagExchange || tag == kTagNumber;
        if (!known) {
            Fail(tag_pos, "unknown field " + std::to_string(tag));
            return nullptr;
        }
        if (!text_field && tag != kTagNumber) {
            Fail(tag_pos, "field " + std::to_string(tag) + " is not a number");
            return nullptr;
        }
        if (!Expect(")")) return nullptr;

        auto node = std::make_unique<Node>();
        // The cast cannot truncate, because tag was checked against the three field constants.
        node->tag = static_cast<int>(tag);
        SkipSpace();
        // Spaces are skipped before the dot, but not after it.
        if (m_text.substr(m_pos, 1) == ".") {
            const size_t dot = m_pos++;
            const std::string_view method = Word();
            if (method != "in") {
                Fail(dot + 1, "unknown method '" + std::string(method) + "'");
                return nullptr;
            }
            if (!text_field) {
                Fail(dot + 1, "'in' needs a text field");
                return nullptr;
            }
            if (!Expect("(")) return nullptr;
            std::string_view list;
            if (!String(&list)) return nullptr;
            if (!Expect(")")) return nullptr;
            node->kind = Node::kIn;
            size_t from = 0;
            // The <= lets the last entry after the final comma be read. Entries are not trimmed,
            // and a set drops duplicates. 'SH,,SZ,' gives {"SH","SZ"}, and '' gives an empty set
            // that matches nothing.
            while (from <= list.size()) {
                size_t comma = list.find(',', from);
                if (comma == std::string_view::npos) comma = list.size();
                if (comma > from) node->list.emplace(list.substr(from, comma - from));
                from = comma + 1;
            }
            return node;
        }

        // Two-character operators are tried first, so "<=" is not read as "<" followed by a stray
        // "=".
        const size_t op_pos = m_pos;
        if (Accept("==")) {
            node->op = Op::kEq;
        } else if (Accept("!=")) {
            node->op = Op::kNe;
        } else if (Accept("<=")) {
            node->op = Op::kLe;
        } else if (Accept(">=")) {
            node->op = Op::kGe;
        } else if (Accept("<")) {
            node->op = Op::kLt;
        } else if (Accept(">")) {
            node->op = Op::kGt;
        } else {
            Fail(op_pos, "expected a comparison or '.in'");
            return nullptr;
        }
        SkipSpace();
        const size_t value_pos = m_pos;
        // The quote is checked before String is called so that a wrong value kind gets its own
        // message. A text field with < or > is refused at the operator's offset.
        const bool quoted = m_pos < m_text.size() && m_text[m_pos] == '\'';
        if (text_field) {
            if (!quoted) {
                Fail(value_pos, "expected a quoted text");
                return nullptr;
            }
            if (node->op != Op::kEq && node->op != Op::kNe) {
                Fail(op_pos, "texts compare with == and != only");
                return nullptr;
            }
            std::string_view value;
            if (!String(&value)) return nullptr;
            node->kind = Node::kCompareText;
            node->text = std::string(value);
            return node;
        }
        if (quoted) {
            Fail(value_pos, "expected a number");
            return nullptr;
        }
        if (!Number(&node->number)) return nullptr;
        node->kind = Node::kCompareNumber;
        return node;
    }

    std::string_view m_text;
    size_t m_pos = 0;
    bool m_failed = false;
    ConditionError m_error;
};

// The 898 and 599 views point into the subject. For 719 the view points into scratch, which
// therefore must outlive the comparison, as Eval's local does. getstring(719) compares against the
// decimal text, so 1 matches '1' but not '000001'.
std::string_view TextOf(int tag, const ConditionSubject& s, std::string& scratch) {
    if (tag == kTagInstrument) return s.instrument;
    if (tag == kTagExchange) return s.exchange;
    scratch = std::to_string(s.number);
    return scratch;
}

// And and or stop at the first kid that decides the result. The depth of recursion follows the
// shape of the parsed tree. kIn copies the text into a std::string because the set is keyed by
// std::string.
bool Eval(const Node& n, const ConditionSubject& s) {
    std::string scratch;
    switch (n.kind) {
        case Node::kAnd:
            for (const auto& k : n.kids) {
                if (!Eval(*k, s)) return false;
            }
            return true;
        case Node::kOr:
            for (const auto& k : n.kids) {
                if (Eval(*k, s)) return true;
            }
            return false;
        case Node::kIn:
            return n.list.count(std::string(TextOf(n.tag, s, scratch))) != 0;
        case Node::kCompareText: {
            const bool equal = TextOf(n.tag, s, scratch) == n.text;
            return n.op == Op::kEq ? equal : !equal;
        }
        case Node::kCompareNumber:
            switch (n.op) {
                case Op::kEq:
                    return s.number == n.number;
                case Op::kNe:
                    return s.number != n.number;
                case Op::kLt:
                    return s.number < n.number;
                case Op::kGt:
                    return s.number > n.number;
                case Op::kLe:
                    return s.number <= n.number;
                case Op::kGe:
                    return s.number >= n.number;
            }
    }
    // This is reached only if kind or op holds a value the switches do not list.
    return false;
}

}  // namespace

Condition::Condition() = default;
Condition::~Condition() = default;
Condition::Condition(Condition&&) noexcept = default;
Condition& Condition::operator=(Condition&&) noexcept = default;

// m_root is replaced even on failure, so a failed Parse discards the previous condition.
bool Condition::Parse(std::string_view text, ConditionError* error) {
    Parser parser(text);
    m_root = parser.Run(error);
    return m_root != nullptr;
}

// A condition that was never parsed, or whose last parse failed, matches no subject.
bool Condition::Matches(const ConditionSubject& subject) const {
    return m_root != nullptr && Eval(*m_root, subject);
}

}  // namespace quotefront
