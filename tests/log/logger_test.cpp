// The API log: level threshold, line layout, the message buffer, daily files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "log/api_logger.h"

namespace {

using velmor::Logger;

// The local time text the way the log has always made it: localtime_r and
// snprintf for every call.
std::string ReferenceTime(time_t seconds, int micros) {
    struct tm local;
    ::localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  micros);
    return text;
}

std::string NowText() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return ReferenceTime(static_cast<time_t>(micros / 1000000), static_cast<int>(micros % 1000000));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "text after the last line feed";
    return lines;
}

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
    for (const auto& n : names) EXPECT_STREQ(velmor::LogLevelName(n.level), n.name);

    Logger logger(m_dir);
    logger.SetLevel(2);
    logger.Log(nullptr, velmor::kLogWarn, "dropped warn %d", 1);
    logger.Log(nullptr, velmor::kLogError, "kept error %d", 2);
    logger.Log(nullptr, velmor::kLogFatal, "kept fatal %d", 3);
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
    logger.Log(&object, velmor::kLogWarn, "MERIQSECMdApiImp::Test value:%d", 42);
    logger.FlushPending();
    const std::string text = apitest::ReadFile(apitest::TodaysLogPath(m_dir));
    char addr[32];
    std::snprintf(addr, sizeof addr, "%llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&object)));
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
    EXPECT_EQ(again.rfind(text, 0), 0u);
    EXPECT_NE(again.find("INFO mdapi=0 thrid="), std::string::npos);
}

TEST_F(LoggerTest, RawSwitchOffCreatesOnlyTheTextLog) {
    Logger logger(m_dir);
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
    logger.Log(nullptr, velmor::kLogError, "cond:%s", long_text.c_str());
    logger.Log(nullptr, velmor::kLogError, "%s", "");
    ASSERT_EQ(logger.PendingCount(), 1u);
    logger.FlushPending();
    const std::string text = apitest::ReadFile(apitest::TodaysLogPath(m_dir));
    const size_t start = text.find("cond:");
    ASSERT_NE(start, std::string::npos);
    const size_t end = text.find('\n', start);
    EXPECT_EQ(end - start, Logger::kMessageBufferSize - 1);
    EXPECT_EQ(text.size(), end + 1);  // one line only
}

TEST(LocalTimeTextTest, SameTextAsLocaltimeAcrossSecondsAndDates) {
    const time_t now = ::time(nullptr);
    // Repeated and changing seconds (the text up to the seconds is kept per
    // second), a winter and a summer date, the epoch, a far date.
    const struct {
        time_t seconds;
        int micros;
    } cases[] = {{now, 0},
                 {now, 999999},
                 {now + 1, 7},
                 {now, 123456},
                 {1704067200, 5},
                 {1719792000, 500000},
                 {1719792000, 42},
                 {0, 1},
                 {4102444799, 999999},
                 {now - 86400 * 180, 250000}};
    for (const auto& c : cases) {
        char out[velmor::kTimeTextSize];
        const size_t n = velmor::LocalTimeText(c.seconds, c.micros, out);
        EXPECT_EQ(std::string(out, n), ReferenceTime(c.seconds, c.micros))
            << c.seconds << "." << c.micros;
        EXPECT_EQ(out[n], '\0');
    }
}

