/*
 * Parses ASN.1 UTCTime and GeneralizedTime text into UTC seconds by hand. It then judges a
 * certificate's validity by comparing local calendar days packed as YYYYMMDD integers, and logs a
 * warning when fewer than kCertWarnSeconds remain. The kind of a certificate comes from the
 * printed text of two extensions, gathered through a memory BIO. Messages for the application are
 * built from GBK templates.
 */
#include "cert_check.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "../runtime/qz_log.h"
#include "gbk_text.h"
#include "ssl_error.h"

namespace qzbaselib {

namespace {

// Reads `count` decimal digits; false on any other character.
bool Digits(const char* p, int count, int* value) {
    // Accumulates the digits in turn and writes *value only when all count characters are digits,
    // so "07" gives 7 and "0x" leaves *value unchanged.
    int v = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // January and February count as months of the previous year, so leap days fall at the end of
    // the shifted year. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080,
    // and 4*146097+135080-719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Local calendar day as YYYYMMDD, and its "%Y%m%d" text.
int LocalDate(time_t t, std::string* text) {
    struct tm tm_local {};
    if (localtime_r(&t, &tm_local) == nullptr) {
        if (text != nullptr) text->clear();
        return 0;
    }
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d", &tm_local);
    if (text != nullptr) *text = buf;
    // Packing year, month and day into one integer keeps calendar order under a plain comparison:
    // 20241231 < 20250101. If the conversion fails it returns 0 with an empty text.
    return (tm_local.tm_year + 1900) * 10000 + (tm_local.tm_mon + 1) * 100 + tm_local.tm_mday;
}

bool ReadTime(const ASN1_TIME* t, time_t* out) {
    if (t == nullptr) return false;
    const int type = ASN1_STRING_type(t);
    // Any other ASN.1 string type is rejected before its bytes are read as time text.
    if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) return false;
    return QzAsn1TimeToTime(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                            static_cast<size_t>(ASN1_STRING_length(t)),
                            type == V_ASN1_GENERALIZEDTIME, out);
}

// The text form of every extension of the certificate with this identifier,
// one after another.
std::string ExtensionText(X509* cert, int nid) {
    std::string text;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return text;
    // Starting from -1 and passing back the last position finds each matching extension in turn,
    // until a negative result ends the loop.
    for (int pos = X509_get_ext_by_NID(cert, nid, -1); pos >= 0;
         pos = X509_get_ext_by_NID(cert, nid, pos)) {
        X509_EXTENSION* ext = X509_get_ext(cert, pos);
        if (ext == nullptr) continue;
        if (X509V3_EXT_print(bio, ext, 0, 0) != 1) {
            // No printer for it: the raw value.
            ASN1_STRING_print(bio, X509_EXTENSION_get_data(ext));
        }
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) text.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

}  // namespace

bool QzAsn1TimeToTime(const char* text, size_t length, bool generalized, time_t* out) {
    if (text == nullptr || out == nullptr) return false;
    const size_t date_len = generalized ? 14 : 12;
    // Only two lengths pass: the date digits plus "Z", or plus a five-character offset. That makes
    // UTCTime 13 or 17 bytes and GeneralizedTime 15 or 19, so fractional seconds are rejected.
    if (length != date_len + 1 && length != date_len + 5) return false;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    const char* p = text;
    if (generalized) {
        if (!Digits(p, 4, &year)) return false;
        p += 4;
    } else {
        if (!Digits(p, 2, &year)) return false;
        year += year < 50 ? 2000 : 1900;
        p += 2;
    }
    if (!Digits(p, 2, &month) || !Digits(p + 2, 2, &day) || !Digits(p + 4, 2, &hour) ||
        !Digits(p + 6, 2, &minute) || !Digits(p + 8, 2, &second)) {
        return false;
    }
    // Second 60 is accepted for a leap second.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    p += 10;
    int64_t offset = 0;
    if (length == date_len + 1) {
        if (*p != 'Z') return false;
    } else {
        int off_h = 0;
        int off_m = 0;
        if ((*p != '+' && *p != '-') || !Digits(p + 1, 2, &off_h) || !Digits(p + 3, 2, &off_m) ||
            off_m > 59) {
            return false;
        }
        // A "+0130" suffix gives 5400 and "-0500" gives -18000.
        offset = (off_h * 3600 + off_m * 60) * (*p == '-' ? -1 : 1);
    }
    // For "250101120000+0100" the year is 2025 and the time is 12:00 at one hour ahead of UTC, so
    // the result is 11:00 UTC on 2025-01-01.
    const int64_t seconds =
        DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The text shows local time at the offset: UTC is that less the offset.
    *out = static_cast<time_t>(seconds - offset);
    return true;
}

bool QzCheckCertDateTime(X509* cert, const char* file, std::string& text) {
    const char* name = file != nullptr ? file : "";
    time_t not_before = 0;
    time_t not_after = 0;
    if (cert == nullptr || !ReadTime(X509_get0_notBefore(cert), &not_before) ||
        !ReadTime(X509_get0_notAfter(cert), &not_after)) {
        text = std::string("failed to read cert datetime. filename:") + name + ".";
        return false;
    }
    std::string before_text;
    std::string after_text;
    const int before_day = LocalDate(not_before, &before_text);
    const int after_day = LocalDate(not_after, &after_text);
    const time_t now = time(nullptr);
    const int today = LocalDate(now, nullptr);
    // The comparison is by day, so the certificate is valid from the start of its local not-before
    // day through the whole of its local not-after day.
    if (today < before_day) {
        text = FormatGbk(GbkText::kCertNotYetValid, before_text.c_str(), after_text.c_str(), name);
        return false;
    }
    if (after_day < today) {
        text = FormatGbk(GbkText::kCertExpired, after_text.c_str(), name);
        return false;
    }
    // The warning uses exact seconds, not days: with 3888000, a certificate ending in 44 days
    // draws the warning and one ending in 46 days does not.
    if (not_after - now < kCertWarnSeconds) {
        text = FormatGbk(GbkText::kCertExpiresSoon, after_text.c_str(), name);
        QZLOG(QZLOG_INFO, 0, "{1}", text);
    }
    return true;
}

int GetCertType(X509* cert) {
    if (cert == nullptr) return kCertKindOther;
    // A CA flag takes precedence over any comment extension.
    if (ExtensionText(cert, NID_basic_constraints).find("CA:TRUE") != std::string::npos) {
        return kCertKindCA;
    }
    const std::string comment = ExtensionText(cert, NID_netscape_comment);
    if (comment.empty()) return kCertKindOther;
    if (comment == "kelvaron") return kCertKindFirst;
    // Only a single digit from 1 to 3 counts, so "4" or "12" falls to kCertKindOther.
    if (comment.size() == 1 && comment[0] >= '1' && comment[0] <= '3') return comment[0] - '0';
    return kCertKindOther;
}

}  // namespace qzbaselib
