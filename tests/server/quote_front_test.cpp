// The quote front against a raw-socket client on loopback.
#include "quote_front.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "qzcom/packet/packet_head.h"
#include "raw_client.h"

namespace quotefront {
namespace {

using fronttest::Items;
using fronttest::Packet;
using fronttest::RawClient;

// Flag bits of the packet head's def byte; expected answers are compared as ORs of these.
constexpr uint8_t kAns = qzbaselib::kDefAns;
constexpr uint8_t kSys = qzbaselib::kDefSys;
constexpr uint8_t kEnd = qzbaselib::kDefEnd;
constexpr uint8_t kCode = qzbaselib::kDefCode;

// Each test gets a fresh front on loopback with 20 stocks and 6 options per exchange. Several
// counts below follow from this: 20 SH rows plus the code packet make 21, and the SH and SZ stocks
// plus the code packet make 41.
class QuoteFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        FrontOptions opt;
        // Both addresses use port 0, yet the tests reach either family through the one Port()
        // value. The IPv4 and IPv6 listeners must therefore end up on the same port.
        opt.listen = {"127.0.0.1:0", "[::1]:0"};
        opt.accounts = {{"1001", "123456"}, {"SOP2001", "pass word"}};
        opt.trading_date = 20240315;
        opt.universe.stocks_per_exchange = 20;
        opt.universe.options_per_exchange = 6;
        // Held by pointer so TearDown can stop it. StopAndDropEndConnections stops it too, so Stop
        // must tolerate a second call.
        m_front = std::make_unique<QuoteFront>(opt);
        std::string error;
        ASSERT_TRUE(m_front->Start(&error)) << error;
        m_port = m_front->Port();
    }
    void TearDown() override { m_front->Stop(); }

    // A connected client that finished the key exchange.
    void Ready(RawClient& c, bool with_cipher = true) {
        ASSERT_TRUE(c.Connect(m_port));
        std::string error;
        ASSERT_TRUE(c.Handshake(&error, with_cipher)) << error;
    }

    std::unique_ptr<QuoteFront> m_front;
    int m_port = 0;
};

TEST_F(QuoteFrontTest, KeyExchangeSwitchesBlowfishOnBothWays) {
    for (bool v6 : {false, true}) {
        RawClient c;
        ASSERT_TRUE(c.Connect(m_port, v6)) << "v6:" << v6;
        std::string error;
        ASSERT_TRUE(c.Handshake(&error)) << error;
        EXPECT_TRUE(c.CipherOn());
        EXPECT_EQ(c.Key().size(), 16u);
        EXPECT_FALSE(c.Token().empty());

        // Taken before the heartbeat so the heartbeat must add exactly one enciphered request.
        const int64_t encrypted_before = m_front->Stats().encrypted_requests;
        std::vector<Packet> answer;
        ASSERT_TRUE(c.Call("10", {}, answer, true));
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].def, kAns | kSys | kEnd | kCode);
        EXPECT_EQ(answer[0].Item(507), "0");
        EXPECT_EQ(answer[0].level, 1);
        EXPECT_TRUE(answer[0].enciphered);
        EXPECT_EQ(m_front->Stats().encrypted_requests, encrypted_before + 1);
    }
    // Two handshakes over IPv4 and IPv6 count two authentications and no token mismatch.
    EXPECT_EQ(m_front->Stats().token_mismatches, 0);
    EXPECT_EQ(m_front->Stats().authenticated, 2);
}

TEST_F(QuoteFrontTest, KeyExchangeAnswersCarryWhatTheClientChecks) {
    RawClient c;
    ASSERT_TRUE(c.Connect(m_port));
    std::vector<Packet> answer;
    uint64_t pkid = 0;
    ASSERT_TRUE(c.Send("9", {{235, "RSA1024"}, {230, "1.0"}}, true, &pkid));
    ASSERT_TRUE(c.ReadAnswer(answer));
    ASSERT_EQ(answer.size(), 1u);
    const Packet& a = answer[0];
    // The answer echoes the request's packet id and comes back unenciphered because no key exists
    // yet at this first step.
    EXPECT_EQ(a.pkid, pkid);
    EXPECT_EQ(a.def, kAns | kSys | kEnd | kCode);
    EXPECT_EQ(a.Item(507), "1");
    EXPECT_EQ(a.Item(240), "1");
    EXPECT_EQ(a.Item(209), "5.1.2.0");
    EXPECT_EQ(a.Item(389).size(), 16u);
    EXPECT_FALSE(a.Item(242).empty());
    EXPECT_EQ(a.Item(35), "9");
    EXPECT_FALSE(a.enciphered);

    // Another scheme is refused with a text.
    ASSERT_TRUE(c.Call("9", {{235, "RSA2048"}}, answer, true));
    EXPECT_EQ(answer.back().Item(507), "-1");
    EXPECT_EQ(answer.back().Item(508), "unsupported key exchange:RSA2048");
}

