#include "ssl_error.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdio>

namespace qzbaselib {

namespace {
thread_local std::string t_last_error;
}  // namespace

std::string GetSslErrorText() {
    const char* func = nullptr;
    // Peeked, not popped: the function text lives in the queue entry and is
    // formatted before the queue is emptied.
    const unsigned long code = ERR_peek_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    char text[512];
    std::snprintf(text, sizeof text, "ssl_err:%li,%s(%s)", static_cast<long>(code),
                  reason != nullptr ? reason : "", func != nullptr ? func : "");
    ERR_clear_error();
    return text;
}

namespace {

// The library's own OpenSSL context with the "default" and, when installed,
// the "legacy" provider. Made once and kept for the life of the process
// (keys and certificates made in it may outlive any object of the library).
struct CryptoContext {
    OSSL_LIB_CTX* ctx = nullptr;
    bool legacy = false;
};

const CryptoContext& Context() {
    static const CryptoContext context = [] {
        CryptoContext c;
        c.ctx = OSSL_LIB_CTX_new();
        if (c.ctx != nullptr) {
            OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(c.ctx, "default");
            OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(c.ctx, "legacy");
            c.legacy = fallback != nullptr && legacy != nullptr;
        }
        ERR_clear_error();
        return c;
    }();
    return context;
}

}  // namespace

OSSL_LIB_CTX* QzCryptoLibCtx() { return Context().ctx; }

bool QzLoadCryptoProviders() { return Context().legacy; }

QzCryptoScope::QzCryptoScope() {
    OSSL_LIB_CTX* ctx = QzCryptoLibCtx();
    if (ctx != nullptr) {
        m_previous = OSSL_LIB_CTX_set0_default(ctx);
        m_switched = m_previous != nullptr;
    }
}

QzCryptoScope::~QzCryptoScope() {
    if (m_switched) OSSL_LIB_CTX_set0_default(m_previous);
}

const std::string& GetCryptoLastError() { return t_last_error; }

void SetCryptoLastError(const std::string& text) { t_last_error = text; }

}  // namespace qzbaselib
