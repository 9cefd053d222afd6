// Address parsing and selection, the receive path's refusals and dispatch
// (fed by a raw loopback peer), the connection-down handling, the waiting
// map and the connection's cipher.
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fix_test_util.h"
#include "fixapi/fix_auth.h"
#include "fixapi/fix_conn.h"
#include "fixapi/fix_session.h"
#include "qzcom/crypto/crypto_bf.h"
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
        // The port is decimal digits only, 1 to 65535: nothing trailing, no
        // wrap-around of large numbers.
        {"127.0.0.1@9000x/TCP", false, "", 0, AddrFamily::kNone, ""},
        {"127.0.0.1@4294976296/TCP", false, "", 0, AddrFamily::kNone, ""},
        {"127.0.0.1@65536/TCP", false, "", 0, AddrFamily::kNone, ""},
        {"127.0.0.1@-1/TCP", false, "", 0, AddrFamily::kNone, ""},
        {"127.0.0.1@/TCP", false, "", 0, AddrFamily::kNone, ""},
        {"127.0.0.1@65535/TCP", true, "127.0.0.1", 65535, AddrFamily::kTcp, ""},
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
        ASSERT_TRUE(
            m_conn.Transport().Open("127.0.0.1", m_peer.Port(), qzbaselib::CAComm::kTypeTcp4));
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
    // Reads one request from the peer and answers it as an accepted
    // subscription with the id S1; false once the peer is closed.
    bool AnswerSubscription() {
        const std::string req = m_peer.ReadPacket();
        if (req.empty()) return false;
        AnswerDef a;
        a.pkid = qzbaselib::HeadGetPacketId(req.data());
        a.end = true;
        a.code = 0;
        a.items = {{507, "0"}, {508, "ok"}, {384, "S1"}, {246, "r1"}};
        return m_peer.Write(fixtest::MakeAnswerBytes(a));
    }
    fixtest::RawPeer m_peer;
    CFixConn m_conn;
};