TEST_F(QuoteFrontTest, WrongNonceDigestOrNoCipherName) {
    RawClient bad;
    ASSERT_TRUE(bad.Connect(m_port));
    std::string error;
    // The digest failure must also leave the connection unauthenticated: the login below still
    // gets an answer, but with a refusal text.
    EXPECT_FALSE(bad.Handshake(&error, true, /*bad_digest=*/true));
    EXPECT_EQ(error, "16 refused: nonce digest mismatch");
    // Unauthenticated requests are refused.
    std::vector<Packet> answer;
    ASSERT_TRUE(bad.Call("QE0054", fronttest::LoginItems("1001", "123456"), answer));
    EXPECT_EQ(answer.back().Item(508), "not authenticated");

    // An empty cipher name leaves the connection in clear.
    RawClient plain;
    // Without a cipher name the handshake still authenticates, and requests and answers stay in
    // clear.
    Ready(plain, /*with_cipher=*/false);
    EXPECT_FALSE(plain.CipherOn());
    ASSERT_TRUE(plain.Call("QE0054", fronttest::LoginItems("1001", "123456"), answer));
    EXPECT_EQ(answer.back().Item(507), "0");
    EXPECT_FALSE(answer.back().enciphered);
}

TEST_F(QuoteFrontTest, LoginChecksAccountAndEncodedPassword) {
    struct Case {
        const char* account;
        const char* password;
        const char* code;
        const char* text;
    };
    // Two good logins and three refusals; together with the swapped login below they make
    // logins_ok 2 and logins_refused 4.
    const Case cases[] = {
        {"1001", "123456", "0", "ok"},
        {"SOP2001", "pass word", "0", "ok"},
        {"1001", "1234567", "-1", "invalid account or password"},
        {"1001", "", "-1", "invalid account or password"},
        {"9999", "123456", "-1", "invalid account or password"},
    };
    RawClient c;
    Ready(c);
    for (const Case& k : cases) {
        std::vector<Packet> answer;
        ASSERT_TRUE(c.Call("QE0054", fronttest::LoginItems(k.account, k.password), answer));
        ASSERT_EQ(answer.size(), 1u) << k.account;
        // Login answers lack the kSys bit that heartbeat and key-exchange answers carry.
        EXPECT_EQ(answer[0].def, kAns | kEnd | kCode) << k.account;
        EXPECT_EQ(answer[0].Item(507), k.code) << k.account << "/" << k.password;
        EXPECT_EQ(answer[0].Item(508), k.text);
        // Item 4211 carries the fixture's trading date only on success and is empty on refusal.
        EXPECT_EQ(answer[0].Item(4211), std::string(k.code) == "0" ? "20240315" : "");
    }
    // The password encoded under another account's key does not pass.
    std::vector<Packet> answer;
    // The first item becomes 1001 while the password stays encoded for SOP2001, so decoding with
    // 1001's key must fail.
    Items swapped = fronttest::LoginItems("SOP2001", "123456");
    swapped[0].second = "1001";
    ASSERT_TRUE(c.Call("QE0054", swapped, answer));
    EXPECT_EQ(answer[0].Item(507), "-1");
    EXPECT_EQ(m_front->Stats().logins_ok, 2);
    EXPECT_EQ(m_front->Stats().logins_refused, 4);
}