// Every byte of the text log for a mix of levels, objects, threads and
// message lengths, written in two batches: each line is the time text of its
// call, then exactly " <LEVEL> mdapi=<HEX> thrid=<id> <message>".
TEST_F(LoggerTest, FileHoldsExactlyTheLinesInOrder) {
    Logger logger(m_dir);
    struct Expected {
        const void* api;
        const char* level;
        uint32_t thread;
        std::string message;
    };
    std::vector<Expected> expected;
    const uint32_t self = velmor::CurrentThreadId();
    const size_t cut = Logger::kMessageBufferSize - 1;
    int object = 0;
    const std::string long_text(3000, 'L');

    const std::string before = NowText();
    logger.Log(&object, velmor::kLogInfo, "value:%d|%5.2f|%%|%s", 42, 3.14159, "text");
    expected.push_back({&object, "INFO", self, "value:42| 3.14|%|text"});
    logger.Log(nullptr, -1, "below the threshold");
    logger.Log(nullptr, velmor::kLogWarn, "w");
    expected.push_back({nullptr, "WARN", self, "w"});
    for (size_t length : {cut - 1, cut, cut + 1, size_t{3000}}) {
        logger.Log(&logger, velmor::kLogError, "%s", long_text.substr(0, length).c_str());
        expected.push_back({&logger, "ERROR", self, long_text.substr(0, std::min(length, cut))});
    }
    logger.FlushPending();

    uint32_t other = 0;
    std::thread([&] {
        other = velmor::CurrentThreadId();
        logger.Log(&object, velmor::kLogFatal, "from another thread");
    }).join();
    expected.push_back({&object, "FATAL", other, "from another thread"});
    logger.Log(nullptr, 7, "odd level");
    expected.push_back({nullptr, "UNKNOWN", self, "odd level"});
    // Preformatted messages: taken as they are, cut the same way; an empty
    // one is dropped.
    logger.Append(&object, velmor::kLogInfo, "100% literal %s", 15);
    expected.push_back({&object, "INFO", self, "100% literal %s"});
    logger.Append(&object, velmor::kLogInfo, long_text.data(), 2000);
    expected.push_back({&object, "INFO", self, long_text.substr(0, cut)});
    logger.Append(&object, velmor::kLogInfo, "", 0);
    logger.FlushPending();
    const std::string after = NowText();

    const std::vector<std::string> lines = Lines(apitest::ReadFile(apitest::TodaysLogPath(m_dir)));
    ASSERT_EQ(lines.size(), expected.size());
    const std::regex time_text("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}");
    for (size_t i = 0; i < lines.size(); ++i) {
        const Expected& e = expected[i];
        char head[128];
        std::snprintf(head, sizeof head, " %s mdapi=%llX thrid=%u ", e.level,
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e.api)),
                      e.thread);
        const std::string time = lines[i].substr(0, 26);
        EXPECT_TRUE(std::regex_match(time, time_text)) << lines[i];
        EXPECT_LE(before, time);
        EXPECT_GE(after, time);
        EXPECT_EQ(lines[i].substr(26), head + e.message) << "line " << i;
    }
}

// Several threads log while another flushes, as in the library: every line
// arrives once, and each thread's lines keep their order.
TEST_F(LoggerTest, ConcurrentLinesAllArriveInTheirThreadsOrder) {
    Logger logger(m_dir);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::atomic<int> running{kThreads};
    std::thread flusher([&] {
        while (running.load() > 0) logger.FlushPending();
        logger.FlushPending();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                logger.Log(nullptr, velmor::kLogInfo, "writer %d line %d", t, i);
            }
            running.fetch_sub(1);
        });
    }
    for (auto& w : writers) w.join();
    flusher.join();

    int next[kThreads] = {};
    for (const std::string& line : Lines(apitest::ReadFile(apitest::TodaysLogPath(m_dir)))) {
        int t = -1, i = -1;
        const size_t at = line.find(" writer ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, " writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "writer " << t;
}

// The pending entries are bounded: past the limit entries are dropped (and
// every later one until the flush takes the batch, even one that would fit),
// and the batch ends with a WARN line that counts them. Logging goes on
// normally after that.
TEST_F(LoggerTest, FullPendingBufferDropsAndCountsLines) {
    Logger logger(m_dir, 4096);
    const std::string pad(90, 'p');
    for (int i = 0; i < 100; ++i)
        logger.Log(nullptr, velmor::kLogInfo, "line %03d %s", i, pad.c_str());
    const size_t kept = logger.PendingCount();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, 100u);
    logger.Log(nullptr, velmor::kLogInfo, "x");  // would fit, but comes after the gap
    const uint64_t dropped = 100 - kept + 1;
    EXPECT_EQ(logger.DroppedCount(), dropped);
    logger.FlushPending();
    EXPECT_EQ(logger.DroppedCount(), 0u);
    logger.Log(nullptr, velmor::kLogInfo, "after the flush");
    logger.FlushPending();

    const std::vector<std::string> lines = Lines(apitest::ReadFile(apitest::TodaysLogPath(m_dir)));
    ASSERT_EQ(lines.size(), kept + 2);
    for (size_t i = 0; i < kept; ++i) {
        char message[32];
        std::snprintf(message, sizeof message, "line %03zu ", i);
        EXPECT_NE(lines[i].find(message + pad), std::string::npos) << lines[i];
    }
    const std::string notice = " WARN mdapi=0 thrid=" + std::to_string(velmor::CurrentThreadId()) +
                               " " + std::to_string(dropped) +
                               " log lines dropped: more than 4096 bytes of log were waiting to "
                               "be written";
    EXPECT_EQ(lines[kept].substr(26), notice);
    EXPECT_EQ(lines[kept + 1].substr(26).find(" INFO "), 0u);
    EXPECT_NE(lines[kept + 1].find("after the flush"), std::string::npos);
}

