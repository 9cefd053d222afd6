/*
 * Implements the TLS peer helpers. Init creates a one-day self-signed P-256 certificate with the
 * openssl CLI and loads it into a server context, which Accept then uses for each handshake.
 * SealRecord briefly swaps in a memory write BIO to capture record bytes, and ConnectTlsClient
 * builds its own client context.
 */
#include "tls_peer.h"

#include <openssl/bio.h>
#include <openssl/err.h>

namespace nettest {

// Frees the context only when Init got far enough to create it.
TlsPeerContext::~TlsPeerContext() {
    if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
}

std::string TlsPeerContext::Init() {
    if (m_dir.Path().empty()) return "no temporary directory";
    const std::string key = m_dir.File("key.pem"), cert = m_dir.File("cert.pem");
    if (!RunCommand(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"},
            m_dir.File("req.log"))) {
        return "openssl req failed";
    }
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (m_ctx == nullptr) return "SSL_CTX_new failed";
    // No session tickets: after the handshake the only bytes on the wire are
    // the ones a test sends.
    SSL_CTX_set_num_tickets(m_ctx, 0);
    if (SSL_CTX_use_certificate_file(m_ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Clears the thread's OpenSSL error queue so stale errors do not confuse later calls.
        ERR_clear_error();
        return "cannot load the test certificate";
    }
    return "";
}

SSL* TlsPeerContext::Accept(int fd) {
    // A context that Init never created, or that failed, makes every accept fail.
    if (m_ctx == nullptr) return nullptr;
    SSL* ssl = SSL_new(m_ctx);
    if (ssl == nullptr) return nullptr;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

std::string SealRecord(SSL* session, const std::string& plain) {
    BIO* wire = SSL_get_wbio(session);
    // SSL_set0_wbio frees the old write BIO, so an extra reference keeps the socket BIO alive for
    // the swap back.
    BIO_up_ref(wire);
    BIO* mem = BIO_new(BIO_s_mem());
    SSL_set0_wbio(session, mem);
    std::string out;
    // A short or failed write gives an empty result.
    if (SSL_write(session, plain.data(), static_cast<int>(plain.size())) ==
        static_cast<int>(plain.size())) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(mem, &data);
        if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    SSL_set0_wbio(session, wire);  // frees the memory BIO
    return out;
}

SSL* ConnectTlsClient(int fd, SSL_CTX** ctx) {
    *ctx = SSL_CTX_new(TLS_client_method());
    if (*ctx == nullptr) return nullptr;
    SSL_CTX_set_verify(*ctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(*ctx);
    if (ssl != nullptr) {
        // BIO_NOCLOSE leaves the caller's socket open after SSL_free.
        BIO* bio = BIO_new_socket(fd, BIO_NOCLOSE);
        SSL_set_bio(ssl, bio, bio);
        SSL_set_connect_state(ssl);
        if (SSL_connect(ssl) == 1) return ssl;
        SSL_free(ssl);
    }
    ERR_clear_error();
    // On failure the context is freed and nulled, so the caller has nothing to release.
    SSL_CTX_free(*ctx);
    *ctx = nullptr;
    return nullptr;
}

}  // namespace nettest
