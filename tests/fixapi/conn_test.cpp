// Address parsing and selection, the receive path's refusals and dispatch
// (fed by a raw loopback peer), and the connection-down handling.
#include <atomic>

#include "fix_test_util.h"
#include "fixapi/fix_auth.h"
#include "fixapi/fix_conn.h"
#include "fixapi/fix_session.h"
#include "qzcom/crypto/nonce_digest.h"

namespace {

using fixapi::AddrFamily;
using fixapi::CFixConn;
using fixtest::AnswerDef;

TEST(FixAddress, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        AddrFamily family;
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.1@9000/TCP", true, "127.0.0.1", 9000, AddrFamily::kTcp, ""},
        {"  127.0.0.1@9000/tcp ", true, "127.0.0.1", 9000, AddrFamily::kTcp, ""},
        {"::1@9001/TCP6", true, "::1", 9001, AddrFamily::kTcp6, ""},
        {"0a0b0c0d:000102030405/spx", true, "0A0B0C0D:000102030405", 0, AddrFamily::kSpx, ""},
        {"127.0.0.1:9000/TCP", false, "", 0, AddrFamily::kNone, ""},
        {"@9000/TCP", false, "", 0, AddrFamily::kNone, ""},
        {"127.0.0.1@9000", false, "", 0, AddrFamily::kNone, "link addr format invalid"},
        {"127.0.0.1@9000/UDP", false, "", 0, AddrFamily::kNone, "link addr format invalid"},
        {"", false, "", 0, AddrFamily::kNone, ""},
    };
    for (const Case& c : cases) {
        CFixConn conn;
        conn.SetAddressForTest(c.text);
        EXPECT_EQ(conn.ParseAddress(), c.ok) << c.text;
        EXPECT_EQ(conn.GetLastError(), c.error) << c.text;
        if (c.ok) {
            EXPECT_EQ(conn.GetHost(), c.host) << c.text;
            EXPECT_EQ(conn.GetPort(), c.port) << c.text;
            EXPECT_EQ(conn.GetFamily(), c.family) << c.text;
        }
    }
}

TEST(FixAddress, NextAddressRotatesAndAppendsNewEntries) {
    CFixConn conn;
    conn.NextAddress("a@1/TCP");
    conn.NextAddress("A@1/tcp");  // same entry, compared without case
    conn.NextAddress("b@2/TCP");
    ASSERT_EQ(conn.GetAddressList().size(), 2u);
    // After an explicit address the next selection starts at the first entry.
    const char* expected[] = {"a@1/TCP", "b@2/TCP", "a@1/TCP"};
    for (const char* e : expected) {
        conn.NextAddress("");
        EXPECT_EQ(conn.GetCurrentAddress(), e);
    }
}

// A connection whose socket is open to a raw peer (no handshake, no receive
// thread); the test calls RecvPacket itself.
class RecvTest : public fixtest::GlobalsTest {
protected:
    void SetUp() override {
        GlobalsTest::SetUp();
        ASSERT_TRUE(Fix_SetLogLevel(2));
        ASSERT_TRUE(m_conn.Open("127.0.0.1", m_peer.Port(), CFixConn::kTypeTcp4));
        ASSERT_GE(m_peer.Accept(), 0);
        // The states a real connect walks through up to ready.
        m_conn.Transition(fixapi::ConnState::kConnecting);
        m_conn.Transition(fixapi::ConnState::kAuthenticating);
        m_conn.MarkReady();
    }
    void TearDown() override {
        // Closing gives the last received packet back to the client's pools
        // before the globals (and the pools) go.
        m_conn.CloseConn();
        GlobalsTest::TearDown();
    }
    static std::string Header(uint32_t len) {
        std::string h(qzbaselib::kPacketHeadSize, '\0');
        qzbaselib::HeadSetLen(h.data(), len);
        return h;
    }
    fixtest::RawPeer m_peer;
    CFixConn m_conn;
};

TEST_F(RecvTest, InvalidLengthsCloseTheSocket) {
    // 0, below the header size (the body length would be negative), above the maximum.
    const uint32_t lens[] = {0, 5, 27, 838860801u};
    for (uint32_t len : lens) {
        if (m_conn.GetSocket() < 0) {
            ASSERT_TRUE(m_conn.Open("127.0.0.1", m_peer.Port(), CFixConn::kTypeTcp4));
            ASSERT_GE(m_peer.Accept(), 0);
        }
        ASSERT_TRUE(m_peer.Write(Header(len)));
        EXPECT_FALSE(m_conn.RecvPacket()) << len;
        EXPECT_LT(m_conn.GetSocket(), 0) << len;
        EXPECT_TRUE(m_conn.IsConnectDown());
        EXPECT_NE(CommLogText().find("recv packet size invaild. socket:"), std::string::npos);
        EXPECT_NE(CommLogText().find(", len:" + std::to_string(len) + ", max:838860800."),
                  std::string::npos)
            << len;
    }
}

TEST_F(RecvTest, PeerClosingReportsEventOne) {
    std::atomic<int> events{0};
    m_conn.SetConnEvent(
        [](HANDLE_CONN, int64_t ev, void* user) {
            if (ev == 1) static_cast<std::atomic<int>*>(user)->fetch_add(1);
        },
        &events);
    ASSERT_TRUE(m_peer.Write(Header(60).substr(0, 10)));
    m_peer.CloseClient();  // the peer vanishes inside a header
    EXPECT_FALSE(m_conn.RecvPacket());
    EXPECT_EQ(events.load(), 1);
    EXPECT_NE(CommLogText().find("connect down, failed to recv head data"), std::string::npos);
}

