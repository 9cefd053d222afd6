// The connection authentication handshake, run right after the socket of a
// connection opens and before any ordinary request may be sent. Three
// variants, chosen by the connection's settings:
//  - TLS (an SSL protocol is set): InitSsl puts a TLS session on the socket
//    right after it opens; the login list then travels in clear inside TLS
//    (function 27) and no body cipher is used (fix_tls.cpp);
//  - certificate (a certificate file is set): the client proves itself with
//    its PKCS#12 certificate, checks the server's certificate against its CA
//    chain and receives the body cipher ("rc4") and its key encrypted for its
//    own key (functions 25 and 26, fix_cert_auth.cpp);
//  - RSA (otherwise): the server hands out an RSA public key, the client
//    sends its login information and a fresh Blowfish key encrypted with it,
//    and Blowfish is switched on for both directions after the last answer.
//
// Runs on the thread that calls Authenticate (the caller of Fix_Connect, or
// the re-authentication thread); its sessions are answered by the receive
// thread. It sees its connection only through FixHandshakePeer. Takes no
// lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixapi {

class FixHandshakePeer;

class CFixAuth {
public:
    static constexpr int kLoginItems = 25;

    // Chooses the variant, runs it; on success marks the connection
    // authenticated and reports event 0. Failures leave their text as the
    // connection's last error.
    static bool Authenticate(FixHandshakePeer& conn);

    // The login list: every item cleaned ("," and "=" become "#", 0x01 is
    // removed) and followed by ",". Missing items are empty.
    static std::string JoinLoginList(const std::vector<std::string>& items);
    // Digits of a server version text: "." removed, "0" appended up to 4
    // characters.
    static std::string VersionDigits(const std::string& version);

    // TLS set-up on the freshly opened socket (Connect and Reconnect, before
    // Authenticate); succeeds at once when SSL is off. The context and the
    // session go to the socket layer, which frees them when it closes.
    static bool InitSsl(FixHandshakePeer& conn);

    // Test hook: the longest a TLS handshake may take (0 restores 30 s).
    static void SetTlsHandshakeTimeoutMsForTest(int ms);

private:
    // Items every variant sends; items 2, 4, 14 are the variant's.
    static std::vector<std::string> LoginItems(FixHandshakePeer& conn);
    static bool RsaExchange(FixHandshakePeer& conn);
    static bool TlsLogin(FixHandshakePeer& conn);
    static bool CertExchange(FixHandshakePeer& conn);
};

}  // namespace fixapi