// A batch whose file cannot be opened is lost, but counted: the first batch
// that gets a file starts with a WARN line saying how many lines went.
TEST_F(LoggerTest, LinesOfABatchWithoutFileAreCountedAsLost) {
    const std::string dir = m_dir + "later/";
    Logger logger(dir);
    for (int i = 0; i < 3; ++i) logger.Log(nullptr, velmor::kLogInfo, "gone %d", i);
    logger.FlushPending();
    EXPECT_EQ(logger.DroppedCount(), 3u);
    std::filesystem::create_directory(dir);
    logger.Log(nullptr, velmor::kLogInfo, "kept");
    logger.FlushPending();
    EXPECT_EQ(logger.DroppedCount(), 0u);
    const std::vector<std::string> lines = Lines(apitest::ReadFile(apitest::TodaysLogPath(dir)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(26).find(" WARN mdapi=0 thrid="), 0u);
    EXPECT_NE(lines[0].find(" 3 log lines lost: the log file could not be opened"),
              std::string::npos);
    EXPECT_NE(lines[1].find(" INFO mdapi=0 thrid="), std::string::npos);
    EXPECT_NE(lines[1].find(" kept"), std::string::npos);
}

}  // namespace

// The size bound: files of at most the limit (plus the line that reached
// it), numbered on, every line once and in order across them; the oldest
// files beyond the count kept are deleted, other files of the directory
// are left alone; a new logger continues the day's last file.
class LoggerFileLimitTest : public LoggerTest {
protected:
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("MERIQSECMdApi_", 0) == 0 && name.rfind("MERIQSECMdApi_bin_", 0) != 0 &&
                name.rfind("MERIQSECMdApi_comm_", 0) != 0) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Name(int seq) const {
        const std::string day = std::to_string(velmor::LocalDate());
        return "MERIQSECMdApi_" + day + (seq > 0 ? "." + std::to_string(seq) : "") + ".txt";
    }
    static void Write(Logger& logger, int from, int count) {
        for (int i = from; i < from + count; ++i) {
            logger.Log(nullptr, velmor::kLogInfo, "line %06d %s", i, std::string(60, 'x').c_str());
        }
        logger.FlushPending();
    }
    // The numbers of the lines in the files, in the order of the files.
    std::vector<int> Numbers(const std::vector<std::string>& files, size_t* biggest) const {
        std::vector<int> numbers;
        *biggest = 0;
        for (const std::string& f : files) {
            const std::string text = apitest::ReadFile(m_dir + f);
            *biggest = std::max(*biggest, text.size());
            for (const std::string& line : Lines(text)) {
                const size_t at = line.find(" line ");
                if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 6, 6)));
            }
        }
        return numbers;
    }
};

