// The messaging client against a quote-front running in-process: address
// forms, the RSA handshake and Blowfish, login, multi-row and compressed
// answers, synchronous and asynchronous runs, and the failure codes.
#include <sched.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "fixapi/fix_conn.h"
#include "fixapi/fix_session.h"
#include "front_fixture.h"
#include "qzcom/runtime/time_text.h"

namespace {

using fixit::FrontTest;
using fixit::ReplyWaiter;
using quotefront::Fault;

// Turns a session handle back into the session object so the tests can reach SetTimeout and
// SetTimeoutMsForTest, which the Fix_ functions do not offer; the cast holds only because a
// session handle is that object's address.
fixapi::CFixSession* Sess(HANDLE_SESSION s) { return reinterpret_cast<fixapi::CFixSession*>(s); }

// Reply callback that records the finished request in the ReplyWaiter set with Fix_SetSessData, so
// the session data must be set before the run starts. It copies the code, row count and message
// under the waiter's mutex and then wakes every thread waiting on it.
void OnReply(HANDLE_CONN, HANDLE_SESSION s, int64_t end) {
    auto* w = static_cast<ReplyWaiter*>(Fix_GetSessData(s));
    std::lock_guard<std::mutex> guard(w->m);
    w->code = Fix_GetCode(s);
    w->count = Fix_GetCount(s);
    char buf[128];
    int size = sizeof buf;
    // size goes in as the buffer's capacity; a positive size on return is read as a message in
    // buf, and anything else as no message.
    Fix_GetErrMsg(s, buf, &size);
    w->text = size > 0 ? buf : "";
    // end is added rather than 1, so a call with end 0 leaves calls unchanged; the tests expect
    // exactly one call with end set per request.
    w->calls += static_cast<int>(end);
    w->cv.notify_all();
}

// Every accepted address form has to authenticate: "@" or "," before the port, upper- or
// lower-case TCP, and IPv6 with TCP6.
TEST_F(FrontTest, ConnectsWithEveryAddressForm) {
    StartFront();
    const char* forms[] = {"127.0.0.1@%d/TCP", "127.0.0.1,%d/tcp", "::1@%d/TCP6"};
    // Running total: after each form the server's count is compared with 1, 2 and then 3. Each
    // connect must add exactly one, and a later close must not take one away.
    int64_t authenticated = 0;
    for (const char* form : forms) {
        HANDLE_CONN c = Connect(Addr(form));
        ASSERT_NE(c, nullptr) << form << ": " << LastError();
        ++authenticated;
        EXPECT_TRUE(fixit::WaitFor([&] { return m_front->Stats().authenticated == authenticated; }))
            << form;
        Close(c);
    }
}

// A ":" separator, a missing protocol and UDP are all refused before any connect, with the same
// message each time.
TEST_F(FrontTest, UnusableAddressesGiveTheConnectError) {
    StartFront();
    const std::string bad[] = {Addr("127.0.0.1:%d/TCP"), Addr("127.0.0.1@%d"),
                               Addr("127.0.0.1@%d/UDP")};
    for (const std::string& a : bad) {
        EXPECT_EQ(Connect(a), nullptr) << a;
        EXPECT_EQ(LastError(), "failed to connect tarvo server, no valid addr") << a;
    }
    // With the listener gone, a well-formed address fails with that same text, so a refused
    // connection cannot be told apart from a malformed address by its message.
    m_front->Stop();  // nothing listens on the port any more
    EXPECT_EQ(Connect(Addr("127.0.0.1@%d/TCP")), nullptr);
    EXPECT_EQ(LastError(), "failed to connect tarvo server, no valid addr");
}

// After Connect returns, the handshake has already switched encryption on, set a 16-character key
// text and received a head token.
TEST_F(FrontTest, HandshakeSwitchesBlowfishOnAndLoginAnswers) {
    StartFront();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    EXPECT_TRUE(fixapi::ToConn(c)->IsCryptoOn());
    EXPECT_EQ(fixapi::ToConn(c)->GetKeyText().size(), 16u);
    EXPECT_FALSE(fixapi::ToConn(c)->GetHeadToken().empty());

    // The right password gives code 0, "ok" and the trading date in tag 4211. A wrong one gives -1
    // and 0 for that tag.
    const struct {
        const char* password;
        int64_t code;
        const char* text;
        int64_t date;
    } cases[] = {{fixit::kPassword, 0, "ok", fixit::kTradingDate},
                 {"wrong", -1, "invalid account or password", 0}};
    for (const auto& k : cases) {
        // Read again for each case, so each login must add exactly one enciphered request.
        const int64_t encrypted_before = m_front->Stats().encrypted_requests;
        HANDLE_SESSION s = LoginRequest(c, fixit::kAccount, k.password);
        EXPECT_TRUE(Fix_Run(s)) << k.password;
        EXPECT_EQ(Fix_GetCode(s), k.code) << k.password;
        EXPECT_EQ(ErrMsg(s), k.text) << k.password;
        EXPECT_EQ(Fix_GetLong(s, 4211, 0), k.date) << k.password;
        // A login answer carries no rows.
        EXPECT_EQ(Fix_GetCount(s), 0);
        // The request went out enciphered.
        EXPECT_EQ(m_front->Stats().encrypted_requests, encrypted_before + 1);
        // Once sent, the request cannot change any more.
        EXPECT_FALSE(Fix_SetItem(s, 3390, "x"));
        Fix_ReleaseSession(s);
    }
    // Totals over both cases: one login accepted and one refused.
    EXPECT_EQ(m_front->Stats().logins_ok, 1);
    EXPECT_EQ(m_front->Stats().logins_refused, 1);
}

TEST_F(FrontTest, NoCryptKeepsEncryptionOff) {
    StartFront();
    // Set before Connect, because options act only on the connections made after them.
    Fix_SetOption("fixapi-nocrypt", "on");
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    EXPECT_FALSE(fixapi::ToConn(c)->IsCryptoOn());
    HANDLE_SESSION s = LoginRequest(c, fixit::kAccount, fixit::kPassword);
    EXPECT_TRUE(Fix_Run(s));
    EXPECT_EQ(Fix_GetCode(s), 0);
    // Zero on the server side shows the login went out in clear text.
    EXPECT_EQ(m_front->Stats().encrypted_requests, 0);
    Fix_ReleaseSession(s);
}

// Steps through the three rows of a query answer and checks each.
void ExpectThreeRows(HANDLE_SESSION s, const std::vector<std::string>& codes) {
    // The first Fix_Run sends the request and waits, leaving row 0 current. Each later Fix_Run
    // steps one row, and the fourth returns false because the three rows are used up.
    EXPECT_TRUE(Fix_Run(s));
    EXPECT_EQ(Fix_GetCount(s), 3);
    EXPECT_EQ(Fix_GetCode(s), 0);
    for (int row = 0; row < 3; ++row) {
        if (row > 0) {
            EXPECT_TRUE(Fix_Run(s)) << row;
        }
        char line[256];
        int size = sizeof line;
        // Row -1 selects the current row, which the Fix_Run calls above advance.
        Fix_GetItem(s, 3046, line, &size, -1);  // current row
        ASSERT_GT(size, 0);
        // rfind(..., 0) == 0 is a starts-with test. With codes[1] equal to "X", the second row's
        // line must begin with "X|".
        EXPECT_EQ(std::string(line).rfind(codes[static_cast<size_t>(row)] + "|", 0), 0u) << line;
        int raw = 0;
        // The two-call pattern: a null buffer asks only for the size in raw, and the second call
        // fills a buffer of that size. Here the row is given by index rather than -1.
        EXPECT_TRUE(Fix_GetItemBuf(s, nullptr, &raw, row));
        EXPECT_GT(raw, 0);
        std::string buf(static_cast<size_t>(raw), '\0');
        EXPECT_TRUE(Fix_GetItemBuf(s, buf.data(), &raw, row));
    }
    EXPECT_FALSE(Fix_Run(s));
}

// Options reach the connections made after them: keep-alive on the socket
// unless "fixapi-nokeepalive" is exactly "on" (names are case-sensitive, a
// null value counts as empty), and the receive thread bound to the
// processor "fixapi-bindcpu" names.
TEST_F(FrontTest, OptionsShapeTheConnectionsMadeAfterThem) {
    StartFront();
    struct Case {
        const char* name;
        const char* value;
        bool keepalive;
        int cpu;  // the receive thread's only processor, or -1 for any
    };
    // Options persist across iterations, so the order matters. "ON" and an upper-case name both
    // leave keep-alive on. Exact "on" turns it off. The null value in the next case must turn it
    // back on, and the CPU case then sees keep-alive on again.
    const Case cases[] = {
        {nullptr, nullptr, true, -1},
        {"fixapi-nokeepalive", "ON", true, -1},
        {"FIXAPI-NOKEEPALIVE", "on", true, -1},
        {"fixapi-nokeepalive", "on", false, -1},
        {"fixapi-nokeepalive", nullptr, true, -1},
        {"fixapi-bindcpu", "0", true, 0},
    };
    for (const Case& k : cases) {
        const std::string label = std::string(k.name != nullptr ? k.name : "defaults") + "=" +
                                  (k.value != nullptr ? k.value : "null");
        // The first case sets nothing and checks the defaults.
        if (k.name != nullptr) Fix_SetOption(k.name, k.value);
        HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
        ASSERT_NE(c, nullptr) << label << " " << LastError();
        int on = -1;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(fixapi::ToConn(c)->GetSocket(), SOL_SOCKET, SO_KEEPALIVE, &on, &len),
                  0);
        EXPECT_EQ(on != 0, k.keepalive) << label;
        if (k.cpu >= 0) {
            // Bound before the thread read its first packet (the handshake's).
            cpu_set_t set;
            CPU_ZERO(&set);
            // The receive thread's id is handed to sched_getaffinity as a Linux thread id. A set
            // with one processor, and that processor being k.cpu, means the thread is pinned to
            // exactly that processor.
            const pid_t tid = static_cast<pid_t>(fixapi::ToConn(c)->GetReceiveThreadId());
            ASSERT_EQ(sched_getaffinity(tid, sizeof set, &set), 0) << label;
            EXPECT_EQ(CPU_COUNT(&set), 1) << label;
            EXPECT_TRUE(CPU_ISSET(k.cpu, &set)) << label;
        }
        Close(c);
    }
}