TEST_F(RecvTest, InvalidLengthsCloseTheSocket) {
    // 0, below the header size (the body length would be negative), above the maximum.
    const uint32_t lens[] = {0, 5, 27, 838860801u};
    for (uint32_t len : lens) {
        if (m_conn.GetSocket() < 0) {
            ASSERT_TRUE(
                m_conn.Transport().Open("127.0.0.1", m_peer.Port(), qzbaselib::CAComm::kTypeTcp4));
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

// Waits until `bytes` bytes are queued on the client's socket, so that the
// next receive takes them all at once.
bool WaitQueued(int fd, int bytes) {
    for (int i = 0; i < 500; ++i) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= bytes) return true;
        pollfd p{fd, POLLIN, 10};
        poll(&p, 1, 10);
    }
    return false;
}

TEST_F(RecvTest, PacketsOfOneReceiveAreDispatchedInOrderUpToABrokenOne) {
    // Three answers and then, in the same receive, a packet the client must
    // refuse (bad length, or the peer gone inside the next header or body):
    // the answers complete their sessions, then the refusal as for a packet
    // read on its own.
    struct Case {
        std::string tail;
        bool close_peer;
        std::string line;
    } cases[] = {
        {Header(5), false, "recv packet size invaild. socket:"},
        {Header(838860801u), false, ", len:838860801, max:838860800."},
        {Header(60).substr(0, 10), true, "connect down, failed to recv head data, socket:"},
        {Header(60) + "0123", true, "connect down. failed to recv body data. socket:"},
    };
    for (const Case& c : cases) {
        if (m_conn.GetSocket() < 0) {
            ASSERT_TRUE(
                m_conn.Transport().Open("127.0.0.1", m_peer.Port(), qzbaselib::CAComm::kTypeTcp4));
            ASSERT_GE(m_peer.Accept(), 0);
        }
        std::vector<fixapi::SessRef> sessions;
        std::string run;
        for (uint32_t id = 61; id <= 63; ++id) {
            fixapi::SessRef s(m_conn.AllocateSession().release());
            s->CreateReq("QE0054");
            s->SetPacketId(id);
            m_conn.AddWaitingSession(s.get());
            sessions.push_back(std::move(s));
            AnswerDef a;
            a.pkid = id;
            a.end = true;
            a.items = {{4211, std::to_string(id)}};
            run += fixtest::MakeAnswerBytes(a);
        }
        run += c.tail;
        ASSERT_TRUE(m_peer.Write(run));
        ASSERT_TRUE(WaitQueued(m_conn.GetSocket(), static_cast<int>(run.size())));
        if (c.close_peer) m_peer.CloseClient();
        for (size_t i = 0; i < sessions.size(); ++i) {
            // Packets still read ahead are no sign of a lost connection,
            // even with the peer's close queued behind them.
            EXPECT_FALSE(m_conn.IsConnectDown()) << c.line << " " << i;
            EXPECT_TRUE(m_conn.RecvPacket()) << c.line << " " << i;
            EXPECT_TRUE(sessions[i]->IsComplete()) << c.line << " " << i;
            EXPECT_EQ(sessions[i]->GetLong(4211, 0), 61 + static_cast<int64_t>(i));
        }
        EXPECT_FALSE(m_conn.RecvPacket()) << c.line;
        EXPECT_LT(m_conn.GetSocket(), 0) << c.line;
        EXPECT_TRUE(m_conn.IsConnectDown());
        EXPECT_NE(CommLogText().find(c.line), std::string::npos) << c.line;
    }
    // The peer's close inside a header reports the bytes of it that came.
    EXPECT_NE(CommLogText().find("had_recv_size:10 socket:"), std::string::npos);
}

TEST_F(RecvTest, ANewSocketStartsWithNothingReadAhead) {
    // An answer and half of the next one are read ahead, then the connection
    // is closed and opened again: the half packet is not taken for the start
    // of the new stream.
    fixapi::SessRef s(m_conn.AllocateSession().release());
    s->CreateReq("QE0054");
    s->SetPacketId(71);
    m_conn.AddWaitingSession(s.get());
    AnswerDef a;
    a.pkid = 71;
    a.end = true;
    const std::string answer = fixtest::MakeAnswerBytes(a);
    const std::string run = answer + answer.substr(0, answer.size() / 2);
    ASSERT_TRUE(m_peer.Write(run));
    ASSERT_TRUE(WaitQueued(m_conn.GetSocket(), static_cast<int>(run.size())));
    ASSERT_TRUE(m_conn.RecvPacket());
    EXPECT_TRUE(s->IsComplete());
    m_conn.Transport().Close();
    ASSERT_TRUE(m_conn.Transport().Open("127.0.0.1", m_peer.Port(), qzbaselib::CAComm::kTypeTcp4));
    ASSERT_GE(m_peer.Accept(), 0);
    fixapi::SessRef s2(m_conn.AllocateSession().release());
    s2->CreateReq("QE0054");
    s2->SetPacketId(72);
    m_conn.AddWaitingSession(s2.get());
    a.pkid = 72;
    a.items = {{4211, "72"}};
    ASSERT_TRUE(m_peer.Write(fixtest::MakeAnswerBytes(a)));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_TRUE(s2->IsComplete());
    EXPECT_EQ(s2->GetLong(4211, 0), 72);
    EXPECT_GE(m_conn.GetSocket(), 0);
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
    fixapi::CFixSession* s = m_conn.AllocateSession().release();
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
    fixapi::CFixSession* s = m_conn.AllocateSession().release();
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

// A request sent by a session of the test connection (forced: the raw peer
// runs no handshake).
fixapi::SessRef SentRequestSession(CFixConn& conn, int64_t timeout_ms) {
    fixapi::SessRef s(conn.AllocateSession().release());
    s->CreateReq("QE0053");
    s->SetForceSend(true);
    s->SetTimeoutMsForTest(timeout_ms);
    return s;
}

AnswerDef RowAnswer(uint64_t pkid, const std::string& value) {
    AnswerDef a;
    a.pkid = pkid;
    a.end = true;
    a.code = 0;
    a.items = {{507, "0"}, {508, "ok"}, {48, value}};
    return a;
}

TEST_F(RecvTest, LateAnswerOfATimedOutRequestIsNotTakenForTheNextOne) {
    ASSERT_TRUE(m_conn.StartReceiveThread());
    fixapi::SessRef s = SentRequestSession(m_conn, 50);
    EXPECT_FALSE(s->Run());
    ASSERT_EQ(s->GetCode(), -513);
    const uint64_t stale = static_cast<uint64_t>(s->GetPacketId());
    // The session is reused; the server answers the old request late,
    // while the session waits for its new one.
    s->CreateReq("QE0053");
    s->SetTimeoutMsForTest(10000);
    std::thread peer([&] {
        m_peer.ReadPacket();  // the timed-out request
        m_peer.ReadPacket();  // the new one: the session waits for it now
        m_peer.Write(fixtest::MakeAnswerBytes(RowAnswer(stale, "stale")));
        m_peer.Write(fixtest::MakeAnswerBytes(RowAnswer(stale + 1, "fresh")));
    });
    EXPECT_TRUE(s->Run());
    peer.join();
    EXPECT_EQ(static_cast<uint64_t>(s->GetPacketId()), stale + 1);
    EXPECT_EQ(s->GetItem(48, 0), "fresh");
}

TEST_F(RecvTest, TimedOutRequestLeavesTheWaitingMap) {
    fixapi::SessRef s = SentRequestSession(m_conn, 20);
    EXPECT_FALSE(s->Run());
    EXPECT_EQ(s->GetCode(), -513);
    EXPECT_EQ(m_conn.GetWaitingCount(), 0u);
}

TEST_F(RecvTest, TimeoutAndConnectionDownDoNotRaceOnTheResult) {
    fixapi::SessRef s = SentRequestSession(m_conn, 20);
    // The caller's wait ends while the receive thread's failure path runs;
    // the flag orders nothing (relaxed), so a shared unguarded field would
    // show as a race, and a stale entry would be failed after the timeout.
    std::atomic<bool> timed_out{false};
    std::thread caller([&] {
        s->Run();
        timed_out.store(true, std::memory_order_relaxed);
    });
    while (!timed_out.load(std::memory_order_relaxed)) std::this_thread::yield();
    m_conn.HandleConnectDown();
    caller.join();
    EXPECT_EQ(s->GetCode(), -513);
    EXPECT_EQ(s->GetErrMsg(), "sess more failed, wait for reply timeout, func:[QE0053]");
}

TEST_F(RecvTest, LivenessCheckReportsAServerCloseOnceAndClosesTheSocket) {
    std::atomic<int> downs{0};
    m_conn.SetConnEvent(
        [](HANDLE_CONN, int64_t ev, void* user) {
            if (ev == 1) static_cast<std::atomic<int>*>(user)->fetch_add(1);
        },
        &downs);
    m_peer.CloseClient();
    pollfd p{m_conn.GetSocket(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);  // the peer's close has arrived
    // Three passes of the receive loop's liveness step.
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(m_conn.IsConnectDown());
        m_conn.HandleConnectDown();
    }
    EXPECT_EQ(downs.load(), 1);
    EXPECT_LT(m_conn.GetSocket(), 0);
    EXPECT_EQ(m_conn.GetState(), fixapi::ConnState::kDown);
    const std::string log = CommLogText();
    size_t lines = 0;
    for (size_t at = log.find("connect down. socket:"); at != std::string::npos;
         at = log.find("connect down. socket:", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u);
    EXPECT_NE(log.find("conn state change. from:ready, to:down."), std::string::npos);
}

TEST_F(RecvTest, UndecipherableAnswerFailsItsSessionAtOnce) {
    static int replies = 0;
    replies = 0;
    fixapi::SessRef s(m_conn.AllocateSession().release());
    s->CreateReq("QE0053");
    s->SetReplyCallback([](HANDLE_CONN, HANDLE_SESSION, int64_t end) { replies += end; });
    s->SetPacketId(5);
    m_conn.AddWaitingSession(s.get());
    AnswerDef a;
    a.pkid = 5;
    a.end = true;
    std::string enc = fixtest::MakeAnswerBytes(a);
    qzbaselib::HeadSetEnc(enc.data(), qzbaselib::kEncCipher);  // no cipher is installed
    ASSERT_TRUE(m_peer.Write(enc));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_TRUE(s->IsComplete());
    EXPECT_EQ(s->GetCode(), fixapi::kCodeBadAnswer);
    EXPECT_EQ(s->GetErrMsg(), "failed to decrypt answer packet");
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(m_conn.GetWaitingCount(), 0u);
}

TEST_F(RecvTest, CompressedAnswerOverSeveralPacketsCompletesWithTheLast) {
    fixapi::SessRef s(m_conn.AllocateSession().release());
    s->CreateReq("QE0053");
    s->SetPacketId(7);
    m_conn.AddWaitingSession(s.get());
    AnswerDef row;
    row.code = 0;
    auto data_row = [&](const char* v) {
        row.items = {{48, v}};
        return fixtest::MakeAnswerBytes(row);
    };
    AnswerDef last;
    last.end = true;
    last.code = 0;
    last.items = {{507, "0"}, {508, "ok"}};
    ASSERT_TRUE(m_peer.Write(
        fixtest::MakeCompressedAnswer(7, false, data_row("600000") + data_row("000001"))));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_FALSE(s->IsComplete());
    EXPECT_FALSE(s->TakeAnswerSignalForTest());  // a waiting Run is not woken yet
    ASSERT_TRUE(m_peer.Write(fixtest::MakeCompressedAnswer(
        7, true, data_row("000002") + fixtest::MakeAnswerBytes(last))));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_TRUE(s->IsComplete());
    EXPECT_TRUE(s->TakeAnswerSignalForTest());
    EXPECT_EQ(s->GetCount(), 3);
    EXPECT_EQ(s->GetItem(48, 2), "000002");
    EXPECT_EQ(s->GetCode(), 0);
}

TEST_F(RecvTest, UndecodableCompressedPacketEndsTheRequestOnce) {
    static int replies = 0;
    replies = 0;
    fixapi::SessRef s(m_conn.AllocateSession().release());
    s->CreateReq("QE0053");
    s->SetReplyCallback([](HANDLE_CONN, HANDLE_SESSION, int64_t end) { replies += end; });
    s->SetPacketId(8);
    m_conn.AddWaitingSession(s.get());
    AnswerDef last;
    last.end = true;
    last.code = 0;
    last.items = {{507, "0"}, {508, "ok"}};
    // The first of two outer packets is not zlib data; the second is fine.
    ASSERT_TRUE(m_peer.Write(fixtest::MakeCompressedAnswer(8, false, "not zlib data", false)));
    ASSERT_TRUE(
        m_peer.Write(fixtest::MakeCompressedAnswer(8, true, fixtest::MakeAnswerBytes(last))));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_EQ(s->GetCode(), -506);
    EXPECT_EQ(s->GetErrMsg(), "failed uncompress answer packet");
    EXPECT_EQ(s->GetCount(), 0);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(m_conn.GetWaitingCount(), 0u);
}

TEST_F(RecvTest, WaitingMapMatchesThePacketIdAsTheWireCarriesIt) {
    // After 2^32 requests the counter no longer fits the header's 32 bits.
    fixapi::SessRef s(m_conn.AllocateSession().release());
    s->CreateReq("QE0053");
    s->SetPacketId((int64_t{1} << 32) + 41);
    m_conn.AddWaitingSession(s.get());
    ASSERT_TRUE(m_peer.Write(fixtest::MakeAnswerBytes(RowAnswer(41, "wrapped"))));
    EXPECT_TRUE(m_conn.RecvPacket());
    EXPECT_TRUE(s->IsComplete());
    EXPECT_EQ(s->GetItem(48, 0), "wrapped");
    EXPECT_EQ(m_conn.GetWaitingCount(), 0u);
}

TEST_F(RecvTest, AConnectionKeepsOnlyTheCipherInUse) {
    for (int i = 0; i < 3; ++i) {
        auto cipher = std::make_unique<qzbaselib::CCryptoBF>();
        ASSERT_TRUE(cipher->GenerateKey());
        m_conn.InstallCipher(std::move(cipher), true);
    }
    EXPECT_EQ(m_conn.GetRetainedCipherCount(), 1u);
    m_conn.DiscardCipher();
    EXPECT_EQ(m_conn.GetRetainedCipherCount(), 0u);
}

// A push packet as the server builds it: header type 3, body of items.
// With flag_only the body goes as it is under the compressed flag.
std::string PushBytes(const std::string& body, uint8_t def = 0, uint8_t mark = 0,
                      bool compress = false, bool flag_only = false) {
    const std::string payload = compress && !flag_only ? fixtest::Compress(body) : body;
    std::string h(qzbaselib::kPacketHeadSize, '\0');
    qzbaselib::HeadSetType(h.data(), 3);
    qzbaselib::HeadSetDef(h.data(), def);
    qzbaselib::HeadSetMark(h.data(), mark);
    qzbaselib::HeadSetEnc(h.data(), compress ? qzbaselib::kEncCompressed : 0);
    qzbaselib::HeadSetLen(h.data(),
                          static_cast<uint32_t>(qzbaselib::kPacketHeadSize + payload.size()));
    return h + payload;
}

std::string PushBody(const std::string& subs_item, const std::string& record,
                     const std::string& func = "100088") {
    return "8=\x01"
           "35=" +
           func + "\x01" + subs_item + "95=" + std::to_string(record.size()) +
           "\x01"
           "96=" +
           record + "\x01";
}

TEST_F(RecvTest, PushesOnlyReachTheirSubscriptionAndBadOnesAreDroppedWithALogLine) {
    ASSERT_TRUE(m_conn.StartReceiveThread());
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<int, std::string>> calls;  // push type, row 0 raw data
    } seen;
    fixapi::SessRef s(m_conn.AllocateSession().release());
    s->CreateReq("100088");
    s->SetForceSend(true);
    std::thread peer([&] { AnswerSubscription(); });
    ASSERT_TRUE(s->Subscribe(
        7,
        [](HANDLE_CONN, HANDLE_SESSION h, int64_t subs, void* user) {
            auto* seen = static_cast<Seen*>(user);
            char buf[64];
            int size = sizeof buf;
            const bool raw = Fix_GetItemBuf(h, buf, &size, 0);
            std::lock_guard<std::mutex> guard(seen->m);
            seen->calls.emplace_back(Fix_GetPubType(h) + static_cast<int>(subs - 7) * 100,
                                     raw ? std::string(buf, static_cast<size_t>(size)) : "");
            seen->cv.notify_all();
            return true;
        },
        &seen, false));
    peer.join();
    EXPECT_EQ(m_conn.GetSubscriptionCount(), 1u);
    EXPECT_EQ(s->GetRoute(), "r1");

    std::string big(30000, 'x');  // inflates beyond the 20,480 bytes of room
    const std::string bad[] = {
        PushBytes(PushBody("384=S9\x01", "unknown")),
        PushBytes(PushBody("", "no id")),
        PushBytes(PushBody("384=\x01", "empty id")),
        PushBytes("not zlib data", 0, 0, true, true),
        PushBytes(PushBody("384=S1\x01", big), 0, 0, true),
        PushBytes(PushBody("384=S1\x01", "struct"), 0, qzbaselib::kMarkStruct),
        PushBytes(PushBody("384=S1\x01", "", "15"), qzbaselib::kDefSys),
    };
    for (const std::string& p : bad) ASSERT_TRUE(m_peer.Write(p));
    ASSERT_TRUE(m_peer.Write(PushBytes(PushBody("384=S1\x01", "rec-1"))));
    ASSERT_TRUE(m_peer.Write(PushBytes(PushBody("384=S1\x01", "rec-2"), 0, 0, true)));
    {
        std::unique_lock<std::mutex> lock(seen.m);
        ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return seen.calls.size() >= 2; }));
        ASSERT_EQ(seen.calls.size(), 2u);  // the bad ones, read before, reached nobody
        EXPECT_EQ(seen.calls[0], std::make_pair(FIX_PUB_TYPE_DATA, std::string("rec-1")));
        EXPECT_EQ(seen.calls[1], std::make_pair(FIX_PUB_TYPE_DATA, std::string("rec-2")));
    }
    const std::string log = CommLogText();
    EXPECT_NE(log.find("recv publish packet without subs id, dropped"), std::string::npos);
    EXPECT_NE(log.find("recv publish packet uncompress failed, packet dropped."),
              std::string::npos);
    // zlib's codes: bad data, and output that does not fit.
    EXPECT_NE(log.find("zlib:-3, socket:"), std::string::npos);
    EXPECT_NE(log.find("zlib:-5, socket:"), std::string::npos);
    EXPECT_NE(log.find("recv struct publish packet, no handler, dropped"), std::string::npos);
    EXPECT_NE(log.find("successfully subscribe, handle:7, id:S1"), std::string::npos);
    EXPECT_EQ(m_conn.GetSubscriptionCount(), 1u);  // the system push of function 15 changed nothing
}

