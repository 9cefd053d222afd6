// OpenSSL error texts, the library's own OpenSSL context and the per-thread text of the last
// crypto failure.
#pragma once

#include <openssl/types.h>

#include <string>

namespace qzbaselib {

// "ssl_err:%li,%s(%s)": code, reason text and function text of the oldest
// error in the calling thread's OpenSSL error queue. The queue is emptied, so
// an error is reported once and never blamed on a later call. With no error
// queued the code is 0 and both texts are empty.
std::string GetSslErrorText();

// The library's private OpenSSL library context, holding the "default" and,
// when installed, the "legacy" provider (RC2/RC4/DES-based PKCS#12 files and
// the EVP Blowfish and RC4 ciphers need it). The process-wide default context
// is never changed: the host application's crypto stays as it configured it.
// Made on first use, kept for the life of the process; null only when
// OpenSSL cannot make a context.
OSSL_LIB_CTX* QzCryptoLibCtx();

// Makes the library's context (once per process; safe from any thread). True
// when the legacy provider is available in it.
bool QzLoadCryptoProviders();

// While one of these lives, OpenSSL calls of the constructing thread that
// take no explicit library context (d2i_PKCS12_bio, PKCS12_parse,
// EVP_bf_cbc, ...) use the library's context. Other threads are not
// affected. Destroy on the thread that constructed it.
class QzCryptoScope {
public:
    QzCryptoScope();
    ~QzCryptoScope();
    QzCryptoScope(const QzCryptoScope&) = delete;
    QzCryptoScope& operator=(const QzCryptoScope&) = delete;

private:
    OSSL_LIB_CTX* m_previous = nullptr;
    bool m_switched = false;
};

// The text of the last failure that a crypto call of this module wrote to the
// log on the calling thread (empty before the first). Callers that report the
// reason of a refusal read it right after the refused call.
const std::string& GetCryptoLastError();
void SetCryptoLastError(const std::string& text);

}  // namespace qzbaselib

// Writes a log line and keeps its text as the thread's last crypto error.
#define QZCRYPTO_FAIL(level, number, ...) \
    ::qzbaselib::SetCryptoLastError(QZLOG((level), (number), __VA_ARGS__))
