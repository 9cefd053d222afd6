/*
 * Parses the decrypted answer rows of the certificate handshake and checks the server clock
 * against the client's.
 */
#include "fix_cert_reply.h"

#include "qzcom/packet/packet_text.h"
#include "qzcom/runtime/split.h"

namespace fixapi {

bool ParseCertStep1Reply(const std::string& text, CertStep1Reply& out) {
    // The reply is reset first, so fields missing from the text keep their default values.
    out = CertStep1Reply();
    const size_t semi = text.find(';');
    if (semi == std::string::npos) return false;
    std::vector<std::string> fields;
    // Only the text before ';' is split on '|'. Example: "100|x|30;PEM" gives server_time 100,
    // allowed 30 and cert "PEM".
    qzbaselib::Split(text.c_str(), '|', fields, static_cast<int>(semi));
    if (!fields.empty())
        out.server_time = qzbaselib::ParseInt64(fields[0].data(), fields[0].size());
    if (fields.size() > 2) out.allowed = qzbaselib::ParseInt64(fields[2].data(), fields[2].size());
    out.cert = text.substr(semi + 1);
    return true;
}

bool CertClockTooFarAhead(const CertStep1Reply& reply, int64_t client_time) {
    // A non-positive allowance turns the check off, and a server clock behind ours never fails it.
    // Example: server 130, client 100 and allowed 20 give 30 ahead, so the result is true.
    if (reply.allowed <= 0) return false;
    // Compared without overflow for any pair of 64-bit values.
    if (reply.server_time <= client_time) return false;
    const uint64_t ahead =
        static_cast<uint64_t>(reply.server_time) - static_cast<uint64_t>(client_time);
    return ahead > static_cast<uint64_t>(reply.allowed);
}

bool ParseCertStep2Reply(const std::string& text, std::vector<std::string>& fields) {
    qzbaselib::Split(text.c_str(), '|', fields, static_cast<int>(text.size()));
    // At least seven fields are required, since CertExchange reads fields 4 and 5.
    return fields.size() >= 7;
}

}  // namespace fixapi