TEST_F(LoggerFileLimitTest, FullFileIsFollowedByTheNextAndEveryLineKept) {
    Logger logger(m_dir);
    logger.SetRawData(0);
    constexpr uint64_t kLimit = 4096;
    logger.SetFileLimit(kLimit, 0);
    Write(logger, 0, 200);  // about 150 bytes a line: some 30 KB
    std::vector<std::string> files = LogFiles();
    ASSERT_GE(files.size(), 6u);
    // Numbered from the plain name of the day on, without a gap.
    std::vector<std::string> expected;
    for (size_t seq = 0; seq < files.size(); ++seq) expected.push_back(Name(static_cast<int>(seq)));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    std::vector<std::string> in_order;
    for (size_t seq = 0; seq < files.size(); ++seq) in_order.push_back(Name(static_cast<int>(seq)));
    size_t biggest = 0;
    const std::vector<int> numbers = Numbers(in_order, &biggest);
    std::vector<int> all(200);
    for (int i = 0; i < 200; ++i) all[i] = i;
    EXPECT_EQ(numbers, all);
    EXPECT_LT(biggest, kLimit + Logger::kLineBufferSize);

    // A logger of a later process continues the last file, then goes on.
    const int last = static_cast<int>(files.size()) - 1;
    const size_t last_size = apitest::ReadFile(m_dir + Name(last)).size();
    {
        Logger again(m_dir);
        again.SetRawData(0);
        again.SetFileLimit(kLimit, 0);
        Write(again, 200, 1);
    }
    EXPECT_GT(apitest::ReadFile(m_dir + Name(last)).size(), last_size);
    EXPECT_EQ(LogFiles().size(), files.size());

    // Without a limit the day keeps its one file.
    Logger unbounded(m_dir + "plain/");
    std::filesystem::create_directories(m_dir + "plain/");
    unbounded.SetRawData(0);
    Write(unbounded, 0, 200);
    EXPECT_TRUE(std::filesystem::exists(m_dir + "plain/" + Name(0)));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "plain/" + Name(1)));
}

TEST_F(LoggerFileLimitTest, OldestFilesBeyondTheCountAreDeleted) {
    // Files of earlier days and a file that is not the log's.
    for (const char* old : {"MERIQSECMdApi_20200101.txt", "MERIQSECMdApi_20200102.3.txt",
                            "MERIQSECMdApi_bin_20200101.txt", "notes.txt"}) {
        std::ofstream(m_dir + old) << "old\n";
    }
    Logger logger(m_dir);
    logger.SetRawData(0);
    logger.SetFileLimit(4096, 3);
    Write(logger, 0, 200);
    size_t biggest = 0;
    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 3u);
    // The three newest of the day are kept: their lines end with the last.
    const std::string plain = Name(0);
    const std::string stem = plain.substr(0, plain.size() - 4) + ".";
    std::vector<std::pair<int, std::string>> by_seq;
    for (const std::string& f : files) {
        ASSERT_EQ(f.rfind(stem.substr(0, stem.size() - 1), 0), 0u) << f;
        by_seq.push_back({f == plain ? 0 : std::stoi(f.substr(stem.size())), f});
    }
    std::sort(by_seq.begin(), by_seq.end());
    EXPECT_EQ(by_seq[2].first - by_seq[0].first, 2);
    std::vector<std::string> in_order;
    for (const auto& f : by_seq) in_order.push_back(f.second);
    const std::vector<int> numbers = Numbers(in_order, &biggest);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 199);
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "MERIQSECMdApi_20200101.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "MERIQSECMdApi_20200102.3.txt"));
    EXPECT_TRUE(std::filesystem::exists(m_dir + "MERIQSECMdApi_bin_20200101.txt"));
    EXPECT_TRUE(std::filesystem::exists(m_dir + "notes.txt"));
}
