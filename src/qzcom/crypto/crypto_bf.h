// "BF": Blowfish-CBC body cipher. The 16-character key text holds the
// Blowfish key (first 8 characters) and the initial vector (last 8), and
// every packet is enciphered from that vector afresh, so no chaining state
// passes from one packet to the next.
//
// Wire form of an enciphered body: the cipher text of the body completed with
// zero bytes to whole 8-byte blocks, then the plain body length as a 4-byte
// little-endian integer. An empty body is sent as it is.
#pragma once

#include <openssl/blowfish.h>

#include "v_crypto.h"

namespace qzbaselib {

class CCryptoBF : public CVCrypto {
public:
    static constexpr int kKeyLength = 16;

    CCryptoBF();
    // False without a key, or without room for the padding and trailer plus
    // one spare byte.
    bool Encrypt(CIOBuffer* buffer) override;
    // False for a packet of 32 bytes or less, a cipher text that is not whole
    // blocks, or a trailer length the last block cannot hold.
    bool Decrypt(CIOBuffer* buffer) override;
    // Exactly 16 characters; builds the key schedule.
    bool SetKey(const std::string& key) override;
    bool GenerateKey() override;

private:
    BF_KEY m_schedule{};
};

class CCryptoInfo_BF : public CCryptoInfo {
public:
    CCryptoInfo_BF();
    // The key must have 16 characters; its schedule is built on every call.
    bool Encrypt(CIOBuffer* buffer, const std::string& key) override;
    bool Decrypt(CIOBuffer* buffer, const std::string& key) override;
    std::string GenerateKey() override;
};

}  // namespace qzbaselib
