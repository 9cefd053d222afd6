// The TLS login (function 27) and the certificate exchange (functions 25
// and 26) of a quote front connection.
//
// Certificate exchange, as this server plays it:
//  - step 1 (25): raw data is the client certificate (PEM), tag 394 the text
//    "nonce|time" and tag 393 its signature (base64). The certificate must
//    chain to the configured client CA (when one is set) and its key must
//    verify the signature. The answer's raw data, encrypted for the client
//    certificate's key, is "<server time>|<session token>|<allowed
//    difference>;<server certificate PEM>";
//  - step 2 (26): raw data is the login list encrypted for the server's key,
//    tag 393 the client's signature over those bytes. The answer carries the
//    session token (212), the charset (263), 264 = 1 and, encrypted for the
//    client, "<server time>|<session token>|1|<compression>|<cipher>|<key>|ok":
//    field 4 names the body cipher ("rc4" when the client asked for it,
//    empty when it asked for none) and field 5 is its key. The cipher runs
//    both ways from the next packet on.
// Every answer is one data row (no code packet), as the client reads the
// handshake answers row by row; refusals answer 240 = 0 with the reason in
// 241.
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>

#include <ctime>

#include "front_conn.h"
#include "front_log.h"
#include "qzcom/crypto/auth_mgr.h"
#include "qzcom/crypto/cert_rsa.h"
#include "qzcom/packet/packet_in.h"
#include "qzcom/runtime/codec.h"
#include "qzcom/runtime/random.h"
#include "qzcom/runtime/split.h"

namespace quotefront {

using qzbaselib::PacketIn;

namespace {

constexpr size_t kItemUser = 0;
constexpr size_t kItemPassword = 1;
constexpr size_t kItemCipher = 4;
constexpr size_t kItemZip = 5;
constexpr size_t kItemAppName = 6;
constexpr size_t kItemLibVersion = 22;
// The user name and password of a connection made without a user.
constexpr const char* kNoUser = "tarvo5";

std::string Item(const std::vector<std::string>& items, size_t i) {
    return i < items.size() ? items[i] : std::string();
}

std::string RawData(PacketIn& in) {
    int64_t length = 0;
    const char* data = in.GetItemBuf(length);
    return data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length))
                                         : std::string();
}

std::string Base64Decoded(std::string_view text) {
    std::string out(text.size(), '\0');
    const int n = qzbaselib::Base64Decode(text.data(), text.size(), out.data(), out.size());
    if (n <= 0) return std::string();
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Decrypt(EVP_PKEY* key, const std::string& data) {
    std::string out(data.size() + 256, '\0');
    int length = static_cast<int>(out.size());
    std::string text;
    if (data.empty() ||
        !qzbaselib::CertDecrypt(key, data.data(), static_cast<int>(data.size()),
                                reinterpret_cast<unsigned char*>(out.data()), &length, text)) {
        return std::string();
    }
    out.resize(static_cast<size_t>(length));
    return out;
}

bool ChainsTo(X509_STORE* store, X509* cert) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx == nullptr) return false;
    const bool ok =
        X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
}

// The items every successful authentication answer carries: return code,
// authenticated flag, session token, charset flag and charset.
void SetAuthAnswerItems(qzbaselib::PacketOut& out, const std::string& token,
                        const std::string& charset) {
    out.SetItem(507, static_cast<int64_t>(1));
    out.SetItem(240, static_cast<int32_t>(1));
    out.SetItem(212, token.c_str());
    out.SetItem(264, static_cast<int32_t>(1));
    out.SetItem(263, charset.c_str());
}

}  // namespace

void FrontConn::RefuseAuth(const RequestInfo& req, const std::string& text) {
    QFLOG(qzbaselib::QZLOG_WARN, "authentication refused. peer:{1}, func:{2}, reason:{3}.", m_peer,
          req.func, text);
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    qzbaselib::PacketOut& out = w.Begin(false);
    out.SetItem(507, static_cast<int64_t>(-1));
    out.SetItem(508, text.c_str());
    out.SetItem(240, static_cast<int32_t>(0));
    out.SetItem(241, text.c_str());
    w.Finish(true, packets);
    SendAnswer(req, packets);
}

