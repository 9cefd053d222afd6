/*
 * Reads certificates and keys through OpenSSL BIOs. One shared reader unpacks PKCS#12 bundles,
 * then the loaders check that key and certificate match and that the dates are valid. They either
 * hand the objects to the caller or install them into a TLS context. Each OpenSSL object stays in
 * a unique_ptr with an overloaded deleter until the last check passes, and only then is released
 * into an out-parameter, so an early return frees everything. The error queue is cleared before
 * each read, so the text built from it describes only the current failure.
 */
#include "cert_load.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <memory>

#include "cert_check.h"
#include "gbk_text.h"
#include "ssl_error.h"

namespace qzbaselib {

namespace {

// Has one call operator per OpenSSL type, so overload resolution on the pointer type picks the
// matching free function for each Owned alias.
struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The parts of a PKCS#12 file.
struct P12Parts {
    Owned<EVP_PKEY> key;
    Owned<X509> cert;
    Owned<STACK_OF(X509)> ca;
};

// Names the step that failed, so each caller can choose its own message.
enum class P12Step { kOk, kOpen, kRead, kParse };

// Opens, reads and unpacks a PKCS#12 file; the error queue tells why a step
// failed.
P12Step ReadP12(const char* file, const char* password, P12Parts* parts) {
    // Legacy encodings need the legacy provider: the library's own context.
    QzCryptoScope library_context;
    ERR_clear_error();
    // A null file name is reported the same way as a file that cannot be opened.
    Owned<BIO> bio(file != nullptr ? BIO_new_file(file, "rb") : nullptr);
    if (!bio) return P12Step::kOpen;
    Owned<PKCS12> p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) return P12Step::kRead;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // A null password is passed as the empty string. The parsed objects are adopted only when
    // parsing succeeds.
    if (PKCS12_parse(p12.get(), password != nullptr ? password : "", &key, &cert, &ca) != 1) {
        return P12Step::kParse;
    }
    parts->key.reset(key);
    parts->cert.reset(cert);
    parts->ca.reset(ca);
    return P12Step::kOk;
}

bool AppendCa(STACK_OF(X509) * from, STACK_OF(X509) * *to) {
    // A null or empty source leaves *to untouched, so a caller's null stays null.
    if (from == nullptr || sk_X509_num(from) == 0) return true;
    STACK_OF(X509)* list = *to != nullptr ? *to : sk_X509_new_null();
    if (list == nullptr) return false;
    for (int i = 0; i < sk_X509_num(from); ++i) {
        X509* c = sk_X509_value(from, i);
        // Each certificate gets an extra reference so both stacks own it. If the push fails, that
        // reference is dropped again, and a certificate whose count cannot be raised is skipped.
        if (X509_up_ref(c) != 1) continue;
        if (sk_X509_push(list, c) <= 0) X509_free(c);
    }
    *to = list;
    return true;
}

// Reads one certificate from a BIO: DER first, then (after rewinding) PEM.
X509* ReadCert(BIO* bio, int* format) {
    // A wanted value of 0 (or a null format) tries both decodings; kCertFormatDer tries DER only
    // and kCertFormatPem tries PEM only.
    const int wanted = format != nullptr ? *format : 0;
    if (wanted != kCertFormatPem) {
        X509* cert = d2i_X509_bio(bio, nullptr);
        if (cert != nullptr) {
            if (format != nullptr) *format = kCertFormatDer;
            return cert;
        }
        if (wanted == kCertFormatDer) return nullptr;
        (void)BIO_reset(bio);
        // Together with the rewind above, this drops the failed DER attempt's input position and
        // errors, so the queue describes only the PEM attempt.
        ERR_clear_error();
    }
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert != nullptr && format != nullptr) *format = kCertFormatPem;
    return cert;
}

}  // namespace

bool LoadCertP12(const char* file, const char* password, EVP_PKEY** private_key,
                 EVP_PKEY** public_key, X509** cert, STACK_OF(X509) * *ca, std::string& text) {
    const char* name = file != nullptr ? file : "";
    P12Parts parts;
    switch (ReadP12(file, password, &parts)) {
        case P12Step::kOpen:
            text = FormatGbk(GbkText::kP12OpenFail, GetSslErrorText().c_str(), name);
            return false;
        case P12Step::kRead:
            text = FormatGbk(GbkText::kP12ReadFail, GetSslErrorText().c_str());
            return false;
        case P12Step::kParse:
            text = FormatGbk(GbkText::kP12ParseFail, GetSslErrorText().c_str());
            return false;
        case P12Step::kOk:
            break;
    }
    // A bundle may lack a key or a certificate; a missing one is reported as a mismatch.
    if (!parts.key || !parts.cert ||
        X509_check_private_key(parts.cert.get(), parts.key.get()) != 1) {
        text = FormatGbk(GbkText::kP12KeyMismatch, GetSslErrorText().c_str());
        return false;
    }
    if (!QzCheckCertDateTime(parts.cert.get(), name, text)) return false;
    // X509_get_pubkey returns a new reference, which is held here until it is released to the
    // caller.
    Owned<EVP_PKEY> pub(X509_get_pubkey(parts.cert.get()));
    if (!pub) {
        text = FormatGbk(GbkText::kCertNoPubKey, GetSslErrorText().c_str(), name);
        return false;
    }
    // Appending comes before any out-parameter is written. It fails only when a new stack cannot
    // be created, which happens before anything is pushed.
    if (ca != nullptr && !AppendCa(parts.ca.get(), ca)) {
        text = FormatGbk(GbkText::kP12ParseFail, GetSslErrorText().c_str());
        return false;
    }
    // Ownership passes to the caller only now that every check has passed.
    if (private_key != nullptr) *private_key = parts.key.release();
    if (public_key != nullptr) *public_key = pub.release();
    if (cert != nullptr) *cert = parts.cert.release();
    return true;
}

