// AES-CBC with PKCS#7 ("pkcs5") padding over OpenSSL's AES block functions.
#pragma once

#include <openssl/aes.h>

namespace qzbaselib {

// enc 1 encrypts, anything else decrypts. Encryption pads (a whole block of
// 0x10 when the length is a multiple of 16) and writes the last cipher block
// back into ivec; out must hold length + 16 bytes. Decryption works separate
// or in place, writes the last cipher block back into ivec too, reads the pad
// count from the last plain byte (a count above the length is reported at
// WARN and taken modulo the length), zeroes the pad bytes and leaves them out
// of the output length. A trailing partial block cannot be deciphered: it is
// reported at WARN and left out. Null arguments or a negative length produce
// nothing. *out_len receives the output length.
void AES_cbc_encrypt_pkcs5padding(const unsigned char* in, unsigned char* out, long length,
                                  const AES_KEY* key, unsigned char* ivec, int enc, long* out_len);

}  // namespace qzbaselib
