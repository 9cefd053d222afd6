// The configuration keys that choose TLS and server verification reach the
// messaging client's SSL settings.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "api/api_globals.h"
#include "api/md_api_imp.h"
#include "api_test_util.h"
#include "fixapi/fixapi.h"
#include "fixapi/gdata.h"
#include "integration/cert_kit.h"
#include "quote_front.h"

namespace {

using velmor::ApiGlobals;
using velmor::MERIQSECMdApiImp;

class SslConfigTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = apitest::MakeTempDir("apissl");
        m_path = m_dir + "VelmorMdApi.ini";
        ApiGlobals::Instance().SetConfigPathOverride(m_path);
    }
    void TearDown() override {
        ApiGlobals::Instance().SetConfigPathOverride("");
        apitest::RemoveDir(m_dir);
    }
    std::string m_dir, m_path;
};

TEST_F(SslConfigTest, ProtocolCaAndVerifyFollowTheFile) {
    const struct {
        const char* name;
        const char* file;
        const char *cert, *password, *ca, *protocol;
        uint8_t verify;
    } cases[] = {
        {"none", "", "", "", "", "", 0},
        {"certificate only", "[VelmorMdApi]\nCertFile=c.p12\nCertPwd=pw\n", "c.p12", "pw", "", "",
         0},
        {"tls with verification",
         "[VelmorMdApi]\nCertFile=c.p12\nCertPwd=pw\nSslProtocol=TLSv1\nCaFile=ca.pem\n"
         "VerifyServer=true\n",
         "c.p12", "pw", "ca.pem", "TLSv1", 1},
        {"tls with the default certificate", "[VelmorMdApi]\nSslProtocol=SSLv3\n", "", "", "",
         "SSLv3", 0},
        {"verify switch as yes", "[VelmorMdApi]\nSslProtocol=TLSv1\nVerifyServer=yes\n", "", "", "",
         "TLSv1", 1},
        {"verify switch of another text is off",
         "[VelmorMdApi]\nSslProtocol=TLSv1\nVerifyServer=sure\n", "", "", "", "TLSv1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << c.file;
        auto* api = static_cast<MERIQSECMdApiImp*>(MERIQSECMdApi::CreateMERIQMdApi(nullptr));
        fixapi::GData* g = fixapi::GData::Get();
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->cert_file, c.cert);
        EXPECT_EQ(g->cert_password, c.password);
        EXPECT_EQ(g->ca_file, c.ca);
        EXPECT_EQ(g->ssl_protocol, c.protocol);
        EXPECT_EQ(g->verify_server, c.verify);
        api->Release();
    }
}

class ConnectedSpi : public MERIQSECMdSpi {
public:
    void OnFrontConnected() override { connected.store(true); }
    std::atomic<bool> connected{false};
};

// An application that sets the keys reaches a TLS front and checks its
// certificate: with the front's CA it connects; with a CA that did not
// issue the front's certificate and verification on, Init reports the
// failed connection.
TEST_F(SslConfigTest, TheKeysConnectAnApplicationOverTls) {
    std::string error;
    const std::string kit = fixit::CertKit::Dir(&error);
    ASSERT_FALSE(kit.empty()) << error;
    Fix_Initialize();  // the simulator's runtime outlives the API objects
    quotefront::FrontOptions options;
    // The front's certificate comes from the second CA; the client's
    // PKCS#12 file carries only the first (its own issuer, which is never
    // trusted for the server).
    options.tls_cert = kit + "/other.pem";
    options.tls_key = kit + "/other.key";
    quotefront::QuoteFront front(options);
    ASSERT_TRUE(front.Start(&error)) << error;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(front.Port());
    for (const char* ca : {"other_ca.pem", "ca.pem"}) {
        SCOPED_TRACE(ca);
        const bool trusted = std::string(ca) == "other_ca.pem";
        std::ofstream(m_path, std::ios::binary | std::ios::trunc)
            << "[VelmorMdApi]\nCertFile=" << kit << "/kind3.p12\nCertPwd=secret\n"
            << "SslProtocol=TLSv1\nCaFile=" << kit << "/" << ca << "\nVerifyServer=true\n";
        auto* api = static_cast<MERIQSECMdApiImp*>(MERIQSECMdApi::CreateMERIQMdApi(nullptr));
        ConnectedSpi spi;
        EXPECT_EQ(api->Init(url.c_str(), &spi), trusted ? 0 : -17);
        if (trusted) {
            EXPECT_TRUE(apitest::WaitUntil([&] { return spi.connected.load(); }));
            EXPECT_TRUE(apitest::WaitUntil([&] { return front.Stats().authenticated == 1; }));
        }
        api->Release();
    }
    EXPECT_EQ(front.Stats().authenticated, 1);
    front.Stop();
    Fix_Uninitialize();
}

}  // namespace