TEST_F(QuoteFrontTest, QuoteInformationRowsThenCodeAnswer) {
    RawClient c;
    Ready(c);
    std::vector<Packet> answer;
    // Kind 0 means stocks here. The option code is of the other kind, 1.SH is not listed, and 9020
    // "1" asks for the raw quote record, so only two rows with raw data come back.
    ASSERT_TRUE(c.Call("QE0053",
                       {{1332, "0"}, {1185, "600000.SH;000001.SZ;10000001.SH;1.SH"}, {9020, "1"}},
                       answer));
    // Two stocks (the option is of the other kind, 1.SH does not exist),
    // then the last packet with the code.
    ASSERT_EQ(answer.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(answer[i].def, kAns | kCode);
        EXPECT_FALSE(answer[i].raw.empty());
        EXPECT_EQ(answer[i].Item(35), "QE0053");
    }
    EXPECT_EQ(answer[0].Item(599), "SH");
    // A line starts with the code and '|' and ends in "||\r\n".
    EXPECT_EQ(answer[0].Item(3046).substr(0, 7), "600000|");
    EXPECT_EQ(answer[0].Item(3046).substr(answer[0].Item(3046).size() - 4), "||\r\n");
    EXPECT_EQ(answer[1].Item(599), "SZ");
    EXPECT_EQ(answer[1].Item(3046).substr(0, 7), "000001|");
    EXPECT_EQ(answer[2].def, kAns | kEnd | kCode);
    EXPECT_EQ(answer[2].Item(507), "0");

    // By exchange and kind, without quotes: options carry their contract.
    ASSERT_TRUE(c.Call("QE0053", {{1332, "1"}, {599, "SZ"}, {9020, "0"}}, answer));
    ASSERT_EQ(answer.size(), 7u);
    // i + 1 leaves out the closing code packet.
    for (size_t i = 0; i + 1 < answer.size(); ++i) {
        EXPECT_EQ(answer[i].Item(599), "SZ");
        EXPECT_TRUE(answer[i].raw.empty());
        const std::string line = answer[i].Item(3046);
        EXPECT_EQ(line.substr(0, 1), "9");  // SZ option numbers
        EXPECT_EQ(line.substr(line.size() - 3), "|\r\n");
        EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 3) << line;
    }
}

TEST_F(QuoteFrontTest, QuotesMoveOnlyWithATick) {
    auto record = [](RawClient& c) {
        std::vector<Packet> answer;
        EXPECT_TRUE(c.Call("QE0053", {{1185, "600000.SH"}}, answer));
        // A quote query answers with one row and the code packet; any other shape yields an empty
        // string, which fails the checks below.
        return answer.size() == 2 ? answer[0].raw : std::string();
    };
    RawClient still;
    Ready(still);
    const std::string a = record(still);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(a.empty());
    // The fixture sets no tick_ms, so the record 100 ms later must be byte for byte the same.
    EXPECT_EQ(record(still), a);

    FrontOptions opt;
    // With a 10 ms tick, the later record must differ while keeping its size.
    opt.tick_ms = 10;
    opt.trading_date = 20240315;
    QuoteFront ticking(opt);
    std::string error;
    ASSERT_TRUE(ticking.Start(&error)) << error;
    RawClient c;
    ASSERT_TRUE(c.Connect(ticking.Port()));
    ASSERT_TRUE(c.Handshake(&error)) << error;
    const std::string first = record(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string later = record(c);
    EXPECT_EQ(first.size(), later.size());
    EXPECT_NE(first, later);  // at least the update time moved
}

TEST_F(QuoteFrontTest, RequestsWithoutTheSessionTokenAreCountedAndAnswered) {
    RawClient c;
    Ready(c);
    std::vector<Packet> answer;
    ASSERT_TRUE(c.Call("QE0054", fronttest::LoginItems("1001", "123456"), answer));
    EXPECT_EQ(m_front->Stats().token_mismatches, 0);
    // A forged token is still answered normally, but the front counts the mismatch.
    c.SetToken("forged");
    ASSERT_TRUE(c.Call("QE0054", fronttest::LoginItems("1001", "123456"), answer));
    EXPECT_EQ(answer.back().Item(507), "0");
    EXPECT_EQ(m_front->Stats().token_mismatches, 1);
}

TEST_F(QuoteFrontTest, OtherFunctionsGetANegativeCode) {
    RawClient c;
    Ready(c);
    std::vector<Packet> answer;
    ASSERT_TRUE(c.Call("QF9999", {{220, "getlong(719) < 1000000"}}, answer));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].Item(507), "-1");
    EXPECT_EQ(answer[0].Item(508), "unsupported function:QF9999");
}

