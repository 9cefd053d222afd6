/*
 * Builds the texts and records of account login and logout: log lines with the password masked,
 * the login request with its encoded password, the answer records and the logout account check.
 * Every text read from a request goes through Field, so an unterminated fixed array is read only
 * up to its end. Every text written into a record goes through CopyText, which always terminates
 * it. Format writes into a 2048-byte buffer, so a longer log line is cut.
 */
#include "account/login.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace velmor {

namespace {

// The text of a fixed char array, up to its terminator or its end.
template <size_t N>
std::string Field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

template <size_t N>
void CopyText(char (&dst)[N], const std::string& src, size_t max_chars) {
    // At most max_chars and N - 1 characters are copied, leaving room for the terminator; an empty
    // source leaves only the terminator.
    const size_t n = std::min(std::min(src.size(), max_chars), N - 1);
    if (n > 0) std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

constexpr const char* kMaskedPassword = "***";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

}  // namespace

std::string LoginKindName(LoginKind kind) {
    switch (kind) {
        case LoginKind::kStock:
            return "stock";
        case LoginKind::kOption:
            return "option";
        case LoginKind::kMargin:
            return "margin";
    }
    // A value outside the enum, e.g. 7, gives "unknown:7".
    return "unknown:" + std::to_string(static_cast<int>(kind));
}

std::string LoginNotConnectedText(const MERIQSECReqUserLoginField& r) {
    return Format(
        "not connected, requestID:%i accountID:%s password:%s compressflag:%i authenticCode:%s "
        "appID:%s",
        r.requestID, Field(r.accountID).c_str(), kMaskedPassword, r.compressFlag,
        Field(r.authenticCode).c_str(), Field(r.appID).c_str());
}

std::string LoginRequestText(const std::string& address, const MERIQSECReqUserLoginField& r) {
    return Format(
        "ReqStockUserLogin, addr:%s requestID:%i accountID:%s password:%s compressflag:%i "
        "authenticCode:%s appID:%s",
        address.c_str(), r.requestID, Field(r.accountID).c_str(), kMaskedPassword, r.compressFlag,
        Field(r.authenticCode).c_str(), Field(r.appID).c_str());
}

std::string LoginResultText(LoginKind kind, int code, const std::string& error, int trading_date) {
    return Format("Login busz:%s code:%i errmsg:%s tdate:%i", LoginKindName(kind).c_str(), code,
                  error.c_str(), trading_date);
}

std::string LoginAppName(const MERIQSECReqUserLoginField& r, const std::string& configured) {
    const std::string app = Field(r.appID);
    return app.empty() ? configured : app;
}

const char* LoginNoZipOption(const std::string& configured_nozip, int compress_flag) {
    // Only whether the NoZIP text is empty matters, not what it says. A compress flag of 0 gives
    // "on", and any other value gives "off".
    if (configured_nozip.empty()) return "";
    return compress_flag != 0 ? "off" : "on";
}

std::string EncodeLoginPassword(const MERIQSECReqUserLoginField& r) {
    // The password is copied into a zeroed 512-byte buffer, at most 511 characters, and encoded in
    // place. size goes in as the capacity and is read back as the encoded length, which must be 1
    // to 511 or the result is empty.
    char buffer[512] = {};
    const std::string password = Field(r.password);
    std::memcpy(buffer, password.data(), std::min(password.size(), sizeof(buffer) - 1));
    int size = sizeof(buffer);
    const std::string account = Field(r.accountID);
    Fix_Encode(account.c_str(), buffer, &size, 0);
    if (size <= 0 || size >= static_cast<int>(sizeof(buffer))) return std::string();
    return std::string(buffer, static_cast<size_t>(size));
}

bool BuildLoginRequest(HANDLE_SESSION sess, const MERIQSECReqUserLoginField& r) {
    // Stops at the first step that fails; an empty encoded password is still set as tag 631.
    if (!Fix_CreateReq(sess, "QE0054")) return false;
    if (!Fix_SetItem(sess, 3390, Field(r.accountID).c_str())) return false;
    return Fix_SetItem(sess, 631, EncodeLoginPassword(r).c_str());
}

void MakeLoginResponse(const MERIQSECReqUserLoginField& r, int instance,
                       MERIQSECRspUserLoginField* out) {
    // The record is zeroed first, so every text field ends and every unset field is 0.
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    out->requestID = r.requestID;
    CopyText(out->accountID, Field(r.accountID), 20);
    out->sessionID = instance;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    // Milliseconds come from tv_usec / 1000, so 13:05:07 with 42512 microseconds gives
    // "13:05:07.042".
    std::snprintf(out->loginTime, sizeof(out->loginTime), "%02d:%02d:%02d.%03d", local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

void MakeLoginError(const MERIQSECReqUserLoginField& r, int instance, const std::string& error,
                    MERIQSECRspInfoField* out) {
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    out->requestID = r.requestID;
    out->sessionID = instance;
    CopyText(out->accountID, Field(r.accountID), 20);
    // Every login error carries error ID -21, and the message keeps at most 1023 characters.
    out->errorID = -21;
    CopyText(out->errorMsg, error, 1023);
}

void MakeLogoutResponse(const MERIQSECReqUserLogoutField& r, MERIQSECRspUserLogoutField* out) {
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    out->requestID = r.requestID;
    CopyText(out->accountID, Field(r.accountID), 20);
}

bool LogoutAccountMatches(bool has_login, const MERIQSECReqUserLoginField& stored,
                          const MERIQSECReqUserLogoutField& r) {
    // Both account texts are compared up to their terminators or field ends. Without a login the
    // result is false even for matching text.
    return has_login && Field(stored.accountID) == Field(r.accountID);
}

std::string LogoutMismatchText(const MERIQSECReqUserLoginField& stored,
                               const MERIQSECReqUserLogoutField& r) {
    return Format("logout error, accountID login:%s logout:%s", Field(stored.accountID).c_str(),
                  Field(r.accountID).c_str());
}

}  // namespace velmor
