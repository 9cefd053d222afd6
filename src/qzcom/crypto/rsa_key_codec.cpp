/*
 * Wraps key bytes in a base64 record: a header of kRsaKeyHeadSize bytes, then their AES-128-CBC
 * cipher text. The random AES key, which is also the IV, sits in the header at offset 18.
 * Little-endian header fields hold the record's total size at offset 2, a stamp at offset 6 and a
 * validity at offset 14. AESDecodeRSAKey reverses AESEncodeRSAKey, checking the size, the expiry
 * and the room in out before deciphering.
 */
#include "rsa_key_codec.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "../runtime/clock.h"
#include "../runtime/codec.h"
#include "../runtime/qz_exception.h"
#include "../runtime/qz_log.h"
#include "../runtime/random.h"
#include "../runtime/time_text.h"
#include "aes_cbc.h"
#include "ssl_error.h"

namespace qzbaselib {

namespace {

constexpr size_t kKeyOff = 18;
constexpr size_t kKeyBytes = 16;

// Writes low byte first: PutLe(p, 0x0102, 4) writes 02 01 00 00.
void PutLe(unsigned char* p, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLe(const unsigned char* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

std::string AESEncodeRSAKey(const void* bytes, size_t n, int64_t stamp) {
    // Null bytes are accepted only when n is zero.
    if (bytes == nullptr && n != 0) return std::string();
    unsigned char key[kKeyBytes];
    try {
        SecureRandomBytes(key, sizeof key);
    } catch (const CQzException& e) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "failed to aes encode for rsa key. ret:{1}, {2}", -1,
                      e.GetWhat());
        return std::string();
    }
    AES_KEY schedule;
    const int ret = AES_set_encrypt_key(key, 128, &schedule);
    if (ret != 0) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "failed to aes encode for rsa key. ret:{1}, {2}", ret,
                      GetSslErrorText());
        return std::string();
    }
    // The cipher text is at most one block longer than the input.
    std::vector<unsigned char> record(kRsaKeyHeadSize + n + AES_BLOCK_SIZE);
    unsigned char iv[kKeyBytes];
    // The IV is a separate copy of the key, and the key itself is copied into the header below.
    std::memcpy(iv, key, sizeof iv);
    long cipher_len = 0;
    AES_cbc_encrypt_pkcs5padding(static_cast<const unsigned char*>(bytes),
                                 record.data() + kRsaKeyHeadSize, static_cast<long>(n), &schedule,
                                 iv, 1, &cipher_len);
    const size_t total = kRsaKeyHeadSize + static_cast<size_t>(cipher_len);
    // Header bytes 0 and 1 are never written and stay zero from the vector's initialisation.
    PutLe(record.data() + 2, total, 4);
    PutLe(record.data() + 6, static_cast<uint64_t>(stamp), 8);
    // A validity of zero turns off the expiry check in AESDecodeRSAKey, so records made here never
    // expire there.
    PutLe(record.data() + 14, 0, 4);
    std::memcpy(record.data() + kKeyOff, key, kKeyBytes);
    OPENSSL_cleanse(key, sizeof key);
    return Base64Encode(record.data(), total);
}

bool AESDecodeRSAKey(const std::string& text, char* out, size_t* length, int64_t* stamp) {
    if (out == nullptr || length == nullptr || stamp == nullptr) return false;
    // Base64 gives three bytes for every four characters.
    std::vector<unsigned char> record(text.size() / 4 * 3 + 3);
    const int decoded = Base64Decode(text.c_str(), text.size(), record.data(), record.size());
    if (decoded <= 0) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "failed to decode rsa key. base64_decode fail. key:{1}",
                      text);
        return false;
    }
    const size_t size = static_cast<size_t>(decoded);
    // The record must be longer than its header; a header alone carries no cipher text.
    if (size <= kRsaKeyHeadSize) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0,
                      "failed to decode rsa key. data size invalid. key:{1}, len:{2}.", text,
                      decoded);
        return false;
    }
    const unsigned char* head = record.data();
    const uint64_t head_size = GetLe(head + 2, 4);
    // The stored total must equal the decoded size, which rejects truncated or extended text.
    if (head_size != size) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0,
                      "failed to decode rsa key. data size not match. head_size:{1}, act_size:{2}, "
                      "key:{3}.",
                      static_cast<unsigned long long>(head_size), decoded, text);
        return false;
    }
    const int64_t key_stamp = static_cast<int64_t>(GetLe(head + 6, 8));
    const int32_t validity = static_cast<int32_t>(GetLe(head + 14, 4));
    // The stamp's distance before GetWallTimeUs is compared with validity times 1,000,000. With
    // validity 60, a stamp 90,000,000 units before now exceeds 60,000,000 and is refused. A stamp
    // at or after now always passes.
    if (validity >= 1) {
        const int64_t now = GetWallTimeUs();
        // Unsigned difference: a stamp from the far past must not overflow.
        if (key_stamp<now&& static_cast<uint64_t>(now) -
                      static_cast<uint64_t>(key_stamp)> static_cast<uint64_t>(validity) *
            1000000u) {
            QZCRYPTO_FAIL(QZLOG_ERROR, 0,
                          "failed to decode rsa key. key had expire. time:{1}, timeout:{2}, "
                          "key:{3}.",
                          DateTimeMs(key_stamp), validity, text);
            return false;
        }
    }
    const size_t cipher_len = size - kRsaKeyHeadSize;
    // The cipher text is whole AES blocks, and the plain text is written in
    // full before the padding is taken off, so out must hold all of it.
    if (cipher_len % AES_BLOCK_SIZE != 0) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0,
                      "failed to decode rsa key. data size invalid. key:{1}, len:{2}.", text,
                      decoded);
        return false;
    }
    // out must hold the whole cipher text: a 48-byte cipher text needs at least 48 bytes of room
    // even if it unpads to 40.
    if (cipher_len > *length) {
        QZCRYPTO_FAIL(
            QZLOG_ERROR, 0,
            "failed to decode rsa key. out buffer too small. need:{1}, size:{2}, key:{3}.",
            static_cast<unsigned long long>(cipher_len), static_cast<unsigned long long>(*length),
            text);
        return false;
    }
    unsigned char key[kKeyBytes];
    std::memcpy(key, head + kKeyOff, kKeyBytes);
    AES_KEY schedule;
    const int ret = AES_set_decrypt_key(key, 128, &schedule);
    if (ret != 0) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "failed to decode rsa key. set aes key fail. key:{1}", text);
        return false;
    }
    long plain_len = 0;
    // The key array doubles as the IV, as it did when encoding.
    AES_cbc_encrypt_pkcs5padding(head + kRsaKeyHeadSize, reinterpret_cast<unsigned char*>(out),
                                 static_cast<long>(cipher_len), &schedule, key, 0, &plain_len);
    *length = static_cast<size_t>(plain_len);
    *stamp = key_stamp;
    return true;
}

}  // namespace qzbaselib
