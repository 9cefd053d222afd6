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

bool QzLoadCryptoProviders() {
    // Loading any provider explicitly stops the implicit load of the default
    // one, so both are loaded here. They stay loaded for the process; the
    // handles are kept so that they remain reachable.
    static OSSL_PROVIDER* const legacy = [] {
        OSSL_PROVIDER* p = OSSL_PROVIDER_load(nullptr, "legacy");
        ERR_clear_error();
        return p;
    }();
    static OSSL_PROVIDER* const fallback = [] {
        OSSL_PROVIDER* p = OSSL_PROVIDER_load(nullptr, "default");
        ERR_clear_error();
        return p;
    }();
    (void)fallback;
    return legacy != nullptr;
}

const std::string& GetCryptoLastError() { return t_last_error; }

void SetCryptoLastError(const std::string& text) { t_last_error = text; }

}  // namespace qzbaselib
