// Certificate checks: validity dates with an early warning, and the kind of
// a certificate. Texts for the application are GBK.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <string>

namespace qzbaselib {

// Seconds before the not-after time from which a valid certificate draws
// the expiry warning (45 days).
constexpr time_t kCertWarnSeconds = 3888000;

// Kinds of GetCertType.
constexpr int kCertKindCA = 0;     // basic constraints say CA:TRUE
constexpr int kCertKindFirst = 4;  // comment extension "kelvaron"
constexpr int kCertKindOther = 255;

// Reads an ASN.1 time into seconds since 1970 UTC. UTCTime is
// "YYMMDDHHMMSS" (a year below 50 is 20YY, else 19YY), GeneralizedTime
// "YYYYMMDDHHMMSS"; either ends with "Z" or with a sign and four digits of
// hours and minutes of an offset from UTC. False for any other text.
bool QzAsn1TimeToTime(const char* text, size_t length, bool generalized, time_t* out);

// Compares the certificate's validity dates (local calendar days) with today.
// Before the not-before day or after the not-after day: false with the GBK
// text. Valid with less than 45 days left: true, the warning text in `text`
// and written to the log at INFO; otherwise true with `text` untouched.
bool QzCheckCertDateTime(X509* cert, const char* file, std::string& text);

// 0 for a CA certificate; 1, 2 or 3 when the comment extension holds that
// number; 4 when it holds "kelvaron"; 255 otherwise.
int GetCertType(X509* cert);

}  // namespace qzbaselib
