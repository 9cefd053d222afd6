// The certificate variant of the handshake. The client proves itself with
// the certificate of its PKCS#12 file (function 25: the certificate and a
// signed "nonce|time" text), checks the server's answer (its clock and its
// certificate, which must be signed by a CA of the client's chain), then
// sends its login list encrypted for the server's key and signed with its
// own (function 26) and receives the body cipher and key encrypted for its
// own key. The cipher is switched on after the last answer.
//
// Runs on the thread that calls Authenticate; every certificate, key and
// buffer it takes is freed on every path (owning wrappers).
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "fix_auth.h"
#include "fix_cert_reply.h"
#include "fix_handshake_peer.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/crypto/auth_mgr.h"
#include "qzcom/crypto/cert_check.h"
#include "qzcom/crypto/cert_load.h"
#include "qzcom/crypto/cert_rsa.h"
#include "qzcom/crypto/v_crypto.h"
#include "qzcom/runtime/codec.h"
#include "qzcom/runtime/random.h"

namespace fixapi {

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct ChainFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr size_t kMaxSignatureText = 1024;

std::string IssuerCommonName(X509* cert) {
    X509_NAME* name = X509_get_issuer_name(cert);
    if (name == nullptr) return std::string();
    const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return std::string();
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    if (data == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

// A chain certificate with the same issuer name whose key verifies cert.
bool VerifiedByChain(X509* cert, STACK_OF(X509) * chain) {
    const std::string issuer = IssuerCommonName(cert);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* ca = sk_X509_value(chain, i);
        if (IssuerCommonName(ca) != issuer) continue;
        EVP_PKEY* key = X509_get0_pubkey(ca);
        if (key != nullptr && X509_verify(cert, key) == 1) return true;
    }
    return false;
}

// Decrypts a row's raw data with the private key; empty when it does not.
std::string DecryptRow(EVP_PKEY* key, const std::string& raw) {
    if (raw.empty()) return std::string();
    std::string out(raw.size() + 256, '\0');
    int length = static_cast<int>(out.size());
    std::string text;
    if (!qzbaselib::CertDecrypt(key, raw.data(), static_cast<int>(raw.size()),
                                reinterpret_cast<unsigned char*>(out.data()), &length, text)) {
        return std::string();
    }
    out.resize(static_cast<size_t>(length));
    return out;
}

}  // namespace

bool CFixAuth::CertExchange(FixHandshakePeer& conn) {
    const FixHandshakeSettings& settings = conn.GetHandshakeSettings();
    GData* g = GData::Get();
    auto fail = [&](const std::string& text) {
        conn.SetLastError(text);
        if (g != nullptr) g->CommLog(kCommError, 0, conn.GetLogObject(), text);
        return false;
    };
    EVP_PKEY* raw_priv = nullptr;
    EVP_PKEY* raw_pub = nullptr;
    X509* raw_cert = nullptr;
    STACK_OF(X509)* raw_chain = nullptr;
    std::string text;
    const bool loaded =
        qzbaselib::LoadCertP12(settings.cert_file.c_str(), settings.cert_password.c_str(),
                               &raw_priv, &raw_pub, &raw_cert, &raw_chain, text);
    PkeyPtr priv(raw_priv);
    PkeyPtr pub(raw_pub);
    X509Ptr cert(raw_cert);
    std::unique_ptr<STACK_OF(X509), ChainFree> chain(raw_chain);
    if (!loaded) return fail(text);
    if (!chain) chain.reset(sk_X509_new_null());
    if (!chain) return fail("comm auth failed");
    // The CA file joins the chain the server's certificate is checked
    // against.
    if (!settings.ca_file.empty()) {
        X509* raw_ca = nullptr;
        EVP_PKEY* raw_ca_key = nullptr;
        if (!qzbaselib::LoadCertFile(settings.ca_file.c_str(), &raw_ca, &raw_ca_key, text)) {
            return fail("failed to init SSL!(" + text + ")");
        }
        X509Ptr ca(raw_ca);
        PkeyPtr ca_key(raw_ca_key);
        if (qzbaselib::GetCertType(ca.get()) != qzbaselib::kCertKindCA) {
            return fail("invalid CA cert file type!(" + settings.ca_file + ")");
        }
        if (sk_X509_push(chain.get(), ca.get()) <= 0) return fail("comm auth failed");
        ca.release();
    }
    const int kind = qzbaselib::GetCertType(cert.get());
    if (kind != 3 && kind != qzbaselib::kCertKindFirst) {
        return fail("unsupport 3rd cert file type!");
    }
    // Written once (the first authentication, before other threads use the
    // connection); later authentications find it cleared already.
    if (kind == qzbaselib::kCertKindFirst) conn.ClearThirdFlag();

    // First exchange (function 25): our certificate and a signed
    // "nonce|time", which the server checks before it shows its own.
    const int64_t client_time = static_cast<int64_t>(time(nullptr));
    const std::string nonce = qzbaselib::RandomString(16);
    const std::string signed_text = nonce + "|" + std::to_string(client_time);
    std::string signature;
    if (!qzbaselib::SignData(cert.get(), priv.get(), signed_text.data(),
                             static_cast<int>(signed_text.size()), signature, text)) {
        return fail(text);
    }
    std::string sig_text = qzbaselib::Base64Encode(signature.data(), signature.size());
    if (sig_text.empty() || sig_text.size() > kMaxSignatureText) {
        return fail("failed to base64 encode signature!");
    }
    std::string pem;
    {
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio == nullptr || PEM_write_bio_X509(bio, cert.get()) != 1) {
            BIO_free(bio);
            return fail("comm auth failed");
        }
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
    }
    SessRef step1 = conn.NewSession();
    if (!step1) return fail("comm auth failed");
    step1->CreateReq("25");
    step1->SetSystem(true);
    step1->SetForceSend(true);
    step1->SetLong(392, 2);
    step1->SetItem(394, signed_text.c_str());
    step1->SetItem(393, sig_text.c_str());
    step1->SetItemBuf(pem.data(), static_cast<int64_t>(pem.size()));
    step1->Run();

