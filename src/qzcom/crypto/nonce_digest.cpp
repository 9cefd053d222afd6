/*
 * Hashes the nonce joined to itself, so "ab" digests "abab", and hex-encodes the MD5 result.
 */
#include "nonce_digest.h"

#include <openssl/evp.h>

#include "../runtime/codec.h"

namespace qzbaselib {

std::string NonceDigest(const std::string& nonce) {
    const std::string twice = nonce + nonce;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(twice.data(), twice.size(), md, &md_len, EVP_md5(), nullptr) != 1) return "";
    return HexEncode(md, md_len);
}

}  // namespace qzbaselib