void FrontConn::InstallCiphers(std::unique_ptr<qzbaselib::CVCrypto> rx,
                               std::unique_ptr<qzbaselib::CVCrypto> tx) {
    m_rx_cipher = std::move(rx);
    std::lock_guard<std::mutex> guard(m_out_lock);
    m_tx_cipher = std::move(tx);
}

void FrontConn::OnTlsLogin(const RequestInfo& req, PacketIn& in) {
    if (!m_tls) return RefuseAuth(req, "tls login on a connection without tls");
    std::vector<std::string> items;
    const std::string list(in.GetItem(245));
    qzbaselib::Split(list.c_str(), ',', items, static_cast<int>(list.size()));
    const std::string user = Item(items, kItemUser);
    const std::string password = Item(items, kItemPassword);
    bool known = user == kNoUser && password == kNoUser;
    if (!known) {
        auto it = m_shared.options.accounts.find(user);
        known = it != m_shared.options.accounts.end() && it->second.size() == password.size() &&
                CRYPTO_memcmp(it->second.data(), password.data(), password.size()) == 0;
    }
    for (std::string& item : items) OPENSSL_cleanse(item.data(), item.size());
    if (!known) return RefuseAuth(req, "tls login refused: unknown user or wrong password");
    m_token = "QF" + qzbaselib::RandomString(14);
    m_user = user;
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    qzbaselib::PacketOut& out = w.Begin(false);
    SetAuthAnswerItems(out, m_token, m_shared.options.charset);
    w.Finish(true, packets);
    if (!SendAnswer(req, packets)) return;
    m_authenticated = true;
    m_shared.counters.authenticated++;
    QFLOG(qzbaselib::QZLOG_INFO, "client authenticated. peer:{1}, user:{2}, app:{3}, via:tls.",
          m_peer, m_user, std::string(in.GetItem(395)));
}

void FrontConn::OnCertStep1(const RequestInfo& req, PacketIn& in) {
    FrontSecurity* sec = m_shared.security.get();
    if (sec == nullptr || sec->server_key == nullptr) {
        return RefuseAuth(req, "certificate exchange not configured");
    }
    // A new exchange starts from scratch.
    m_authenticated = false;
    InstallCiphers(nullptr, nullptr);
    X509_free(m_client_cert);
    m_client_cert = nullptr;

    const std::string pem = RawData(in);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* client = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (client == nullptr) return RefuseAuth(req, "unreadable client certificate");
    if (sec->client_ca != nullptr && !ChainsTo(sec->client_ca, client)) {
        X509_free(client);
        return RefuseAuth(req, "client certificate not issued by the trusted CA");
    }
    const std::string signed_text(in.GetItem(394));
    if (signed_text.find('|') == std::string::npos ||
        !VerifyCertSignature(client, signed_text, Base64Decoded(in.GetItem(393)))) {
        X509_free(client);
        return RefuseAuth(req, "bad signature of the client nonce");
    }
    m_client_cert = client;
    m_token = "QF" + qzbaselib::RandomString(14);

    const auto fault = static_cast<CertFault>(sec->fault.load());
    const int64_t now = static_cast<int64_t>(time(nullptr)) + sec->clock_offset.load();
    std::string reply =
        std::to_string(now) + "|" + m_token + "|" + std::to_string(sec->clock_diff.load());
    if (fault != CertFault::kNoSeparator) {
        reply +=
            ";" + (fault == CertFault::kWrongCert ? sec->wrong_cert_pem : sec->server_cert_pem);
    }
    std::string encrypted;
    std::string text;
    if (fault == CertFault::kUndecryptable) {
        encrypted.assign(256, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(encrypted.data()), 256);
    } else if (!qzbaselib::CertEncrypt(X509_get0_pubkey(client), reply.data(),
                                       static_cast<int>(reply.size()), encrypted, text)) {
        return RefuseAuth(req, "cannot encrypt for the client certificate");
    }
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    qzbaselib::PacketOut& out = w.Begin(false);
    out.SetItem(507, static_cast<int64_t>(1));
    out.SetItem(240, static_cast<int32_t>(1));
    out.SetItemBuf(encrypted.data(), static_cast<int64_t>(encrypted.size()));
    w.Finish(true, packets);
    SendAnswer(req, packets);
}

