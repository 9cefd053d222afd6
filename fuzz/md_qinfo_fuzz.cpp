// The 3046 instrument-line block of a quote-information answer on arbitrary
// bytes: the block parser on an exact-size heap copy, and the row reader
// with the input as the text block of one row (so blocks longer than the
// 4096-byte buffer and blocks that fill it exactly are reached), read with
// the messaging client's text output convention.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "md/quote_info_parser.h"

using namespace velmor;

namespace {

class OneRow : public QInfoRows {
public:
    OneRow(const char* exchange, const std::string& block) : m_exchange(exchange), m_block(block) {}
    int64_t Count() override { return 1; }
    char* GetItem(int tag, char* buffer, int* size, int) override {
        const std::string& text = tag == 599 ? m_exchange : m_block;
        const int len = static_cast<int>(text.size());
        if (*size < len) {
            buffer[0] = '\0';
            *size = len + 1;
            return buffer;
        }
        std::memcpy(buffer, text.data(), text.size());
        if (*size > len) {
            buffer[len] = '\0';
            *size = len;
        } else {
            *size = -1;
        }
        return buffer;
    }
    bool GetItemBuf(char*, int* size, int) override {
        *size = 0;
        return false;
    }

private:
    std::string m_exchange;
    std::string m_block;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::unique_ptr<char[]> copy(new char[size]);
    if (size > 0) std::memcpy(copy.get(), data, size);
    size_t total = 0;
    const int lines = ParseQInfoBlock("SH", copy.get(), size, [&](const quote_info_t& q) {
        total += q.code.size() + q.shortName.size() + q.contractID.size();
    });
    // Every line ends with CR LF, and its fields are made of block bytes.
    if (static_cast<size_t>(lines) * 2 + total > size) __builtin_trap();

    OneRow row("SZ", std::string(reinterpret_cast<const char*>(data), size));
    ParseQInfo(row, nullptr, nullptr, [](const quote_info_t& q) {
        if (q.exchange != "SZ") __builtin_trap();
    });
    return 0;
}
