// Readers of the two replies of the certificate exchange, after the client
// has decrypted them with its private key. They take text and return
// fields; they do no IO and check no certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixapi {

// A decrypted answer row of the first certificate exchange (function 25):
// "<server time>|<field 1>|<allowed difference>;<server certificate>".
struct CertStep1Reply {
    int64_t server_time = 0;  // seconds since 1970; 0 when absent or not a number
    int64_t allowed = 0;      // allowed clock difference in seconds; 0 when absent
    std::string cert;         // everything after the first ";"
};

// False when the text holds no ";".
bool ParseCertStep1Reply(const std::string& text, CertStep1Reply& out);

// True when the server's time is ahead of the client's by more than the
// allowed difference (a difference of 0 or less switches the check off).
bool CertClockTooFarAhead(const CertStep1Reply& reply, int64_t client_time);

// A decrypted answer row of the second exchange (function 26): fields
// separated by "|" (field 4 the cipher name, field 5 its key). False, with the fields found, when
// there are fewer than 7.
bool ParseCertStep2Reply(const std::string& text, std::vector<std::string>& fields);

}  // namespace fixapi