TEST_F(FrontTest, QueryRowsPlainAndCompressed) {
    StartFront();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    std::vector<std::string> codes;
    // ThreeStocks also fills codes, which ExpectThreeRows compares with the rows one by one.
    const std::string list = ThreeStocks(&codes);
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        // Only the server's encoding changes between the passes; the client code must unpack both
        // with the same results.
        m_front->SetCompressAnswers(compressed);
        HANDLE_SESSION s = QueryRequest(c, list);
        ExpectThreeRows(s, codes);
        Fix_ReleaseSession(s);
    }
}

TEST_F(FrontTest, SynchronousModeReadsItsOwnAnswers) {
    StartFront();
    Fix_SetOption("fixapi-sync", "on");
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    // The option has to be set before this connection is made, or the connection stays in the
    // default mode.
    EXPECT_TRUE(fixapi::ToConn(c)->IsSyncMode());
    std::vector<std::string> codes;
    HANDLE_SESSION s = QueryRequest(c, ThreeStocks(&codes));
    ExpectThreeRows(s, codes);
    Fix_ReleaseSession(s);
}

TEST_F(FrontTest, SynchronousWaitEndsAtTheSessionTimeout) {
    StartFront();
    Fix_SetOption("fixapi-sync", "on");
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    // The server keeps the QE0053 answer back, so only the session timeout can end the wait.
    m_front->SetFault({"QE0053", Fault::kWithhold, 0});
    HANDLE_SESSION s = QueryRequest(c, ThreeStocks());
    // One second against the 10-second bound below shows that the session timeout ended the wait,
    // not the socket read limit.
    Sess(s)->SetTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Fix_Run(s));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(secs, 10.0);  // not the 30 s read limit of the socket
    // -513 is the wait timeout, and its message names the function that went unanswered.
    EXPECT_EQ(Fix_GetCode(s), -513);
    EXPECT_EQ(ErrMsg(s), "sess more failed, wait for reply timeout, func:[QE0053]");
    Fix_ReleaseSession(s);
    // The connection is still usable.
    m_front->ClearFaults();
    // A login on the same connection still succeeds, so a timed-out request leaves the connection
    // open.
    HANDLE_SESSION login = LoginRequest(c, fixit::kAccount, fixit::kPassword);
    EXPECT_TRUE(Fix_Run(login));
    EXPECT_EQ(Fix_GetCode(login), 0);
    Fix_ReleaseSession(login);
}

