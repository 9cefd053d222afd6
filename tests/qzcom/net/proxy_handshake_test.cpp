// Proxy handshakes of CAComm against a loopback peer posing as the proxy:
// the exact request bytes, and every kind of bad reply.
#include "qzcom/net/proxy_handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "qzcom/net/a_comm.h"
#include "support/net_peer.h"

using namespace qzbaselib;
using namespace nettest;

namespace {

// Each value is cut to a char, so 0 to 255 pass through as single raw bytes, and a 0 is kept as a
// real byte inside the string.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// Two bytes, high byte first: 9000 is 35 × 256 + 40, so it becomes bytes 35 and 40.
std::string PortBytes(int port) { return Bytes({(port >> 8) & 0xff, port & 0xff}); }

// After the handshake the fake proxy echoes, so the tunnel can be checked.
void ExpectTunnelEchoes(CAComm& comm) {
    // 18 is the length of "through the tunnel". The echo comes back intact only if the handshake
    // reply was fully consumed and nothing of the tunnel data was swallowed.
    BufferPtr out = MakeBuffer("through the tunnel");
    ASSERT_EQ(comm.BlockWrite(out.get()), 18);
    std::string back(18, '\0');
    ASSERT_EQ(comm.Read(back.data(), 18), 18);
    EXPECT_EQ(back, "through the tunnel");
}

// Each case scripts the proxy's side step by step. The test passes when the proxy receives exactly
// the concatenated requests and the tunnel then works.
TEST(ProxyRequestTest, ExactBytesReachTheProxy) {
    // One step of a handshake: the bytes the proxy must receive, its answer.
    struct Step {
        std::string request;
        std::string reply;
    };
    struct Case {
        const char* name;
        int type;
        const char* user;
        const char* password;
        const char* target;
        std::vector<Step> steps;
    };
    const std::string basic = "YWxpY2U6czNjcmV0";  // alice:s3cret
    // Every case targets port 9000, so this encoding is shared by all the SOCKS requests below.
    const std::string port = PortBytes(9000);
    const Case cases[] = {
        {"http",
         kProxyHttp,
         "",
         "",
         "10.0.0.1",
         {{"CONNECT 10.0.0.1:9000 HTTP/1.1\r\nHost: 10.0.0.1:9000\r\n\r\n",
           "HTTP/1.1 200 Connection established\r\n\r\n"}}},
        {"http basic",
         kProxyHttp,
         "alice",
         "s3cret",
         "10.0.0.1",
         {{"CONNECT 10.0.0.1:9000 HTTP/1.1\r\nHost: 10.0.0.1:9000\r\nAuthorization: Basic " +
               basic + "\r\nProxy-Authorization: Basic " + basic + "\r\n\r\n",
           "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n"}}},
        {"socks4",
         kProxySocks4,
         "",
         "",
         "10.0.0.1",
         {{Bytes({4, 1}) + port + Bytes({10, 0, 0, 1, 0}), Bytes({0, 90, 0, 0, 0, 0, 0, 0})}}},
        {"socks5 method 0",
         kProxySocks5,
         "",
         "",
         "10.0.0.1",
         {{Bytes({5, 2, 0, 2}), Bytes({5, 0})},
          {Bytes({5, 1, 0, 1, 10, 0, 0, 1}) + port, Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + port}}},
        {"socks5 user, target by name",
         kProxySocks5,
         "alice",
         "s3cret",
         "localhost",
         {{Bytes({5, 2, 0, 2}), Bytes({5, 2})},
          {Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret", Bytes({1, 0})},
          {Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port, Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + port}}},
        {"socks5 reply naming a host",
         kProxySocks5,
         "",
         "",
         "10.0.0.1",
         {{Bytes({5, 2, 0, 2}), Bytes({5, 0})},
          {Bytes({5, 1, 0, 1, 10, 0, 0, 1}) + port, Bytes({5, 0, 0, 3, 4}) + "abcd" + port}}},
    };
    // The loop builds a fresh proxy and a fresh CAComm for each case, so one case's leftovers
    // cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda captures a copy of the steps, so the peer works from its own list of requests
        // and replies.
        const std::vector<Step> steps = c.steps;
        std::string expected;
        for (const Step& step : steps) expected += step.request;
        // Takes each request exactly (recording it), answers it, then echoes.
        LoopbackPeer proxy([steps](int fd, LoopbackPeer& peer) {
            for (const Step& step : steps) {
                // Reading exactly the request's length means one byte too many from the client
                // would show up in the echo or the recording, failing the test.
                peer.Record(ReadN(fd, step.request.size()));
                WriteAll(fd, step.reply);
            }
            EchoUntilClosed(fd, peer.Stopping());
        });
        CAComm comm("ut");
        comm.SetProxy(c.type, "127.0.0.1", proxy.Port(), c.user, c.password);
        // Open returns only after the whole handshake, so its error text explains which step
        // failed.
        ASSERT_TRUE(comm.Open(c.target, 9000, CAComm::kTypeTcp4)) << comm.GetLastErrorText();
        // Nothing of the reply is left over in the stream, nothing of the
        // tunnel was taken.
        ExpectTunnelEchoes(comm);
        comm.Close();
        // Stopping the proxy first ensures the recording is complete before it is compared.
        proxy.Stop();
        EXPECT_EQ(proxy.Recorded(), expected);
    }
}

// Every malformed, refusing or truncated reply must make Open fail fast with the same error code.
// The message must begin with a fixed prefix plus the failure text for the case, and the same
// object must still open a direct connection afterwards.
TEST(ProxyRequestTest, BadRepliesFailTheOpenWithinBoundedTime) {
    struct Case {
        const char* name;
        int type;
        std::string reply;  // sent after the whole request came in
        bool stall;         // keep the connection open after the reply
        const char* text;   // failure text (GBK) in the message
    };
    const Case cases[] = {
        {"http 407", kProxyHttp, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
         kProxyTextLoginFail},
        {"http 407 with 200 elsewhere", kProxyHttp,
         "HTTP/1.1 407 Denied\r\nContent-Length: 200\r\n\r\n", true, kProxyTextLoginFail},
        {"http closes without reply", kProxyHttp, "", false, kProxyTextLoginFail},
        {"http closes mid reply", kProxyHttp, "HTTP/1.1 20", false, kProxyTextLoginFail},
        {"socks4 refused 5B", kProxySocks4, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}), true,
         kProxyTextConnectFail},
        {"socks4 short reply", kProxySocks4, Bytes({0}), false, kProxyTextConnectFail},
        {"socks4 wrong version", kProxySocks4, Bytes({4, 90, 0, 0, 0, 0, 0, 0}), true,
         kProxyTextConnectFail},
        {"socks5 wrong version", kProxySocks5, Bytes({4, 0}), true, kProxyTextConnectFail},
        {"socks5 no acceptable method", kProxySocks5, Bytes({5, 0xFF}), true,
         kProxyTextConnectFail},
        {"socks5 short greeting reply", kProxySocks5, Bytes({5}), false, kProxyTextConnectFail},
        {"socks5 login refused", kProxySocks5, Bytes({5, 2, 1, 1}), true, kProxyTextLoginFail},
        {"socks5 connect refused", kProxySocks5, Bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), true,
         kProxyTextConnectFail},
        {"socks5 short connect reply", kProxySocks5, Bytes({5, 0, 5, 0, 0, 1, 1}), false,
         kProxyTextConnectFail},
        {"socks5 unknown address type", kProxySocks5, Bytes({5, 0, 5, 0, 0, 9}), true,
         kProxyTextConnectFail},
    };
    // A single echo target serves all cases. It is the Open target and also proves at the end of
    // each case that the CAComm can be reused.
    LoopbackPeer target(LoopbackPeer::Echo());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = c.reply;
        const bool stall = c.stall;
        LoopbackPeer proxy([reply, stall](int fd, LoopbackPeer& peer) {
            // The peer waits for the first byte, then drains whatever else arrives before sending
            // the scripted reply.
            ReadN(fd, 1, 2000);  // the request has begun
            ReadN(fd, 4096, 100);
            WriteAll(fd, reply);
            // A stalled connection checks that the client decides on the reply it got, not on the
            // connection closing.
            if (stall) WaitClosed(fd, peer.Stopping());
        });
        CAComm comm("ut");
        comm.SetProxy(c.type, "127.0.0.1", proxy.Port(), "alice", "s3cret");
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(comm.Open("127.0.0.1", target.Port(), CAComm::kTypeTcp4));
        // Each of these is answered or closed at once: no waiting for the
        // ten-second reply timeout.
        EXPECT_LT(SecondsSince(start), 5.0);
        // The same code is expected for every kind of proxy failure; only the text differs.
        EXPECT_EQ(comm.GetLastErrorCode(), -2001);
        std::string text = comm.GetLastErrorText();
        // rfind with position 0 is a prefix check: it returns 0 only when the text starts with the
        // expected string.
        EXPECT_EQ(text.rfind("[3017]ut proxy connect server fail. " + std::string(c.text), 0), 0u)
            << text;
        EXPECT_FALSE(comm.IsConnected());

        // Clearing the proxy and reopening directly checks that a failed handshake left the object
        // usable.
        comm.SetProxy(kProxyNone, "", 0, "", "");
        EXPECT_TRUE(comm.Open("127.0.0.1", target.Port(), CAComm::kTypeTcp4));  // reusable
    }
}

