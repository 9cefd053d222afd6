// Charset conversion of arbitrary bytes between every pair of names (and one
// unsupported name): a result or an error text, never a crash; a successful
// utf-8 <-> utf-16 conversion converts back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qzcom/runtime/charset.h"

using namespace qzbaselib;

namespace {
const char* const kNames[] = {"gbk", "utf-8", "utf-16", "UTF-8", "latin1"};
constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string from = kNames[(data[0] & 0x0F) % kCount];
    const std::string to = kNames[(data[0] >> 4) % kCount];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string output = "untouched";
    std::string error;
    const int n = ConvertCharset(input, output, from, to, error);
    if (n == -1) {
        if (error.empty() || output != "untouched") __builtin_trap();
        return 0;
    }
    if (n < 0 || static_cast<size_t>(n) != output.size()) __builtin_trap();

    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    };
    const std::string lf = lower(from), lt = lower(to);
    if ((lf == "utf-8" && lt == "utf-16") || (lf == "utf-16" && lt == "utf-8")) {
        std::string back;
        if (ConvertCharset(output, back, to, from, error) != static_cast<int>(input.size()) ||
            back != input) {
            __builtin_trap();
        }
    }
    return 0;
}
