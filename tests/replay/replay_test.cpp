// Replay of recorded sessions by the quote front: a session recorded with velmor-record,
// served again from the recording and recorded again, gives the same lines apart from the
// receive times (CSV and JSON Lines, stocks and options, paced and flat out); a recording
// that is not whole is refused with its line and reason.
#include "replay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quote_front.h"

// environ is handed to posix_spawn, so the recorder runs with this test process's environment.
extern char** environ;

namespace {

// Reads the whole file as bytes in one pass. It is used both for the recordings and for the
// recorder's stderr file in failure messages.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a recording without their receive time (the first CSV column, the
// "recvTime" member of a JSON line).
std::vector<std::string> WithoutRecvTime(const std::string& text) {
    // Both patterns are static, so they are compiled once for every call. The JSON pattern removes
    // the member together with its trailing comma, so it only strips a recvTime that is not the
    // last member: {"recvTime":1700000000.5,"a":1} becomes {"a":1}. The CSV pattern is anchored at
    // the line start and needs digits, a dot and digits. A header line such as
    // "recvTime,exchangeID" therefore stays as it is.
    static const std::regex json_time("\"recvTime\":[0-9.]+,");
    static const std::regex csv_time("^[0-9]+\\.[0-9]+,");
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // Both replacements run on every line. A CSV line holds no "recvTime": member and a JSON line
    // starts with a brace, so each line loses only the time of its own format.
    while (std::getline(in, line)) {
        line = std::regex_replace(line, json_time, "");
        out.push_back(std::regex_replace(line, csv_time, ""));
    }
    return out;
}

// Runs the recorder against the front on port for the given seconds and returns its exit status.
// It returns -1 if the spawn fails or the child did not exit normally. Its stderr goes to
// dir/record.err, truncated on each run, so a failure message shows only the latest run.
int Record(const std::string& dir, int port, const std::vector<std::string>& select,
           const std::string& out, const char* seconds) {
    // The password file dir + "pw" is the one SetUp writes. Its content matches the password Front
    // gives account 1001.
    std::vector<std::string> args = {
        VELMOR_RECORD_EXE, "--front", "tcp://127.0.0.1:" + std::to_string(port),
        "--account",       "1001",    "--password-file",
        dir + "pw",        "--out",   out,
        "--duration",      seconds};
    args.insert(args.end(), select.begin(), select.end());
    std::vector<char*> argv;
    // argv points into the strings owned by args, so args must stay alive until posix_spawn has
    // copied them. a.data() yields a non-const char* from C++17 on.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string err = dir + "record.err";
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // Blocks until the recorder exits. Its own --duration bounds how long that takes.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so each test gets its own fresh directory, which
        // TearDown removes.
        char tmpl[] = "/tmp/velmor_replay_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = std::string(tmpl) + "/";
        std::ofstream(m_dir + "pw") << "123456\n";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing, even if SetUp failed before m_dir
        // was set.
        std::filesystem::remove_all(m_dir, ec);
    }

    // Builds and starts a front. Without a recording it generates its own stream with push_rate
    // 600. With one, push_rate is 0 and the recording drives the stream at speed, or flat out.
    // EXPECT is used because ASSERT cannot be used in a function that returns a value, so the
    // front is returned even when Start failed.
    std::unique_ptr<quotefront::QuoteFront> Front(std::shared_ptr<quotefront::Recording> replay,
                                                  double speed, bool flat) {
        quotefront::FrontOptions o;
        o.accounts["1001"] = "123456";
        o.push_rate = replay ? 0 : 600;
        o.records_per_push = 3;
        o.log_stream_stats = false;
        o.log_requests = false;
        o.replay = std::move(replay);
        o.replay_speed = speed;
        o.replay_flat_out = flat;
        auto front = std::make_unique<quotefront::QuoteFront>(o);
        std::string error;
        EXPECT_TRUE(front->Start(&error)) << error;
        return front;
    }

    std::string m_dir;
};

