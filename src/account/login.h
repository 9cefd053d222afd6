// Login and logout of an account: the request of function "QE0054" (tag
// 3390 the account, tag 631 the password encoded with the account as key),
// the log texts, the answer records and the logout check. AccountSession
// runs the request on the API object's connection; the API object queues the
// records.
//
// Request texts come from the application's fixed char arrays and need not
// be terminated: every text read from a request is bounded by its field.
#pragma once

#include <string>

#include "VelmorMdApi/meriq_md_records.h"
#include "account/account_layer.h"
#include "fixapi/fixapi.h"

namespace velmor {

// The business an account logs in to: the number is the one the login
// answer's slot and the log name stand for.
enum class LoginKind : int { kStock = 0, kOption = 1, kMargin = 2 };

// "stock", "option", "margin", otherwise "unknown:<number>".
std::string LoginKindName(LoginKind kind);

// The WARN line of a login while not connected and the INFO line of a login
// request; the password is written as "***".
std::string LoginNotConnectedText(const MERIQSECReqUserLoginField& r);
std::string LoginRequestText(const std::string& address, const MERIQSECReqUserLoginField& r);
// "Login busz:%s code:%i errmsg:%s tdate:%i".
std::string LoginResultText(LoginKind kind, int code, const std::string& error, int trading_date);

// The application name reported to the server: r.appID when not empty,
// otherwise the configured name.
std::string LoginAppName(const MERIQSECReqUserLoginField& r, const std::string& configured);
// The value of the client option "fixapi-nozip": "" when the configured
// NoZIP text is empty, otherwise "off" for a compressing request and "on"
// for one that is not.
const char* LoginNoZipOption(const std::string& configured_nozip, int compress_flag);

// The password encoded with the account ID as key (Fix_Encode; the client's
// globals must be initialised). Empty when the encoding fails.
std::string EncodeLoginPassword(const MERIQSECReqUserLoginField& r);
// Starts the login request on sess: function "QE0054", tag 3390, tag 631.
bool BuildLoginRequest(HANDLE_SESSION sess, const MERIQSECReqUserLoginField& r);

// The answer records (zeroed, then filled). loginTime is the local time now,
// "HH:MM:SS.mmm".
void MakeLoginResponse(const MERIQSECReqUserLoginField& r, int instance,
                       MERIQSECRspUserLoginField* out);
void MakeLoginError(const MERIQSECReqUserLoginField& r, int instance, const std::string& error,
                    MERIQSECRspInfoField* out);
void MakeLogoutResponse(const MERIQSECReqUserLogoutField& r, MERIQSECRspUserLogoutField* out);

// A logout names the account of the last successful login. Without any
// successful login (has_login false) no logout is allowed, whatever the
// account text.
bool LogoutAccountMatches(bool has_login, const MERIQSECReqUserLoginField& stored,
                          const MERIQSECReqUserLogoutField& r);
// "logout error, accountID login:%s logout:%s".
std::string LogoutMismatchText(const MERIQSECReqUserLoginField& stored,
                               const MERIQSECReqUserLogoutField& r);

}  // namespace velmor
