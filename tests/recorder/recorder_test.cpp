// velmor-record against an in-process quote-front: the recorded lines hold
// exactly the records the front sent, a SIGINT in the middle of a stream
// leaves a well-formed file with every counted record, and failures end with
// their exit code and a clear message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quote_front.h"
#include "quote_walk.h"

// The spawned recorder gets this process's environment through posix_spawn, and POSIX requires the
// program to declare environ itself.
extern char** environ;

namespace {

using Row = std::map<std::string, std::string>;

// Reads the whole file as bytes. A file that does not exist yet gives an empty string, so the
// polling loops below see zero lines until the recorder has created its output.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns only lines that end in a newline and drops a trailing partial line. For example, "a\nb"
// gives {"a"}, so a line the recorder is still writing is never counted or parsed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Converts the front's GBK instrument names to UTF-8 for comparison with the recorded text. ASCII
// bytes map one to one and a two-byte GBK character becomes at most three UTF-8 bytes, so three
// bytes per input byte is enough room. The unused tail, dst_left, is cut off afterwards. For
// example, two Chinese characters get a 16-byte buffer, use 6 bytes, and leave 10.
std::string Utf8(const std::string& gbk) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    std::string out(gbk.size() * 3 + 4, '\0');
    char* src = const_cast<char*>(gbk.data());
    size_t src_left = gbk.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

// A flat JSON object of strings and numbers, as the recorder writes it;
// false when the line is not one.
bool ParseJson(const std::string& line, Row* row) {
    // i is the read position, shared by the string reader below and the key and value loop.
    size_t i = 0;
    // Reads a quoted string at i and leaves i just past its closing quote. A backslash makes the
    // next character literal, so \" yields a quote. It returns false when there is no opening
    // quote or the closing quote is missing.
    auto string_at = [&](std::string* out) {
        if (i >= line.size() || line[i] != '"') return false;
        ++i;
        out->clear();
        while (i < line.size() && line[i] != '"') {
            if (line[i] == '\\') ++i;
            if (i < line.size()) *out += line[i++];
        }
        if (i >= line.size()) return false;
        ++i;
        return true;
    };
    // The line must start with '{'. Because a key must follow, "{}" is rejected.
    if (line.empty() || line[i++] != '{') return false;
    while (i < line.size()) {
        std::string key, value;
        if (!string_at(&key) || i >= line.size() || line[i++] != ':') return false;
        // A value is either a quoted string or a bare token such as a number.
        if (i < line.size() && line[i] == '"') {
            if (!string_at(&value)) return false;
        } else {
            // A bare value runs up to the next comma or closing brace, so no whitespace is allowed
            // around it.
            size_t end = line.find_first_of(",}", i);
            if (end == std::string::npos) return false;
            value = line.substr(i, end - i);
            i = end;
        }
        (*row)[key] = value;
        // A line that ends right after a value has no closing brace and is rejected.
        if (i >= line.size()) return false;
        char c = line[i++];
        // The closing brace must be the last character, so any trailing text makes the line
        // invalid.
        if (c == '}') return i == line.size();
        if (c != ',') return false;
    }
    // Reached when the line ends right after a comma.
    return false;
}

std::vector<std::string> SplitCsv(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// The rows of a recorded file (format "csv" or "jsonl"); a line that does
// not parse fails the test.
std::vector<Row> ParseRecorded(const std::string& text, const std::string& format) {
    // Each parsed line becomes one row even when it fails to parse, so row counts stay equal to
    // line counts.
    std::vector<Row> rows;
    std::vector<std::string> lines = Lines(text);
    // Lines hides an unfinished last line, so this check makes such a line visible as a failure.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "last line not complete";
    if (format == "jsonl") {
        for (const std::string& l : lines) {
            Row r;
            EXPECT_TRUE(ParseJson(l, &r)) << l;
            rows.push_back(r);
        }
        return rows;
    }
    if (lines.empty()) {
        ADD_FAILURE() << "no CSV header";
        return rows;
    }
    // The first CSV line names the columns, and each later line is mapped onto those names.
    std::vector<std::string> header = SplitCsv(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f = SplitCsv(lines[i]);
        // Every data line must have as many fields as the header. Only the overlapping fields are
        // stored, so a short line leaves its missing columns absent and later lookups fail.
        EXPECT_EQ(f.size(), header.size()) << lines[i];
        Row r;
        for (size_t j = 0; j < f.size() && j < header.size(); ++j) r[header[j]] = f[j];
        rows.push_back(r);
    }
    return rows;
}

// The front's prices and turnover are integers in ten-thousandths. For example, 123400 becomes
// 12.34.
double Price(int64_t v) { return static_cast<double>(v) / 10000.0; }

// Every field of a recorded row against the instrument the front sent.
void ExpectRow(const Row& row, const quotefront::Instrument& in, const std::string& what) {
    SCOPED_TRACE(what);
    // A missing field records a failure and returns -1, so the comparison fails too without ending
    // the test. strtod turns an empty field into 0.
    auto num = [&](const char* name) {
        auto it = row.find(name);
        EXPECT_NE(it, row.end()) << name;
        return it == row.end() ? -1.0 : std::strtod(it->second.c_str(), nullptr);
    };
    auto text = [&](const char* name) {
        auto it = row.find(name);
        EXPECT_NE(it, row.end()) << name;
        return it == row.end() ? std::string() : it->second;
    };
    const quotefront::Quote& q = in.quote;
    EXPECT_EQ(text("exchangeID"), in.exchange);
    EXPECT_EQ(text("securityID"), in.code);
    EXPECT_EQ(text("securityName"), Utf8(in.name));
    // update_time keeps the time of day in its last nine digits. Dividing by 1e9 removes them, and
    // % 1e8 keeps the eight digits of the date above them.
    EXPECT_EQ(num("tradingDay"), static_cast<double>((q.update_time / 1000000000) % 100000000));
    // The nine time digits are HHMMSSmmm. For example, 093000500 gives 93000500/1e7=9,
    // (93000500/1e5)%100=30, (93000500/1000)%100=0 and 93000500%1000=500, which prints as
    // "09:30:00.500".
    const int64_t t = q.update_time % 1000000000;
    char hms[48];
    std::snprintf(hms, sizeof hms, "%02d:%02d:%02d.%03d", static_cast<int>(t / 10000000),
                  static_cast<int>((t / 100000) % 100), static_cast<int>((t / 1000) % 100),
                  static_cast<int>(t % 1000));
    EXPECT_EQ(text("updateTime"), hms);
    EXPECT_EQ(num("preClosePrice"), Price(q.pre_close));
    EXPECT_EQ(num("openPrice"), Price(q.open));
    EXPECT_EQ(num("upperLimitPrice"), Price(q.upper_limit));
    EXPECT_EQ(num("lowerLimitPrice"), Price(q.lower_limit));
    EXPECT_EQ(num("latestPrice"), Price(q.last));
    EXPECT_EQ(num("turnover"), Price(q.turnover));
    EXPECT_EQ(num("highestPrice"), Price(q.high));
    EXPECT_EQ(num("lowestPrice"), Price(q.low));
    EXPECT_EQ(num("tradeQty"), static_cast<double>(q.volume));
    // Five levels are compared on each side of the book.
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i + 1);
        EXPECT_EQ(num(("bidPrice" + n).c_str()), Price(q.bid[i]));
        EXPECT_EQ(num(("bidQty" + n).c_str()), static_cast<double>(q.bid_qty[i]));
        EXPECT_EQ(num(("askPrice" + n).c_str()), Price(q.ask[i]));
        EXPECT_EQ(num(("askQty" + n).c_str()), static_cast<double>(q.ask_qty[i]));
    }
    // phase is a char array that need not be terminated, so strnlen stops at 8 bytes.
    EXPECT_EQ(text("tradingPhaseCode"), std::string(q.phase, strnlen(q.phase, 8)));
    // The contract, strike, settlement, open interest and reference price are compared only for
    // options.
    if (in.kind == quotefront::kKindOption) {
        EXPECT_EQ(text("contractID"), in.contract);
        EXPECT_EQ(num("execPrice"), Price(q.strike));
        EXPECT_EQ(num("preSettlementPrice"), Price(q.pre_settle));
        EXPECT_EQ(num("openInterest"), static_cast<double>(q.open_interest));
        EXPECT_EQ(num("auctionReferencePrice"), Price(q.ref_price));
    }
    // The receive time is filled by the recorder, not the front. Only its size is checked, which
    // rules out zero or a small relative count.
    EXPECT_GT(num("recvTime"), 1.6e9);
}

