// The configuration file: defaults, the case and "true" rules, bad values,
// the effect on the messaging client, and when the file is read.
#include <gtest/gtest.h>

#include <fstream>

#include "api/api_globals.h"
#include "api/md_api_imp.h"
#include "api_test_util.h"
#include "fixapi/gdata.h"

namespace {

using velmor::ApiGlobals;
using velmor::MERIQSECMdApiImp;

class ConfigTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = apitest::MakeTempDir("apicfg");
        m_path = m_dir + "VelmorMdApi.ini";
        ApiGlobals::Instance().SetConfigPathOverride(m_path);
    }
    void TearDown() override {
        ApiGlobals::Instance().SetConfigPathOverride("");
        apitest::RemoveDir(m_dir);
    }
    void Write(const std::string& text) {
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static MERIQSECMdApiImp* Create() {
        return static_cast<MERIQSECMdApiImp*>(MERIQSECMdApi::CreateMERIQMdApi(nullptr));
    }
    std::string m_dir, m_path;
};

TEST_F(ConfigTest, ValuesTheFirstObjectLoads) {
    const struct {
        const char* name;
        const char* file;  // null: no file at all
        const char* func_pub;
        bool async_recv;
        bool query_realtime;
        bool stamp;
        int threads;
    } cases[] = {
        {"no file", nullptr, "100088", true, true, false, 1},
        {"empty file", "", "100088", true, true, false, 1},
        {"lower-case names switch delivery", "[velmormdapi]\nasyncrecvcallback=false\n", "100088",
         false, true, false, 1},
        {"only exact true keeps it on", "[VelmorMdApi]\nAsyncRecvCallback=True\n", "100088", false,
         true, false, 1},
        {"non-numeric threads", "[VelmorMdApi]\nAsyncCBThr=abc\n", "100088", true, true, false, 1},
        {"zero threads", "[VelmorMdApi]\nAsyncCBThr=0\n", "100088", true, true, false, 1},
        {"negative threads", "[VelmorMdApi]\nAsyncCBThr=-3\n", "100088", true, true, false, 1},
        {"four threads", "[VelmorMdApi]\nAsyncCBThr=4\n", "100088", true, true, false, 4},
        {"every switch",
         "[VelmorMdApi]\nFuncPub=100099\nQueryRealtimeData=false\nLogDataStamp=true\n", "100099",
         true, false, true, 1},
        {"empty value keeps the default", "[VelmorMdApi]\nFuncPub=\n", "100088", true, true, false,
         1},
        {"BOM, comments, inline comment, malformed line",
         "\xEF\xBB\xBF; comment\n# another\n[VelmorMdApi]\nthis line is malformed\n"
         "FuncPub = 123 ; note\nAsyncCBThr : 2\n",
         "123", true, true, false, 2},
        {"keys of another section do not count", "[Other]\nFuncPub=1\nAsyncCBThr=3\n", "100088",
         true, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(m_path.c_str());
        if (c.file != nullptr) Write(c.file);
        MERIQSECMdApiImp* api = Create();
        const velmor::ApiConfig config = ApiGlobals::Instance().Config();
        EXPECT_EQ(config.func_pub, c.func_pub);
        EXPECT_EQ(config.async_recv_callback, c.async_recv);
        EXPECT_EQ(config.query_realtime_data, c.query_realtime);
        EXPECT_EQ(config.log_data_stamp, c.stamp);
        EXPECT_EQ(config.async_cb_thr, c.threads);
        EXPECT_EQ(api->MarketDataThreads(), c.async_recv ? static_cast<size_t>(c.threads) : 0u);
        api->Release();
        EXPECT_EQ(ApiGlobals::Instance().LiveCount(), 0);
    }
}

TEST_F(ConfigTest, ClientSettingsFollowTheFile) {
    const struct {
        const char* name;
        const char* file;
        uint8_t no_zip, no_crypt;
        int cpu;
        const char *app, *version, *op, *channel, *branch, *dest;
    } cases[] = {
        {"defaults", "", 1, 1, -1, "VelmorMdApi", "5.1.1", "9999999", "32", "0010", "0011"},
        {"all set",
         "[FixApi]\nNoZIP=off\nNoCrypt=off\n[VelmorMdApi]\nBindCpuRecvThr=0\nAppName=Desk\n"
         "AppVersion=9.9\nTeller=77\nWTFS=5\nFBDM=0100\nDestFBDM=0200\n",
         0, 0, 0, "Desk", "9.9", "77", "5", "0100", "0200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        MERIQSECMdApiImp* api = Create();
        fixapi::GData* g = fixapi::GData::Get();
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->no_zip, c.no_zip);
        EXPECT_EQ(g->no_crypt, c.no_crypt);
        EXPECT_EQ(g->recv_cpu, c.cpu);
        EXPECT_EQ(g->app_name, c.app);
        EXPECT_EQ(g->app_version, c.version);
        EXPECT_EQ(g->def_operator, c.op);
        EXPECT_EQ(g->def_channel, c.channel);
        EXPECT_EQ(g->def_branch, c.branch);
        EXPECT_EQ(g->def_dest_branch, c.dest);
        api->Release();
        // The last object shut the messaging client down.
        EXPECT_EQ(fixapi::GData::Get(), nullptr);
    }
}

TEST_F(ConfigTest, FileIsReadByTheFirstObjectAndAgainAfterTheLastIsGone) {
    Write("[VelmorMdApi]\nAsyncCBThr=2\n");
    MERIQSECMdApiImp* first = Create();
    EXPECT_TRUE(ApiGlobals::Instance().FlushThreadRunning());
    Write("[VelmorMdApi]\nAsyncCBThr=3\n");
    MERIQSECMdApiImp* second = Create();
    EXPECT_EQ(ApiGlobals::Instance().LiveCount(), 2);
    EXPECT_EQ(ApiGlobals::Instance().Config().async_cb_thr, 2);
    EXPECT_EQ(second->MarketDataThreads(), 2u);
    first->Release();
    EXPECT_NE(fixapi::GData::Get(), nullptr);  // one object still lives
    second->Release();
    EXPECT_EQ(ApiGlobals::Instance().LiveCount(), 0);
    EXPECT_FALSE(ApiGlobals::Instance().FlushThreadRunning());
    EXPECT_EQ(fixapi::GData::Get(), nullptr);

    MERIQSECMdApiImp* third = Create();
    EXPECT_EQ(ApiGlobals::Instance().Config().async_cb_thr, 3);
    EXPECT_NE(fixapi::GData::Get(), nullptr);
    third->Release();
}

TEST_F(ConfigTest, GetReadsTheFileAnewAndFallsBackToTheDefault) {
    ApiGlobals& g = ApiGlobals::Instance();
    EXPECT_EQ(g.Get("FixApi", "CommUser", "none"), "none");  // no file
    Write("[fixapi]\ncommuser=alice\nCommPwd=\n");
    EXPECT_EQ(g.Get("FixApi", "CommUser", ""), "alice");
    EXPECT_EQ(g.Get("FIXAPI", "COMMUSER", ""), "alice");
    EXPECT_EQ(g.Get("FixApi", "CommPwd", "dflt"), "dflt");
    Write("[FixApi]\nCommUser=bob\n");
    EXPECT_EQ(g.Get("FixApi", "CommUser", ""), "bob");
}

TEST_F(ConfigTest, ExampleFileListsEveryKeyWithItsDefault) {
    const std::string example = apitest::ReadFile(VELMOR_EXAMPLE_INI);
    const char* keys[] = {"FuncPub",
                          "AsyncRecvCallback",
                          "QueryRealtimeData",
                          "LogDataStamp",
                          "AsyncCBThr",
                          "BindCpuRecvThr",
                          "AppName",
                          "AppVersion",
                          "CertFile",
                          "CertPwd",
                          "Teller",
                          "WTFS",
                          "FBDM",
                          "DestFBDM",
                          "LogLevel",
                          "WriteLog",
                          "NoZIP",
                          "NoCrypt",
                          "CommUser",
                          "CommPwd"};
    for (const char* key : keys) {
        EXPECT_NE(example.find(std::string("\n") + key + " ="), std::string::npos) << key;
    }
    Write(example);
    MERIQSECMdApiImp* api = Create();
    const velmor::ApiConfig config = ApiGlobals::Instance().Config();
    const velmor::ApiConfig defaults;
    EXPECT_EQ(config.func_pub, defaults.func_pub);
    EXPECT_EQ(config.async_recv_callback, defaults.async_recv_callback);
    EXPECT_EQ(config.query_realtime_data, defaults.query_realtime_data);
    EXPECT_EQ(config.log_data_stamp, defaults.log_data_stamp);
    EXPECT_EQ(config.async_cb_thr, defaults.async_cb_thr);
    fixapi::GData* g = fixapi::GData::Get();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->no_zip, 1);
    EXPECT_EQ(g->no_crypt, 1);
    EXPECT_EQ(g->recv_cpu, -1);
    EXPECT_EQ(g->app_name, "VelmorMdApi");
    EXPECT_EQ(g->app_version, "5.1.1");
    EXPECT_EQ(g->def_operator, "9999999");
    EXPECT_EQ(g->def_dest_branch, "0011");
    EXPECT_EQ(ApiGlobals::Instance().Get("FixApi", "CommUser", "<none>"), "<none>");
    api->Release();
}

TEST(ConfigPathTest, DefaultPathIsBesideTheModule) {
    const std::string path = ApiGlobals::DefaultConfigPath();
    ASSERT_GT(path.size(), std::string("/VelmorMdApi.ini").size());
    EXPECT_EQ(path.substr(path.size() - 16), "/VelmorMdApi.ini");
    EXPECT_EQ(path[0], '/');
}

TEST(LogDirTest, DirectoryRules) {
    const struct {
        const char* given;
        const char* dir;
    } cases[] = {{"", "MdApiLog/"}, {"logs", "logs/"}, {"logs/", "logs/"}, {"a\\", "a\\"}};
    for (const auto& c : cases) EXPECT_EQ(ApiGlobals::NormalizeLogDir(c.given), c.dir) << c.given;
}

}  // namespace
