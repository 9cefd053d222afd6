/*
 * Holds an RSA key pair as OpenSSL key objects, together with the encoded texts they came from and
 * their plain PEM texts. Keys enter only through ImportPub and ImportPriv: these decode the
 * encoded key format with DecodeKey, parse the PEM, and replace the held key only after the parse
 * succeeds. Init generates a pair and feeds both halves back through those same imports. Encrypt
 * splits a text into chunks under the public key and Base64-encodes the blocks, and Decrypt
 * reverses this with the private key. Every failure goes through QZCRYPTO_FAIL, which logs it and
 * keeps its text as the thread's last crypto error.
 */
#include "rsa_std.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "../runtime/clock.h"
#include "../runtime/codec.h"
#include "../runtime/qz_log.h"
#include "rsa_key_codec.h"
#include "ssl_error.h"

namespace qzbaselib {

namespace {

// Lets BioPtr free a BIO on every return path.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The text a memory BIO holds.
std::string BioText(BIO* bio) {
    // The pointer refers into the BIO's own buffer, so the bytes are copied before the BIO is
    // freed.
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Overwrites the bytes before clearing, because clear alone leaves the old characters in the
// string's buffer.
void WipeText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

constexpr char kSeed[] =
    "kelvaron tarvo string to make the random number generator think it has entropy";

}  // namespace

CRsaStd::CRsaStd() = default;

// RSA_free does nothing for null, so an object that never got a key is destroyed without trouble;
// only the private PEM is wiped.
CRsaStd::~CRsaStd() {
    RSA_free(m_pub);
    RSA_free(m_priv);
    WipeText(m_priv_pem);
}

bool CRsaStd::Init() {
    ERR_clear_error();
    RAND_seed(kSeed, static_cast<int>(sizeof kSeed - 1));

    RSA* rsa = RSA_new();
    BIGNUM* e = BN_new();
    const bool made = rsa != nullptr && e != nullptr && BN_set_word(e, RSA_F4) == 1 &&
                      RSA_generate_key_ex(rsa, kBits, e, nullptr) == 1;
    BN_free(e);
    if (!made) {
        RSA_free(rsa);
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "failed to init rsa, err:{1}.", GetSslErrorText());
        return false;
    }
    // Frees the generated key on every later return; the held keys are parsed anew from the PEM
    // texts.
    std::unique_ptr<RSA, decltype(&RSA_free)> pair(rsa, &RSA_free);

    BioPtr priv_bio(BIO_new(BIO_s_mem()));
    int ret = priv_bio ? PEM_write_bio_RSAPrivateKey(priv_bio.get(), rsa, nullptr, nullptr, 0,
                                                     nullptr, nullptr)
                       : 0;
    if (ret != 1) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "failed to write rsa private key. ret:{1}, {2}.", ret,
                      GetSslErrorText());
        return false;
    }
    std::string priv_pem = BioText(priv_bio.get());
    // The private key is encoded with the current wall time and then read back through ImportPriv.
    // This sets m_priv, m_priv_text, m_priv_pem and m_key_time exactly as for a key from outside.
    // An empty result from a failed encode makes that import fail.
    const std::string priv_text =
        AESEncodeRSAKey(priv_pem.data(), priv_pem.size(), GetWallTimeUs());
    WipeText(priv_pem);
    if (!ImportPriv(priv_text)) return false;

    BioPtr pub_bio(BIO_new(BIO_s_mem()));
    ret = pub_bio ? PEM_write_bio_RSAPublicKey(pub_bio.get(), rsa) : 0;
    if (ret != 1) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "failed to write rsa public key. ret:{1}, {2}.", ret,
                      GetSslErrorText());
        return false;
    }
    const std::string pub_pem = BioText(pub_bio.get());
    // The public half is imported last, so m_key_time ends up holding the public key's stamp.
    return ImportPub(AESEncodeRSAKey(pub_pem.data(), pub_pem.size(), GetWallTimeUs()));
}

bool CRsaStd::DecodeKey(const std::string& encoded, std::string* pem, int64_t* stamp) {
    // A Base64 text is longer than the bytes it decodes to, so encoded.size() plus 128 bytes is
    // room enough; length goes in as that room and comes back as the plain length.
    std::vector<char> plain(encoded.size() + 128);
    size_t length = plain.size();
    if (!AESDecodeRSAKey(encoded, plain.data(), &length, stamp)) return false;
    pem->assign(plain.data(), length);
    // Once copied out, the plain PEM exists only in *pem.
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

bool CRsaStd::ImportPub(const std::string& encoded) {
    std::string pem;
    int64_t stamp = 0;
    if (!DecodeKey(encoded, &pem, &stamp)) return false;
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    RSA* rsa = bio ? PEM_read_bio_RSAPublicKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (rsa == nullptr) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "failed to load rsa public key. {2}.", encoded,
                      GetSslErrorText());
        return false;
    }
    // The old key is freed only after the new one has parsed, so a failed import keeps it.
    RSA_free(m_pub);
    m_pub = rsa;
    m_pub_text = encoded;
    m_pub_pem = std::move(pem);
    m_key_time = stamp;
    return true;
}

