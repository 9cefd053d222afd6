// The keyed password encoding sent at login.
#include "encode_text.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../runtime/codec.h"
#include "../runtime/random.h"
#include "aes_cbc.h"

namespace qzbaselib {

namespace {

constexpr size_t kKeySize = 16;
constexpr char kMaskTail[] = "kelvaron";

// 16 random key bytes, each 0..254 (255 is never used), the first one 0x41.
void MakeKey(unsigned char* key) {
    size_t filled = 1;
    key[0] = 0x41;
    unsigned char pool[32];
    while (filled < kKeySize) {
        SecureRandomBytes(pool, sizeof pool);
        for (size_t i = 0; i < sizeof pool && filled < kKeySize; ++i) {
            if (pool[i] != 255) key[filled++] = pool[i];  // rejection keeps 0..254 uniform
        }
    }
}

}  // namespace

std::string EncodeText(const std::string& key_text, const std::string& data) {
    unsigned char key[kKeySize];
    MakeKey(key);

    AES_KEY schedule;
    AES_set_encrypt_key(key, 128, &schedule);
    unsigned char iv[kKeySize];
    std::memcpy(iv, key, kKeySize);

    // Record: masked key, then the cipher text (data + at most one pad block).
    std::vector<unsigned char> record(kKeySize + data.size() + AES_BLOCK_SIZE);
    long cipher_len = 0;
    AES_cbc_encrypt_pkcs5padding(reinterpret_cast<const unsigned char*>(data.data()),
                                 record.data() + kKeySize, static_cast<long>(data.size()),
                                 &schedule, iv, 1, &cipher_len);

    // Mask: blanks with the key text's last (up to) 8 characters right-aligned,
    // then the fixed tail.
    unsigned char mask[kKeySize];
    std::memset(mask, ' ', 8);
    const size_t take = std::min<size_t>(key_text.size(), 8);
    std::memcpy(mask + 8 - take, key_text.data() + key_text.size() - take, take);
    std::memcpy(mask + 8, kMaskTail, 8);
    for (size_t i = 0; i < kKeySize; ++i) record[i] = key[i] ^ mask[i];

    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(&schedule, sizeof schedule);
    std::string text = Base64Encode(record.data(), kKeySize + static_cast<size_t>(cipher_len));
    OPENSSL_cleanse(record.data(), record.size());
    return text;
}

}  // namespace qzbaselib
