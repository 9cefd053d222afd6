// "rc4": RC4 body cipher keyed with all 16 characters of the key text. Every
// packet starts from the key's initial state (the key stream is not carried
// across packets); the body keeps its length.
#pragma once

#include <openssl/rc4.h>

#include "v_crypto.h"

namespace qzbaselib {

class CCryptoRC4 : public CVCrypto {
public:
    static constexpr int kKeyLength = 16;

    CCryptoRC4();
    // False without a key.
    bool Encrypt(CIOBuffer* buffer) override;
    bool Decrypt(CIOBuffer* buffer) override;
    // Exactly 16 characters; keeps the key schedule.
    bool SetKey(const std::string& key) override;
    bool GenerateKey() override;

private:
    RC4_KEY m_schedule{};
};

}  // namespace qzbaselib