TEST_F(FrontTest, AsyncRunCallsTheReplyCallbackOnce) {
    StartFront();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    ReplyWaiter w;
    HANDLE_SESSION s = QueryRequest(c, ThreeStocks());
    Fix_SetSessData(s, &w);
    ASSERT_TRUE(Fix_SetReplyCallback(s, &OnReply));
    const int64_t requests = m_front->Stats().requests;
    EXPECT_TRUE(Fix_AsyncRun(s));
    // The request is already sent, so the second call succeeds but sends nothing; the server's
    // request count rises by one only.
    EXPECT_TRUE(Fix_AsyncRun(s));  // already sent: nothing more goes out
    ASSERT_TRUE(w.Wait(1));
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(w.count, 3);
    EXPECT_EQ(w.text, "ok");
    EXPECT_EQ(m_front->Stats().requests, requests + 1);
    // Rows are read as after a synchronous wait: row 0 first, then stepping.
    EXPECT_TRUE(Fix_Run(s));
    EXPECT_TRUE(Fix_Run(s));
    EXPECT_FALSE(Fix_Run(s));
    // Once the connection is closed (its receive thread has ended) nothing
    // more can arrive: still one call.
    Close(c);
    // Close has ended the receive thread, so no later answer can raise calls above one.
    EXPECT_EQ(w.calls, 1);
    Fix_ReleaseSession(s);
}

