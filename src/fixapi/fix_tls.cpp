// The TLS variant of the handshake: InitSsl puts a TLS session on the socket
// that Connect or Reconnect has just opened, then the TLS login (function 27)
// sends the login list in clear inside the session. No body cipher is used:
// TLS protects both directions.
//
// InitSsl runs on the thread that opened the socket (the caller of
// Fix_Connect, or the receive thread in Reconnect) before any other thread
// uses the socket. The handshake waits for the socket with poll and gives up
// after the handshake time limit; a close of the socket ends the wait at
// once. Everything it makes is freed on every failure path; on success the
// context and the session belong to the socket layer.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "fix_auth.h"
#include "fix_handshake_peer.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/crypto/cert_check.h"
#include "qzcom/crypto/cert_load.h"
#include "qzcom/crypto/ssl_error.h"
#include "qzcom/net/a_comm.h"
#include "qzcom/runtime/clock.h"
#include "qzcom/runtime/random.h"

namespace fixapi {

namespace {

constexpr int kDefaultHandshakeMs = 30000;
std::atomic<int> g_handshake_ms{kDefaultHandshakeMs};

struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};

// The host of a front address "HOST@PORT/TCP" (IPv6 hosts may come in
// brackets), as written.
std::string HostOfAddress(const std::string& address) {
    size_t at = address.rfind('@');
    if (at == std::string::npos) at = address.rfind(',');
    std::string host = address.substr(0, at);
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.erase(0, 1);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.pop_back();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

// True when the host is an IPv4 or IPv6 address rather than a name.
bool IsIpAddress(const std::string& host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (ip == nullptr) return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

// Runs the client handshake on a non-blocking socket until it ends or the
// time limit passes. 1 on success, 0 on failure.
int RunHandshake(SSL* ssl, int fd) {
    const int64_t deadline = qzbaselib::GetMonoTimeUs() + int64_t{g_handshake_ms.load()} * 1000;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1) return 1;
        const int err = SSL_get_error(ssl, r);
        short events;
        if (err == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            return 0;
        }
        const int64_t left_us = deadline - qzbaselib::GetMonoTimeUs();
        if (left_us <= 0) {
            ERR_raise_data(ERR_LIB_SSL, SSL_R_READ_TIMEOUT_EXPIRED, "tls handshake timed out");
            return 0;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>((left_us + 999) / 1000));
        if (n < 0 && errno != EINTR) return 0;
        if (n > 0 && (p.revents & (POLLERR | POLLNVAL))) return 0;
    }
}

}  // namespace

void CFixAuth::SetTlsHandshakeTimeoutMsForTest(int ms) {
    g_handshake_ms.store(ms > 0 ? ms : kDefaultHandshakeMs);
}