TEST_F(RecvTest, UnmatchedAnswerGoesToTheDefaultReplyCallbackOrIsDropped) {
    AnswerDef a;
    a.pkid = 777;
    a.end = true;
    a.code = 0;
    a.items = {{507, "0"}, {508, "late"}};
    ASSERT_TRUE(m_peer.Write(fixtest::MakeAnswerBytes(a)));
    EXPECT_TRUE(m_conn.RecvPacket());  // nobody waits, no default callback: dropped

    static std::string seen;
    static int calls = 0;
    seen.clear();
    calls = 0;
    ASSERT_TRUE(Fix_SetReplyCallback(nullptr, [](HANDLE_CONN, HANDLE_SESSION s, int64_t end) {
        char buf[32];
        int size = sizeof buf;
        seen = Fix_GetErrMsg(s, buf, &size);
        calls += static_cast<int>(end);
    }));
    ASSERT_TRUE(m_peer.Write(fixtest::MakeAnswerBytes(a)));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_EQ(calls, 1);  // called once, not again by the row's completion
    EXPECT_EQ(seen, "late");
}

TEST_F(RecvTest, AnswerCompletesTheWaitingSession) {
    fixapi::CFixSession* s = m_conn.AllocateSession();
    s->CreateReq("QE0054");
    s->SetPacketId(41);
    m_conn.AddWaitingSession(s);
    AnswerDef a;
    a.pkid = 41;
    a.end = true;
    a.code = 0;
    a.items = {{507, "0"}, {508, "ok"}, {4211, "20240315"}};
    ASSERT_TRUE(m_peer.Write(fixtest::MakeAnswerBytes(a)));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_TRUE(s->IsComplete());
    EXPECT_EQ(s->GetLong(4211, 0), 20240315);
    EXPECT_EQ(m_conn.GetWaitingCount(), 0u);  // the end packet removed the entry
    s->Release();
}

TEST_F(RecvTest, ServerRequestsAndUnreadableCipherTextAreDroppedWithALogLine) {
    qzbaselib::PacketOut req;
    req.SetHead("h");
    req.CreateHead("QX0001", -1);
    req.SetItem(386, "svc9");
    std::string bytes(req.GetBuffer()->GetData(), req.GetBuffer()->GetUsed());
    ASSERT_TRUE(m_peer.Write(bytes));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_NE(CommLogText().find("proc req failed, SvcId=svc9"), std::string::npos);

    // A system request is ignored silently.
    qzbaselib::HeadSetDef(bytes.data(), qzbaselib::kDefSys);
    ASSERT_TRUE(m_peer.Write(bytes));
    EXPECT_TRUE(m_conn.RecvPacket());

    // An enciphered answer while no cipher is installed.
    AnswerDef a;
    a.pkid = 5;
    a.end = true;
    std::string enc = fixtest::MakeAnswerBytes(a);
    qzbaselib::HeadSetEnc(enc.data(), qzbaselib::kEncCipher);
    ASSERT_TRUE(m_peer.Write(enc));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_NE(CommLogText().find("recv packet decrypt failed"), std::string::npos);
    EXPECT_GE(m_conn.GetSocket(), 0);  // the connection stays up
}

TEST_F(RecvTest, ConnectionDownFailsWaitingSessions) {
    static int replies = 0;
    replies = 0;
    fixapi::CFixSession* s = m_conn.AllocateSession();
    s->CreateReq("QE0053");
    s->SetReplyCallback([](HANDLE_CONN, HANDLE_SESSION, int64_t) { ++replies; });
    s->SetPacketId(9);
    m_conn.AddWaitingSession(s);
    m_conn.HandleConnectDown();
    EXPECT_TRUE(s->IsComplete());
    EXPECT_EQ(s->GetCode(), -505);
    EXPECT_EQ(s->GetErrMsg(), "connect reset by server");
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(m_conn.GetWaitingCount(), 0u);
    EXPECT_FALSE(m_conn.IsAuthenticated());
    s->Release();
}

TEST(FixAuthTexts, VersionDigits) {
    const struct {
        const char* version;
        const char* digits;
    } cases[] = {{"5.0.0.1", "5001"},
                 {"5.0", "5000"},
                 {"5.1.2.0", "5120"},
                 {"", "0000"},
                 {"5.1.68.0", "51680"}};
    for (const auto& c : cases) EXPECT_EQ(fixapi::CFixAuth::VersionDigits(c.version), c.digits);
}

TEST(FixAuthTexts, LoginListCleaningAndNonceDigest) {
    std::vector<std::string> items = {"us,er", "p=w\x01x", "", ""};
    const std::string list = fixapi::CFixAuth::JoinLoginList(items);
    EXPECT_EQ(list.rfind("us#er,p#wx,,,", 0), 0u);
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 25);
    // MD5 of "abc123abc123".
    EXPECT_EQ(qzbaselib::NonceDigest("abc123"), "7FF2AF0C05B01EC2456C6B143D48181A");
}

}  // namespace