TEST_F(RecvTest, EachPushStartsFromAFreshSessionWhateverTheCallbackDidBefore) {
    ASSERT_TRUE(m_conn.StartReceiveThread());
    ASSERT_TRUE(Fix_SetDefaultInfo("op-1", "ch", "br", "dbr"));
    // What each data push saw on its session before the callback's own
    // actions (chosen by the record: "dirty" leaves data, text, a reply
    // callback and a result behind; "req" builds and sends a request).
    struct Seen {
        std::string peeked, copied;
        int64_t count = 0, code = 0;
        void* data = nullptr;
        std::string text;
        bool sent = false;
    };
    struct Pushes {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Seen> seen;
    } pushes;
    fixapi::SessRef s(m_conn.AllocateSession().release());
    s->CreateReq("100088");
    s->SetForceSend(true);
    std::thread peer([&] { AnswerSubscription(); });
    ASSERT_TRUE(s->Subscribe(
        7,
        [](HANDLE_CONN, HANDLE_SESSION h, int64_t, void* user) {
            auto* pushes = static_cast<Pushes*>(user);
            Seen seen;
            const char* data = nullptr;
            int size = 0;
            if (Fix_PeekItemBuf(h, &data, &size, 0)) seen.peeked.assign(data, size);
            char buf[64];
            size = sizeof buf;
            if (Fix_GetItemBuf(h, buf, &size, 0)) seen.copied.assign(buf, size);
            seen.count = Fix_GetCount(h);
            seen.code = Fix_GetCode(h);
            seen.data = Fix_GetSessData(h);
            size = sizeof buf;
            if (Fix_GetSessText(h, buf, &size)) seen.text = buf;
            std::lock_guard<std::mutex> guard(pushes->m);
            if (seen.peeked == "dirty") {
                Fix_SetSessData(h, pushes);
                Fix_SetSessText(h, "left behind");
                Fix_SetReplyCallback(h, [](HANDLE_CONN, HANDLE_SESSION, int64_t) {});
                Fix_Unsubscribe(h, 999);  // fails: a result on the session
            } else if (seen.peeked == "req") {
                seen.sent = Fix_CreateReq(h, "QE0099") && Fix_AsyncRun(h);
            }
            pushes->seen.push_back(seen);
            pushes->cv.notify_all();
            return true;
        },
        &pushes, false));
    peer.join();
    auto push_and_wait = [&](const std::string& record) {
        std::unique_lock<std::mutex> lock(pushes.m);
        const size_t before = pushes.seen.size();
        EXPECT_TRUE(m_peer.Write(PushBytes(PushBody("384=S1\x01", record))));
        return pushes.cv.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return pushes.seen.size() > before; });
    };
    ASSERT_TRUE(push_and_wait("keep"));
    ASSERT_TRUE(push_and_wait("dirty"));
    ASSERT_TRUE(push_and_wait("keep"));
    {
        // Under the callback's lock, so the receive thread sees the change.
        std::lock_guard<std::mutex> guard(pushes.m);
        ASSERT_TRUE(Fix_SetDefaultInfo("op-2", "ch", "br", "dbr"));
    }
    ASSERT_TRUE(push_and_wait("req"));
    ASSERT_TRUE(push_and_wait("last"));

    const char* records[] = {"keep", "dirty", "keep", "req", "last"};
    std::lock_guard<std::mutex> guard(pushes.m);
    ASSERT_EQ(pushes.seen.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Seen& seen = pushes.seen[i];
        EXPECT_EQ(seen.peeked, records[i]);
        EXPECT_EQ(seen.copied, records[i]);
        EXPECT_EQ(seen.count, 1);
        EXPECT_EQ(seen.code, fixapi::kCodeInit);
        EXPECT_EQ(seen.data, nullptr);
        EXPECT_EQ(seen.text, "");
    }
    // A request built on a push session carries the head defaults of the
    // moment, not those of when the session first carried a push.
    ASSERT_TRUE(pushes.seen[3].sent);
    const std::string req = m_peer.ReadPacket();
    EXPECT_NE(req.find("|op-2|"), std::string::npos);
    EXPECT_EQ(req.find("|op-1|"), std::string::npos);
}