TEST_F(QuoteFrontTest, CompressedAnswerHoldsEveryPacket) {
    // Compression packs a whole answer into one outer packet.
    m_front->SetCompressAnswers(true);
    RawClient c;
    Ready(c);
    uint64_t pkid = 0;
    ASSERT_TRUE(c.Send("QE0053", {{1332, "0"}, {599, "SH"}}, false, &pkid));
    Packet outer;
    ASSERT_TRUE(c.ReadPacket(outer));
    // ReadPacket undoes the cipher only, so the outer packet still shows the compressed encoding
    // with the request's pkid.
    EXPECT_EQ(outer.enc, qzbaselib::kEncCompressed);  // cipher undone, zlib left
    EXPECT_EQ(outer.def, kAns | kEnd);
    EXPECT_EQ(outer.pkid, pkid);
    EXPECT_EQ(outer.level, 1);

    // The same query once more, read through the inflating reader.
    std::vector<Packet> rows;
    ASSERT_TRUE(c.Call("QE0053", {{1332, "0"}, {599, "SH"}}, rows));
    // Inflated, the SH stock list is 20 rows plus the code packet.
    ASSERT_EQ(rows.size(), 21u);
    for (const Packet& p : rows) {
        EXPECT_TRUE(p.parsed);
        EXPECT_EQ(p.enc, 0);
        EXPECT_EQ(p.level, 1);
    }
    EXPECT_EQ(rows.back().Item(507), "0");
    // Heartbeats stay plain.
    ASSERT_TRUE(c.Call("10", {}, rows, true));
    // Heartbeat answers are never compressed, even with compression on.
    EXPECT_EQ(rows[0].enc, 0);
}

TEST_F(QuoteFrontTest, FaultSwitches) {
    struct Case {
        const char* what;
        Fault fault;
        // What the client sees instead of an ordinary answer.
        enum { kSilent, kClosed, kBadLength, kBadZip, kBadBody, kOtherId, kRequestFirst } sees;
    };
    const Case cases[] = {
        {"withhold", Fault::kWithhold, Case::kSilent},
        {"drop", Fault::kDrop, Case::kClosed},
        {"zero length", Fault::kZeroLength, Case::kBadLength},
        {"oversize length", Fault::kOversizeLength, Case::kBadLength},
        {"bad compressed", Fault::kBadCompressed, Case::kBadZip},
        {"bad body", Fault::kBadBody, Case::kBadBody},
        {"unknown packet id", Fault::kUnknownPacketId, Case::kOtherId},
        {"server request", Fault::kServerRequest, Case::kRequestFirst},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Faults from the previous case are cleared, so each case tests one fault on QE0054 with
        // no delay.
        m_front->ClearFaults();
        m_front->SetFault({"QE0054", k.fault, 0});
        RawClient c;
        Ready(c);
        uint64_t pkid = 0;
        ASSERT_TRUE(c.Send("QE0054", fronttest::LoginItems("1001", "123456"), false, &pkid));
        Packet p;
        // Starts at a value no case expects, which proves ReadPacket wrote the announced length.
        uint32_t bad_len = 12345;
        switch (k.sees) {
            case Case::kSilent: {
                EXPECT_TRUE(c.Silent(300));
                std::vector<Packet> hb;  // the connection still serves
                ASSERT_TRUE(c.Call("10", {}, hb, true));
                break;
            }
            case Case::kClosed:
                EXPECT_TRUE(c.WaitClosed());
                break;
            case Case::kBadLength:
                EXPECT_FALSE(c.ReadPacket(p, 5000, &bad_len));
                // A zero-length fault announces 0; an oversize fault announces 0xFFFFFFFF.
                EXPECT_EQ(bad_len, k.fault == Fault::kZeroLength ? 0u : 0xFFFFFFFFu);
                break;
            case Case::kBadZip:
                ASSERT_TRUE(c.ReadPacket(p));
                EXPECT_EQ(p.enc, qzbaselib::kEncCompressed);
                EXPECT_EQ(p.pkid, pkid);
                // The body after the 28-byte head is plain text under the compressed flag.
                EXPECT_EQ(p.bytes.substr(28), "this body is not zlib data");
                break;
            case Case::kBadBody:
                ASSERT_TRUE(c.ReadPacket(p));
                EXPECT_FALSE(p.parsed);
                EXPECT_EQ(p.def, kAns | kEnd);
                break;
            case Case::kOtherId:
                ASSERT_TRUE(c.ReadPacket(p));
                // The answer is well formed and successful but carries a packet id the client
                // never sent.
                EXPECT_NE(p.pkid, pkid);
                EXPECT_EQ(p.Item(507), "0");
                break;
            case Case::kRequestFirst:
                // An unsolicited request QF0001 without the kAns bit arrives first; the real
                // answer follows with the client's pkid.
                ASSERT_TRUE(c.ReadPacket(p));
                EXPECT_EQ(p.def & kAns, 0);
                EXPECT_EQ(p.Item(35), "QF0001");
                ASSERT_TRUE(c.ReadPacket(p));
                EXPECT_EQ(p.pkid, pkid);
                EXPECT_EQ(p.Item(507), "0");
                break;
        }
    }
}