TEST_F(FrontTest, WaitFailuresGiveTheirCodes) {
    StartFront();
    const struct {
        Fault fault;
        bool run_result;
        int64_t code;
        const char* text;
    } cases[] = {
        {Fault::kWithhold, false, -513, "sess more failed, wait for reply timeout, func:[QE0053]"},
        {Fault::kUnknownPacketId, false, -513,
         "sess more failed, wait for reply timeout, func:[QE0053]"},
        {Fault::kBadCompressed, true, -506, "failed uncompress answer packet"},
        // An answer that is not tag=value text fails its request at once.
        {Fault::kBadBody, true, -515, "failed to parse answer packet"},
        {Fault::kDrop, true, -505, "connect reset by server"},
        {Fault::kZeroLength, true, -505, "connect reset by server"},
        {Fault::kOversizeLength, true, -505, "connect reset by server"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.fault));
        // Each case gets a fresh connection, because the drop and length faults end the connection
        // they hit.
        HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
        ASSERT_NE(c, nullptr) << LastError();
        m_front->SetFault({"QE0053", k.fault, 0});
        HANDLE_SESSION s = QueryRequest(c, ThreeStocks());
        // 300 ms keeps the two timeout cases short.
        Sess(s)->SetTimeoutMsForTest(300);
        EXPECT_EQ(Fix_Run(s), k.run_result);
        EXPECT_EQ(Fix_GetCode(s), k.code);
        EXPECT_EQ(ErrMsg(s), k.text);
        Fix_ReleaseSession(s);
        // Faults are cleared before the close, so the next case's connect is not hit by them.
        m_front->ClearFaults();
        Close(c);
    }
    // The zero and oversize length cases write this line to the communication log.
    EXPECT_NE(CommLogText().find("recv packet size invaild."), std::string::npos);
}

TEST_F(FrontTest, MissingCertificateFileFailsTheTlsAndCertificateVariants) {
    StartFront();
    // TLS: the loader's text inside the set-up's own.
    ASSERT_TRUE(Fix_SetSslInfo("no-such.pfx", "pw", nullptr, "TLSv1", 0));
    EXPECT_EQ(Connect(Addr("127.0.0.1@%d/TCP")), nullptr);
    EXPECT_EQ(LastError().rfind("failed to init SSL!(", 0), 0u) << LastError();
    EXPECT_NE(LastError().find("no-such.pfx"), std::string::npos) << LastError();
    // Certificate exchange: the loader's text alone.
    ASSERT_TRUE(Fix_SetSslInfo("no-such.pfx", "pw", nullptr, "", 0));
    EXPECT_EQ(Connect(Addr("127.0.0.1@%d/TCP")), nullptr);
    EXPECT_NE(LastError().find("no-such.pfx"), std::string::npos) << LastError();
    // Back to the key exchange.
    ASSERT_TRUE(Fix_SetSslInfo("", "", nullptr, "", 0));
    EXPECT_NE(Connect(Addr("127.0.0.1@%d/TCP")), nullptr) << LastError();
}

