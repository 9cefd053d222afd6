// The quote front's TLS listeners and certificate exchange material.
//
// FrontSecurity holds what Start loads from the options: the TLS server
// context (TLS listeners), the server certificate and key of the
// certificate exchange, a copy of that certificate with a broken signature
// (the wrong-certificate switch) and the store of CAs that client
// certificates must chain to. Loaded once by Start; read-only afterwards
// except the switches, which are atomics.
//
// TlsTunnel: a connection accepted on a TLS listener is served by the same
// FrontConn as a plain one, through a socket pair: the tunnel's thread runs
// the TLS handshake on the accepted socket and then moves bytes between the
// TLS session and its end of the pair, so the connection's reader and
// writer threads never share a TLS session. Either side ending ends the
// other. One thread per tunnel, joined by the destructor.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <thread>

#include "quote_front.h"

namespace quotefront {

struct FrontSecurity {
    FrontSecurity() = default;
    ~FrontSecurity();
    FrontSecurity(const FrontSecurity&) = delete;
    FrontSecurity& operator=(const FrontSecurity&) = delete;

    // False with the reason when a named file cannot be used.
    bool Load(const FrontOptions& options, std::string* error);

    SSL_CTX* tls_ctx = nullptr;  // null: plain listeners
    int tls_handshake_ms = 10000;
    EVP_PKEY* server_key = nullptr;  // null: no certificate exchange
    X509* server_cert = nullptr;
    std::string server_cert_pem;
    std::string wrong_cert_pem;
    X509_STORE* client_ca = nullptr;  // null: client certificates not checked

    std::atomic<int> fault{0};  // CertFault
    std::atomic<int> clock_offset{0};
    std::atomic<int> clock_diff{60};
};

class TlsTunnel {
public:
    // Takes ownership of both sockets: tls_fd the accepted connection,
    // plain_fd the tunnel's end of the socket pair.
    TlsTunnel(SSL_CTX* ctx, int tls_fd, int plain_fd, std::string peer, int handshake_ms);
    ~TlsTunnel();
    TlsTunnel(const TlsTunnel&) = delete;
    TlsTunnel& operator=(const TlsTunnel&) = delete;

    void Start();
    // Ends the tunnel (from any thread); the destructor joins it.
    void Stop();

private:
    void Run();
    bool Handshake(SSL* ssl);
    void Pump(SSL* ssl);

    SSL_CTX* m_ctx;
    int m_tls_fd;
    int m_plain_fd;
    std::string m_peer;
    int m_handshake_ms;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Verifies an RSA signature made with the digest of the certificate's own
// signature algorithm (SHA-1 or SHA-256) over data.
bool VerifyCertSignature(X509* cert, const std::string& data, const std::string& signature);

}  // namespace quotefront
