/*
 * Holds the front's TLS and certificate material and the thread that carries one TLS client
 * connection. FrontSecurity::Load turns the options into a TLS server context, a server
 * certificate and key with a PEM copy and a copy with a broken signature, and an optional client
 * CA store. It fails with a message on any inconsistent or unreadable input. TlsTunnel runs its
 * own thread: it accepts the TLS handshake on one socket, then copies bytes both ways between TLS
 * and a plain socket that the connection reads, until a side ends or Stop writes to its wake pipe.
 * The tunnel closes both sockets in its destructor after joining the thread.
 */
#include "front_tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "front_log.h"
#include "qzcom/crypto/cert_load.h"
#include "qzcom/crypto/ssl_error.h"
#include "qzcom/net/a_comm.h"
#include "qzcom/runtime/clock.h"

namespace quotefront {

namespace {

// This caps the buffered bytes in each direction at 1 MiB. Reading from a side stops once its
// pending buffer reaches the cap, so a slow reader backs up into the sockets instead of growing
// memory.
constexpr size_t kMaxBuffered = 1 << 20;

// Returns the PEM text through a memory BIO, or an empty string when the BIO cannot be made or
// writing fails; callers treat empty as failure.
std::string Pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return std::string();
    std::string out;
    if (PEM_write_bio_X509(bio, cert) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return out;
}

// The certificate with the last byte of its signature flipped.
std::string BrokenSignaturePem(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) return std::string();
    // DER X.509 ends with the signature bit string, so changing its last byte alters the signature
    // while the structure still parses. The result decodes but does not verify.
    der[n - 1] ^= 0x5A;
    const unsigned char* p = der;
    X509* broken = d2i_X509(nullptr, &p, n);
    OPENSSL_free(der);
    if (broken == nullptr) return std::string();
    std::string out = Pem(broken);
    X509_free(broken);
    return out;
}

// Returns the first PEM certificate in the file, or null when the file cannot be opened or parsed;
// the caller frees it.
X509* ReadPemCert(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

EVP_PKEY* ReadPemKey(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// The match is case-sensitive, so a name ending in .P12 is read as PEM.
bool EndsWith(const std::string& s, const char* suffix) {
    const std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Only exact lowercase names match; on no match, out is left unchanged and false is returned.
bool ParseCertFault(const std::string& text, CertFault& out) {
    static const std::pair<const char*, CertFault> kNames[] = {
        {"none", CertFault::kNone},
        {"wrong-cert", CertFault::kWrongCert},
        {"short-reply", CertFault::kShortReply},
        {"undecryptable", CertFault::kUndecryptable},
        {"no-separator", CertFault::kNoSeparator},
        {"unknown-cipher", CertFault::kUnknownCipher},
    };
    for (const auto& n : kNames) {
        if (text == n.first) {
            out = n.second;
            return true;
        }
    }
    return false;
}

// OpenSSL's free functions accept null, so a FrontSecurity whose Load stopped partway is released
// the same way.
FrontSecurity::~FrontSecurity() {
    SSL_CTX_free(tls_ctx);
    EVP_PKEY_free(server_key);
    X509_free(server_cert);
    X509_STORE_free(client_ca);
}

// Switch values are stored first, so they hold even when a later step fails. Objects made before a
// failure stay in the members and are freed by the destructor. TLS needs both --tls-cert and
// --tls-key; the CA and client verification are valid only with them.
bool FrontSecurity::Load(const FrontOptions& options, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    fault.store(static_cast<int>(options.cert_fault));
    clock_offset.store(options.cert_clock_offset);
    clock_diff.store(options.cert_clock_diff);
    // A handshake limit of 0 or below gives the default of 10000 ms.
    tls_handshake_ms = options.tls_handshake_ms > 0 ? options.tls_handshake_ms : 10000;

    if (!options.tls_cert.empty() || !options.tls_key.empty()) {
        if (options.tls_cert.empty() || options.tls_key.empty()) {
            return fail("--tls-cert and --tls-key go together");
        }
        tls_ctx = SSL_CTX_new(TLS_server_method());
        if (tls_ctx == nullptr) return fail("cannot make a TLS context");
        if (SSL_CTX_use_certificate_chain_file(tls_ctx, options.tls_cert.c_str()) != 1) {
            return fail("cannot use TLS certificate " + options.tls_cert + ": " +
                        qzbaselib::GetSslErrorText());
        }
        if (SSL_CTX_use_PrivateKey_file(tls_ctx, options.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(tls_ctx) != 1) {
            return fail("cannot use TLS key " + options.tls_key + ": " +
                        qzbaselib::GetSslErrorText());
        }
        if (!options.tls_ca.empty()) {
            if (SSL_CTX_load_verify_locations(tls_ctx, options.tls_ca.c_str(), nullptr) != 1) {
                return fail("cannot load TLS CA " + options.tls_ca);
            }
        }
        if (options.tls_verify_client) {
            if (options.tls_ca.empty()) return fail("--tls-verify-client needs --tls-ca");
            // With these flags, a client that sends no certificate fails the handshake, as does
            // one whose certificate does not verify against the loaded CA.
            SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    } else if (!options.tls_ca.empty() || options.tls_verify_client) {
        return fail("--tls-ca and --tls-verify-client need --tls-cert and --tls-key");
    }

    if (!options.server_cert.empty()) {
        if (EndsWith(options.server_cert, ".p12") || EndsWith(options.server_cert, ".pfx")) {
            EVP_PKEY* pub = nullptr;
            STACK_OF(X509)* chain = nullptr;
            std::string text;
            if (!qzbaselib::LoadCertP12(options.server_cert.c_str(),
                                        options.server_cert_password.c_str(), &server_key, &pub,
                                        &server_cert, &chain, text)) {
                return fail("cannot read server certificate " + options.server_cert);
            }
            // Of the PKCS#12 contents only the private key and certificate are kept; the public
            // key and chain outputs are freed at once.
            EVP_PKEY_free(pub);
            sk_X509_pop_free(chain, X509_free);
        } else {
            if (options.server_key.empty()) return fail("--server-cert (PEM) needs --server-key");
            server_cert = ReadPemCert(options.server_cert);
            if (server_cert == nullptr) {
                return fail("cannot read server certificate " + options.server_cert);
            }
            server_key = ReadPemKey(options.server_key);
            if (server_key == nullptr) return fail("cannot read server key " + options.server_key);
        }
        if (X509_check_private_key(server_cert, server_key) != 1) {
            return fail("server certificate and key do not match");
        }
        server_cert_pem = Pem(server_cert);
        // Both PEM forms are made at load time, so a certificate that cannot be re-encoded is
        // reported at startup rather than during an exchange.
        wrong_cert_pem = BrokenSignaturePem(server_cert);
        if (server_cert_pem.empty() || wrong_cert_pem.empty()) {
            return fail("cannot encode the server certificate");
        }
    }
    if (!options.cert_ca.empty()) {
        X509* ca = ReadPemCert(options.cert_ca);
        if (ca == nullptr) return fail("cannot read client CA " + options.cert_ca);
        client_ca = X509_STORE_new();
        // The store takes its own reference to the certificate, so the local one is freed whether
        // or not adding succeeded.
        const bool added = client_ca != nullptr && X509_STORE_add_cert(client_ca, ca) == 1;
        X509_free(ca);
        if (!added) return fail("cannot use client CA " + options.cert_ca);
    }
    // Clears errors queued by the loading calls, so a later TLS call on this thread does not
    // report them.
    ERR_clear_error();
    return true;
}

// Verifies signature over data with the certificate's public key, using the digest of the
// certificate's own signature algorithm. For example, a sha256WithRSAEncryption certificate makes
// SHA-256 the digest. An algorithm with no separate digest, or a missing key, gives false.
bool VerifyCertSignature(X509* cert, const std::string& data, const std::string& signature) {
    int md_nid = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md_nid, nullptr) != 1) return false;
    const EVP_MD* md = EVP_get_digestbynid(md_nid);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (md == nullptr || key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

TlsTunnel::TlsTunnel(SSL_CTX* ctx, int tls_fd, int plain_fd, std::string peer, int handshake_ms)
    : m_ctx(ctx),
      m_tls_fd(tls_fd),
      m_plain_fd(plain_fd),
      m_peer(std::move(peer)),
      m_handshake_ms(handshake_ms) {
    // If the pipe cannot be made, both ends are -1 and Stop cannot interrupt a poll; Pump's
    // one-second poll timeout still rechecks m_stop.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
}

TlsTunnel::~TlsTunnel() {
    // Stop and join come before the closes, because the thread polls and reads these descriptors
    // until it ends.
    Stop();
    if (m_thread.joinable()) m_thread.join();
    if (m_tls_fd >= 0) ::close(m_tls_fd);
    if (m_plain_fd >= 0) ::close(m_plain_fd);
    if (m_wake[0] >= 0) ::close(m_wake[0]);
    if (m_wake[1] >= 0) ::close(m_wake[1]);
}

void TlsTunnel::Start() {
    m_thread = std::thread([this] { Run(); });
}

void TlsTunnel::Stop() {
    // exchange makes Stop idempotent: only the first call writes the wake byte.
    if (m_stop.exchange(true)) return;
    if (m_wake[1] >= 0) {
        const char c = 1;
        (void)!::write(m_wake[1], &c, 1);
    }
}

void TlsTunnel::Run() {
    // Non-blocking sockets make OpenSSL return WANT_READ or WANT_WRITE instead of blocking, so
    // every wait happens in poll, where the wake pipe can end it.
    SetNonBlocking(m_tls_fd);
    SetNonBlocking(m_plain_fd);
    SSL* ssl = SSL_new(m_ctx);
    // A socket BIO that sends with MSG_NOSIGNAL: a client gone away must not
    // raise SIGPIPE in the server's process.
    BIO* bio = ssl != nullptr ? qzbaselib::CAComm::NewSocketBio(m_tls_fd) : nullptr;
    // SSL_set_bio gives the BIO to ssl, so SSL_free releases it. Without a BIO the handshake is
    // skipped and only the tear-down runs.
    if (bio != nullptr) SSL_set_bio(ssl, bio, bio);
    if (bio != nullptr && Handshake(ssl)) {
        QFLOG(qzbaselib::QZLOG_INFO, "tls connection. peer:{1}, protocol:{2}, cipher:{3}.", m_peer,
              SSL_get_version(ssl), SSL_get_cipher_name(ssl));
        Pump(ssl);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    // Releases OpenSSL's per-thread state, since this thread ends right after.
    OPENSSL_thread_stop();
    // The connection's reader sees the end of its socket.
    ::shutdown(m_plain_fd, SHUT_RDWR);
    ::shutdown(m_tls_fd, SHUT_RDWR);
}

bool TlsTunnel::Handshake(SSL* ssl) {
    // One deadline covers every retry of SSL_accept; for example, 10000 ms puts it 10,000,000 us
    // after the first attempt.
    const int64_t deadline = qzbaselib::GetMonoTimeUs() + int64_t{m_handshake_ms} * 1000;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_accept(ssl);
        if (r == 1) return true;
        const int err = SSL_get_error(ssl, r);
        short events;
        if (err == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            QFLOG(qzbaselib::QZLOG_WARN, "tls handshake failed. peer:{1}, error:{2}.", m_peer,
                  qzbaselib::GetSslErrorText());
            return false;
        }
        const int64_t left_us = deadline - qzbaselib::GetMonoTimeUs();
        if (left_us <= 0 || m_stop.load()) {
            QFLOG(qzbaselib::QZLOG_WARN, "tls handshake timed out. peer:{1}.", m_peer);
            return false;
        }
        pollfd p[2] = {{m_tls_fd, events, 0}, {m_wake[0], POLLIN, 0}};
        // The remaining microseconds round up to whole milliseconds, e.g. 1500 us waits 2 ms, so
        // poll does not wake just before the deadline and spin.
        if (::poll(p, 2, static_cast<int>((left_us + 999) / 1000)) < 0 && errno != EINTR) {
            return false;
        }
        // The wake byte is never read back. Once Stop has written it, this check ends any
        // handshake wait at once.
        if (p[1].revents & POLLIN) return false;
    }
}

// Each round moves data in four steps: pending plain bytes into TLS, decrypted bytes out of TLS,
// those to the plain socket, then new plain bytes from it. It then polls only for what is still
// blocked. It returns on stop, on any TLS or socket error, when TLS closes, or when the plain side
// has ended and all its bytes are in TLS.
void TlsTunnel::Pump(SSL* ssl) {
    std::string to_tls;    // read from the connection, not yet in TLS
    std::string to_plain;  // out of TLS, not yet taken by the connection
    bool plain_eof = false;
    char buf[16384];
    while (!m_stop.load()) {
        bool tls_wants_write = false;
        bool tls_wants_read = false;
        // Into TLS.
        while (!to_tls.empty()) {
            const int w = SSL_write(ssl, to_tls.data(), static_cast<int>(to_tls.size()));
            if (w > 0) {
                to_tls.erase(0, static_cast<size_t>(w));
                continue;
            }
            const int err = SSL_get_error(ssl, w);
            // On WANT_WRITE or WANT_READ the unwritten bytes stay in to_tls, and the poll below
            // waits for the socket state TLS asked for.
            if (err == SSL_ERROR_WANT_WRITE) {
                tls_wants_write = true;
                break;
            }
            if (err == SSL_ERROR_WANT_READ) {
                tls_wants_read = true;
                break;
            }
            return;
        }
        // A closed plain side ends the tunnel only after everything read from it has gone into
        // TLS.
        if (plain_eof && to_tls.empty()) return;
        // Out of TLS.
        while (to_plain.size() < kMaxBuffered) {
            const int r = SSL_read(ssl, buf, sizeof buf);
            if (r > 0) {
                to_plain.append(buf, static_cast<size_t>(r));
                continue;
            }
            const int err = SSL_get_error(ssl, r);
            if (err == SSL_ERROR_WANT_READ) break;
            if (err == SSL_ERROR_WANT_WRITE) {
                tls_wants_write = true;
                break;
            }
            return;  // closed or failed
        }
        // To the connection.
        while (!to_plain.empty()) {
            const ssize_t w = ::send(m_plain_fd, to_plain.data(), to_plain.size(), MSG_NOSIGNAL);
            if (w > 0) {
                to_plain.erase(0, static_cast<size_t>(w));
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return;
        }
        // From the connection.
        while (!plain_eof && to_tls.size() < kMaxBuffered) {
            const ssize_t r = ::recv(m_plain_fd, buf, sizeof buf, 0);
            if (r > 0) {
                to_tls.append(buf, static_cast<size_t>(r));
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // recv returning 0, or any error other than EINTR and EAGAIN, marks the plain side
            // ended; bytes already in to_tls are still written next round.
            plain_eof = true;
        }
        // What came in goes out before waiting, unless TLS is waiting itself.
        if (!to_tls.empty() && !tls_wants_write && !tls_wants_read) continue;
        if (plain_eof) return;
        // Only directions that can progress are polled. TLS input is polled while there is room or
        // TLS asked to read, and TLS output when TLS asked to write. Plain input is polled while
        // to_tls has room, and plain output while to_plain holds data.
        pollfd p[3] = {
            {m_tls_fd,
             static_cast<short>((to_plain.size() < kMaxBuffered || tls_wants_read ? POLLIN : 0) |
                                (tls_wants_write ? POLLOUT : 0)),
             0},
            {m_plain_fd,
             static_cast<short>((to_tls.size() < kMaxBuffered ? POLLIN : 0) |
                                (to_plain.empty() ? 0 : POLLOUT)),
             0},
            {m_wake[0], POLLIN, 0},
        };
        if (::poll(p, 3, 1000) < 0 && errno != EINTR) return;
        // An error or invalid descriptor ends the tunnel; a hang-up alone does not, because recv
        // or SSL_read reports the end in the next round.
        if ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL)) return;
    }
}

}  // namespace quotefront
