// The in-place packet transforms behind the body ciphers, shared by the
// key-holding ciphers and the stateless descriptors. Each returns false and
// leaves the buffer untouched when it cannot do its work.
#pragma once

#include <openssl/blowfish.h>
#include <openssl/rc4.h>

#include <string>

namespace qzbaselib {

class CIOBuffer;

namespace packet_cipher {

// Repeating 8-byte XOR over the body. Encrypt sets enc bit 0x01; Decrypt
// clears it and sets the header length to the used length.
bool XorEncrypt(CIOBuffer* buffer, const char* key8);
bool XorDecrypt(CIOBuffer* buffer, const char* key8);

// Blowfish-CBC. Encrypt completes the last block with zero bytes and appends
// the plain body length as a 4-byte little-endian trailer; an empty body is
// left as it is. Decrypt reads the trailer and restores the body. The initial
// vector iv8 is only read: every packet starts from the same vector.
bool BfEncrypt(CIOBuffer* buffer, const BF_KEY& schedule, const unsigned char* iv8);
bool BfDecrypt(CIOBuffer* buffer, const BF_KEY& schedule, const unsigned char* iv8);

// RC4 over the body, starting from a copy of the given schedule, so every
// packet starts from the same key stream; the length does not change.
bool Rc4Crypt(CIOBuffer* buffer, const RC4_KEY& schedule, bool encrypt);

// A random key text of the random text alphabet from the secure generator;
// empty when no random bytes could be had.
std::string RandomKeyText(int length);

}  // namespace packet_cipher
}  // namespace qzbaselib
