// Login, logout and the available-quote query as an application sees them.
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

class LoginTest : public E2ETest {};

// Walks each result code of a login request. Calls that fail at once return a code and give no
// callback, while accepted or refused logins answer on the callback of their kind. It also checks
// that no log line carries the password, right or wrong.
TEST_F(LoginTest, EveryResultCodeAndThePasswordIsMaskedInTheLog) {
    StartFront();
    MERIQSECReqUserLoginField ok;
    LoginReq(&ok, kAccount, kPassword);

    // No callback object yet: -1.
    MERIQSECMdApi* fresh = Create();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->ReqStockUserLogin(&ok), -1);
    EXPECT_EQ(fresh->ReqStockUserLogin(nullptr), -1);

    // Registered but not connected: -20, no callback, a masked WARN line.
    Recorder& lost = NewSpi();
    const std::string closed = "tcp://127.0.0.1:1";
    // No front listens on port 1, so Init returns -17, but it still registers the Recorder. The
    // next login therefore fails with -20 (not connected) instead of -1 (no callback object).
    EXPECT_EQ(fresh->Init(closed.c_str(), &lost), -17);
    EXPECT_EQ(fresh->ReqSOPUserLogin(&ok), -20);
    // Log lines may show up after the call returns, so WaitLog waits for the text before it is
    // checked. requestID:1 is the one LoginReq gave `ok`.
    std::string log = WaitLog("not connected, requestID:1 accountID:1001 password:***");
    EXPECT_TRUE(Contains(log,
                         "not connected, requestID:1 accountID:1001 password:*** "
                         "compressflag:0 authenticCode: appID:"))
        << log;

    // Connected: each kind answers on its own callback.
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->ReqStockUserLogin(&ok), 0);
    // Each request gets its own ID so its answer can be matched. The events read
    // "login<kind>:ok:<account>:<requestID>", with kind 0 for stock, 1 for SOP and 2 for FASL.
    ok.requestID = 2;
    EXPECT_EQ(api->ReqSOPUserLogin(&ok), 0);
    ok.requestID = 3;
    EXPECT_EQ(api->ReqFASLUserLogin(&ok), 0);
    MERIQSECReqUserLoginField bad;
    LoginReq(&bad, kAccount, "wrong", 4);
    // A wrong password and an unknown account both return -21 from the call itself and also send
    // an error callback. Those two callbacks are the last two expected events.
    EXPECT_EQ(api->ReqStockUserLogin(&bad), -21);
    MERIQSECReqUserLoginField stranger;
    LoginReq(&stranger, "9999", kPassword, 5);
    EXPECT_EQ(api->ReqFASLUserLogin(&stranger), -21);
    ASSERT_TRUE(spi.WaitEvent("login2:err:-21:invalid account or password"));
    EXPECT_EQ(spi.Events(), (std::vector<std::string>{
                                "connected", "login0:ok:1001:1", "login1:ok:1001:2",
                                "login2:ok:1001:3", "login0:err:-21:invalid account or password",
                                "login2:err:-21:invalid account or password"}));

    // The callback carries -21, but the log records the server's refusal as code -1 under its
    // business name (stock, option, margin). The margin line belongs to the last refusal, so
    // waiting for it makes the earlier lines readable too.
    log = WaitLog("Login busz:margin code:-1");
    EXPECT_TRUE(Contains(log, "ReqStockUserLogin, addr:127.0.0.1@" +
                                  std::to_string(m_front->Port()) +
                                  "/tcp requestID:1 accountID:1001 password:*** compressflag:0"))
        << log;
    EXPECT_TRUE(Contains(log, "Login busz:stock code:0 errmsg:ok tdate:")) << log;
    EXPECT_TRUE(Contains(log, "Login busz:option code:0")) << log;
    EXPECT_TRUE(Contains(log, "Login busz:stock code:-1 errmsg:invalid account or password"))
        << log;
    EXPECT_FALSE(Contains(log, kPassword)) << "the password reached the log";
    EXPECT_FALSE(Contains(log, "password:wrong"));
    // The -20 login never left the client, so the front counts only three accepted logins and two
    // refused ones.
    EXPECT_EQ(m_front->Stats().logins_ok, 3);
    EXPECT_EQ(m_front->Stats().logins_refused, 2);
}