// exit_code stays -1 when waitpid fails or the child ends by a signal, so a crash fails every
// exit-code expectation.
struct Outcome {
    int exit_code = -1;
    std::string err;
};

class RecorderTest : public ::testing::Test {
protected:
    // The front accepts one account with the password written to pw below. push_rate and
    // records_per_push set how fast records arrive.
    void SetUp() override {
        quotefront::FrontOptions o;
        o.accounts["1001"] = "123456";
        o.push_rate = 400;
        o.records_per_push = 2;
        o.log_stream_stats = false;
        o.log_requests = false;
        m_front = std::make_unique<quotefront::QuoteFront>(o);
        std::string error;
        ASSERT_TRUE(m_front->Start(&error)) << error;
        // Each test gets its own fresh directory for password files, outputs and captured stderr.
        char tmpl[] = "/tmp/velmor_record_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = std::string(tmpl) + "/";
        std::ofstream(m_dir + "pw") << "123456\n";
        // bad_pw holds a different password and is used to provoke a refused login.
        std::ofstream(m_dir + "bad_pw") << "654321\n";
    }
    void TearDown() override {
        if (m_front) m_front->Stop();
    }

    // The front listens on the port it chose at Start, on the loopback address.
    std::string Front() const { return "tcp://127.0.0.1:" + std::to_string(m_front->Port()); }

