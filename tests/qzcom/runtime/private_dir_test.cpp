/*
 * Checks how the runtime turns the working directory into path text: the current directory, the
 * base directory (the parent of the working directory) and the private directories built under the
 * base. The fixture builds <root>/app/bin and moves the process into bin, so every expected path
 * is spelled from m_base. The "log" and "stack" names map to folders named by DateInt(0) under
 * <base>/log, and with create set every level is made in turn. Failed levels are reported through
 * the runtime log once GRuntime::Init and QzLog::AddLogFile have run, and a working directory that
 * no longer exists raises CQzException.
 */
#include "qzcom/runtime/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qzcom/runtime/g_runtime.h"
#include "qzcom/runtime/qz_exception.h"
#include "qzcom/runtime/qz_log.h"
#include "qzcom/runtime/time_text.h"

using namespace qzbaselib;
namespace fs = std::filesystem;

namespace {

// A temporary tree <root>/app/bin with the process inside bin; restores the
// working directory and removes the tree afterwards.
class PrivateDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_old_cwd = fs::current_path();
        char tmpl[] = "/tmp/qz_private_dir_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // canonical resolves any symlink in the mkdtemp result, so the expected strings compare
        // equal to the resolved directory the process reports as its working directory.
        m_root = fs::canonical(tmpl);
        fs::create_directories(m_root / "app" / "bin");
        fs::current_path(m_root / "app" / "bin");
        m_base = (m_root / "app").string();
    }
    void TearDown() override {
        // Only some tests start the runtime, so shut it down when it is running, which lets the
        // next test start from an uninitialised state.
        if (GRuntime::IsInit()) GRuntime::Exit();
        // The process sits inside the tree, so it must leave before the tree is removed.
        fs::current_path(m_old_cwd);
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(m_root, ec);
    }

    static bool IsDir(const std::string& p) { return fs::is_directory(p); }

    fs::path m_old_cwd;
    fs::path m_root;
    std::string m_base;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST_F(PrivateDirTest, CurrentAndBaseDirectories) {
    EXPECT_EQ(GetCurrentDir(), m_base + "/bin");
    EXPECT_EQ(GetBaseDir(), m_base);
    // A working directory directly under the root keeps its only component.
    fs::current_path("/tmp");
    // Here the base is "/tmp" itself rather than "/", because the base is not allowed to become
    // the bare root.
    EXPECT_EQ(GetBaseDir(), "/tmp");
}

TEST_F(PrivateDirTest, LogAndStackPathsWithoutCreation) {
    // Log paths end in the decimal text of DateInt(0). Reading it here assumes the day does not
    // change during the test.
    const std::string day = std::to_string(DateInt(0));
    struct Case {
        const char* path;
        std::string want;
    };
    // "stack" and "log" are matched without regard to case. Any other name becomes plain path
    // components under the base.
    const Case cases[] = {
        {"stack", m_base + "/log/" + day + "_stack"},
        {"STACK", m_base + "/log/" + day + "_stack"},
        {"log", m_base + "/log/" + day},
        {"Log", m_base + "/log/" + day},
        {"cert", m_base + "/cert"},
        {"a\\b//c/", m_base + "/a/b/c"},  // either separator; empty parts skipped
        {"", m_base},
    };
    // With create false the path is only computed, so it is returned even though it does not
    // exist.
    for (const Case& c : cases) EXPECT_EQ(GetPrivateDir(c.path, false), c.want) << c.path;
    EXPECT_FALSE(fs::exists(m_base + "/log")) << "nothing created without create";
}

TEST_F(PrivateDirTest, CreatesEveryLevel) {
    const std::string log_dir = GetPrivateDir("log", true);
    EXPECT_EQ(log_dir, m_base + "/log/" + std::to_string(DateInt(0)));
    EXPECT_TRUE(IsDir(log_dir));
    // Levels that already exist do not count as failures, and the same path comes back.
    EXPECT_EQ(GetPrivateDir("log", true), log_dir) << "existing levels are fine";
    EXPECT_TRUE(IsDir(GetPrivateDir("x\\y/z", true)));
    EXPECT_TRUE(IsDir(GetPrivateDir("stack", true)));
}

TEST_F(PrivateDirTest, FailedLevelIsLoggedAndTheRestStillTried) {
    ASSERT_TRUE(GRuntime::Init());
    ASSERT_TRUE(QzLog::AddLogFile("fixapi", "fixapi.xml"));
    // A regular file at <base>/data makes creating a directory with that name fail.
    std::ofstream(m_base + "/data") << "a file, not a directory";

    // The full path is still returned after the failures; callers have to check for themselves
    // whether it exists.
    const std::string got = GetPrivateDir("data/sub", true);
    EXPECT_EQ(got, m_base + "/data/sub");
    EXPECT_FALSE(IsDir(got));

    QzLogFile* file = GRuntime::FindLogFile("fixapi");
    ASSERT_NE(file, nullptr);
    const std::string text = Slurp(file->GetPath());
    // Both levels fail: the file itself, then the level below it.
    EXPECT_NE(text.find("CreateDirectory failed. path:" + m_base + "/data, code:" +
                        std::to_string(ENOTDIR) + ", error:" + std::strerror(ENOTDIR)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CreateDirectory failed. path:" + m_base +
                        "/data/sub, code:" + std::to_string(ENOTDIR)),
              std::string::npos)
        << text;
    // The log line also names the function that reported the failure.
    EXPECT_NE(text.find("qzbaselib::GetPrivateDir"), std::string::npos) << text;
}

// When the log directory itself cannot be made, reporting that failure must
// not loop back into opening the log file without end.
TEST_F(PrivateDirTest, UncreatableLogDirectoryDoesNotRecurse) {
    ASSERT_TRUE(GRuntime::Init());
    ASSERT_TRUE(QzLog::AddLogFile("fixapi", "fixapi.xml"));
    // A regular file in place of <base>/log stops both the log folder and the dated folder beneath
    // it from being made.
    std::ofstream(m_base + "/log") << "blocks the log directory";

    const std::string got = GetPrivateDir("log", true);
    EXPECT_EQ(got, m_base + "/log/" + std::to_string(DateInt(0)));
    EXPECT_FALSE(IsDir(got));
    QzLogFile* file = GRuntime::FindLogFile("fixapi");
    ASSERT_NE(file, nullptr);
    // An empty path shows the log file was never opened, yet the call still returned rather than
    // retrying without end.
    EXPECT_EQ(file->GetPath(), "") << "no log file could be opened";
}

TEST_F(PrivateDirTest, LostWorkingDirectoryThrows) {
    fs::create_directory(m_root / "gone");
    fs::current_path(m_root / "gone");
    // Removing the directory the process is in makes the lookup of the current directory fail.
    fs::remove(m_root / "gone");
    try {
        GetCurrentDir();
        FAIL() << "expected CQzException";
    } catch (const CQzException& e) {
        // The exception carries a fixed location text and a fixed message, and both are matched
        // exactly.
        EXPECT_EQ(e.GetWhere(), "GetCurrentDirectory()");
        EXPECT_EQ(e.GetWhat(), "Failed to get current directory");
    }
}