bool CRsaStd::ImportPriv(const std::string& encoded) {
    std::string pem;
    int64_t stamp = 0;
    if (!DecodeKey(encoded, &pem, &stamp)) return false;
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // The generic reader accepts any PEM private key. EVP_PKEY_get1_RSA returns its own reference,
    // so freeing pkey keeps rsa; it gives null for a key that is not RSA.
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    RSA* rsa = pkey != nullptr ? EVP_PKEY_get1_RSA(pkey) : nullptr;
    EVP_PKEY_free(pkey);
    if (rsa == nullptr) {
        WipeText(pem);
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "failed to load rsa private key. {2}.", encoded,
                      GetSslErrorText());
        return false;
    }
    RSA_free(m_priv);
    m_priv = rsa;
    m_priv_text = encoded;
    // The previous private PEM is wiped before it is replaced.
    WipeText(m_priv_pem);
    m_priv_pem = std::move(pem);
    m_key_time = stamp;
    return true;
}

bool CRsaStd::Encrypt(const std::string& plain, std::string& cipher) {
    if (m_pub == nullptr) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "Faield to encrypto with rsa. public key is null.");
        return false;
    }
    // With the 1024-bit key, block is 128 bytes and block - 11 is 117, so chunk is min(100, 117) =
    // 100.
    const size_t block = static_cast<size_t>(RSA_size(m_pub));
    // PKCS#1 v1.5 padding takes 11 bytes of every block.
    const size_t chunk = block > 11 ? std::min(kChunk, block - 11) : 0;
    if (chunk == 0) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "Faield to encrypto with rsa. ret:{1}, plain:{2}.", -1,
                      plain);
        return false;
    }
    // The terminating zero travels too; the receiver cuts the text there.
    const auto* data = reinterpret_cast<const unsigned char*>(plain.c_str());
    const size_t n = plain.size() + 1;
    // One output block per chunk. For example, a 250-character text gives n = 251, which makes 3
    // chunks and 3 * 128 = 384 cipher bytes.
    std::vector<unsigned char> out(((n + chunk - 1) / chunk) * block);
    size_t out_len = 0;
    ERR_clear_error();
    for (size_t pos = 0; pos < n; pos += chunk) {
        const size_t len = std::min(chunk, n - pos);
        const int ret = RSA_public_encrypt(static_cast<int>(len), data + pos, out.data() + out_len,
                                           m_pub, RSA_PKCS1_PADDING);
        if (ret <= 0) {
            QZCRYPTO_FAIL(QZLOG_ERROR, 0, "Faield to encrypto with rsa. ret:{1}, plain:{2}.", ret,
                          plain);
            return false;
        }
        out_len += static_cast<size_t>(ret);
    }
    // The Base64 text replaces cipher only after every chunk has encrypted.
    cipher = Base64Encode(out.data(), out_len);
    return true;
}

bool CRsaStd::Decrypt(const std::string& cipher, std::string& plain) {
    if (m_priv == nullptr) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "Faield to encrypto with rsa. private key is null.");
        return false;
    }
    // Every 4 Base64 characters decode to at most 3 bytes. The 512-character text of 384 cipher
    // bytes gets 387 bytes of room.
    std::vector<unsigned char> data(cipher.size() / 4 * 3 + 3);
    const int decoded = Base64Decode(cipher.c_str(), cipher.size(), data.data(), data.size());
    const int block = RSA_size(m_priv);
    // Only whole key-size blocks are accepted. For example, 384 decoded bytes with a 128-byte key
    // make 3 blocks, while 380 bytes are refused.
    if (decoded < 0 || block <= 0 || decoded % block != 0) {
        QZCRYPTO_FAIL(QZLOG_ERROR, 0, "Failed to decrypt rsa. cipher_len:{1}.", decoded);
        return false;
    }
    std::string text;
    std::vector<unsigned char> out(static_cast<size_t>(block));
    ERR_clear_error();
    for (int index = 0; index * block < decoded; ++index) {
        const int ret = RSA_private_decrypt(block, data.data() + index * block, out.data(), m_priv,
                                            RSA_PKCS1_PADDING);
        if (ret < 0) {
            QZCRYPTO_FAIL(QZLOG_ERROR, 0, "Failed to decrypt rsa. ret:{1}, index:{2}, cipher:{3}.",
                          ret, index, cipher);
            return false;
        }
        const auto* p = reinterpret_cast<const char*>(out.data());
        // The text is cut at the first zero byte, which drops the terminator that Encrypt sent
        // along; a zero inside a block also ends that block's text.
        text.append(p, strnlen(p, static_cast<size_t>(ret)));
    }
    // Appended only after all blocks decrypted, so a failure leaves plain untouched.
    plain += text;
    return true;
}

// Encodes with the caller's stamp rather than m_key_time; returns an empty text when no key is
// held.
std::string CRsaStd::ExportPub(int64_t stamp) {
    if (m_pub == nullptr || m_pub_pem.empty()) return std::string();
    return AESEncodeRSAKey(m_pub_pem.data(), m_pub_pem.size(), stamp);
}

std::string CRsaStd::ExportPriv(int64_t stamp) {
    if (m_priv == nullptr || m_priv_pem.empty()) return std::string();
    return AESEncodeRSAKey(m_priv_pem.data(), m_priv_pem.size(), stamp);
}

}  // namespace qzbaselib
