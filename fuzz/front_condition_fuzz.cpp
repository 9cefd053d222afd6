// The quote front's reader of subscription conditions (tag 220). Arbitrary
// text never crashes it; a refusal names a position inside the text; an
// accepted condition evaluates without fault and gives the same answer
// when parsed again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "condition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quotefront::Condition cond;
    quotefront::ConditionError error;
    const quotefront::ConditionSubject subjects[] = {
        {"SH600000", "SH", 600000}, {"SZ000001", "SZ", 1}, {"SH10000001", "SH", 10000001}, {}};
    if (!cond.Parse(text, &error)) {
        if (error.position > size || error.what.empty()) __builtin_trap();
        for (const auto& s : subjects) {
            if (cond.Matches(s)) __builtin_trap();  // a refused text matches nothing
        }
        return 0;
    }
    quotefront::Condition again;
    if (!again.Parse(text, nullptr)) __builtin_trap();
    for (const auto& s : subjects) {
        if (cond.Matches(s) != again.Matches(s)) __builtin_trap();
    }
    return 0;
}
