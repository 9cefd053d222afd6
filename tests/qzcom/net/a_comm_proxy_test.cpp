// CAComm through real proxies (tinyproxy, sockd) started on loopback ports
// for the test, reaching an echo peer in the test process.
#include <gtest/gtest.h>

#include <string>

#include "net_test_util.h"
#include "qzcom/net/a_comm.h"
#include "support/net_peer.h"

using namespace qzbaselib;
using namespace nettest;

namespace {

// Opens through the proxy and checks a packet-sized exchange arrives whole.
void ExpectExchangeThrough(CAComm& comm, int proxy_type, int proxy_port, const std::string& user,
                           const std::string& password, int target_port) {
    // The proxy is set before Open, so Open connects to the proxy on loopback and asks it for a
    // tunnel to the echo peer at target_port.
    comm.SetProxy(proxy_type, "127.0.0.1", proxy_port, user, password);
    ASSERT_TRUE(comm.Open("127.0.0.1", target_port, CAComm::kTypeTcp4)) << comm.GetLastErrorText();
    // 1300 bytes is more than two of the 512-byte pieces BlockWrite sends in, so the proxy has to
    // relay several sends as one stream.
    std::string data = Pattern(1300, static_cast<unsigned>(proxy_type));
    BufferPtr out = MakeBuffer(data);
    ASSERT_EQ(comm.BlockWrite(out.get()), 1300);
    std::string back(1300, '\0');
    // A blocking Read returns only once all 1300 bytes are in or an error occurs, so 1300 shows
    // the echo came back whole through the proxy.
    ASSERT_EQ(comm.Read(back.data(), 1300), 1300) << comm.GetLastErrorText();
    EXPECT_EQ(back, data);
    // Closing here lets the Socks test run a second exchange on the same object.
    comm.Close();
}

TEST(RealProxyTest, HttpConnectThroughTinyproxy) {
    LoopbackPeer target(LoopbackPeer::Echo());
    TinyProxy proxy;
    std::string why = proxy.Start();
    ASSERT_EQ(why, "");
    CAComm comm("ut");
    ExpectExchangeThrough(comm, kProxyHttp, proxy.Port(), "", "", target.Port());
    // A single accept on the target shows the proxy opened one tunnel for the one Open.
    EXPECT_EQ(target.Accepted(), 1);
}

TEST(RealProxyTest, HttpConnectWithBasicAuthThroughTinyproxy) {
    LoopbackPeer target(LoopbackPeer::Echo());
    TinyProxy proxy;
    ASSERT_EQ(proxy.Start("alice", "s3cret"), "");
    CAComm comm("ut");
    ExpectExchangeThrough(comm, kProxyHttp, proxy.Port(), "alice", "s3cret", target.Port());

    // Missing or wrong credentials are refused by the proxy.
    for (const char* password : {"", "wrong"}) {
        SCOPED_TRACE(password);
        // With the empty password the user is empty too, so the first round sends no credentials
        // and the second sends the right user with a wrong password.
        comm.SetProxy(kProxyHttp, "127.0.0.1", proxy.Port(), *password ? "alice" : "", password);
        EXPECT_FALSE(comm.Open("127.0.0.1", target.Port(), CAComm::kTypeTcp4));
        // Both refusals give -2001, the same code a refused direct connect gives.
        EXPECT_EQ(comm.GetLastErrorCode(), -2001);
        EXPECT_NE(comm.GetLastErrorText().find(kProxyTextLoginFail), std::string::npos);
    }
    // Still one accept: refused logins never reach the target.
    EXPECT_EQ(target.Accepted(), 1);
}

TEST(RealProxyTest, Socks4AndSocks5ThroughSockd) {
    LoopbackPeer target(LoopbackPeer::Echo());
    SocksProxy proxy;
    ASSERT_EQ(proxy.Start(), "");
    CAComm comm("ut");
    ExpectExchangeThrough(comm, kProxySocks4, proxy.Port(), "", "", target.Port());
    ExpectExchangeThrough(comm, kProxySocks5, proxy.Port(), "", "", target.Port());
    // A target nobody listens on is refused by the proxy.
    comm.SetProxy(kProxySocks5, "127.0.0.1", proxy.Port(), "", "");
    // FreeLoopbackPort gives a port with no listener, so the proxy's own connect fails and Open
    // reports it.
    EXPECT_FALSE(comm.Open("127.0.0.1", FreeLoopbackPort(), CAComm::kTypeTcp4));
    EXPECT_EQ(comm.GetLastErrorCode(), -2001);
    // One accept per SOCKS version; the refused target is not the echo peer.
    EXPECT_EQ(target.Accepted(), 2);
}

TEST(RealProxyTest, Socks5UserPasswordThroughSockd) {
    LoopbackPeer target(LoopbackPeer::Echo());
    SocksProxy proxy;
    std::string why = proxy.Start("velmorsocks", "s3cret");
    // A reason starting with "skip: " (checked as a prefix by rfind at 0) means this proxy cannot
    // offer user/password login here, so the test is skipped instead of failing.
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    CAComm comm("ut");
    ExpectExchangeThrough(comm, kProxySocks5, proxy.Port(), "velmorsocks", "s3cret", target.Port());

    comm.SetProxy(kProxySocks5, "127.0.0.1", proxy.Port(), "velmorsocks", "wrong");
    EXPECT_FALSE(comm.Open("127.0.0.1", target.Port(), CAComm::kTypeTcp4));
    EXPECT_EQ(comm.GetLastErrorCode(), -2001);
    EXPECT_NE(comm.GetLastErrorText().find(kProxyTextLoginFail), std::string::npos)
        << comm.GetLastErrorText();
    // The wrong password never reaches the target, so the count stays at one.
    EXPECT_EQ(target.Accepted(), 1);
}

}  // namespace