// The 407 reply head appears verbatim in the message, followed by errno and the proxy socket
// address. The prefix check stops before the port, because the peer's port changes from run to
// run.
TEST(ProxyRequestTest, Http407ReplyTextIsPartOfTheMessage) {
    LoopbackPeer proxy([](int fd, LoopbackPeer&) {
        ReadUntil(fd, "\r\n\r\n");
        WriteAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    });
    CAComm comm("ut");
    comm.SetProxy(kProxyHttp, "127.0.0.1", proxy.Port(), "", "");
    EXPECT_FALSE(comm.Open("10.0.0.1", 9000, CAComm::kTypeTcp4));
    EXPECT_EQ(comm.GetLastErrorText().rfind(std::string("[3017]ut proxy connect server fail. ") +
                                                kProxyTextLoginFail +
                                                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                "\r\n, errno:0 socket:127.0.0.1:",
                                            0),
              0u)
        << comm.GetLastErrorText();
}

// The proxy never answers. With the reply timeout shortened, each proxy type must fail with
// ETIMEDOUT reported as the errno in the text.
TEST(ProxyRequestTest, SilentProxyTimesOut) {
    LoopbackPeer proxy([](int fd, LoopbackPeer& peer) { WaitClosed(fd, peer.Stopping()); });
    // One silent peer serves all three proxy types in turn.
    for (int type : {kProxySocks4, kProxySocks5, kProxyHttp}) {
        SCOPED_TRACE(type);
        CAComm comm("ut");
        comm.SetProxyReplyTimeout(200);
        comm.SetProxy(type, "127.0.0.1", proxy.Port(), "", "");
        EXPECT_FALSE(comm.Open("127.0.0.1", 9000, CAComm::kTypeTcp4));
        EXPECT_EQ(comm.GetLastErrorCode(), -2001);
        EXPECT_NE(comm.GetLastErrorText().find(", errno:" + std::to_string(ETIMEDOUT)),
                  std::string::npos)
            << comm.GetLastErrorText();
    }
}

