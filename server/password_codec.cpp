/*
 * Recovers a text from its Base64 encoding: the first 16 decoded bytes, unmasked with the caller's
 * key text, give an AES-128-CBC key, which then decrypts the remaining bytes. The key and every
 * buffer that held key material or plaintext are wiped before returning.
 */
#include "password_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "qzcom/runtime/codec.h"

namespace quotefront {

namespace {

constexpr size_t kKeySize = 16;
constexpr unsigned char kKeyMarker = 0x41;  // first byte of every encoding key

}  // namespace

bool DecodeText(const std::string& key_text, const std::string& encoded, std::string& data) {
    data.clear();
    // Room for the decoded bytes, with a few bytes of slack for a partial final group of four
    // characters.
    std::vector<unsigned char> record(encoded.size() / 4 * 3 + 4);
    const int n =
        qzbaselib::Base64Decode(encoded.data(), encoded.size(), record.data(), record.size());
    // A key and at least one cipher block, whole blocks only.
    if (n < static_cast<int>(2 * kKeySize) || (n - kKeySize) % kKeySize != 0) return false;

    unsigned char mask[kKeySize];
    // Mask layout: 8 spaces, overwritten from the right by the key text's last 8 characters, then
    // the fixed 8 bytes. Key text "abc" fills bytes 5 to 7; an empty key text leaves all 8 as
    // spaces.
    std::memset(mask, ' ', 8);
    const size_t take = std::min<size_t>(key_text.size(), 8);
    std::memcpy(mask + 8 - take, key_text.data() + key_text.size() - take, take);
    std::memcpy(mask + 8, "kelvaron", 8);
    unsigned char key[kKeySize];
    for (size_t i = 0; i < kKeySize; ++i) key[i] = record[i] ^ mask[i];
    // A wrong key text shows up here as a mismatching first byte, before any decryption is tried.
    if (key[0] != kKeyMarker) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }

    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                   EVP_CIPHER_CTX_free);
    const int cipher_len = n - static_cast<int>(kKeySize);
    std::vector<unsigned char> plain(static_cast<size_t>(cipher_len) + kKeySize);
    int out1 = 0;
    int out2 = 0;
    // The recovered key is also passed as the IV. Bad final padding makes EVP_DecryptFinal_ex
    // fail, and data stays empty because it was cleared on entry.
    const bool ok = ctx != nullptr &&
                    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, key) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), plain.data(), &out1, record.data() + kKeySize,
                                      cipher_len) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plain.data() + out1, &out2) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (ok)
        data.assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(out1 + out2));
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(record.data(), record.size());
    return ok;
}

}  // namespace quotefront