void FrontConn::OnCertStep2(const RequestInfo& req, PacketIn& in) {
    FrontSecurity* sec = m_shared.security.get();
    if (sec == nullptr || sec->server_key == nullptr) {
        return RefuseAuth(req, "certificate exchange not configured");
    }
    if (m_client_cert == nullptr) return RefuseAuth(req, "certificate exchange not started");
    const std::string encrypted = RawData(in);
    if (!VerifyCertSignature(m_client_cert, encrypted, Base64Decoded(in.GetItem(393)))) {
        return RefuseAuth(req, "bad signature of the login list");
    }
    std::string plain = Decrypt(sec->server_key, encrypted);
    if (plain.empty()) return RefuseAuth(req, "failed to decrypt login info");
    std::vector<std::string> items;
    qzbaselib::Split(plain.c_str(), ',', items, static_cast<int>(plain.size()));
    OPENSSL_cleanse(plain.data(), plain.size());
    m_user = Item(items, kItemUser);
    const std::string asked = Item(items, kItemCipher);
    const std::string zip = Item(items, kItemZip);
    const std::string app = Item(items, kItemAppName);
    const std::string lib = Item(items, kItemLibVersion);
    for (std::string& item : items) OPENSSL_cleanse(item.data(), item.size());

    const auto fault = static_cast<CertFault>(sec->fault.load());
    std::unique_ptr<qzbaselib::CVCrypto> rx, tx;
    std::string name, key;
    if (!asked.empty()) {
        std::string error;
        rx = qzbaselib::CreateCrypto(asked, error);
        if (!rx) return RefuseAuth(req, "unsupported cipher:" + asked);
        tx = qzbaselib::CreateCrypto(asked, error);
        if (!tx || !rx->GenerateKey()) return RefuseAuth(req, "failed to make a session key");
        key = rx->GetKey();
        if (!tx->SetKey(key)) return RefuseAuth(req, "failed to make a session key");
        name = fault == CertFault::kUnknownCipher ? "nosuchcipher" : asked;
    }
    const std::string now = std::to_string(static_cast<int64_t>(time(nullptr)));
    std::string reply = now + "|" + m_token + "|1";
    if (fault != CertFault::kShortReply) {
        reply += "|" + (zip.empty() ? std::string("none") : zip) + "|" + name + "|" + key + "|ok";
    }
    std::string sealed;
    std::string text;
    if (!qzbaselib::CertEncrypt(X509_get0_pubkey(m_client_cert), reply.data(),
                                static_cast<int>(reply.size()), sealed, text)) {
        return RefuseAuth(req, "cannot encrypt for the client certificate");
    }
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    qzbaselib::PacketOut& out = w.Begin(false);
    SetAuthAnswerItems(out, m_token, m_shared.options.charset);
    out.SetItemBuf(sealed.data(), static_cast<int64_t>(sealed.size()));
    w.Finish(true, packets);
    // The answer travels in clear; the cipher starts with the next packet.
    const bool sent = SendAnswer(req, packets);
    InstallCiphers(std::move(rx), std::move(tx));
    X509_free(m_client_cert);
    m_client_cert = nullptr;
    if (!sent) return;
    m_authenticated = true;
    m_shared.counters.authenticated++;
    QFLOG(qzbaselib::QZLOG_INFO,
          "client authenticated. peer:{1}, user:{2}, app:{3}, lib:{4}, cipher:{5}, via:cert.",
          m_peer, m_user, app, lib, asked.empty() ? std::string("none") : asked);
}

}  // namespace quotefront
