// The configuration file: defaults, the case and "true" rules, bad values,
// the effect on the messaging client, and when the file is read.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "api/api_globals.h"
#include "api/config_keys.h"
#include "api/ini_file.h"
#include "api/md_api_imp.h"
#include "api/task_worker.h"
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
        {"switches in any case", "[VelmorMdApi]\nAsyncRecvCallback=False\nLogDataStamp=TRUE\n",
         "100088", false, true, true, 1},
        {"yes and no", "[VelmorMdApi]\nQueryRealtimeData=no\nLogDataStamp=Yes\n", "100088", true,
         false, true, 1},
        {"on and 0", "[VelmorMdApi]\nAsyncRecvCallback=0\nLogDataStamp=on\n", "100088", false, true,
         true, 1},
        {"a switch of another text is off", "[VelmorMdApi]\nAsyncRecvCallback=maybe\n", "100088",
         false, true, false, 1},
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

TEST_F(ConfigTest, DeliverySpinIsKeptWithinItsRange) {
    const struct {
        const char* file;
        int spin_us;
    } cases[] = {
        {"", velmor::kDefaultDeliverySpinMicros},
        {"[VelmorMdApi]\nDeliverySpinMicros=0\n", 0},
        {"[VelmorMdApi]\nDeliverySpinMicros=40\n", 40},
        {"[VelmorMdApi]\nDeliverySpinMicros=20000\n", velmor::kMaxDeliverySpinMicros},
        {"[VelmorMdApi]\nDeliverySpinMicros=-5\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Write(c.file);
        MERIQSECMdApiImp* api = Create();
        EXPECT_EQ(ApiGlobals::Instance().Config().delivery_spin_us, c.spin_us);
        api->Release();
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
        EXPECT_EQ(g->AppName(), c.app);
        EXPECT_EQ(g->AppVersion(), c.version);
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

TEST_F(ConfigTest, ExampleFileShowsEveryKeyAndChangesNothingUntilEdited) {
    const std::string example = apitest::ReadFile(VELMOR_EXAMPLE_INI);
    velmor::IniFile ini;
    ini.Parse(example);
    EXPECT_TRUE(ini.RefusedLines().empty());
    EXPECT_TRUE(ini.MalformedLines().empty());
    // Every key the library knows is shown, commented out, so it takes
    // effect only once a user removes the ';'; and every key shown is one the
    // library knows.
    for (size_t i = 0; i < velmor::kConfigKeyCount; ++i) {
        const velmor::ConfigKey& k = velmor::kConfigKeys[i];
        EXPECT_NE(example.find(std::string("\n;") + k.name + " ="), std::string::npos) << k.name;
        EXPECT_FALSE(ini.Has(k.section, k.name)) << k.name;
    }
    std::string uncommented = example;
    std::string section;
    size_t pos = 0;
    while (pos < example.size()) {
        size_t end = example.find('\n', pos);
        if (end == std::string::npos) end = example.size();
        const std::string line = example.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line[0] == '[') section = line.substr(1, line.find(']') - 1);
        const size_t eq = line.find(" =");
        if (line.size() > 1 && line[0] == ';' && line[1] != ' ' && eq != std::string::npos) {
            EXPECT_NE(velmor::FindConfigKey(section, line.substr(1, eq - 1)), nullptr) << line;
        }
    }
    // Used as the live file, it leaves the keys read with an empty default
    // (NoZIP at login) empty.
    Write(example);
    EXPECT_EQ(ApiGlobals::Instance().Get("FixApi", "NoZIP", ""), "");
    // Uncommenting a key sets it.
    std::string edited = example;
    const size_t at = edited.find("\n;AsyncCBThr =");
    ASSERT_NE(at, std::string::npos);
    edited.erase(at + 1, 1);
    edited.replace(edited.find("AsyncCBThr = 1"), 14, "AsyncCBThr = 2");
    Write(edited);
    MERIQSECMdApiImp* api = Create();
    EXPECT_EQ(ApiGlobals::Instance().Config().async_cb_thr, 2);
    api->Release();
}

// The first object's load names the file and the values in force, and every
// key the library does not know or value not of its key's type, with file,
// line and key.
TEST_F(ConfigTest, LoadLogsTheFileTheEffectiveValuesAndEveryMistake) {
    Write(
        "[VelmorMdApi]\nAsyncCBThreads = 4\nVerifyServer = yes\nLogDataStamp = True\n"
        "AsyncCBThr = four\nCertPwd = hidden\n[FixApi]\nWriteLog = maybe\n[Other]\nx = 1\n");
    const std::string log = m_dir + "log/";
    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(log.c_str());
    ASSERT_NE(api, nullptr);
    const std::string effective = "ApiGlobals::Load configuration file:" + m_path +
                                  ", effective: [VelmorMdApi] FuncPub=100088 AsyncRecvCallback=true"
                                  " QueryRealtimeData=true LogDataStamp=true AsyncCBThr=1 ";
    const std::string text = apitest::WaitForLog(log, effective);
    EXPECT_NE(text.find(" INFO mdapi=0 "), std::string::npos) << text;
    EXPECT_NE(text.find(effective), std::string::npos) << text;
    for (const char* part : {" VerifyServer=true ", " CertPwd=(set) ", " CommPwd=(none)",
                             " [FixApi] LogLevel=0 WriteLog=false "}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_EQ(text.find("hidden"), std::string::npos) << "a secret was logged";
    const std::string file = ", file:" + m_path;
    const std::string warns[] = {
        "ApiGlobals::Load unknown configuration key" + file +
            ", line:2, key:[VelmorMdApi] AsyncCBThreads\n",
        "ApiGlobals::Load configuration value is not a whole number" + file +
            ", line:5, key:[VelmorMdApi] AsyncCBThr, value:four\n",
        "ApiGlobals::Load configuration value is not a switch (true/false, yes/no, on/off, 1/0)" +
            file + ", line:8, key:[FixApi] WriteLog, value:maybe, taken as false\n",
        "ApiGlobals::Load unknown configuration key" + file + ", line:10, key:[Other] x\n",
    };
    for (const std::string& w : warns) EXPECT_NE(text.find(w), std::string::npos) << w << text;
    // Keys that are right draw no warning.
    EXPECT_EQ(text.find("VerifyServer, value"), std::string::npos) << text;
    api->Release();

    // No file at all: said so, defaults in force.
    std::remove(m_path.c_str());
    const std::string log2 = m_dir + "log2/";
    api = MERIQSECMdApi::CreateMERIQMdApi(log2.c_str());
    ASSERT_NE(api, nullptr);
    const std::string missing = "ApiGlobals::Load configuration file:" + m_path +
                                " (not found: defaults apply), effective: [VelmorMdApi] "
                                "FuncPub=100088 AsyncRecvCallback=true";
    EXPECT_NE(apitest::WaitForLog(log2, missing).find(missing), std::string::npos);
    api->Release();
}

// VELMOR_MD_API_INI names another file than the one beside the library.
TEST(ConfigPathTest, EnvironmentNamesTheFile) {
    const std::string dir = apitest::MakeTempDir("apienv");
    const std::string path = dir + "elsewhere.ini";
    std::ofstream(path) << "[VelmorMdApi]\nAsyncCBThr=3\n";
    ApiGlobals::Instance().SetConfigPathOverride("");
    ASSERT_EQ(setenv("VELMOR_MD_API_INI", path.c_str(), 1), 0);
    EXPECT_EQ(ApiGlobals::ConfigPathToRead(), path);
    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(nullptr);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(ApiGlobals::Instance().Config().async_cb_thr, 3);
    EXPECT_EQ(ApiGlobals::Instance().ConfigPath(), path);
    api->Release();
    // Empty counts as unset.
    ASSERT_EQ(setenv("VELMOR_MD_API_INI", "", 1), 0);
    EXPECT_EQ(ApiGlobals::ConfigPathToRead(), ApiGlobals::DefaultConfigPath());
    unsetenv("VELMOR_MD_API_INI");
    apitest::RemoveDir(dir);
}

TEST_F(ConfigTest, AsyncCBThrIsCutToTheMaximumWithAWarn) {
    const struct {
        const char* value;
        bool warn;
    } cases[] = {{"64", false}, {"65", true}, {"100000", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string log = m_dir + "log_" + c.value + "/";
        Write(std::string("[VelmorMdApi]\nAsyncCBThr=") + c.value + "\n");
        auto* api = static_cast<MERIQSECMdApiImp*>(MERIQSECMdApi::CreateMERIQMdApi(log.c_str()));
        ASSERT_NE(api, nullptr);
        ASSERT_EQ(api->MarketDataThreads(), 64u);
        const std::string text = apitest::WaitForLog(log, "count:64\n");
        const std::string warn = std::string(" WARN mdapi=");
        const std::string line = std::string("MERIQSECMdApiImp AsyncCBThr:") + c.value +
                                 " above the maximum, threads used:64\n";
        EXPECT_EQ(text.find(line) != std::string::npos, c.warn) << text;
        EXPECT_EQ(text.find(warn) != std::string::npos, c.warn) << text;
        api->Release();
    }
}

// Makes the thread creation with this running number fail.
std::atomic<int> g_threads_made{0};
std::atomic<int> g_fail_at{-1};
bool FailOneThread(int) { return g_threads_made.fetch_add(1) != g_fail_at.load(); }

TEST_F(ConfigTest, FailedThreadCreationLeavesNothingBehind) {
    Write("[VelmorMdApi]\nAsyncCBThr=4\n");
    const std::string log = m_dir + "log/";
    // A living object keeps the API log flushing.
    MERIQSECMdApi* keeper = MERIQSECMdApi::CreateMERIQMdApi(log.c_str());
    ASSERT_NE(keeper, nullptr);
    const size_t threads = apitest::ThreadCount();
    const struct {
        int fail_at;  // 0: the "async_msg_proc" thread; 1 to 4 those of "market_data_proc"
        const char* line;
    } cases[] = {
        {0, "MERIQSECMdApiImp failed to start the async_msg_proc worker, threads:1, error:"},
        {3, "MERIQSECMdApiImp failed to start the market_data_proc worker, threads:4, error:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_at);
        g_threads_made = 0;
        g_fail_at = c.fail_at;
        velmor::worker_detail::g_thread_create_hook.store(&FailOneThread);
        MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(log.c_str());
        velmor::worker_detail::g_thread_create_hook.store(nullptr);
        EXPECT_EQ(api, nullptr);
        EXPECT_EQ(ApiGlobals::Instance().LiveCount(), 1);
        EXPECT_EQ(apitest::ThreadCount(), threads);
        const std::string text = apitest::WaitForLog(log, c.line);
        EXPECT_NE(text.find(std::string(" ERROR mdapi=")), std::string::npos);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    keeper->Release();
    EXPECT_EQ(ApiGlobals::Instance().LiveCount(), 0);
}

TEST_F(ConfigTest, LinesUpTo1023CharactersAreReadLongerOnesRefusedWithAWarn) {
    Write("");
    const std::string log = m_dir + "log/";
    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(log.c_str());
    ASSERT_NE(api, nullptr);
    const std::string user(1014, 'u');  // "CommUser=" and 1014 characters: 1023
    std::string text = "[FixApi]\nCommUser=" + user + "\n";
    // A comment whose tail would read as a key if the line were cut after
    // 199 characters.
    text += "; " + std::string(197, '-') + "CommPwd=cut\n";
    text += "NoCrypt=" + std::string(1016, 'n') + "\n";  // 1024 characters: refused
    text += "NoZIP=off\n";                               // the next line still counts
    Write(text);
    ApiGlobals& g = ApiGlobals::Instance();
    EXPECT_EQ(g.Get("FixApi", "CommUser", ""), user);
    EXPECT_EQ(g.Get("FixApi", "CommPwd", "none"), "none");
    EXPECT_EQ(g.Get("FixApi", "NoCrypt", "none"), "none");
    EXPECT_EQ(g.Get("FixApi", "NoZIP", ""), "off");
    const std::string line =
        "ApiGlobals::ReadConfig line longer than 1023 characters refused, file:" + m_path +
        ", line:4\n";
    const std::string logged = apitest::WaitForLog(log, line);
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_NE(logged.find(" WARN mdapi=0 "), std::string::npos);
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

// [VelmorMdApi] LogLevel is the API log's threshold from the load on; the
// size bound keys reach the log as well (shown by its files in the log
// tests).
TEST_F(ConfigTest, LogLevelIsTheApiLogsThreshold) {
    Write("[VelmorMdApi]\nLogLevel = 1\nNoSuchKey = 1\nLogMaxFileMB = 5\nLogKeepFiles = 7\n");
    const std::string log = m_dir + "log/";
    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(log.c_str());
    ASSERT_NE(api, nullptr);
    const velmor::ApiConfig config = ApiGlobals::Instance().Config();
    EXPECT_EQ(config.log_level, 1);
    EXPECT_EQ(config.log_max_file_bytes, uint64_t{5} << 20);
    EXPECT_EQ(config.log_keep_files, 7);
    // A WARN after the load: once it is in the file, so is everything the
    // load logged before it.
    std::shared_ptr<velmor::Logger> logger = velmor::LogRegistry::Process().GetLogger(log);
    EXPECT_EQ(logger->GetLevel(), 1);
    logger->Log(nullptr, velmor::kLogWarn, "after the load");
    logger->Log(nullptr, velmor::kLogInfo, "info after the load");
    const std::string text = apitest::WaitForLog(log, "after the load");
    EXPECT_NE(text.find("unknown configuration key"), std::string::npos) << text;
    EXPECT_NE(text.find("after the load"), std::string::npos) << text;
    EXPECT_EQ(text.find(" INFO "), std::string::npos) << text;
    logger.reset();
    api->Release();

    // Absent: everything is logged.
    std::remove(m_path.c_str());
    const std::string log2 = m_dir + "log2/";
    api = MERIQSECMdApi::CreateMERIQMdApi(log2.c_str());
    ASSERT_NE(api, nullptr);
    EXPECT_NE(apitest::WaitForLog(log2, "effective:").find(" INFO "), std::string::npos);
    api->Release();
}
