/*
 * Implements the XOR body cipher in two forms. CCryptoStd keeps an 8-character key set by SetKey,
 * while CCryptoInfo_Std takes the key on every call. Both pass the key's bytes to packet_cipher.
 */
#include "crypto_std.h"

#include "gbk_text.h"
#include "packet_cipher.h"

namespace qzbaselib {

CCryptoStd::CCryptoStd() : CVCrypto("Std", GetGbkText(GbkText::kStdCipherDesc)) {}

bool CCryptoStd::Encrypt(CIOBuffer* buffer) {
    // SetKey stores only 8-character keys, so a non-empty key here supplies the 8 bytes that
    // XorEncrypt reads.
    if (m_key.empty()) return false;
    return packet_cipher::XorEncrypt(buffer, m_key.data());
}

bool CCryptoStd::Decrypt(CIOBuffer* buffer) {
    if (m_key.empty()) return false;
    return packet_cipher::XorDecrypt(buffer, m_key.data());
}

bool CCryptoStd::SetKey(const std::string& key) {
    if (key.size() != kKeyLength) return false;
    m_key = key;
    return true;
}

// SetKey refuses the empty text that a failed random source yields.
bool CCryptoStd::GenerateKey() { return SetKey(packet_cipher::RandomKeyText(kKeyLength)); }

CCryptoInfo_Std::CCryptoInfo_Std()
    : CCryptoInfo("std", GetGbkText(GbkText::kStdCipherDesc), {CCryptoStd::kKeyLength}) {}

bool CCryptoInfo_Std::Encrypt(CIOBuffer* buffer, const std::string& key) {
    if (key.size() != CCryptoStd::kKeyLength) return false;
    return packet_cipher::XorEncrypt(buffer, key.data());
}

bool CCryptoInfo_Std::Decrypt(CIOBuffer* buffer, const std::string& key) {
    if (key.size() != CCryptoStd::kKeyLength) return false;
    return packet_cipher::XorDecrypt(buffer, key.data());
}

std::string CCryptoInfo_Std::GenerateKey() {
    return packet_cipher::RandomKeyText(CCryptoStd::kKeyLength);
}

}  // namespace qzbaselib
