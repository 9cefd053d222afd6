/*
 * CCryptoRC4 stores a 16-character key with its RC4 schedule, and Rc4Crypt runs each packet from a
 * copy of that schedule.
 */
#include "crypto_rc4.h"

#include "packet_cipher.h"

namespace qzbaselib {

CCryptoRC4::CCryptoRC4() : CVCrypto("rc4", "rc4") {}

bool CCryptoRC4::Encrypt(CIOBuffer* buffer) {
    if (m_key.size() != kKeyLength) return false;
    return packet_cipher::Rc4Crypt(buffer, m_schedule, true);
}

bool CCryptoRC4::Decrypt(CIOBuffer* buffer) {
    if (m_key.size() != kKeyLength) return false;
    return packet_cipher::Rc4Crypt(buffer, m_schedule, false);
}

bool CCryptoRC4::SetKey(const std::string& key) {
    if (key.size() != kKeyLength) return false;
    m_key = key;
    RC4_set_key(&m_schedule, kKeyLength, reinterpret_cast<const unsigned char*>(m_key.data()));
    return true;
}

// Returns false when no random key could be made, since SetKey refuses an empty text.
bool CCryptoRC4::GenerateKey() { return SetKey(packet_cipher::RandomKeyText(kKeyLength)); }

}  // namespace qzbaselib
