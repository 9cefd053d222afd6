// OpenSSL error texts, provider loading and the per-thread text of the last
// crypto failure.
#pragma once

#include <string>

namespace qzbaselib {

// "ssl_err:%li,%s(%s)": code, reason text and function text of the oldest
// error in the calling thread's OpenSSL error queue. The queue is emptied, so
// an error is reported once and never blamed on a later call. With no error
// queued the code is 0 and both texts are empty.
std::string GetSslErrorText();

// Loads OpenSSL's "default" provider and, when installed, the "legacy" one
// (RC2/RC4/DES-based PKCS#12 files and the EVP Blowfish and RC4 ciphers need
// it) into the default library context. Runs once per process; safe from any
// thread. True when the legacy provider is available.
bool QzLoadCryptoProviders();

// The text of the last failure that a crypto call of this module wrote to the
// log on the calling thread (empty before the first). Callers that report the
// reason of a refusal read it right after the refused call.
const std::string& GetCryptoLastError();
void SetCryptoLastError(const std::string& text);

}  // namespace qzbaselib

// Writes a log line and keeps its text as the thread's last crypto error.
#define QZCRYPTO_FAIL(level, number, ...) \
    ::qzbaselib::SetCryptoLastError(QZLOG((level), (number), __VA_ARGS__))