TEST_F(FrontTest, ServerRequestIsLoggedAndTheAnswerStillArrives) {
    StartFront();
    ASSERT_TRUE(Fix_SetLogLevel(1));
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    // The server sends a request of its own before the login answer. The client logs that it could
    // not handle it, and then still delivers the answer.
    m_front->SetFault({"QE0054", Fault::kServerRequest, 0});
    HANDLE_SESSION s = LoginRequest(c, fixit::kAccount, fixit::kPassword);
    EXPECT_TRUE(Fix_Run(s));
    EXPECT_EQ(Fix_GetCode(s), 0);
    EXPECT_NE(CommLogText().find("proc req failed, SvcId="), std::string::npos);
    Fix_ReleaseSession(s);
}

TEST_F(FrontTest, UnmatchedAnswerReachesTheDefaultReplyCallback) {
    StartFront();
    // Static because a lambda with no captures is needed to convert to the callback's function
    // pointer type.
    static ReplyWaiter* waiter = nullptr;
    ReplyWaiter w;
    waiter = &w;
    // A null session sets the default callback, which receives answers that no request's packet id
    // matches.
    ASSERT_TRUE(Fix_SetReplyCallback(nullptr, [](HANDLE_CONN, HANDLE_SESSION s, int64_t end) {
        std::lock_guard<std::mutex> guard(waiter->m);
        waiter->code = Fix_GetCode(s);
        // Only calls with end set are counted, as in OnReply.
        waiter->calls += end != 0 ? 1 : 0;
        waiter->cv.notify_all();
    }));
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    m_front->SetFault({"QE0054", Fault::kUnknownPacketId, 0});
    HANDLE_SESSION s = LoginRequest(c, fixit::kAccount, fixit::kPassword);
    EXPECT_TRUE(Fix_AsyncRun(s));
    EXPECT_TRUE(w.Wait(1));
    EXPECT_EQ(w.calls, 1);
    Fix_ReleaseSession(s);
    // Cleared at the end, because the default callback would otherwise outlive w, which the static
    // pointer still names.
    ASSERT_TRUE(Fix_SetReplyCallback(nullptr, nullptr));
}

TEST_F(FrontTest, CommLogRecordsTheConnection) {
    StartFront();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    // The log file is named from the date DateInt(0) gives and the process id, inside the
    // fixture's log directory.
    const std::string name = "fixapi_comm_" + std::to_string(qzbaselib::DateInt(0)) + "_" +
                             std::to_string(getpid()) + ".txt";
    EXPECT_EQ(fixapi::GData::Get()->comm_log.GetPath(), m_log_dir + "/" + name);
    // Ptr is the connection object's address printed in decimal, so the line can be tied to this
    // very connection.
    const std::regex connected(
        R"(\[INFO\] \d\d:\d\d:\d\d\.\d{3} PackId=0, ThrId=\d+, Ptr=)" +
        std::to_string(reinterpret_cast<uintptr_t>(fixapi::ToConn(c))) +
        R"( connected tarvo server\. socket:\S+\. server charset:gbk, client charset:gbk\n)");
    EXPECT_TRUE(std::regex_search(CommLogText(), connected)) << CommLogText();
}

// With packet dumps on, the login request is dumped with its password item
// masked: neither the encoded password nor any part of its value is in the
// log; the other items are there as sent.
TEST_F(FrontTest, CommDumpsMaskThePassword) {
    StartFront();
    ASSERT_TRUE(Fix_SetLogLevel(fixapi::kCommComm));
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    char encoded[512];
    // Fix_Encode works in place: the password is copied in and replaced with its encoded form,
    // keyed by the account.
    std::strncpy(encoded, fixit::kPassword, sizeof encoded - 1);
    int size = sizeof encoded;
    ASSERT_NE(Fix_Encode(fixit::kAccount, encoded, &size, 0), nullptr);
    // Requiring more than three characters keeps the absence check below from passing on a very
    // short encoding.
    ASSERT_GT(std::strlen(encoded), 3u);
    HANDLE_SESSION s = LoginRequest(c, fixit::kAccount, fixit::kPassword);
    ASSERT_TRUE(Fix_Run(s));
    EXPECT_EQ(Fix_GetCode(s), 0);
    Fix_ReleaseSession(s);
    const std::string log = CommLogText();
    const size_t line = log.find("sess send req ok");
    ASSERT_NE(line, std::string::npos) << log;
    // Only the request's own log line, from "sess send req ok" to the end of the line.
    const std::string sent = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(sent.find("#3390=" + std::string(fixit::kAccount) + "#"), std::string::npos) << sent;
    // The password item 631 appears as "***", while the account item 3390 is logged as sent.
    EXPECT_NE(sent.find("#631=***#"), std::string::npos) << sent;
    EXPECT_EQ(log.find(encoded), std::string::npos) << log;
}