bool CFixAuth::InitSsl(FixHandshakePeer& conn) {
    const FixHandshakeSettings& settings = conn.GetHandshakeSettings();
    if (!conn.GetHandshakeSettings().ssl_on) return true;
    GData* g = GData::Get();
    auto fail = [&](const std::string& text) {
        conn.SetLastError(text);
        if (g != nullptr) g->CommLog(kCommError, 0, conn.GetLogObject(), text);
        return false;
    };
    // In the library's own OpenSSL context (its providers, not the
    // application's).
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(
        SSL_CTX_new_ex(qzbaselib::QzCryptoLibCtx(), nullptr, TLS_client_method()));
    if (!ctx) return fail("failed to init SSL!(SSL_CTX_new fail)");
    if (g != nullptr && !g->cipher_list.empty() &&
        SSL_CTX_set_cipher_list(ctx.get(), g->cipher_list.c_str()) != 1) {
        return fail("failed to init SSL!(unsupport cipher)");
    }
    SSL_CTX_set_verify(ctx.get(), settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    std::string text;
    X509* raw_cert = nullptr;
    if (!qzbaselib::LoadCertP12ToCtx(ctx.get(), settings.cert_file.c_str(),
                                     settings.cert_password.c_str(), &raw_cert, text)) {
        return fail("failed to init SSL!(" + text + ")");
    }
    std::unique_ptr<X509, X509Free> cert(raw_cert);
    const int kind = qzbaselib::GetCertType(cert.get());
    if (kind != 3 && kind != qzbaselib::kCertKindFirst) {
        return fail("unsupport 3rd cert file type!");
    }
    // Written once (the first authentication, before other threads use the
    // connection); later authentications find it cleared already.
    if (kind == qzbaselib::kCertKindFirst) conn.ClearThirdFlag();
    // The server is verified against a store of its own: CaFile when given,
    // else the system's default store. The CA certificates of the client's
    // own PKCS#12 file stay in the context's store, where they only complete
    // the client's chain; they are never trust anchors for the server.
    std::unique_ptr<X509_STORE, StoreFree> verify_store(X509_STORE_new());
    if (!verify_store) return fail("failed to init SSL!(" + qzbaselib::GetSslErrorText() + ")");
    if (!settings.ca_file.empty()) {
        X509* raw_ca = nullptr;
        EVP_PKEY* raw_key = nullptr;
        if (!qzbaselib::LoadCertFile(settings.ca_file.c_str(), &raw_ca, &raw_key, text)) {
            return fail("failed to init SSL!(" + text + ")");
        }
        std::unique_ptr<X509, X509Free> ca(raw_ca);
        std::unique_ptr<EVP_PKEY, PkeyFree> ca_key(raw_key);
        if (qzbaselib::GetCertType(ca.get()) != qzbaselib::kCertKindCA) {
            return fail("invalid CA cert file type!(" + settings.ca_file + ")");
        }
        if (X509_STORE_add_cert(verify_store.get(), ca.get()) != 1) {
            return fail("failed to init SSL!(" + qzbaselib::GetSslErrorText() + ")");
        }
    } else if (X509_STORE_set_default_paths_ex(verify_store.get(), qzbaselib::QzCryptoLibCtx(),
                                               nullptr) != 1) {
        return fail("failed to set cert verify paths!");
    }
    if (SSL_CTX_set1_verify_cert_store(ctx.get(), verify_store.get()) != 1) {
        return fail("failed to set cert verify paths!");
    }
    // The session writes through a socket BIO that cannot raise SIGPIPE;
    // the handshake runs non-blocking so that a close of the socket or the
    // time limit ends it.
    const int fd = conn.GetSocket();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    BIO* bio = fd >= 0 ? qzbaselib::CAComm::NewSocketBio(fd) : nullptr;
    if (!ssl || bio == nullptr) {
        if (bio != nullptr) BIO_free(bio);
        return fail("SSL verify failed(" + qzbaselib::GetSslErrorText() + ")(0)");
    }
    SSL_set_bio(ssl.get(), bio, bio);
    if (settings.verify) {
        // The certificate must be issued for the front's host: its IP
        // address, or its name (which also goes out as the server name).
        const std::string host = HostOfAddress(conn.GetCurrentAddress());
        bool set = false;
        if (IsIpAddress(host)) {
            set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
        } else if (!host.empty()) {
            set = SSL_set1_host(ssl.get(), host.c_str()) == 1 &&
                  SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;
        }
        if (!set) return fail("failed to init SSL!(no host to verify: " + host + ")");
    }
    SSL_set_connect_state(ssl.get());
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return fail("failed to set SSL socket nonblock");
    }
    if (RunHandshake(ssl.get(), fd) != 1) {
        const long verify = SSL_get_verify_result(ssl.get());
        return fail("SSL verify failed(" + qzbaselib::GetSslErrorText() + ")(" +
                    std::to_string(verify) + ")");
    }
    // The socket layer takes both; the socket stays non-blocking.
    conn.AdoptTls(ctx.release(), ssl.release());
    if (!conn.HasSsl()) return fail("failed to set SSL socket nonblock");
    if (g != nullptr) {
        g->CommLog(kCommInfo, 0, conn.GetLogObject(),
                   "ssl connected. socket:" + conn.GetSocketDesc());
    }
    return true;
}

bool CFixAuth::TlsLogin(FixHandshakePeer& conn) {
    const FixHandshakeSettings& settings = conn.GetHandshakeSettings();
    GData* g = GData::Get();
    auto fail = [&](const std::string& text) {
        conn.SetLastError(text);
        if (g != nullptr) g->CommLog(kCommError, 0, conn.GetLogObject(), text);
        return false;
    };
    std::vector<std::string> items = LoginItems(conn);
    items[2] = qzbaselib::RandomString(16);
    SessRef login = conn.NewSession();
    if (!login) return fail("failed to auth ssl");
    login->CreateReq("27");
    login->SetSystem(true);
    login->SetForceSend(true);
    const std::string list = JoinLoginList(items);
    login->SetItem(245, list.c_str());
    login->SetItem(395, settings.app_name.c_str());
    login->Run();
    const int64_t rows = login->GetCount();
    for (int64_t row = 0; row < rows; ++row) {
        const int r = static_cast<int>(row);
        if (login->GetLong(240, r) <= 0) return fail(login->GetItem(241, r));
        conn.SetHeadToken(login->GetItem(212, r));
        conn.SetServerValue(login->GetInt(264, r));
        conn.SetServerCharset(login->GetItem(263, r));
    }
    if (login->GetCode() <= 0) return fail("failed to auth ssl");
    return true;
}

}  // namespace fixapi
