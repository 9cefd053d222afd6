// Certificates from memory, DER or PEM, and what the handshake does with one
// it has read: its kind and its validity dates.
//
// The first input byte picks the format asked for; when its top bit is set the
// rest of the input is written over a valid certificate made at start-up (the
// next two bytes give the offset), which takes the fuzzer deep into the
// parser without a certificate in the corpus.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qzcom/crypto/cert_check.h"
#include "qzcom/crypto/cert_load.h"

using namespace qzbaselib;

namespace {

std::string MakeTemplate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, "3");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<const char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string templ = MakeTemplate();
    if (size == 0) return 0;
    int format = data[0] & 3;
    std::string bytes;
    if ((data[0] & 0x80) != 0 && size >= 3) {
        bytes = templ;
        const size_t offset = (size_t{data[1]} << 8 | data[2]) % (bytes.size() + 1);
        const size_t n = std::min(size - 3, bytes.size() - offset);
        std::memcpy(bytes.data() + offset, data + 3, n);
    } else {
        bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    X509* cert = nullptr;
    std::string text;
    const bool ok = LoadCertMem(bytes.data(), static_cast<int>(bytes.size()), &format, &cert, text);
    if (ok != (cert != nullptr)) __builtin_trap();
    if (cert != nullptr) {
        const int kind = GetCertType(cert);
        if (kind != 0 && (kind < 1 || kind > 4) && kind != 255) __builtin_trap();
        std::string date_text;
        QzCheckCertDateTime(cert, "fuzz", date_text);
        X509_free(cert);
    }
    return 0;
}
