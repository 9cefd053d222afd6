// Loading client and server certificates: PKCS#12 files (into out-parameters
// or into a TLS context) and X.509 certificates from a file or memory, DER or
// PEM. Each call returns true on success; on failure false with a GBK text
// in `text` (most end with the OpenSSL error text and the file name in
// brackets), and every out-parameter keeps its previous value. Objects handed
// out belong to the caller (X509_free, EVP_PKEY_free, sk_X509_pop_free).
//
// PKCS#12 files made with the legacy algorithms open as well as current ones:
// the loaders load OpenSSL's legacy provider on first use.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace qzbaselib {

// Formats of LoadCertMem.
constexpr int kCertFormatDer = 1;
constexpr int kCertFormatPem = 2;

// Reads the file's key, certificate and CA certificates with the password,
// requires key and certificate to match and the certificate's dates to be
// valid (QzCheckCertDateTime). The CA certificates are appended to *ca
// (created when null).
bool LoadCertP12(const char* file, const char* password, EVP_PKEY** private_key,
                 EVP_PKEY** public_key, X509** cert, STACK_OF(X509) * *ca, std::string& text);

// The same reading; adds the CA certificates to the context's store and
// installs key and certificate in the context. *cert receives the client
// certificate. Key, certificate and dates are checked before the context is
// changed, so a bad file leaves the context as it was.
bool LoadCertP12ToCtx(SSL_CTX* ctx, const char* file, const char* password, X509** cert,
                      std::string& text);

// A certificate file, DER or PEM; its dates must be valid.
bool LoadCertFile(const char* file, X509** cert, EVP_PKEY** public_key, std::string& text);

// A certificate in memory. *format: 1 DER, 2 PEM, anything else tries DER
// then PEM and receives the one that worked. Dates are not checked.
bool LoadCertMem(const void* data, int length, int* format, X509** cert, std::string& text);

}  // namespace qzbaselib
