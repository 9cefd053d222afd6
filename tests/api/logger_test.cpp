// The API log: level threshold, line layout, the message buffer, daily files.
#include <gtest/gtest.h>

#include <regex>

#include "api/api_logger.h"
#include "api_test_util.h"

namespace {

using velmor::Logger;

// Each test gets its own temporary log directory, removed in TearDown, so one test never reads
// another's daily files.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override { m_dir = apitest::MakeTempDir("apilog"); }
    void TearDown() override { apitest::RemoveDir(m_dir); }
    std::string m_dir;
};

TEST_F(LoggerTest, LevelNamesAndThreshold) {
    const struct {
        int level;
        const char* name;
    } names[] = {{0, "INFO"},  {1, "WARN"},    {2, "ERROR"},
                 {3, "FATAL"}, {4, "UNKNOWN"}, {-1, "UNKNOWN"}};
    // Levels 0 to 3 have names; any other value, negative ones included, maps to "UNKNOWN".
    for (const auto& n : names) EXPECT_STREQ(velmor::LogLevelName(n.level), n.name);

    Logger logger(m_dir);
    // With the threshold at 2, WARN messages never reach the file, while ERROR and FATAL do.
    logger.SetLevel(2);
    logger.Log(nullptr, velmor::kLogWarn, "dropped warn %d", 1);
    logger.Log(nullptr, velmor::kLogError, "kept error %d", 2);
    logger.Log(nullptr, velmor::kLogFatal, "kept fatal %d", 3);
    // Log only queues the message in the pending buffer. FlushPending writes it, so the file is
    // read only after this call.
    logger.FlushPending();
    const std::string text = apitest::ReadFile(apitest::TodaysLogPath(m_dir));
    EXPECT_EQ(text.find("dropped warn"), std::string::npos);
    EXPECT_NE(text.find(" ERROR "), std::string::npos);
    EXPECT_NE(text.find("kept error 2\n"), std::string::npos);
    EXPECT_NE(text.find("kept fatal 3\n"), std::string::npos);
}

TEST_F(LoggerTest, LineLayoutAndFiles) {
    Logger logger(m_dir);
    int object = 0;
    // The object's address is printed as upper-case hex after "mdapi=". A null object prints
    // "mdapi=0", as the INFO line below shows.
    logger.Log(&object, velmor::kLogWarn, "MERIQSECMdApiImp::Test value:%d", 42);
    logger.FlushPending();
    const std::string text = apitest::ReadFile(apitest::TodaysLogPath(m_dir));
    char addr[32];
    std::snprintf(addr, sizeof addr, "%llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&object)));
    // regex_match spans the whole file, so it also proves the file holds just this one line: a
    // date, a time with six fractional digits, the level, the object, the thread id, the message
    // and a line feed.
    const std::regex line(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} WARN mdapi=" + std::string(addr) +
        " thrid=" + std::to_string(velmor::CurrentThreadId()) +
        " MERIQSECMdApiImp::Test value:42\n$");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // With the raw switch on (the default) the raw and decoded logs exist,
    // empty, beside the text log.
    const std::string date = std::to_string(velmor::LocalDate());
    for (const char* kind : {"bin_", "comm_"}) {
        const std::string path = m_dir + "MERIQSECMdApi_" + kind + date + ".txt";
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(std::filesystem::file_size(path), 0u) << path;
    }
    // A later batch appends to the same day's file.
    logger.Log(nullptr, velmor::kLogInfo, "second");
    logger.FlushPending();  // writes
    logger.FlushPending();  // idle: closes the files
    const std::string again = apitest::ReadFile(apitest::TodaysLogPath(m_dir));
    // rfind(text, 0) == 0 means the new content starts with the earlier text, so the second batch
    // was appended rather than overwriting the file.
    EXPECT_EQ(again.rfind(text, 0), 0u);
    EXPECT_NE(again.find("INFO mdapi=0 thrid="), std::string::npos);
}

TEST_F(LoggerTest, RawSwitchOffCreatesOnlyTheTextLog) {
    Logger logger(m_dir);
    // With the raw switch at 0, only the text log is created and the bin_ file is not.
    logger.SetRawData(0);
    logger.Log(nullptr, velmor::kLogInfo, "x");
    logger.FlushPending();
    EXPECT_TRUE(std::filesystem::exists(apitest::TodaysLogPath(m_dir)));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "MERIQSECMdApi_bin_" +
                                         std::to_string(velmor::LocalDate()) + ".txt"));
}

TEST_F(LoggerTest, LongMessageIsKeptCutToTheBufferAndEmptyOneIsDropped) {
    Logger logger(m_dir);
    const std::string long_text(3000, 'x');
    // "cond:" plus 3000 characters is longer than the message buffer, so the formatted text is
    // cut. The empty message on the next line is not queued at all, so only one is pending.
    logger.Log(nullptr, velmor::kLogError, "cond:%s", long_text.c_str());
    logger.Log(nullptr, velmor::kLogError, "%s", "");
    ASSERT_EQ(logger.PendingCount(), 1u);
    logger.FlushPending();
    const std::string text = apitest::ReadFile(apitest::TodaysLogPath(m_dir));
    const size_t start = text.find("cond:");
    ASSERT_NE(start, std::string::npos);
    const size_t end = text.find('\n', start);
    // The distance from "cond:" to its line feed is the kept message length, which is one less
    // than kMessageBufferSize.
    EXPECT_EQ(end - start, Logger::kMessageBufferSize - 1);
    // The file ending right after that line feed shows the cut text was not carried over onto a
    // second line.
    EXPECT_EQ(text.size(), end + 1);  // one line only
}

}  // namespace
