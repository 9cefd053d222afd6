/*
 * Runs three RSA operations with a certificate's keys. SignData hashes the data with the digest
 * named by the certificate's own signature algorithm and signs that digest. CertEncrypt enciphers
 * chunks with the public key, and CertDecrypt deciphers whole key-size blocks with the private
 * key. Each call clears the OpenSSL error queue and takes a counted RSA reference through RsaOf,
 * which is released on return. It checks its inputs and assigns its outputs only after every step
 * has succeeded; a failure sets a GBK text and returns false.
 */
#include "cert_rsa.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gbk_text.h"
#include "ssl_error.h"

namespace qzbaselib {

namespace {
using RsaPtr = std::unique_ptr<RSA, decltype(&RSA_free)>;
// The key's RSA part, or null when it has none.
RsaPtr RsaOf(EVP_PKEY* key) {
    // EVP_PKEY_get1_RSA adds a reference that the RSA_free deleter balances; a key without an RSA
    // part yields null, which callers report as having no RSA key.
    return RsaPtr(key != nullptr ? EVP_PKEY_get1_RSA(key) : nullptr, &RSA_free);
}
}  // namespace

bool SignData(X509* cert, EVP_PKEY* private_key, const void* data, int length,
              std::string& signature, std::string& text) {
    ERR_clear_error();
    if (cert == nullptr) {
        text = GetGbkText(GbkText::kSignNoCert);
        return false;
    }
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert);
    if (alg == nullptr) {
        text = GetGbkText(GbkText::kSignNoAlg);
        return false;
    }
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    // The signature algorithm OID, for example sha256WithRSAEncryption, becomes a NID, and
    // OBJ_find_sigid_algs then splits it into its digest NID (NID_sha256 here).
    const int sig_nid = oid != nullptr ? OBJ_obj2nid(oid) : NID_undef;
    if (sig_nid == NID_undef) {
        text = GetGbkText(GbkText::kSignNoAlgId);
        return false;
    }
    int md_nid = NID_undef;
    if (OBJ_find_sigid_algs(sig_nid, &md_nid, nullptr) != 1) {
        text = GetGbkText(GbkText::kSignNoDigest);
        return false;
    }
    RsaPtr owned = RsaOf(private_key);
    RSA* rsa = owned.get();
    if (rsa == nullptr) {
        text = GetGbkText(GbkText::kSignNoRsa);
        return false;
    }
    // Zero length with null data is accepted and signs the digest of empty input; a negative
    // length, or null data with bytes, is refused.
    if (length < 0 || (data == nullptr && length != 0)) {
        text = "sign data invalid. len:" + std::to_string(length);
        return false;
    }
    // Sized for SHA-256, the larger of the two digests; SHA-1 fills only the first 20 bytes.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int digest_len = 0;
    if (md_nid == NID_sha1) {
        SHA1(static_cast<const unsigned char*>(data), static_cast<size_t>(length), digest);
        digest_len = SHA_DIGEST_LENGTH;
    } else if (md_nid == NID_sha256) {
        SHA256(static_cast<const unsigned char*>(data), static_cast<size_t>(length), digest);
        digest_len = SHA256_DIGEST_LENGTH;
    } else {
        text = GetGbkText(GbkText::kSignUnsupported) + std::to_string(md_nid);
        return false;
    }
    std::vector<unsigned char> sig(static_cast<size_t>(RSA_size(rsa)));
    unsigned int sig_len = 0;
    // RSA_sign wraps the digest in a DigestInfo that names md_nid, so the NID passed must match
    // the hash computed above.
    if (RSA_sign(md_nid, digest, digest_len, sig.data(), &sig_len, rsa) != 1) {
        text = GetGbkText(md_nid == NID_sha1 ? GbkText::kSignSha1Fail : GbkText::kSignSha256Fail);
        return false;
    }
    signature.assign(reinterpret_cast<const char*>(sig.data()), sig_len);
    return true;
}

bool CertEncrypt(EVP_PKEY* public_key, const void* data, int length, std::string& out,
                 std::string& text) {
    // Clearing the queue first means the error text read after a failure belongs to this call.
    ERR_clear_error();
    RsaPtr owned = RsaOf(public_key);
    RSA* rsa = owned.get();
    if (rsa == nullptr) {
        text = FormatGbk(GbkText::kEncNoRsa, GetSslErrorText().c_str());
        return false;
    }
    const int block = RSA_size(rsa);
    // Chunks stay under the PKCS#1 v1.5 limit of block size minus 11. For example, 500 bytes under
    // a 2048-bit key go as 210, 210 and 80 bytes, giving three 256-byte blocks, 768 bytes in all.
    const int chunk = block == 256 ? 210 : 110;
    if (length < 0 || (data == nullptr && length != 0)) {
        text = "encrypt data invalid. len:" + std::to_string(length);
        return false;
    }
    const auto* in = static_cast<const unsigned char*>(data);
    std::string result;
    std::vector<unsigned char> enc(static_cast<size_t>(block));
    for (int pos = 0; pos < length; pos += chunk) {
        const int n = std::min(chunk, length - pos);
        const int ret = RSA_public_encrypt(n, in + pos, enc.data(), rsa, RSA_PKCS1_PADDING);
        if (ret <= 0) {
            text = FormatGbk(GbkText::kEncFail, GetSslErrorText().c_str());
            return false;
        }
        result.append(reinterpret_cast<const char*>(enc.data()), static_cast<size_t>(ret));
    }
    out = std::move(result);
    return true;
}

bool CertDecrypt(EVP_PKEY* private_key, const void* data, int length, unsigned char* out,
                 int* out_length, std::string& text) {
    ERR_clear_error();
    RsaPtr owned = RsaOf(private_key);
    RSA* rsa = owned.get();
    if (rsa == nullptr) {
        text = FormatGbk(GbkText::kDecNoRsa, GetSslErrorText().c_str());
        return false;
    }
    const int block = RSA_size(rsa);
    if (block != 128 && block != 256) {
        text = FormatGbk(GbkText::kDecKeyLen, block);
        return false;
    }
    if (data == nullptr || length <= 0 || length % block != 0) {
        text = FormatGbk(GbkText::kDecDataLen, length);
        return false;
    }
    // With null out or out_length the room is zero, so any input fails the room check before out
    // is touched.
    const int room = out != nullptr && out_length != nullptr ? *out_length : 0;
    const auto* in = static_cast<const unsigned char*>(data);
    // Blocks are deciphered into scratch space, so a failure leaves out as
    // it was.
    std::vector<unsigned char> plain(static_cast<size_t>(length));
    int total = 0;
    for (int pos = 0; pos < length; pos += block) {
        // The room must cover the plain bytes so far plus one whole block. For example, two
        // 128-byte blocks whose first yields 100 bytes need room of at least 228.
        if (room - total < block) {
            text = FormatGbk(GbkText::kDecNoRoom, room - total, room);
            return false;
        }
        const int ret =
            RSA_private_decrypt(block, in + pos, plain.data() + total, rsa, RSA_PKCS1_PADDING);
        if (ret < 0) {
            text = FormatGbk(GbkText::kDecFail, GetSslErrorText().c_str());
            return false;
        }
        total += ret;
    }
    // Only here is out written, with every block's plain bytes in order; out_length is non-null
    // because the room was positive.
    std::copy(plain.begin(), plain.begin() + total, out);
    *out_length = total;
    return true;
}

}  // namespace qzbaselib