// An answer holding more than the cap fails its request at once with its
// own code, holds no row, and the connection goes on serving; under the cap
// the same answer arrives whole, plain or compressed.
TEST_F(FrontTest, AnAnswerBeyondTheCapFailsAtOnceAndFreesItsRows) {
    StartFront();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    quotefront::QueryFilter f;
    f.kind = quotefront::kKindStock;
    const std::vector<quotefront::Instrument> all = m_front->GetUniverse().Select(f);
    // Twenty stocks make the answer too large for the 6 KiB cap below, as the expected error code
    // checks.
    ASSERT_GE(all.size(), 20u);
    std::string list;
    for (size_t i = 0; i < 20; ++i) {
        list += (list.empty() ? "" : ";") + all[i].code + "." + all[i].exchange;
    }
    // SetMaxAnswerBytesForTest is static, so the cap applies to every session. The destructor
    // restores 0 even when an ASSERT leaves the test early.
    struct Reset {
        ~Reset() { fixapi::CFixSession::SetMaxAnswerBytesForTest(0); }
    } reset;
    for (bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "compressed" : "plain");
        m_front->SetCompressAnswers(zip);
        // Room for a few rows only.
        fixapi::CFixSession::SetMaxAnswerBytesForTest(6 * 1024);
        HANDLE_SESSION s = QueryRequest(c, list);
        const auto start = std::chrono::steady_clock::now();
        Fix_Run(s);
        // Under five seconds shows that the request failed once the answer outgrew the cap, rather
        // than by a timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(Fix_GetCode(s), fixapi::kCodeAnswerTooLarge) << ErrMsg(s);
        EXPECT_EQ(ErrMsg(s), "answer too large");
        // The failed request holds no rows.
        EXPECT_EQ(Fix_GetCount(s), 0);
        Fix_ReleaseSession(s);

        // Zero lifts the test cap again, and the same query then returns all 20 rows.
        fixapi::CFixSession::SetMaxAnswerBytesForTest(0);
        s = QueryRequest(c, list);
        EXPECT_TRUE(Fix_Run(s));
        EXPECT_EQ(Fix_GetCode(s), 0) << ErrMsg(s);
        EXPECT_EQ(Fix_GetCount(s), 20);
        Fix_ReleaseSession(s);
    }
    EXPECT_NE(CommLogText().find("recv ans too large, request failed."), std::string::npos);
}

TEST_F(FrontTest, UninitializeCountsUsersAndClosesListedConnections) {
    StartFront();
    // Returns false for a second call, yet it counts one more user, which the next
    // Fix_Uninitialize takes away.
    EXPECT_FALSE(Fix_Initialize());  // a second user
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    EXPECT_TRUE(Fix_Uninitialize());  // one user left: the connection still works
    HANDLE_SESSION s = LoginRequest(c, fixit::kAccount, fixit::kPassword);
    EXPECT_TRUE(Fix_Run(s));
    EXPECT_EQ(Fix_GetCode(s), 0);
    Fix_ReleaseSession(s);
    // The connection stays listed because one user is still left.
    EXPECT_EQ(fixapi::GData::Get()->GetConnectionCount(), 1u);
    // The simulator's buffers belong to the base runtime, so it stops first;
    // the last user then closes the listed connection.
    m_front->Stop();
    EXPECT_TRUE(Fix_Uninitialize());
    // The last user's Fix_Uninitialize removed the global data along with the connection it
    // listed.
    EXPECT_EQ(fixapi::GData::Get(), nullptr);
    // The connection is already gone, so it is dropped from the fixture's list, and the flag
    // records that the runtime is already uninitialized.
    m_conns.clear();
    m_uninitialized = true;
}

