// The connection authentication handshake, run right after the socket of a
// connection opens and before any ordinary request may be sent. This build
// carries the RSA key exchange: the server hands out an RSA public key, the
// client sends its login information and a fresh Blowfish key encrypted with
// it, and Blowfish is switched on for both directions after the last answer.
// A connection configured for TLS or a client certificate fails with a clear
// last error text: those variants are not available in this build.
//
// Runs on the thread that calls Authenticate (the caller of Fix_Connect);
// its sessions are answered by the receive thread. Takes no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixapi {

class CFixConn;

class CFixAuth {
public:
    static constexpr int kLoginItems = 25;

    // Chooses the variant, runs it; on success marks the connection
    // authenticated and reports event 0. Failures leave their text as the
    // connection's last error.
    static bool Authenticate(CFixConn& conn);

    // The login list: every item cleaned ("," and "=" become "#", 0x01 is
    // removed) and followed by ",". Missing items are empty.
    static std::string JoinLoginList(const std::vector<std::string>& items);
    // Digits of a server version text: "." removed, "0" appended up to 4
    // characters.
    static std::string VersionDigits(const std::string& version);

private:
    static bool RsaExchange(CFixConn& conn);
};

}  // namespace fixapi