TEST_F(RecvTest, UnsubscribeReturnsOnlyOnceThePushInProgressHasEnded) {
    ASSERT_TRUE(m_conn.StartReceiveThread());
    // The peer answers every request: subscriptions get the id S1.
    std::thread peer([&] {
        while (AnswerSubscription()) {
        }
    });
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false;
        std::atomic<bool> left{false};
    };
    // The callback stays until the unsubscribe has taken the subscription
    // out of the table, so the unsubscribe finds its push in progress and
    // waits for it; a lost wake-up leaves it waiting for ever.
    const FixPushCallback on_push = [](HANDLE_CONN conn, HANDLE_SESSION, int64_t, void* user) {
        auto* state = static_cast<State*>(user);
        {
            std::lock_guard<std::mutex> guard(state->m);
            state->inside = true;
            state->cv.notify_all();
        }
        while (fixapi::ToConn(conn)->GetSubscriptionCount() != 0) std::this_thread::yield();
        state->left.store(true);
        return true;
    };
    fixapi::SessRef other(m_conn.AllocateSession().release());
    for (int64_t handle = 1; handle <= 20; ++handle) {
        SCOPED_TRACE(handle);
        State state;
        fixapi::SessRef s(m_conn.AllocateSession().release());
        s->CreateReq("100088");
        ASSERT_TRUE(s->Subscribe(handle, on_push, &state, false));
        ASSERT_TRUE(m_peer.Write(PushBytes(PushBody("384=S1\x01", "rec"))));
        {
            std::unique_lock<std::mutex> lock(state.m);
            ASSERT_TRUE(
                state.cv.wait_for(lock, std::chrono::seconds(5), [&] { return state.inside; }));
        }
        EXPECT_TRUE(other->Unsubscribe(handle));
        EXPECT_TRUE(state.left.load());
    }
    m_conn.CloseConn();
    peer.join();
}

TEST_F(RecvTest, SubscribeAnswerWithoutAnIdFails) {
    ASSERT_TRUE(m_conn.StartReceiveThread());
    fixapi::SessRef s(m_conn.AllocateSession().release());
    s->CreateReq("100088");
    s->SetForceSend(true);
    std::thread peer([&] {
        const std::string req = m_peer.ReadPacket();
        AnswerDef a;  // answered, but without tag 384
        a.pkid = qzbaselib::HeadGetPacketId(req.data());
        a.end = true;
        a.items = {{246, "r1"}};
        m_peer.Write(fixtest::MakeAnswerBytes(a));
    });
    EXPECT_FALSE(s->Subscribe(
        3, [](HANDLE_CONN, HANDLE_SESSION, int64_t, void*) { return true; }, nullptr, false));
    peer.join();
    const std::string msg = s->GetErrMsg();
    EXPECT_EQ(msg.substr(msg.size() - std::strlen(". recv subsid is empty")),
              ". recv subsid is empty");
    EXPECT_EQ(m_conn.GetSubscriptionCount(), 0u);
    EXPECT_NE(CommLogText().find("failed to resubscribe, handle:3, id:, func:100088"),
              std::string::npos);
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
