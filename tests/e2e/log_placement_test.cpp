// Where the library writes files: a guest in its host process, it writes
// nothing without a log directory and only under the one it is given.
// The working directory is a nested directory of the test's own, so that
// anything written beside it (one level up, say) stays inside the test's tree
// and is seen.

#include <unistd.h>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class LogPlacementTest : public E2ETest {
protected:
    // [FixApi] LogLevel 2: the comm log writes whatever it has.
    std::string Config() override { return "[FixApi]\nLogLevel = 2\n"; }

    void SetUp() override {
        E2ETest::SetUp();
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        m_old_cwd = cwd;
        m_work = m_dir + "host/app/";
        std::filesystem::create_directories(m_work);
        ASSERT_EQ(::chdir(m_work.c_str()), 0);
    }
    void TearDown() override {
        E2ETest::TearDown();
        if (!m_old_cwd.empty()) (void)::chdir(m_old_cwd.c_str());
    }

    // One object's whole life: created with log_dir, connected to the front
    // and logged in (so the client has run its connection and login), then
    // released; and one Init at a port nobody listens on (a failed connect).
    void OneLife(const char* log_dir) {
        Recorder& spi = NewSpi();
        MERIQSECMdApi* api = Library::Get().Create(log_dir);
        ASSERT_NE(api, nullptr);
        ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
        ASSERT_TRUE(spi.WaitEvent("connected"));
        MERIQSECReqUserLoginField r;
        LoginReq(&r, kAccount, kPassword);
        ASSERT_EQ(api->ReqStockUserLogin(&r), 0);
        ASSERT_TRUE(spi.WaitFor([&] {
            return std::any_of(spi.events.begin(), spi.events.end(),
                               [](const std::string& e) { return e.rfind("login0:", 0) == 0; });
        }));
        api->Release();

        Recorder& refused_spi = NewSpi();
        MERIQSECMdApi* refused = Library::Get().Create(log_dir);
        ASSERT_NE(refused, nullptr);
        refused->Init(ClosedPortUrl().c_str(), &refused_spi);
        refused->Release();
    }

    // A loopback port that was free a moment ago.
    static std::string ClosedPortUrl() {
        quotefront::FrontOptions options;
        quotefront::QuoteFront probe(options);
        std::string err;
        if (!probe.Start(&err)) return "tcp://127.0.0.1:1";
        const int port = probe.Port();
        probe.Stop();
        return "tcp://127.0.0.1:" + std::to_string(port);
    }

    // Every regular file under root, relative to it, but the simulator's own
    // log (the in-process front keeps its layout beside the working
    // directory).
    static std::vector<std::string> FilesUnder(const std::string& root) {
        std::vector<std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file() &&
                it->path().filename().string().rfind("quotefront_", 0) != 0) {
                files.push_back(std::filesystem::relative(it->path(), root).string());
            }
        }
        return files;
    }

    std::string m_old_cwd;
    std::string m_work;
};

TEST_F(LogPlacementTest, NoLogDirectoryWritesNoFile) {
    StartFront();
    OneLife(nullptr);
    std::vector<std::string> files = FilesUnder(m_dir);
    EXPECT_TRUE(files.empty()) << "first file: " << (files.empty() ? "" : files.front())
                               << ", files: " << files.size();
}

TEST_F(LogPlacementTest, EveryFileLiesUnderTheLogDirectory) {
    StartFront();
    OneLife(m_log_dir.c_str());
    std::vector<std::string> files = FilesUnder(m_dir);
    bool api_log = false;
    for (const std::string& f : files) {
        EXPECT_EQ(f.rfind("log/", 0), 0u) << f;
        if (f.rfind("log/MERIQSECMdApi_", 0) == 0) api_log = true;
    }
    EXPECT_TRUE(api_log) << "the API log was written under the log directory";
}

}  // namespace
}  // namespace e2e
