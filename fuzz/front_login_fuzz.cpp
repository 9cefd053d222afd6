// The quote front's readers of login and query items: the keyed password
// decoding of tag 631 and the code list of tag 1185. Arbitrary text never
// crashes them, what EncodeText makes always decodes back, and every list
// entry they keep has a code and an exchange.
#include <cstddef>
#include <cstdint>
#include <string>

#include "password_codec.h"
#include "qzcom/crypto/encode_text.h"
#include "universe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t account_len = data[0] % 16 < size - 1 ? data[0] % 16 : size - 1;
    const std::string account(reinterpret_cast<const char*>(data + 1), account_len);
    const std::string text(reinterpret_cast<const char*>(data + 1 + account_len),
                           size - 1 - account_len);

    std::string plain;
    quotefront::DecodeText(account, text, plain);

    const std::string encoded = qzbaselib::EncodeText(account, text);
    if (!quotefront::DecodeText(account, encoded, plain) || plain != text) __builtin_trap();

    for (const auto& [code, exchange] : quotefront::ParseCodeList(text)) {
        if (code.empty() || exchange.empty()) __builtin_trap();
    }
    return 0;
}
