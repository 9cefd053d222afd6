// Splitting a text at separator characters.
#include "split.h"

#include <cstring>

namespace qzbaselib {

namespace {
template <typename IsSeparator>
void SplitWith(const char* text, int length, std::vector<std::string>& out, IsSeparator is_sep) {
    out.clear();
    if (text == nullptr) return;
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (is_sep(text[i])) {
            out.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    if (start < n) out.emplace_back(text + start, n - start);
}
}  // namespace

void Split(const char* text, char separator, std::vector<std::string>& out, int length) {
    SplitWith(text, length, out, [separator](char c) { return c == separator; });
}

void SplitAny(const char* text, const char* separators, std::vector<std::string>& out, int length) {
    const char* set = separators == nullptr ? "" : separators;
    SplitWith(text, length, out, [set](char c) { return c != '\0' && std::strchr(set, c); });
}

}  // namespace qzbaselib
