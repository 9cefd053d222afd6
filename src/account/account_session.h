// AccountSession: the account side of one API object. It runs the login
// request (function "QE0054") on the object's connection and keeps the
// request of the last successful login, whose account a logout must name.
//
// Any thread: the kept state is guarded by one mutex, never held while the
// request runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "VelmorMdApi/meriq_md_records.h"
#include "account/account_layer.h"
#include "fixapi/fixapi.h"

namespace velmor {

class AccountSession {
public:
    // The server's answer to a login: its code (below 0 a refusal), the
    // client's error text and the trading date the answer carried (0 when
    // none).
    struct LoginAnswer {
        int64_t code = -1;
        std::string error;
        int trading_date = 0;
    };

    // Runs the login request of r on conn and waits for the answer; a
    // session that cannot be had or a request that cannot be built is a
    // refusal with its own text.
    LoginAnswer Login(HANDLE_CONN conn, const MERIQSECReqUserLoginField& r) const;
    // r becomes the last successful login.
    void LoggedIn(const MERIQSECReqUserLoginField& r);
    // True when r names the account of the last successful login (never
    // without one); otherwise *mismatch gets the log text.
    bool LogoutAllowed(const MERIQSECReqUserLogoutField& r, std::string* mismatch) const;

private:
    mutable std::mutex m_mutex;
    MERIQSECReqUserLoginField m_login{};
    bool m_has_login = false;
};

}  // namespace velmor