TEST_F(LoginTest, LogoutAnswersThenDisconnectsAndCancelsItsKindsSubscriptions) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);

    // No successful login yet: refused without a callback.
    MERIQSECReqUserLogoutField out;
    LogoutReq(&out, kAccount);
    // Logout needs a successful login first; without one it returns -1 and sends no callback.
    EXPECT_EQ(api->ReqStockUserLogout(&out), -1);
    EXPECT_EQ(api->ReqStockUserLogout(nullptr), -1);
    MERIQSECReqUserLoginField in;
    LoginReq(&in, kAccount, kPassword);
    ASSERT_EQ(api->ReqStockUserLogin(&in), 0);

    char sh[] = "SH600000";
    char* ids[] = {sh};
    char opt_exchange[] = "SH";
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 1, 10), 0);
    ASSERT_EQ(api->SubscribeSOPMarketDataByExchange(opt_exchange, 11), 0);
    // Waiting for the option answer, which was sent last, means both subscriptions are at the
    // front: two in all.
    ASSERT_TRUE(spi.WaitEvent("sub1:SH:"));
    EXPECT_EQ(m_front->SubscriptionCount(), 2);

    MERIQSECReqUserLogoutField other;
    LogoutReq(&other, "2002");
    // Logging out an account other than the one logged in (2002 against 1001) is refused with -1
    // and a log line naming both accounts.
    EXPECT_EQ(api->ReqStockUserLogout(&other), -1);
    EXPECT_TRUE(Contains(WaitLog("logout error, accountID login:1001 logout:2002"),
                         "logout error, accountID login:1001 logout:2002"));

    // A margin logout cancels the stock subscriptions and keeps the option ones.
    EXPECT_EQ(api->ReqFASLUserLogout(&out), 0);
    // The logout answer comes first and the disconnect second. Of the two subscriptions, only the
    // option one remains at the front.
    ASSERT_TRUE(spi.WaitEvent("disconnected:0"));
    std::vector<std::string> events = spi.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "logout2:1001");
    EXPECT_EQ(events.back(), "disconnected:0");
    EXPECT_EQ(m_front->SubscriptionCount(), 1);

    // The connection stays usable: the same instrument subscribes anew.
    ASSERT_EQ(api->SubscribeStockMarketData(ids, 1, 12), 0);
    ASSERT_TRUE(spi.WaitEvent("sub0:SH:600000"));
    // An SOP logout drops only the option subscription. The stock list subscribed again after the
    // disconnect is what keeps the count at 1.
    EXPECT_EQ(api->ReqSOPUserLogout(&out), 0);
    Barrier(api, spi);
    EXPECT_EQ(m_front->SubscriptionCount(), 1);  // the stock list only
    EXPECT_EQ(api->ReqStockUserLogout(&out), 0);
    Barrier(api, spi);
    // The stock logout then cancels that last list, leaving 0.
    EXPECT_EQ(m_front->SubscriptionCount(), 0);
}

class QueryTest : public E2ETest {};

TEST_F(QueryTest, RowsEndWithIsLastAndNoRowsGiveNoCallback) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->ReqStockAvailableQuotQry(nullptr), -1);

    MERIQReqQuotQryField none;
    // "XX" matches no instrument: the request succeeds but produces no callback at all.
    QueryReq(&none, 7, "XX");
    ASSERT_EQ(api->ReqStockAvailableQuotQry(&none), 0);
    MERIQReqQuotQryField sh;
    QueryReq(&sh, 8, "SH");
    ASSERT_EQ(api->ReqStockAvailableQuotQry(&sh), 0);
    MERIQReqQuotQryField sz_options;
    QueryReq(&sz_options, 9, "SZ");
    ASSERT_EQ(api->ReqSOPAvailableQuotQry(&sz_options), 0);
    // Six events means "connected", three SH stock rows for request 8 and two SZ option rows for
    // request 9. Barrier then gives any stray row for request 7 time to show up before the check.
    ASSERT_TRUE(spi.WaitFor([&] { return spi.events.size() >= 6; }));
    Barrier(api, spi);

    std::vector<std::string> events = spi.Events();
    std::vector<std::string> rows8, rows9;
    for (const std::string& e : events) {
        // This uses find rather than a prefix match, so "quot0:7:" in any position of an event
        // counts as a failure.
        EXPECT_EQ(e.find("quot0:7:"), std::string::npos) << "zero rows gave a callback: " << e;
        if (e.rfind("quot0:8:", 0) == 0) rows8.push_back(e);
        if (e.rfind("quot1:9:", 0) == 0) rows9.push_back(e);
    }
    // The universe's first three SH stocks, in order; the SZ options.
    ASSERT_EQ(rows8.size(), 3u);
    EXPECT_EQ(rows8[0], "quot0:8:SH600000:more");
    EXPECT_TRUE(Contains(rows8[1], ":more"));
    EXPECT_TRUE(Contains(rows8[2], ":last"));
    ASSERT_EQ(rows9.size(), 2u);
    EXPECT_TRUE(Contains(rows9[0], ":SZ") && Contains(rows9[0], ":more")) << rows9[0];
    EXPECT_TRUE(Contains(rows9[1], ":last"));
}

TEST_F(QueryTest, QueryThatCannotBeSentAndOneTheServerRefuses) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    // The server answers the query with a closed connection: -20 record.
    m_front->SetFault({"QE0053", quotefront::Fault::kDrop, 0});
    MERIQReqQuotQryField q;
    QueryReq(&q, 21, "SH");
    ASSERT_EQ(api->ReqStockAvailableQuotQry(&q), 0);
    ASSERT_TRUE(spi.WaitFor([&] {
        for (const std::string& e : spi.events) {
            if (e.rfind("quot0:err:-20:", 0) == 0) return true;
        }
        return false;
    }));
    EXPECT_TRUE(Contains(WaitLog("HandleReqAvQuotQry(stock) error, code:"),
                         "MERIQSECMdApiImp::HandleReqAvQuotQry(stock) error, code:"));
}

}  // namespace
}  // namespace e2e
