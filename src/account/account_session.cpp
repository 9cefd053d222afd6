/*
 * Runs the account login on its own client session per call and keeps the last successful login
 * request, so a later logout can be checked against its account. Login itself takes no lock; only
 * LoggedIn and LogoutAllowed touch the stored request, under m_mutex.
 */
#include "account/account_session.h"

#include <cstring>
#include <vector>

#include "account/login.h"

namespace velmor {

namespace {

// The buffer has one extra zeroed byte, reset again after the call, so the text ends even when the
// client fills all capacity bytes.
std::string SessionError(HANDLE_SESSION sess, int capacity) {
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1, '\0');
    int size = capacity;
    Fix_GetErrMsg(sess, buffer.data(), &size);
    buffer[static_cast<size_t>(capacity)] = '\0';
    return std::string(buffer.data());
}

}  // namespace

AccountSession::LoginAnswer AccountSession::Login(HANDLE_CONN conn,
                                                  const MERIQSECReqUserLoginField& r) const {
    LoginAnswer answer;
    // Each login gets its own session, which is released on both outcomes once allocated. Tag 4211
    // is read as the trading date, with a default of 0.
    HANDLE_SESSION sess = Fix_AllocateSession(conn);
    if (sess == nullptr) {
        answer.error = "Fix_AllocateSession error";
    } else {
        if (BuildLoginRequest(sess, r)) {
            Fix_Run(sess);
            answer.code = Fix_GetCode(sess);
            answer.error = SessionError(sess, 1024);
            answer.trading_date = static_cast<int>(Fix_GetLong(sess, 4211, 0));
        } else {
            answer.error = "login request could not be built";
        }
        Fix_ReleaseSession(sess);
    }
    return answer;
}

void AccountSession::LoggedIn(const MERIQSECReqUserLoginField& r) {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::memcpy(static_cast<void*>(&m_login), &r, sizeof(m_login));
    m_has_login = true;
}

bool AccountSession::LogoutAllowed(const MERIQSECReqUserLogoutField& r,
                                   std::string* mismatch) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (LogoutAccountMatches(m_has_login, m_login, r)) return true;
    *mismatch = LogoutMismatchText(m_login, r);
    return false;
}

}  // namespace velmor
