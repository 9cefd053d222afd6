// Server side of TLS for in-process loopback peers: a certificate and key
// made with the openssl CLI for the run, a handshake on an accepted socket,
// and the record bytes of a message without sending them (so that a test can
// put half a record on the wire).
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "net_peer.h"

namespace nettest {

class TlsPeerContext {
public:
    TlsPeerContext() = default;
    ~TlsPeerContext();
    TlsPeerContext(const TlsPeerContext&) = delete;
    TlsPeerContext& operator=(const TlsPeerContext&) = delete;

    // Makes the certificate and the server context; empty on success, else
    // why it failed.
    std::string Init();
    // Server handshake on a blocking socket; the session is returned (the
    // caller frees it with SSL_free) or null.
    SSL* Accept(int fd);

private:
    TempDir m_dir;
    SSL_CTX* m_ctx = nullptr;
};

// The TLS record(s) `session` would send for `plain`, taken from the session
// instead of the socket. The session's state advances as if they were sent.
std::string SealRecord(SSL* session, const std::string& plain);

// A TLS client session on a connected blocking socket (no certificate
// checks); the context is returned through ctx. Null on failure.
SSL* ConnectTlsClient(int fd, SSL_CTX** ctx);

}  // namespace nettest
