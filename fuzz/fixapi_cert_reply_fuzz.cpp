// The certificate exchange's reply readers on arbitrary text (what a server
// could make the client decrypt).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fixapi/fix_cert_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fixapi::CertStep1Reply reply;
    if (fixapi::ParseCertStep1Reply(text, reply)) {
        (void)fixapi::CertClockTooFarAhead(reply, 1700000000);
        if (reply.cert.size() > text.size()) __builtin_trap();
    }
    std::vector<std::string> fields;
    const bool ok = fixapi::ParseCertStep2Reply(text, fields);
    if (ok && fields.size() < 7) __builtin_trap();
    return 0;
}
