/*
 * Implements the Blowfish body cipher in two forms. CCryptoBF keeps a 16-character key with its
 * prebuilt schedule, while CCryptoInfo_BF takes the key on each call and builds the schedule on
 * the stack. Both hand the buffer to packet_cipher with the key text's second half as the initial
 * vector.
 */
#include "crypto_bf.h"

#include "packet_cipher.h"

namespace qzbaselib {

namespace {

constexpr int kBfKeyBytes = 8;

// Points at characters 8 to 15; every caller checks for a 16-character key first.
const unsigned char* IvOf(const std::string& key) {
    return reinterpret_cast<const unsigned char*>(key.data()) + kBfKeyBytes;
}

void MakeSchedule(const std::string& key, BF_KEY* schedule) {
    BF_set_key(schedule, kBfKeyBytes, reinterpret_cast<const unsigned char*>(key.data()));
}

}  // namespace

CCryptoBF::CCryptoBF() : CVCrypto("BF", "Blowfish") {}

bool CCryptoBF::Encrypt(CIOBuffer* buffer) {
    if (m_key.size() != kKeyLength) return false;
    return packet_cipher::BfEncrypt(buffer, m_schedule, IvOf(m_key));
}

bool CCryptoBF::Decrypt(CIOBuffer* buffer) {
    if (m_key.size() != kKeyLength) return false;
    return packet_cipher::BfDecrypt(buffer, m_schedule, IvOf(m_key));
}

// A key of the wrong length leaves the previous key and schedule in place.
bool CCryptoBF::SetKey(const std::string& key) {
    if (key.size() != kKeyLength) return false;
    m_key = key;
    MakeSchedule(m_key, &m_schedule);
    return true;
}

// RandomKeyText returns an empty text when random bytes fail, and SetKey rejects it, so this
// returns false.
bool CCryptoBF::GenerateKey() { return SetKey(packet_cipher::RandomKeyText(kKeyLength)); }

CCryptoInfo_BF::CCryptoInfo_BF() : CCryptoInfo("bf", "Blowfish", {CCryptoBF::kKeyLength}) {}

bool CCryptoInfo_BF::Encrypt(CIOBuffer* buffer, const std::string& key) {
    if (key.size() != CCryptoBF::kKeyLength) return false;
    BF_KEY schedule;
    MakeSchedule(key, &schedule);
    return packet_cipher::BfEncrypt(buffer, schedule, IvOf(key));
}

bool CCryptoInfo_BF::Decrypt(CIOBuffer* buffer, const std::string& key) {
    if (key.size() != CCryptoBF::kKeyLength) return false;
    BF_KEY schedule;
    MakeSchedule(key, &schedule);
    return packet_cipher::BfDecrypt(buffer, schedule, IvOf(key));
}

std::string CCryptoInfo_BF::GenerateKey() {
    return packet_cipher::RandomKeyText(CCryptoBF::kKeyLength);
}

}  // namespace qzbaselib
