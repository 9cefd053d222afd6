// Login texts (password masked, request texts bounded by their fields), the
// encoded password, the answer records and the logout check.
#include "account/login.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "account/account_session.h"

namespace velmor {
namespace {

// A login request record (the records are filled in place; they have no
// copy constructor of their own).
struct Request : MERIQSECReqUserLoginField {
    Request(const char* account, const char* password) { Fill(*this, account, password); }
    static void Fill(MERIQSECReqUserLoginField& r, const char* account, const char* password) {
        std::memset(static_cast<void*>(&r), 0, sizeof(r));
        r.requestID = 11;
        std::strncpy(r.accountID, account, sizeof(r.accountID) - 1);
        std::strncpy(r.password, password, sizeof(r.password) - 1);
        r.compressFlag = 1;
        std::strcpy(r.authenticCode, "AC");
        std::strcpy(r.appID, "demo");
    }
};

TEST(Login, LogTextsMaskThePassword) {
    const Request r("1001", "s3cret");
    EXPECT_EQ(LoginNotConnectedText(r),
              "not connected, requestID:11 accountID:1001 password:*** compressflag:1 "
              "authenticCode:AC appID:demo");
    EXPECT_EQ(LoginRequestText("127.0.0.1@9100/TCP", r),
              "ReqStockUserLogin, addr:127.0.0.1@9100/TCP requestID:11 accountID:1001 "
              "password:*** compressflag:1 authenticCode:AC appID:demo");
    EXPECT_EQ(LoginResultText(LoginKind::kOption, -2, "bad password", 20240315),
              "Login busz:option code:-2 errmsg:bad password tdate:20240315");
    EXPECT_EQ(LoginKindName(LoginKind::kMargin), "margin");
    EXPECT_EQ(LoginKindName(static_cast<LoginKind>(7)), "unknown:7");
}

TEST(Login, UnterminatedRequestTextsStayInTheirFields) {
    Request r("", "");
    std::memset(r.accountID, 'A', sizeof(r.accountID));  // no terminator anywhere
    std::memset(r.password, 'P', sizeof(r.password));
    std::memset(r.authenticCode, 'C', sizeof(r.authenticCode));
    std::memset(r.appID, 'D', sizeof(r.appID));
    const std::string text = LoginNotConnectedText(r);
    EXPECT_NE(text.find("accountID:" + std::string(21, 'A') + " password:***"), std::string::npos)
        << text;
    EXPECT_NE(text.find("appID:" + std::string(33, 'D')), std::string::npos) << text;
    EXPECT_EQ(text.find('P'), std::string::npos) << text;
    MERIQSECRspInfoField err;
    MakeLoginError(r, 3, "refused", &err);
    EXPECT_EQ(std::string(err.accountID), std::string(20, 'A'));
    EXPECT_EQ(err.errorID, -21);
    EXPECT_EQ(err.sessionID, 3);
    EXPECT_STREQ(err.errorMsg, "refused");
}

TEST(Login, PasswordIsSentEncoded) {
    // The encoding is seeded afresh for every call, so only its shape and
    // the absence of the clear text can be checked here.
    const std::string before = EncodeLoginPassword(Request("1001", "s3cret"));
    ASSERT_TRUE(Fix_Initialize());
    const std::string a = EncodeLoginPassword(Request("1001", "s3cret"));
    Request full("1001", "");
    std::memset(full.password, 'p', sizeof(full.password));  // 19 characters, no terminator
    const std::string b = EncodeLoginPassword(full);
    Fix_Uninitialize();
    EXPECT_TRUE(before.empty()) << "no client globals, no encoding";
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
    EXPECT_FALSE(b.empty());
    EXPECT_EQ(b.find("ppp"), std::string::npos) << b;
}

TEST(Login, RecordsOptionsAndLogoutCheck) {
    const Request r("1001", "x");
    MERIQSECRspUserLoginField rsp;
    MakeLoginResponse(r, 4, &rsp);
    EXPECT_EQ(rsp.requestID, 11);
    EXPECT_EQ(rsp.sessionID, 4);
    EXPECT_STREQ(rsp.accountID, "1001");
    EXPECT_TRUE(std::regex_match(rsp.loginTime, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3}")))
        << rsp.loginTime;

    EXPECT_EQ(LoginAppName(r, "VelmorMdApi"), "demo");
    EXPECT_EQ(LoginAppName(Request("1001", "x"), "VelmorMdApi"), "demo");
    Request no_app("1001", "x");
    no_app.appID[0] = '\0';
    EXPECT_EQ(LoginAppName(no_app, "VelmorMdApi"), "VelmorMdApi");
    EXPECT_STREQ(LoginNoZipOption("", 1), "");
    EXPECT_STREQ(LoginNoZipOption("1", 1), "off");
    EXPECT_STREQ(LoginNoZipOption("1", 0), "on");

    MERIQSECReqUserLogoutField out;
    std::memset(static_cast<void*>(&out), 0, sizeof(out));
    out.requestID = 12;
    std::strcpy(out.accountID, "1001");
    EXPECT_TRUE(LogoutAccountMatches(true, r, out));
    std::strcpy(out.accountID, "1002");
    EXPECT_FALSE(LogoutAccountMatches(true, r, out));
    EXPECT_EQ(LogoutMismatchText(r, out), "logout error, accountID login:1001 logout:1002");
    // Without any login, an empty account does not match the empty stored one.
    MERIQSECReqUserLoginField none;
    std::memset(static_cast<void*>(&none), 0, sizeof(none));
    out.accountID[0] = '\0';
    EXPECT_FALSE(LogoutAccountMatches(false, none, out));
    MERIQSECRspUserLogoutField lrsp;
    std::strcpy(out.accountID, "1001");
    MakeLogoutResponse(out, &lrsp);
    EXPECT_EQ(lrsp.requestID, 12);
    EXPECT_STREQ(lrsp.accountID, "1001");
}

// The session remembers only a successful login: no logout before one, and
// afterwards only for its account. A login without a connection is refused
// with the client's text, not run.
TEST(AccountSession, LogoutNamesTheLastLoginAndALoginWithoutConnectionIsRefused) {
    AccountSession session;
    MERIQSECReqUserLogoutField out;
    std::memset(static_cast<void*>(&out), 0, sizeof(out));
    std::string mismatch;
    EXPECT_FALSE(session.LogoutAllowed(out, &mismatch));
    EXPECT_EQ(mismatch, "logout error, accountID login: logout:");

    const Request r("1001", "s3cret");
    const AccountSession::LoginAnswer answer = session.Login(nullptr, r);
    EXPECT_LT(answer.code, 0);
    EXPECT_EQ(answer.error, "Fix_AllocateSession error");
    std::strcpy(out.accountID, "1001");
    EXPECT_FALSE(session.LogoutAllowed(out, &mismatch));

    session.LoggedIn(r);
    EXPECT_TRUE(session.LogoutAllowed(out, &mismatch));
    std::strcpy(out.accountID, "1002");
    EXPECT_FALSE(session.LogoutAllowed(out, &mismatch));
    EXPECT_EQ(mismatch, "logout error, accountID login:1001 logout:1002");
}

}  // namespace
}  // namespace velmor
