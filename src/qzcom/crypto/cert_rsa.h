// RSA operations with a certificate's keys: signing with the digest of the
// certificate's own signature algorithm, public-key encryption and
// private-key decryption in blocks (PKCS#1 v1.5). On failure each returns
// false with a GBK text in `text` and leaves its outputs untouched.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace qzbaselib {

// SHA-1 or SHA-256 (whichever the certificate is signed with) of the data,
// signed with the RSA private key; the signature replaces `signature`.
bool SignData(X509* cert, EVP_PKEY* private_key, const void* data, int length,
              std::string& signature, std::string& text);

// Encrypts in chunks of 210 bytes for a 2048-bit key and 110 bytes
// otherwise, each to one key-size block; the blocks replace `out`.
bool CertEncrypt(EVP_PKEY* public_key, const void* data, int length, std::string& out,
                 std::string& text);

// Decrypts key-size blocks (128 or 256 bytes; the length must be a positive
// multiple) into out. *out_length gives the room of out and receives the
// plain length; before each block at least one key size of room must remain.
bool CertDecrypt(EVP_PKEY* private_key, const void* data, int length, unsigned char* out,
                 int* out_length, std::string& text);

}  // namespace qzbaselib