TEST(ProxyRequestTest, RequestsThatCannotBeBuiltAreRefused) {
    std::string out;
    // The builders return false instead of producing a request that cannot carry the input.
    EXPECT_FALSE(BuildSocks4Request("localhost", 9000, &out));  // SOCKS4 carries no names
    // 70000 is above 65535, so it cannot fit in the two port bytes.
    EXPECT_FALSE(BuildSocks4Request("10.0.0.1", 70000, &out));
    // A 256-byte user or password is refused, while 255 is accepted.
    EXPECT_FALSE(BuildSocks5AuthRequest(std::string(256, 'u'), "p", &out));
    EXPECT_FALSE(BuildSocks5AuthRequest("u", std::string(256, 'p'), &out));
    ASSERT_TRUE(BuildSocks5AuthRequest(std::string(255, 'u'), "", &out));
    // 258 is the 255 user bytes plus three framing bytes.
    EXPECT_EQ(out.size(), 258u);
    // A name under the ".invalid" domain cannot be resolved, so no connect request can be built.
    EXPECT_FALSE(BuildSocks5ConnectRequest("no-such-host.invalid", 9000, &out));

    // A SOCKS4 proxy is never sent a request for a name.
    LoopbackPeer proxy([](int fd, LoopbackPeer& peer) { peer.Record(ReadN(fd, 1, 300)); });
    CAComm comm("ut");
    comm.SetProxy(kProxySocks4, "127.0.0.1", proxy.Port(), "", "");
    // Both this Open and the unknown-type Open below must fail before any byte reaches the proxy,
    // which the empty recording confirms.
    EXPECT_FALSE(comm.Open("localhost", 9000, CAComm::kTypeTcp4));
    EXPECT_EQ(comm.GetLastErrorCode(), -2001);
    comm.SetProxy(77, "127.0.0.1", proxy.Port(), "", "");  // unknown proxy type
    EXPECT_FALSE(comm.Open("127.0.0.1", 9000, CAComm::kTypeTcp4));
    EXPECT_EQ(comm.GetLastErrorCode(), -2001);
    proxy.Stop();
    EXPECT_EQ(proxy.Recorded(), "");
}

// The connection counts as established only when the first line starts with "HTTP/" and carries
// exactly status 200. A 200 in another header, 2000, leading junk or an empty head all fail.
TEST(ProxyReplyTest, HttpStatusLineDecides) {
    struct Case {
        const char* head;
        bool ok;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", true},
        {"HTTP/1.0 200\r\n\r\n", true},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false},
        {"HTTP/1.1 403 Forbidden\r\nX: 200\r\n\r\n", false},
        {"HTTP/1.1 2000 Odd\r\n\r\n", false},
        {"xHTTP/1.1 200 OK\r\n\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsHttpConnectEstablished(c.head), c.ok) << c.head;
}

}  // namespace