bool LoadCertP12ToCtx(SSL_CTX* ctx, const char* file, const char* password, X509** cert,
                      std::string& text) {
    const char* name = file != nullptr ? file : "";
    P12Parts parts;
    switch (ReadP12(file, password, &parts)) {
        case P12Step::kOpen:
            text = FormatGbk(GbkText::kP12OpenFail, GetSslErrorText().c_str(), name);
            return false;
        case P12Step::kRead:
            text = FormatGbk(GbkText::kCtxP12ReadFail, GetSslErrorText().c_str(), name);
            return false;
        case P12Step::kParse:
            text = FormatGbk(GbkText::kCtxP12ParseFail, GetSslErrorText().c_str(), name);
            return false;
        case P12Step::kOk:
            break;
    }
    if (ctx == nullptr || !parts.key || !parts.cert) {
        text = FormatGbk(GbkText::kCtxCertInfoFail, GetSslErrorText().c_str(), name);
        return false;
    }
    // Everything that can fail is checked before the context is changed.
    if (X509_check_private_key(parts.cert.get(), parts.key.get()) != 1) {
        text = FormatGbk(GbkText::kCtxKeyMismatch, GetSslErrorText().c_str(), name);
        return false;
    }
    if (!QzCheckCertDateTime(parts.cert.get(), name, text)) return false;

    // The certificate goes in first: the context refuses it (a key too small
    // for its security level) before anything has changed.
    ERR_clear_error();
    // The context takes its own references, so parts still frees the local ones on return.
    if (SSL_CTX_use_certificate(ctx, parts.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, parts.key.get()) != 1) {
        text = FormatGbk(GbkText::kCtxCertInfoFail, GetSslErrorText().c_str(), name);
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        text = FormatGbk(GbkText::kCtxKeyMismatch, GetSslErrorText().c_str(), name);
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // X509_STORE_add_cert takes its own reference, so the stack still frees its copies on return.
    for (int i = 0; parts.ca && i < sk_X509_num(parts.ca.get()); ++i) {
        // A certificate the store already holds is not an error.
        X509_STORE_add_cert(store, sk_X509_value(parts.ca.get(), i));
    }
    // Drops the errors left by certificates already in the store, so they do not appear in a later
    // error text.
    ERR_clear_error();
    if (cert != nullptr) *cert = parts.cert.release();
    return true;
}

bool LoadCertFile(const char* file, X509** cert, EVP_PKEY** public_key, std::string& text) {
    const char* name = file != nullptr ? file : "";
    ERR_clear_error();
    Owned<BIO> bio(file != nullptr ? BIO_new_file(file, "rb") : nullptr);
    if (!bio) {
        text = FormatGbk(GbkText::kCertFileOpenFail, GetSslErrorText().c_str(), name);
        return false;
    }
    // A null format pointer makes ReadCert try DER and then PEM.
    Owned<X509> x509(ReadCert(bio.get(), nullptr));
    if (!x509) {
        // The queue is emptied because this message carries no OpenSSL text.
        ERR_clear_error();
        text = GetGbkText(GbkText::kCertFileReadFail);
        return false;
    }
    if (!QzCheckCertDateTime(x509.get(), name, text)) return false;
    Owned<EVP_PKEY> pub(X509_get_pubkey(x509.get()));
    if (!pub) {
        text = FormatGbk(GbkText::kCertNoPubKey, GetSslErrorText().c_str(), name);
        return false;
    }
    if (cert != nullptr) *cert = x509.release();
    if (public_key != nullptr) *public_key = pub.release();
    return true;
}

bool LoadCertMem(const void* data, int length, int* format, X509** cert, std::string& text) {
    ERR_clear_error();
    // Null data or a length of zero or less is reported as an open failure. The memory BIO reads
    // the caller's buffer directly and is freed before return.
    Owned<BIO> bio(data != nullptr && length > 0 ? BIO_new_mem_buf(data, length) : nullptr);
    if (!bio) {
        text = FormatGbk(GbkText::kCertMemOpenFail, GetSslErrorText().c_str());
        return false;
    }
    // Works on a copy, so *format changes only on success.
    int used_format = format != nullptr ? *format : 0;
    Owned<X509> x509(ReadCert(bio.get(), &used_format));
    if (!x509) {
        text = FormatGbk(GbkText::kCertMemReadFail, GetSslErrorText().c_str());
        return false;
    }
    if (format != nullptr) *format = used_format;
    if (cert != nullptr) *cert = x509.release();
    return true;
}

}  // namespace qzbaselib