    // Each answer row: the server's clock (not too far ahead of ours) and
    // its certificate, which must be signed by a CA of our chain.
    X509Ptr server_cert;
    const int64_t rows1 = step1->GetCount();
    for (int64_t row = 0; row < rows1; ++row) {
        const int r = static_cast<int>(row);
        if (step1->GetLong(240, r) < 1) return fail(step1->GetItem(241, r));
        std::string raw;
        step1->GetItemBuf(r, raw);
        CertStep1Reply reply;
        if (!ParseCertStep1Reply(DecryptRow(priv.get(), raw), reply)) {
            return fail("comm auth failed, recv invalid data!");
        }
        if (CertClockTooFarAhead(reply, client_time)) {
            return fail("comm auth failed, timestamp verify failed!");
        }
        const std::string& cert_pem = reply.cert;
        int format = 0;
        X509* raw_server = nullptr;
        if (!qzbaselib::LoadCertMem(cert_pem.data(), static_cast<int>(cert_pem.size()), &format,
                                    &raw_server, text)) {
            return fail("failed to read server cert!");
        }
        X509Ptr candidate(raw_server);
        if (!qzbaselib::QzCheckCertDateTime(candidate.get(), "server cert", text)) {
            return fail("failed to verify server cert's datetime!");
        }
        if (!VerifiedByChain(candidate.get(), chain.get())) {
            return fail("failed to verify server cert on root chain");
        }
        server_cert = std::move(candidate);
    }
    if (step1->GetCode() < 1) return fail("comm auth failed");
    if (!server_cert) return fail("comm auth failed, no valid server cert.");

    // Second exchange (function 26): the login list encrypted for the
    // server's key and signed with ours.
    std::vector<std::string> items = LoginItems(conn);
    items[2] = nonce;
    items[4] = (g != nullptr && g->no_crypt) ? std::string() : std::string("rc4");
    const std::string list = JoinLoginList(items);
    std::string encrypted;
    if (!qzbaselib::CertEncrypt(X509_get0_pubkey(server_cert.get()), list.data(),
                                static_cast<int>(list.size()), encrypted, text)) {
        return fail(text);
    }
    if (!qzbaselib::SignData(cert.get(), priv.get(), encrypted.data(),
                             static_cast<int>(encrypted.size()), signature, text)) {
        return fail(text);
    }
    sig_text = qzbaselib::Base64Encode(signature.data(), signature.size());
    if (sig_text.empty() || sig_text.size() > kMaxSignatureText) {
        return fail("failed to base64 encode signature");
    }
    SessRef step2 = conn.NewSession();
    if (!step2) return fail("comm auth failed");
    step2->CreateReq("26");
    step2->SetSystem(true);
    step2->SetForceSend(true);
    step2->SetItemBuf(encrypted.data(), static_cast<int64_t>(encrypted.size()));
    step2->SetItem(393, sig_text.c_str());
    step2->Run();

    // Each answer row: the negotiated values and the body cipher with its
    // key, encrypted for our key.
    bool done = false;
    const int64_t rows2 = step2->GetCount();
    for (int64_t row = 0; row < rows2; ++row) {
        const int r = static_cast<int>(row);
        if (step2->GetLong(240, r) < 1) return fail(step2->GetItem(241, r));
        conn.SetHeadToken(step2->GetItem(212, r));
        conn.SetServerValue(step2->GetInt(264, r));
        conn.SetServerCharset(step2->GetItem(263, r));
        std::string raw;
        step2->GetItemBuf(r, raw);
        std::vector<std::string> fields;
        if (!ParseCertStep2Reply(DecryptRow(priv.get(), raw), fields)) {
            return fail("comm auth failed, server response params not match(7)(step 2)");
        }
        conn.DiscardCipher();
        if (g != nullptr && g->no_crypt) {
            conn.SetKeyText("");
        } else {
            std::string error;
            std::unique_ptr<qzbaselib::CVCrypto> cipher = qzbaselib::CreateCrypto(fields[4], error);
            if (!cipher) return fail(error);
            conn.SetKeyText(fields[5]);
            if (!cipher->SetKey(fields[5])) {
                return fail("comm auth failed, invalid key for " + fields[4] + "(step 2)");
            }
            conn.InstallCipher(std::move(cipher), true);
        }
        done = true;
    }
    if (!done) return fail("comm auth failed");
    return true;
}

}  // namespace fixapi