TEST_F(QuoteFrontTest, DelayHoldsTheAnswerBack) {
    // "*" with no fault and a 300 ms delay holds back the answers that follow. The check allows 10
    // ms of clock slack.
    m_front->SetFault({"*", Fault::kNone, 300});
    RawClient c;
    Ready(c);  // the key exchange is not delayed by "*"
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Packet> answer;
    ASSERT_TRUE(c.Call("QE0054", fronttest::LoginItems("1001", "123456"), answer));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_EQ(answer.back().Item(507), "0");
}

TEST_F(QuoteFrontTest, SurvivesGarbageAndVanishingClients) {
    {
        RawClient c;  // vanishes after the first step of the key exchange
        ASSERT_TRUE(c.Connect(m_port));
        ASSERT_TRUE(c.Send("9", {{235, "RSA1024"}}, true));
    }
    {
        RawClient c;  // a header announcing nothing
        ASSERT_TRUE(c.Connect(m_port));
        // A head whose length field is 0 makes the server close the connection.
        ASSERT_TRUE(c.SendBytes(std::string(28, '\0')));
        EXPECT_TRUE(c.WaitClosed());
    }
    {
        RawClient c;  // an announcement above the request limit
        ASSERT_TRUE(c.Connect(m_port));
        std::string head(28, '\0');
        // 64 MiB is announced, which is over the server's request limit, so the connection is
        // closed without reading the body.
        qzbaselib::HeadSetLen(head.data(), 64u << 20);
        ASSERT_TRUE(c.SendBytes(head));
        EXPECT_TRUE(c.WaitClosed());
    }
    {
        RawClient c;  // half a packet, then gone
        ASSERT_TRUE(c.Connect(m_port));
        std::string head(28, '\0');
        qzbaselib::HeadSetLen(head.data(), 100);
        // The head promises 100 bytes but only three follow before the client goes away.
        ASSERT_TRUE(c.SendBytes(head + "8=x"));
    }
    // Only the two packets of the next block may add to bad_packets; the earlier connections are
    // not counted here.
    const int64_t bad_before = m_front->Stats().bad_packets;
    {
        RawClient c;  // well framed, but enciphered before any key, then no tags
        ASSERT_TRUE(c.Connect(m_port));
        std::string packet(28, '\0');
        // The length covers the 28-byte head plus the 40-byte body.
        qzbaselib::HeadSetLen(packet.data(), 28 + 40);
        qzbaselib::HeadSetEnc(packet.data(), qzbaselib::kEncCipher);
        packet += std::string(40, 'Z');
        ASSERT_TRUE(c.SendBytes(packet));
        // Sent again in clear, the 40 'Z' bytes hold no tags and are dropped as well. The
        // handshake that follows proves the connection stayed usable.
        qzbaselib::HeadSetEnc(packet.data(), 0);
        ASSERT_TRUE(c.SendBytes(packet));
        // Both are dropped; the connection goes on.
        EXPECT_TRUE(c.Silent(200));
        std::string error;
        ASSERT_TRUE(c.Handshake(&error)) << error;
    }
    EXPECT_EQ(m_front->Stats().bad_packets, bad_before + 2);
    RawClient good;
    Ready(good);
    std::vector<Packet> answer;
    ASSERT_TRUE(good.Call("QE0054", fronttest::LoginItems("1001", "123456"), answer));
    EXPECT_EQ(answer.back().Item(507), "0");
}