// Counts connection events of one kind.
struct EventCount {
    std::atomic<int> connected{0};
    std::atomic<int> down{0};
};

// user is the EventCount passed to Fix_SetConnEvent. Event 0 counts as connected and any other
// event as down.
void CountEvents(HANDLE_CONN, int64_t ev, void* user) {
    auto* e = static_cast<EventCount*>(user);
    (ev == 0 ? e->connected : e->down).fetch_add(1);
}

TEST_F(FrontTest, CloseInsideTheDownEventFreesTheConnectionAfterItsLoop) {
    StartFront();
    const int64_t live = fixapi::CFixConn::LiveCount();
    // Not kept by the fixture: the callback closes it.
    HANDLE_CONN c = Fix_Connect(Addr("127.0.0.1@%d/TCP").c_str(), "", "", 5);
    ASSERT_NE(c, nullptr) << LastError();
    // Static for the same reason as the waiter above: the callback must be a lambda with no
    // captures.
    static std::atomic<int> downs{0};
    downs = 0;
    ASSERT_TRUE(Fix_SetConnEvent(
        c,
        [](HANDLE_CONN h, int64_t ev, void*) {
            if (ev != 1) return;
            downs.fetch_add(1);
            EXPECT_TRUE(Fix_Close(h));  // on the connection's own receive thread
        },
        nullptr));
    m_front->SetFault({"QE0053", Fault::kDrop, 0});
    HANDLE_SESSION s = QueryRequest(c, ThreeStocks());
    EXPECT_TRUE(Fix_AsyncRun(s));
    // The object is deleted once its receive loop has returned.
    EXPECT_TRUE(fixit::WaitFor([&] { return fixapi::CFixConn::LiveCount() == live; }, 5000));
    EXPECT_EQ(downs.load(), 1);
    EXPECT_EQ(Fix_GetCode(s), -505);
    // The close also removes the connection from the global list.
    EXPECT_EQ(fixapi::GData::Get()->GetConnectionCount(), 0u);
    Fix_ReleaseSession(s);
}

TEST_F(FrontTest, CallbackExceptionsOnTheReceiveThreadAreCaughtAndLogged) {
    StartFront();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    ASSERT_TRUE(Fix_SetConnEvent(
        c,
        [](HANDLE_CONN, int64_t ev, void*) {
            // Throws only on the down event (1), after the QE0053 fault has dropped the
            // connection.
            if (ev == 1) throw std::runtime_error("event boom");
        },
        nullptr));
    m_front->SetFault({"QE0053", Fault::kDrop, 0});
    HANDLE_SESSION s = QueryRequest(c, ThreeStocks());
    ASSERT_TRUE(Fix_SetReplyCallback(
        s, [](HANDLE_CONN, HANDLE_SESSION, int64_t) { throw std::runtime_error("reply boom"); }));
    EXPECT_TRUE(Fix_AsyncRun(s));
    const char* event_line = "connect event callback threw an exception. event:1, what:event boom";
    const char* reply_line = "reply callback threw an exception: reply boom";
    EXPECT_TRUE(fixit::WaitFor(
        [&] {
            const std::string log = CommLogText();
            return log.find(event_line) != std::string::npos &&
                   log.find(reply_line) != std::string::npos;
        },
        5000))
        << CommLogText();
    // The reply callback threw, yet the request still holds the connection-lost code.
    EXPECT_EQ(Fix_GetCode(s), -505);
    Fix_ReleaseSession(s);
    // Still consistent: it reconnects and answers like any other.
    m_front->ClearFaults();
    // Once the faults are cleared, the same handle connects and authenticates again by itself.
    ASSERT_TRUE(fixit::WaitFor([&] { return fixapi::ToConn(c)->IsAuthenticated(); }, 5000));
    HANDLE_SESSION login = LoginRequest(c, fixit::kAccount, fixit::kPassword);
    EXPECT_TRUE(Fix_Run(login));
    EXPECT_EQ(Fix_GetCode(login), 0);
    Fix_ReleaseSession(login);
}