    // Starts the recorder; its standard error goes to a file of the test.
    pid_t Start(const std::vector<std::string>& args) {
        // argv[0] is the executable path, and posix_spawn uses it as the path to run.
        std::vector<std::string> all = {VELMOR_RECORD_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers point into all, which stays alive until posix_spawn has copied the
        // arguments.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string err = m_dir + "stderr";
        // The child's descriptor 2 is opened on a file that is truncated at each start, so each
        // Outcome holds only that run's messages.
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << std::strerror(rc);
        return pid;
    }
    Outcome Wait(pid_t pid) {
        Outcome r;
        int status = 0;
        // Stderr is read only after the child has ended, so the whole summary is present.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
        r.err = ReadFile(m_dir + "stderr");
        return r;
    }
    Outcome Record(const std::vector<std::string>& args) { return Wait(Start(args)); }

    // The arguments every run needs: front, account and password file. pw names the password file
    // inside m_dir.
    std::vector<std::string> Base(const std::string& pw = "pw") const {
        return {"--front", Front(), "--account", "1001", "--password-file", m_dir + pw};
    }

    std::unique_ptr<quotefront::QuoteFront> m_front;
    std::string m_dir;
};

// The first records of a subscription are the snapshots its quote query
// brought (the instruments as generated: prices stand still), then the
// stream in order: record k is instrument sel[k % n] at step k / n + 1.
void ExpectStream(const quotefront::QuoteFront& front, const std::string& condition,
                  const std::vector<Row>& rows) {
    // sel receives the indices of the instruments the condition selects, which are the ones the
    // recorder should have subscribed.
    std::vector<size_t> sel;
    ASSERT_TRUE(front.SelectForCondition(condition, sel));
    ASSERT_FALSE(sel.empty());
    // Requires more than ten stream records past the snapshots, so a run that recorded only
    // snapshots fails.
    ASSERT_GT(rows.size(), sel.size() + 10) << "too few records to compare";
    // GetUniverse is not const, so the const front is cast to call it.
    quotefront::Universe& universe = const_cast<quotefront::QuoteFront&>(front).GetUniverse();
    std::map<std::string, const quotefront::Instrument*> base;
    for (size_t i : sel)
        base[universe.BaseAt(i).exchange + universe.BaseAt(i).code] = &universe.BaseAt(i);
    // Snapshots may come in any order. Each one is looked up by exchange and code and then erased,
    // so a repeated snapshot fails the count check.
    for (size_t j = 0; j < sel.size(); ++j) {
        const std::string key = rows[j].at("exchangeID") + rows[j].at("securityID");
        ASSERT_EQ(base.count(key), 1u) << "snapshot of " << key;
        ExpectRow(rows[j], *base[key], "snapshot " + key);
        base.erase(key);
    }
    // The walker yields the instruments in the order the front streamed them after the snapshots.
    quotefront::StreamWalker walker(universe, sel);
    for (size_t j = sel.size(); j < rows.size(); ++j) {
        const quotefront::Instrument& in = walker.Next();
        // Index() has already moved past the record just returned, so Index() - 1 numbers this
        // one.
        ExpectRow(rows[j], in, "stream record " + std::to_string(walker.Index() - 1));
        // Stops at the first mismatch instead of reporting every later record.
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_F(RecorderTest, RecordedLinesEqualWhatTheFrontSent) {
    struct Case {
        const char* format;
        std::vector<std::string> select;
        const char* kind;
        const char* condition;
    };
    // Each condition is the front's selection for the recorder options in the same case, and is
    // used only to compute the expected records.
    const Case cases[] = {
        {"jsonl",
         {"--ids", "SH600000,SZ000001"},
         "stock",
         "getstring(898).in('SH600000,SZ000001') && getlong(719) < 1000000"},
        {"csv",
         {"--exchange", "SZ"},
         "stock",
         "((getstring(599) == 'SZ') && (getlong(719) < 1000000))"},
        {"csv",
         {"--exchange", "SH"},
         "option",
         "((getstring(599) == 'SH') && (getlong(719) > 9999999))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.select[1] + " " + c.kind);
        // The output name includes the selection and kind, so the cases of this loop do not
        // overwrite each other.
        const std::string out = m_dir + "out_" + c.select[1] + "_" + c.kind + "." + c.format;
        std::vector<std::string> args = Base();
        args.insert(args.end(), c.select.begin(), c.select.end());
        args.insert(args.end(),
                    {"--kind", c.kind, "--format", c.format, "--out", out, "--duration", "1.5"});
        Outcome r = Record(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The recorder's summary on stderr reports a rate and why it stopped.
        EXPECT_NE(r.err.find("records/s"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("stopped (duration reached)"), std::string::npos) << r.err;
        const std::string text = ReadFile(out);
        std::vector<Row> rows = ParseRecorded(text, c.format);
        ExpectStream(*m_front, c.condition, rows);
        // Prices with four fixed decimals, never an exponent; CSV texts quoted so that IDs
        // such as 000001 stay text.
        EXPECT_EQ(text.find("e-"), std::string::npos);
        for (const Row& row : rows) {
            const std::string& price = row.at("bidPrice5");
            ASSERT_NE(price.find('.'), std::string::npos) << price;
            // The dot plus four digits gives five characters. For example, "12.3400" has its dot
            // at index 2 and size 7, and 7 - 2 = 5.
            EXPECT_EQ(price.size() - price.find('.'), 5u) << price;
        }
        if (std::string(c.format) == "csv") {
            const std::string id = rows.front().at("securityID");
            // A quoted ID in the raw text shows that the CSV writer keeps leading zeros as text.
            EXPECT_NE(text.find(",\"" + id + "\","), std::string::npos) << id;
        }
    }
}

// SIGINT while records stream in: exit 0, a summary, and a file of
// complete lines whose number is the number of records counted.
TEST_F(RecorderTest, SigintMidStreamLeavesAWellFormedFile) {
    for (const char* format : {"csv", "jsonl"}) {
        SCOPED_TRACE(format);
        const std::string out = m_dir + "sigint." + format;
        std::vector<std::string> args = Base();
        args.insert(args.end(),
                    {"--exchange", "SH", "--format", format, "--out", out, "--duration", "0"});
        pid_t pid = Start(args);
        // The stream is running once the file holds more than the snapshots.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for 200 complete lines, or gives up after 20 seconds, to be sure the stream has
        // started.
        while (Lines(ReadFile(out)).size() < 200 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(kill(pid, SIGINT), 0);
        Outcome r = Wait(pid);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const size_t at = r.err.find("stopped (SIGINT): ");
        ASSERT_NE(at, std::string::npos) << r.err;
        // The record count is the number printed right after the "stopped (SIGINT): " text.
        const long long counted =
            std::atoll(r.err.c_str() + at + std::strlen("stopped (SIGINT): "));
        const std::string text = ReadFile(out);
        std::vector<Row> rows = ParseRecorded(text, format);
        // 200 lines minus the CSV header leaves at least 199 rows. JSONL has no header, so it
        // passes with 200 or more.
        EXPECT_GE(rows.size(), 200u - 1);
        // Every record counted reached the file as a complete line, and none is missing or extra.
        EXPECT_EQ(static_cast<long long>(rows.size()), counted);
        ExpectStream(*m_front, "((getstring(599) == 'SH') && (getlong(719) < 1000000))", rows);
    }
}

// A dropped connection is counted as a reconnect; the library restores the
// subscription and recording goes on into the same file.
TEST_F(RecorderTest, ReconnectIsCountedAndRecordingGoesOn) {
    const std::string out = m_dir + "reconnect.jsonl";
    std::vector<std::string> args = Base();
    args.insert(args.end(), {"--ids", "SH600000,SZ000001", "--format", "jsonl", "--out", out});
    pid_t pid = Start(args);
    // Returns the line count even on timeout, so the expectation reports how far recording got.
    auto wait_lines = [&](size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Lines(ReadFile(out)).size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Lines(ReadFile(out)).size();
    };
    ASSERT_GE(wait_lines(50), 50u);
    const size_t before = Lines(ReadFile(out)).size();
    // After the drop, 200 more lines show that the subscription was restored and writing resumed.
    m_front->DropAllConnections();
    EXPECT_GE(wait_lines(before + 200), before + 200);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    Outcome r = Wait(pid);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("stopped (SIGTERM)"), std::string::npos) << r.err;
    // The summary must count exactly one reconnect for the one drop.
    EXPECT_NE(r.err.find(", 1 reconnects"), std::string::npos) << r.err;
    // The gap is marked: one "disconnected" line, then one "reconnected" line, records around.
    std::vector<std::string> events;
    for (const Row& row : ParseRecorded(ReadFile(out), "jsonl")) {
        // Event lines carry no instrument fields and are collected in order. All other lines must
        // belong to the two subscribed instruments.
        if (row.count("event") != 0) {
            events.push_back(row.at("event"));
            EXPECT_EQ(row.count("securityID"), 0u);
            EXPECT_GT(std::strtod(row.at("recvTime").c_str(), nullptr), 1.6e9);
            continue;
        }
        const std::string id = row.at("exchangeID") + row.at("securityID");
        EXPECT_TRUE(id == "SH600000" || id == "SZ000001") << id;
    }
    EXPECT_EQ(events, (std::vector<std::string>{"disconnected", "reconnected"}));
}

// Stocks and options in one run share one CSV file: each row fills the
// fields of its kind.
TEST_F(RecorderTest, StocksAndOptionsInOneRun) {
    const std::string out = m_dir + "both.csv";
    std::vector<std::string> args = Base();
    args.insert(args.end(), {"--ids", "SH600000", "--option-exchange", "SH", "--format", "csv",
                             "--out", out, "--duration", "1"});
    Outcome r = Record(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> kinds;
    for (const Row& row : ParseRecorded(ReadFile(out), "csv")) {
        // An empty contractID marks a stock row, because only options fill it.
        const bool option = !row.at("contractID").empty();
        kinds.insert(option ? "option" : "stock");
        // The event column is empty on every data row of this run.
        EXPECT_EQ(row.at("event"), "");
        if (option) {
            // Each kind leaves the other kind's columns empty: peRatio1 is for stocks and
            // execPrice for options.
            EXPECT_EQ(row.at("peRatio1"), "");
            EXPECT_NE(row.at("execPrice"), "");
        } else {
            EXPECT_EQ(row.at("securityID"), "600000");
            EXPECT_NE(row.at("peRatio1"), "");
            EXPECT_EQ(row.at("execPrice"), "");
        }
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"option", "stock"}));
}

// The output is touched only once the subscription stands, and an existing
// recording is replaced or continued only when asked.
TEST_F(RecorderTest, AnExistingRecordingIsKeptUnlessAsked) {
    // Starting and then stopping a front yields a port where nobody listens.
    quotefront::FrontOptions closed_opts;
    quotefront::QuoteFront closed(closed_opts);
    ASSERT_TRUE(closed.Start());
    const std::string dead = "tcp://127.0.0.1:" + std::to_string(closed.Port());
    closed.Stop();
    const std::string old_text = "{\"earlier\":1}\n";
    const std::string kept = m_dir + "kept.jsonl";
    std::ofstream(kept) << old_text;
    auto args = [&](const std::string& front, const std::string& pw, const std::string& out,
                    const std::vector<std::string>& more) {
        std::vector<std::string> a = {"--front",  front,   "--account", "1001",  "--password-file",
                                      m_dir + pw, "--ids", "SH600000",  "--out", out};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    const std::string fresh = m_dir + "never.csv";
    // Each refused run must leave kept byte for byte unchanged and must not create fresh. This
    // holds even with --force, so the connection and login are checked before the output is
    // touched.
    const std::vector<Case> refused = {
        {"exists, no flag", args(Front(), "pw", kept, {"--format", "jsonl"}), 2,
         kept + " exists: give --append to continue it or --force to replace it"},
        {"login refused, --force", args(Front(), "bad_pw", kept, {"--format", "jsonl", "--force"}),
         4, "login refused"},
        {"unreachable, --force", args(dead, "pw", kept, {"--format", "jsonl", "--force"}), 3,
         "cannot reach the quote front"},
        {"unreachable, new file", args(dead, "pw", fresh, {"--format", "csv"}), 3,
         "cannot reach the quote front"},
        {"both flags", args(Front(), "pw", kept, {"--format", "jsonl", "--force", "--append"}), 2,
         "give either --append or --force"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        Outcome r = Record(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(kept), old_text);
        EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "a failed run created " << fresh;
    }

    // --append continues the file; --force replaces it.
    Outcome r =
        Record(args(Front(), "pw", kept, {"--format", "jsonl", "--append", "--duration", "0.5"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string text = ReadFile(kept);
    // --append keeps the earlier text as the file's prefix and adds new records after it.
    ASSERT_EQ(text.compare(0, old_text.size(), old_text), 0);
    EXPECT_FALSE(ParseRecorded(text.substr(old_text.size()), "jsonl").empty());
    r = Record(args(Front(), "pw", kept, {"--format", "jsonl", "--force", "--duration", "0.5"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    text = ReadFile(kept);
    EXPECT_EQ(text.find("earlier"), std::string::npos);
    EXPECT_FALSE(ParseRecorded(text, "jsonl").empty());

    // A continued CSV recording keeps one header row.
    const std::string csv = m_dir + "continued.csv";
    // The first --append creates the file with a header, and the second continues it without
    // writing the header again.
    for (const char* flag : {"--append", "--append"}) {
        r = Record(args(Front(), "pw", csv, {"--format", "csv", flag, "--duration", "0.5"}));
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const std::vector<std::string> lines = Lines(ReadFile(csv));
    ASSERT_GT(lines.size(), 2u);
    // The header line appears only once in the file.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[0]), 1) << lines[0];
    // Every line after the header parses as a row.
    EXPECT_EQ(ParseRecorded(ReadFile(csv), "csv").size(), lines.size() - 1);
}

TEST_F(RecorderTest, FailuresExitWithAClearMessage) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    // A port nobody listens on: bound by this test, then closed.
    quotefront::FrontOptions closed_opts;
    quotefront::QuoteFront closed(closed_opts);
    ASSERT_TRUE(closed.Start());
    const std::string dead = "tcp://127.0.0.1:" + std::to_string(closed.Port());
    closed.Stop();
    const std::string out = m_dir + "fail.csv";
    // Argument errors end with 2, an unreachable front with 3, a refused login with 4, no
    // subscribed instrument with 5, and a failed write with 6. /dev/full makes every write fail
    // with ENOSPC.
    std::vector<Case> cases = {
        {"unreachable",
         {"--front", dead, "--account", "1001", "--password-file", m_dir + "pw", "--ids",
          "SH600000", "--format", "csv", "--out", out},
         3,
         "velmor-record: cannot reach the quote front at " + dead},
        {"login refused",
         {"--front", Front(), "--account", "1001", "--password-file", m_dir + "bad_pw", "--ids",
          "SH600000", "--format", "csv", "--out", out},
         4,
         "velmor-record: login refused for account 1001: invalid account or password (code -21)"},
        {"disk full",
         {"--front", Front(), "--account", "1001", "--password-file", m_dir + "pw", "--exchange",
          "SH", "--format", "jsonl", "--out", "/dev/full", "--duration", "10"},
         6,
         "velmor-record: cannot write /dev/full: No space left on device"},
        {"nothing subscribed",
         {"--front", Front(), "--account", "1001", "--password-file", m_dir + "pw", "--ids",
          "SH999999,SZ999998", "--format", "csv", "--out", out},
         5,
         "velmor-record: no requested instrument was subscribed"},
        {"ids and exchange",
         {"--front", Front(), "--account", "1001", "--password-file", m_dir + "pw", "--ids",
          "SH600000", "--exchange", "SH", "--format", "csv", "--out", out},
         2,
         "velmor-record: give either --ids or --exchange"},
        {"format",
         {"--front", Front(), "--account", "1001", "--password-file", m_dir + "pw", "--ids",
          "SH600000", "--format", "xml", "--out", out},
         2,
         "velmor-record: --format must be csv or jsonl"},
        {"password file",
         {"--front", Front(), "--account", "1001", "--password-file", m_dir + "missing", "--ids",
          "SH600000", "--format", "csv", "--out", out},
         2,
         "velmor-record: cannot read the password file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each run replaces the captured stderr, so the message found belongs to this case.
        Outcome r = Record(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
