// FixHandshakePeer: what the connection handshake (CFixAuth) sees and does
// of its connection, and nothing more: the settings it runs with, a session
// to send a request and read its answer, the socket for the TLS session,
// and the values it negotiates (head token, server value, key text, server
// charset, the body cipher, the third-party flag). The connection
// implements it; the handshake never touches the connection's fields.
//
// Threads: one handshake at a time per connection, on the thread that
// connects (Fix_Connect) or on the re-authentication thread; its sessions
// are answered by the receive thread. The setters take the connection's
// own locks, so caller threads may read the values meanwhile.
#pragma once

#include <memory>
#include <string>

#include "fix_session.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qzbaselib {
class CVCrypto;
}

namespace fixapi {

// The settings a handshake runs with, fixed before the connection opens.
struct FixHandshakeSettings {
    std::string user, password;  // empty user: the anonymous login
    std::string app_name, app_version;
    bool ssl_on = false;  // TLS variant
    bool verify = false;  // verify the server's TLS certificate
    std::string cert_file, cert_password, ca_file;
};

class FixHandshakePeer {
public:
    virtual const FixHandshakeSettings& GetHandshakeSettings() const = 0;
    // A new session bound to the connection: CreateReq, SetForceSend (the
    // connection is not ready yet) and Run send a request and wait for its
    // answer.
    virtual SessRef NewSession() = 0;
    // The socket just opened, and the address text it was opened to.
    virtual int GetSocket() const = 0;
    virtual std::string GetSocketDesc() const = 0;
    virtual const std::string& GetCurrentAddress() const = 0;
    // Hands a TLS context and a session set up on the socket to the socket
    // layer, which frees both when it closes.
    virtual void AdoptTls(SSL_CTX* ctx, SSL* ssl) = 0;
    virtual bool HasSsl() const = 0;

    // Negotiated values.
    virtual void SetHeadToken(const std::string& token) = 0;
    virtual void SetServerValue(int value) = 0;
    virtual void SetKeyText(const std::string& key) = 0;
    virtual void SetServerCharset(const std::string& name) = 0;
    virtual void InstallCipher(std::unique_ptr<qzbaselib::CVCrypto> cipher, bool on) = 0;
    virtual void DiscardCipher() = 0;
    // A first-party client certificate: requests no longer carry the
    // third-party flag.
    virtual void ClearThirdFlag() = 0;

    // A failure's text, as the connection's last error.
    virtual void SetLastError(const std::string& text) = 0;
    // The handshake succeeded: the connection becomes ready (event 0).
    virtual void MarkReady() = 0;
    // The object the comm log lines of the handshake name.
    virtual const void* GetLogObject() const = 0;

protected:
    ~FixHandshakePeer() = default;
};

}  // namespace fixapi