TEST_F(FrontTest, ClosingOnPurposeIsNotReportedAsALoss) {
    StartFront();
    EventCount events;
    for (int i = 0; i < 5; ++i) {
        HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
        ASSERT_NE(c, nullptr) << LastError();
        ASSERT_TRUE(Fix_SetConnEvent(c, &CountEvents, &events));
        Close(c);
    }
    // A deliberate Close moves through "closing" to "closed" and raises no down event.
    EXPECT_EQ(events.down.load(), 0);
    EXPECT_NE(CommLogText().find("conn state change. from:closing, to:closed."), std::string::npos);
}

TEST_F(FrontTest, CloseWakesAWaitingRunAndFailsPendingAsyncRequests) {
    StartFront();
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    m_front->SetFault({"QE0053", Fault::kWithhold, 0});
    const int64_t before = m_front->Stats().requests;
    HANDLE_SESSION async = QueryRequest(c, ThreeStocks());
    ReplyWaiter w;
    Fix_SetSessData(async, &w);
    ASSERT_TRUE(Fix_SetReplyCallback(async, &OnReply));
    ASSERT_TRUE(Fix_AsyncRun(async));
    HANDLE_SESSION sync = QueryRequest(c, ThreeStocks());
    // Zero means no limit, so this wait can only end through the Close below.
    Sess(sync)->SetTimeout(0);  // no limit: only the close can end this wait
    bool run_result = false;
    std::thread caller([&] { run_result = Fix_Run(sync); });
    // Both requests are with the server, which keeps them unanswered.
    ASSERT_TRUE(fixit::WaitFor([&] { return m_front->Stats().requests == before + 2; }));
    Close(c);
    caller.join();
    // Fix_Run returns true for a request that ended, even though it failed.
    EXPECT_TRUE(run_result);  // complete, failed
    EXPECT_EQ(Fix_GetCode(sync), -505);
    EXPECT_EQ(ErrMsg(sync), "connect reset by server");
    // The pending asynchronous request gets exactly one callback with the same failure.
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.code, -505);
    EXPECT_EQ(w.text, "connect reset by server");
    Fix_ReleaseSession(sync);
    Fix_ReleaseSession(async);
}

TEST_F(FrontTest, SynchronousModeServesSeveralCallerThreadsAtOnce) {
    StartFront();
    Fix_SetOption("fixapi-sync", "on");
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    const std::string list = ThreeStocks();
    std::atomic<int> good{0};
    auto caller = [&] {
        for (int i = 0; i < 20; ++i) {
            HANDLE_SESSION s = QueryRequest(c, list);
            // A request counts only when the run succeeds with code 0 and three rows; two threads
            // times 20 must give 40, so no answer went to the wrong caller.
            if (Fix_Run(s) && Fix_GetCode(s) == 0 && Fix_GetCount(s) == 3) good.fetch_add(1);
            Fix_ReleaseSession(s);
        }
    };
    std::thread a(caller);
    std::thread b(caller);
    a.join();
    b.join();
    EXPECT_EQ(good.load(), 40);
}

}  // namespace

TEST_F(FrontTest, ServerVanishingInTheHandshakeFailsTheConnectAndLeavesNothing) {
    StartFront();
    // Warm up once, so the process-wide threads (watchdog) already exist.
    HANDLE_CONN warm = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(warm, nullptr) << LastError();
    Close(warm);
    // Measured after the warm-up, so threads that stay for the whole process are not taken for
    // leaks.
    const int64_t threads_before = fixit::CountThreads();
    const int64_t fds_before = fixit::CountFds();
    // The drop fault is applied to each handshake step in turn.
    for (const char* func : {"9", "16"}) {  // key request, key login
        m_front->SetFault({func, Fault::kDrop, 0});
        EXPECT_EQ(Connect(Addr("127.0.0.1@%d/TCP")), nullptr) << func;
        EXPECT_FALSE(LastError().empty()) << func;
        // kNone clears that function's fault before the next step is tested.
        m_front->SetFault({func, Fault::kNone, 0});
        // Polled, because the failed connect's thread and socket may be released only after
        // Connect has returned.
        EXPECT_TRUE(fixit::WaitFor([&] { return fixit::CountThreads() <= threads_before; }))
            << func << ": " << fixit::CountThreads() << " vs " << threads_before;
        EXPECT_TRUE(fixit::WaitFor([&] { return fixit::CountFds() <= fds_before; }))
            << func << ": " << fixit::CountFds() << " vs " << fds_before;
    }
    // The client is not wedged: the next connect authenticates.
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    Close(c);
}
