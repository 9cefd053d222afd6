// The encoded key format in which RSA keys travel and are kept: the key's PEM
// text, AES-128-CBC encrypted under a random key, behind a 34-byte header,
// all Base64-encoded (standard alphabet) into one line.
//
// Header (little-endian):
//   0  2  reserved, 0
//   2  4  total length: 34 + length of the cipher text
//   6  8  time stamp, microseconds since 1970 UTC
//  14  4  validity in seconds; 0 or less: no expiry
//  18 16  AES-128 key, also the CBC initial vector
//  34  n  cipher text (PKCS#7 padded)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qzbaselib {

constexpr size_t kRsaKeyHeadSize = 34;

// Encodes n bytes with validity 0 under a fresh key from the secure random
// generator. Empty text on failure (written to the log).
std::string AESEncodeRSAKey(const void* bytes, size_t n, int64_t stamp);

// Decodes an encoded text into out. *length gives the room of out and
// receives the plain length; *stamp receives the time stamp. On failure
// (logged at ERROR: bad Base64, short or inconsistent sizes, expired, a cipher
// text that is not whole blocks, too little room) returns false and changes
// none of the outputs.
bool AESDecodeRSAKey(const std::string& text, char* out, size_t* length, int64_t* stamp);

}  // namespace qzbaselib
