// Random values of the library: secure bytes, texts of the alphabet
// "./a-z0-9A-Z" and random identifiers. Safe from any thread.
//
// Every random value of the library (nonces, keys, identifiers) comes from
// OpenSSL's secure generator. Should it ever fail, the kernel's generator
// (getrandom) is asked instead; when both fail CQzException is thrown rather
// than handing out predictable bytes.
#pragma once

#include <cstddef>
#include <string>

namespace qzbaselib {

extern const char kRandomAlphabet[65];
void SecureRandomBytes(void* out, size_t length);
// count characters of the alphabet; empty for count 0 or less.
std::string RandomString(int count);
// Fills length bytes with characters of the alphabet (no terminating zero);
// nothing for a null buffer or a length of 0 or less.
void RandomBytes(char* buffer, int length);

// A random (version 4) UUID: upper-case hex in the 8-4-4-4-12 layout.
std::string NewUuid();

}  // namespace qzbaselib