TEST_F(ReplayTest, RecordReplayRecordGivesTheSameLines) {
    struct Case {
        const char* format;
        std::vector<std::string> select;
        double speed;
        bool flat;
    };
    const Case cases[] = {
        {"jsonl", {"--kind", "stock", "--exchange", "SZ"}, 1, true},
        {"csv", {"--kind", "option", "--exchange", "SH"}, 1, true},
        {"csv", {"--kind", "stock", "--ids", "SH600000,SZ000001"}, 4, false},
        // Both kinds in one file.
        {"csv", {"--kind", "stock", "--ids", "SZ000001", "--option-exchange", "SH"}, 1, true},
    };
    // n numbers each case's files so that no case overwrites another's recordings in the shared
    // directory.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.select.back());
        std::vector<std::string> select = c.select;
        // --format is appended after the trace is set up, so c.select.back() in the trace still
        // names the last selector value of the case.
        select.insert(select.end(), {"--format", c.format});
        const std::string tag = std::to_string(++n) + "." + c.format;
        const std::string first = m_dir + "first" + tag;
        const std::string second = m_dir + "second" + tag;
        {
            // The braces destroy this generating front before the recording is loaded and a
            // replaying front is built.
            auto front = Front(nullptr, 1, false);
            ASSERT_EQ(Record(m_dir, front->Port(), select, first, "0.8"), 0)
                << ReadFile(m_dir + "record.err");
        }
        auto recording = std::make_shared<quotefront::Recording>();
        std::string error;
        ASSERT_TRUE(quotefront::LoadRecording(first, recording.get(), &error)) << error;
        // More than 50 records makes sure the comparison covers a real stream and not a near-empty
        // one.
        ASSERT_GT(recording->records.size(), 50u);
        {
            // Paced at 4x the 0.8 s take 0.2 s; the second recording runs longer than that.
            auto front = Front(recording, c.speed, c.flat);
            ASSERT_EQ(Record(m_dir, front->Port(), select, second, "0.8"), 0)
                << ReadFile(m_dir + "record.err");
            // The replaying front must push every loaded record exactly once. This is checked
            // while it is still alive, after the second recording has ended.
            EXPECT_EQ(front->Stats().pushed_records,
                      static_cast<int64_t>(recording->records.size()));
        }
        std::vector<std::string> a = WithoutRecvTime(ReadFile(first));
        std::vector<std::string> b = WithoutRecvTime(ReadFile(second));
        // Only the fourth case has more than four selector entries (six: stock ids plus an option
        // exchange), so only it is reordered.
        if (c.select.size() > 4) {
            // Two subscriptions stream side by side: the order holds per instrument (the
            // first two fields), not between the two streams.
            auto by_instrument = [](std::vector<std::string>* lines) {
                auto key = [](const std::string& l) {
                    // The key is the text up to the second comma: "SZ,000001,..." gives
                    // "SZ,000001". A line with a single comma has no second comma, and substr then
                    // takes the whole line.
                    const size_t second_comma = l.find(',', l.find(',') + 1);
                    return l.substr(0, second_comma);
                };
                // begin() + 1 leaves the CSV header in place. stable_sort keeps each instrument's
                // lines in their received order, so only the interleaving of the two streams is
                // taken out.
                std::stable_sort(
                    lines->begin() + 1, lines->end(),
                    [&](const std::string& x, const std::string& y) { return key(x) < key(y); });
            };
            by_instrument(&a);
            by_instrument(&b);
        }
        // The sizes are asserted first so the loop below never indexes past b. The loop stops at
        // the first differing line and reports it counted from 1.
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "line " << i + 1;
    }
}

