// RSA decryption of a received Base64 cipher text with the engine's private
// key: any text is either refused (nothing appended) or appended as plain
// text without a zero byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qzcom/crypto/rsa_std.h"

using namespace qzbaselib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CRsaStd* rsa = [] {
        auto* r = new CRsaStd();
        if (!r->Init()) __builtin_trap();
        return r;
    }();
    const std::string cipher(reinterpret_cast<const char*>(data), size);
    std::string plain = "kept";
    if (!rsa->Decrypt(cipher, plain)) {
        if (plain != "kept") __builtin_trap();
        return 0;
    }
    if (plain.compare(0, 4, "kept") != 0 || plain.find('\0') != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