TEST_F(QuoteFrontTest, ServesManyClientsAtOnce) {
    constexpr int kClients = 8;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            RawClient c;
            // Odd-numbered clients use IPv6. A client that fails any step returns without
            // incrementing ok.
            if (!c.Connect(m_port, i % 2 == 1) || !c.Handshake()) return;
            std::vector<Packet> answer;
            for (int round = 0; round < 5; ++round) {
                if (!c.Call("QE0054", fronttest::LoginItems("1001", "123456"), answer) ||
                    answer.back().Item(507) != "0") {
                    return;
                }
                // 20 SH and 20 SZ stocks plus the code packet make 41 packets.
                if (!c.Call("QE0053", {{1332, "0"}}, answer) || answer.size() != 41) return;
            }
            ok++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kClients);
    // Each of the eight handshakes counts once on the shared front.
    EXPECT_EQ(m_front->Stats().authenticated, kClients);
}

TEST(QuoteFrontLimits, ConnectionsBeyondTheLimitAreClosed) {
    FrontOptions opt;
    opt.max_connections = 2;
    QuoteFront front(opt);
    std::string error;
    ASSERT_TRUE(front.Start(&error)) << error;
    RawClient a, b, c;
    ASSERT_TRUE(a.Connect(front.Port()));
    ASSERT_TRUE(a.Handshake(&error)) << error;
    ASSERT_TRUE(b.Connect(front.Port()));
    ASSERT_TRUE(b.Handshake(&error)) << error;
    // The third connection over the limit is closed by the server and not counted in connections.
    ASSERT_TRUE(c.Connect(front.Port()));  // the kernel accepts; the server closes it
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(front.Stats().connections, 2);
    a.Close();
    // Once the first connection has ended, a new client is served.
    bool served = false;
    // Up to 40 tries 100 ms apart (about 4 s) give the server time to notice that a is gone.
    for (int i = 0; i < 40 && !served; ++i) {
        RawClient d;
        served = d.Connect(front.Port()) && d.Handshake();
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
}

TEST_F(QuoteFrontTest, StopAndDropEndConnections) {
    RawClient a, b;
    Ready(a);
    Ready(b);
    // Every open connection ends, but listening goes on.
    m_front->DropAllConnections();
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    RawClient c;
    Ready(c);  // still listening
    const auto t0 = std::chrono::steady_clock::now();
    m_front->Stop();
    // Stop must end within 3 s even with a client connected; afterwards no connection remains and
    // the port refuses new ones.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(m_front->ConnectionCount(), 0);
    RawClient d;
    EXPECT_FALSE(d.Connect(m_port));
}

TEST(QuoteFrontConfig, ListenAddressesAndAccounts) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // An IPv6 host needs brackets, the port must be numeric and at most 65535, and both host and
    // port are required.
    const Case cases[] = {
        {"127.0.0.1:9000", true, "127.0.0.1", 9000},
        {"[::1]:0", true, "::1", 0},
        {"::1:9000", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:70000", false, "", 0},
        {"127.0.0.1:9x", false, "", 0},
        {"[::1]9000", false, "", 0},
        {":9000", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = -1;
        EXPECT_EQ(ParseListenAddress(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }

    const std::string path = ::testing::TempDir() + "quote_front_accounts.txt";
    {
        std::ofstream f(path);
        // Comment and blank lines are skipped. Leading whitespace and the trailing blank are
        // dropped, and a space, tab or colon separates account and password, so "  SOP2001\tpass
        // word " gives SOP2001 with "pass word".
        f << "# accounts\n\n1001 123456\n  SOP2001\tpass word \n1003:secret\n";
    }
    std::map<std::string, std::string> accounts;
    std::string error;
    ASSERT_TRUE(LoadAccounts(path, accounts, &error)) << error;
    EXPECT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts["1001"], "123456");
    EXPECT_EQ(accounts["SOP2001"], "pass word");
    EXPECT_EQ(accounts["1003"], "secret");
    {
        std::ofstream f(path);
        f << "1001 123456\nnoseparator\n";
    }
    EXPECT_FALSE(LoadAccounts(path, accounts, &error));
    // The error text names the failing line as ":2:", the line with no separator.
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
    std::remove(path.c_str());

    FrontOptions named;
    // Host names are not resolved; Start refuses them with a message mentioning "numeric".
    named.listen = {"localhost:0"};
    QuoteFront bad(named);
    EXPECT_FALSE(bad.Start(&error));
    EXPECT_NE(error.find("numeric"), std::string::npos) << error;
}

}  // namespace
}  // namespace quotefront