TEST_F(ReplayTest, BrokenRecordingIsRefusedWithItsLine) {
    // One good JSON line of each kind, from which the faults below are made.
    const std::string stock =
        "{\"recvTime\":1700000000.5,\"exchangeID\":\"SH\",\"securityID\":\"600000\","
        "\"securityName\":\"浦发银行\",\"tradingDay\":20240315,\"preClosePrice\":10,"
        "\"openPrice\":10.1,\"upperLimitPrice\":11,\"lowerLimitPrice\":9,\"latestPrice\":10.2,"
        "\"turnover\":1000,\"highestPrice\":10.3,\"lowestPrice\":10,\"tradeQty\":100,"
        "\"updateTime\":\"09:30:00.010\",\"bidPrice1\":10.19,\"bidQty1\":100,"
        "\"askPrice1\":10.21,\"askQty1\":200,\"bidPrice2\":0,\"bidQty2\":0,\"askPrice2\":0,"
        "\"askQty2\":0,\"bidPrice3\":0,\"bidQty3\":0,\"askPrice3\":0,\"askQty3\":0,"
        "\"bidPrice4\":0,\"bidQty4\":0,\"askPrice4\":0,\"askQty4\":0,\"bidPrice5\":0,"
        "\"bidQty5\":0,\"askPrice5\":0,\"askQty5\":0,\"tradingPhaseCode\":\"T0\","
        "\"peRatio1\":1.5,\"peRatio2\":0}";
    // Returns a copy of the good line with the first occurrence of from replaced by to. The EXPECT
    // names any from that is not in the line.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = stock;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        const char* reason;
    };
    // Each fault is followed by the position the loader must report. A fault on the second line
    // must name ":2:", after a good first line, so lines are counted from 1. The last two cases
    // are CSV: a data row with more fields than its header, and a header the loader does not take.
    const Case cases[] = {
        {"", "no record to replay"},
        {stock + "\n" + with("\"latestPrice\":10.2", "\"latestPrice\":\"x\"") + "\n",
         ":2: bad latestPrice"},
        {stock + "\n" + with(",\"tradeQty\":100", "") + "\n", ":2: no tradeQty"},
        {with("\"09:30:00.010\"", "\"9:30\""), ":1: bad updateTime"},
        {with("\"bidQty1\":100", "\"bidQty1\":99999999999"), ":1: bad bidQty1"},
        {with("浦发银行", "浦发银行浦发银行浦发银行"), ":1: bad securityName"},
        {stock.substr(0, stock.size() - 1), ":1: not a JSON object"},
        {"recvTime,exchangeID\n1.0,SH,extra\n", ":2: 3 fields where the header has 2"},
        {"when,exchangeID\n", "neither JSON Lines nor a CSV header"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = m_dir + "bad" + std::to_string(++n);
        // The temporary ofstream is closed, and so flushed, at the end of this statement, before
        // LoadRecording opens the file.
        std::ofstream(path) << c.text;
        quotefront::Recording rec;
        std::string error;
        // The expected reason is streamed as the failure message, so a failing case names itself.
        EXPECT_FALSE(quotefront::LoadRecording(path, &rec, &error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // The good line itself loads, with the P/E ratio the generated universe never sends;
    // the recorder's marker lines around a lost connection are passed over.
    const std::string path = m_dir + "good";
    // The two event lines sit between two quote lines of the same instrument. The loader must skip
    // them, and the checks below expect one instrument and one record from this file.
    std::ofstream(path) << stock << "\n"
                        << "{\"recvTime\":1700000001.000000,\"event\":\"disconnected\"}\n"
                        << "{\"recvTime\":1700000002.000000,\"event\":\"reconnected\"}\n"
                        << with("\"latestPrice\":10.2", "\"latestPrice\":10.25") << "\n";
    quotefront::Recording rec;
    std::string error;
    ASSERT_TRUE(quotefront::LoadRecording(path, &rec, &error)) << error;
    ASSERT_EQ(rec.instruments.size(), 1u);
    ASSERT_EQ(rec.records.size(), 1u);
    // peRatio1 1.5 loads as 15000, and tradingDay 20240315 with updateTime "09:30:00.010" gives
    // update_time 20240315093000010.
    EXPECT_EQ(rec.instruments[0].quote.pe_ratio1, 15000);
    EXPECT_EQ(rec.instruments[0].quote.update_time, 20240315093000010LL);
    EXPECT_EQ(rec.trading_day, 20240315);
}

}  // namespace
