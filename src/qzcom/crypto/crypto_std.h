// "Std": the repeating 8-byte XOR body cipher, with its key held (CCryptoStd)
// or given on every call (CCryptoInfo_Std).
#pragma once

#include "v_crypto.h"

namespace qzbaselib {

class CCryptoStd : public CVCrypto {
public:
    static constexpr int kKeyLength = 8;

    CCryptoStd();
    // False without a key.
    bool Encrypt(CIOBuffer* buffer) override;
    bool Decrypt(CIOBuffer* buffer) override;
    // Exactly 8 characters.
    bool SetKey(const std::string& key) override;
    bool GenerateKey() override;
};

class CCryptoInfo_Std : public CCryptoInfo {
public:
    CCryptoInfo_Std();
    // The key must have 8 characters.
    bool Encrypt(CIOBuffer* buffer, const std::string& key) override;
    bool Decrypt(CIOBuffer* buffer, const std::string& key) override;
    std::string GenerateKey() override;
};

}  // namespace qzbaselib
