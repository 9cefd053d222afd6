// The configuration keys that choose TLS and server verification reach the
// messaging client's SSL settings.
#include <gtest/gtest.h>

#include <fstream>

#include "api/api_globals.h"
#include "api/md_api_imp.h"
#include "api_test_util.h"
#include "fixapi/gdata.h"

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
        {"verify switch is exact", "[VelmorMdApi]\nSslProtocol=TLSv1\nVerifyServer=yes\n", "", "",
         "", "TLSv1", 0},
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

}  // namespace
