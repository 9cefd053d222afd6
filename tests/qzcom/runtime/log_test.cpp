/*
 * Tests QzLog: placeholder filling from QzLogVar values, trimming a pretty function signature, the
 * line layout per level, and daily rotation of a named file. It also covers choosing a file by
 * target, console echo with and without a file, colour codes on a terminal, and failures while
 * making the log directory or with the working directory gone. The last test checks whole lines
 * from concurrent threads. The LogTest fixture hooks the date before GRuntime::Init, registers
 * "fixapi" and names the thread. Files land at <root>/log/<date>/<name>_<date>.txt, and lines end
 * with CR LF. Their time of day is masked before comparing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qzcom/log_capture.h"
#include "qzcom/runtime/g_runtime.h"
#include "qzcom/runtime/qz_log.h"
#include "qzcom/runtime/scoped_work_dir.h"

using qzbaselib::GRuntime;
using qzbaselib::QzLog;
using qzbaselib::QzLogFile;
using qzbaselib::QzLogVar;
using enum qzbaselib::QzLogLevel;

namespace {

// The date the hook reports; tests change it to make the log see a new day.
int g_fake_date = 20240131;
int FakeDate() { return g_fake_date; }

// Binary mode so CR LF endings reach ReadLines intact.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines of a log file without their CR LF; fails when a line lacks it.
std::vector<std::string> ReadLines(const std::string& path) {
    std::string text = ReadFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // Trailing text without CR LF is reported and dropped, so a half-written last line fails
        // the test.
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without CR LF: " << text.substr(start);
            break;
        }
        lines.push_back(text.substr(start, end - start));
        // Skips both characters of CR LF.
        start = end + 2;
    }
    return lines;
}

// Replaces the first run of `text` that has the given shape ('#' any digit,
// every other character itself) by `replacement`.
std::string MaskShape(const std::string& text, const std::string& shape,
                      const std::string& replacement) {
    // Tries every start position and replaces only the first match; text with no match comes back
    // unchanged, so a failed expectation shows the raw line.
    for (size_t at = 0; at + shape.size() <= text.size(); ++at) {
        bool fits = true;
        for (size_t i = 0; i < shape.size() && fits; ++i) {
            const char c = text[at + i];
            // '#' matches any digit 0 to 9; every other shape character must match itself.
            fits = shape[i] == '#' ? (c >= '0' && c <= '9') : c == shape[i];
        }
        if (fits) return text.substr(0, at) + replacement + text.substr(at + shape.size());
    }
    return text;
}

// Replaces the first time text ("hh:mm:ss.uuuuuu") by "T".
std::string MaskTime(const std::string& line) { return MaskShape(line, "##:##:##.######", "T"); }

// Replaces the first console time text ("YYYYMMDD hh:mm:ss.uuuuuu") by "S".
std::string MaskStamp(const std::string& line) {
    return MaskShape(line, "######## ##:##:##.######", "S");
}

// gettid gives the kernel thread id that log lines print after "_tid:".
std::string Tid() { return std::to_string(gettid()); }

constexpr int kOffScale = 9;  // a level outside the scale
// Only the base name, "qz_thread.cpp", shows in log lines.
constexpr const char* kFile = "/src/qzcom/runtime/qz_thread.cpp";
// FunctionName trims this to "qzbaselib::CQzThread::Start" for the full location form.
constexpr const char* kPretty = "bool qzbaselib::CQzThread::Start()";

std::string LogAt(int level, int number = 0, const char* key = "", const char* target = "") {
    return QzLog::Log(level, {"start. id:{1}.", 7}, kFile, kPretty, 42, number, key, target);
}

// A running log: temporary base directory, runtime started, file "fixapi",
// fixed date, named thread. Console output off unless a test turns it on.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        // Reset so that a date changed by an earlier test does not carry over.
        g_fake_date = 20240131;
        QzLog::SetDateHook(&FakeDate);
        ASSERT_TRUE(GRuntime::Init());
        ASSERT_TRUE(QzLog::AddLogFile("fixapi", "fixapi.xml"));
        GRuntime::SetThrName("tester");
    }
    void TearDown() override {
        GRuntime::Exit();
        // Removing the hook after Exit puts later tests back on the real date.
        QzLog::SetDateHook(nullptr);
    }

    // Path of the "fixapi" file for a date, e.g. <root>/log/20240131/fixapi_20240131.txt.
    std::string LogPath(int date) const {
        return m_dir.Root() + "/log/" + std::to_string(date) + "/fixapi_" + std::to_string(date) +
               ".txt";
    }

    // Temporary directory whose Root holds the log tree; a test that changes the working directory
    // goes back to Root()/work.
    qztest::ScopedWorkDir m_dir;
};

}  // namespace

// The first value is the template and {N} takes the N-th value after it; in the first case {1}
// takes "net" and {2} takes 3.
TEST(LogFormat, PlaceholderSubstitution) {
    struct Case {
        std::vector<QzLogVar> values;
        std::string expected;
    };
    const Case cases[] = {
        {{"bind cpu. name:{1}, core_id:{2}.", "net", 3}, "bind cpu. name:net, core_id:3."},
        {{"a{1}b{2}c{3}", "x"}, "axbc"},  // missing values are removed
        {{"", "1", "2"}, "1+2"},          // empty template joins the values
        {{"v:{1}.", "{1}"}, "v:{1}."},    // inserted text is not scanned again
        {{"{1}-{1}", "ab"}, "ab-ab"},     // every occurrence
        {{"plain", "surplus"}, "plain"},  // surplus values ignored
        {{"{1}{3}", "a"}, "a{3}"},        // removal stops at the first absent number
        {{"{1}", QzLogVar(), "x"}, "x"},  // empty values take no place
        {{}, ""},
        {{"{1}|{2}|{3}|{4}", static_cast<const char*>(nullptr), -5, int64_t{-9000000000},
          4294967295u},
         "null|-5|-9000000000|4294967295"},
        {{"{1}|{2}|{3}|{4}", uint64_t{18446744073709551615u}, 1.5, 0.25f, QzLogVar::Char('z')},
         "18446744073709551615|1.500000|0.250000|z"},
        {{"{1}|{2}", static_cast<unsigned char>(200), true}, "200|1"},
    };
    for (const Case& c : cases) {
        // The count includes the template; an empty list formats to an empty string.
        EXPECT_EQ(QzLog::Format(c.values.data(), static_cast<int>(c.values.size())), c.expected)
            << c.expected;
    }
    // A default value prints "unknow" through ToString, while Format gives it no place.
    EXPECT_EQ(QzLogVar().ToString(), "unknow");
}

// Keeps the qualified name, template parameters written in the name, operator tokens and a
// conversion operator's type. Drops the return type, parameters, qualifiers, the "[with ...]"
// suffix and any lambda tail.
TEST(LogFormat, FunctionNameDropsReturnTypeAndParameters) {
    const std::pair<const char*, const char*> cases[] = {
        {"bool qzbaselib::CQzThread::Start()", "qzbaselib::CQzThread::Start"},
        {"static bool qzbaselib::GDataBase::SetIOBufferSize(uint64_t, uint64_t)",
         "qzbaselib::GDataBase::SetIOBufferSize"},
        {"static std::string ns::D::g(const std::string&, int (*)(int))", "ns::D::g"},
        {"T* qzbaselib::CQzResMgr<T>::Alloc() [with T = Foo]", "qzbaselib::CQzResMgr<T>::Alloc"},
        {"std::map<int, int> ns::f(int) const", "ns::f"},
        {"virtual qzbaselib::CQzThread::~CQzThread()", "qzbaselib::CQzThread::~CQzThread"},
        {"bool ns::C<T>::operator()(int) [with T = int]", "ns::C<T>::operator()"},
        {"bool ns::D::operator<(const ns::D&) const", "ns::D::operator<"},
        {"ns::D::operator bool() const", "ns::D::operator bool"},
        {"ns::C<int>::operator()(int)::<lambda(int)>", "ns::C<int>::operator()"},
        {"void ns::{anonymous}::anon()", "ns::{anonymous}::anon"},
        {"qzbaselib::GetPrivateDir", "qzbaselib::GetPrivateDir"},
        {"", ""},
    };
    for (const auto& [pretty, name] : cases) EXPECT_EQ(QzLog::FunctionName(pretty), name) << pretty;
    // Null input gives an empty name.
    EXPECT_EQ(QzLog::FunctionName(nullptr), "");
}

// Shows what each level writes. INFO has no location. WARN and ERROR give file, function and line,
// while DEBUG, LOG, LOGD and MONIT give file and line only. A non-zero number shows as four
// digits, such as [0608] or [0012]. ERROR adds "stack:[error]" and CUSTM adds "||||", and the
// CUSTM and off-scale levels drop their key. An off-scale level writes a "note data" line with the
// date but no time, location or thread.
TEST_F(LogTest, LineLayoutPerLevel) {
    const std::string tid = Tid();
    const std::string where = "(qz_thread.cpp:qzbaselib::CQzThread::Start:42)";
    const std::string self = "(tester_tid:" + tid + ")";
    struct Case {
        int level;
        int number;
        const char* key;
        std::string expected;
    };
    // The level tag is followed by the date, the masked time of day and another tab.
    const std::string d = "\t20240131\tT\t";
    const Case cases[] = {
        {QZLOG_INFO, 0, "", "[ INFO]" + d + "start. id:7.\t" + self},
        {QZLOG_INFO, 0, "k0", "[ INFO]" + d + "start. id:7.\t" + self + "\tkey:[k0]"},
        {QZLOG_WARN, 608, "k1",
         "[ WARN]" + d + "[0608]start. id:7.\t" + where + self + "\tkey:[k1]"},
        {QZLOG_ERROR, 0, "", "[ERROR]" + d + "start. id:7.\t" + where + self + "\tstack:[error]"},
        {QZLOG_ERROR, 12, "k2",
         "[ERROR]" + d + "[0012]start. id:7.\t" + where + self + "\tkey:[k2]\tstack:[error]"},
        {QZLOG_DEBUG, 0, "", "[DEBUG]" + d + "start. id:7.\t(qz_thread.cpp:42)" + self},
        {QZLOG_LOG, 0, "", "[  LOG]" + d + "start. id:7.\t(qz_thread.cpp:42)" + self},
        {QZLOG_LOGD, 0, "", "[ LOGD]" + d + "start. id:7.\t(qz_thread.cpp:42)" + self},
        {QZLOG_CUSTM, 608, "k6", "[CUSTM]" + d + "[0608]start. id:7.||||\t" + where + self},
        {QZLOG_MONIT, 0, "", "[MONIT]" + d + "start. id:7.\t(qz_thread.cpp:42)" + self},
        {kOffScale, 608, "k9", "[unknow:9]\t20240131\tnote data:(start. id:7.),(),()"},
    };
    // Returns the formatted message at every level, the off-scale one included.
    for (const Case& c : cases) {
        EXPECT_EQ(LogAt(c.level, c.number, c.key), "start. id:7.");
    }
    // A thread whose name was never set logs an empty name.
    std::string unnamed_tid;
    std::thread([&] {
        unnamed_tid = Tid();
        QzLog::Log(QZLOG_INFO, {"unnamed"}, kFile, kPretty, 1);
    }).join();

    std::vector<std::string> lines = ReadLines(LogPath(20240131));
    // One line per case plus the unnamed thread's line, in the order written.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(MaskTime(lines[i]), cases[i].expected) << "level " << cases[i].level;
    }
    // An empty name leaves just "_tid:" in the thread part.
    EXPECT_EQ(MaskTime(lines.back()), "[ INFO]" + d + "unnamed\t(_tid:" + unnamed_tid + ")");
}

namespace logtest {
int WarnHere() {
    // Taken one line early so it names the QZLOG call itself.
    int line = __LINE__ + 1;
    QZLOG(qzbaselib::QZLOG_WARN, 0, "from the macro. n:{1}.", 1);
    return line;
}
}  // namespace logtest

// The macro supplies the base name of __FILE__ and the namespace-qualified function, without
// return type or parameters.
TEST_F(LogTest, MacroNamesFileBaseNameAndQualifiedFunction) {
    const int line = logtest::WarnHere();
    std::vector<std::string> lines = ReadLines(LogPath(20240131));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MaskTime(lines[0]),
              "[ WARN]\t20240131\tT\tfrom the macro. n:1.\t(log_test.cpp:logtest::WarnHere:" +
                  std::to_string(line) + ")(tester_tid:" + Tid() + ")");
}

TEST_F(LogTest, DailyFileRotatesAtMidnight) {
    QzLogFile* file = GRuntime::FindLogFile("fixapi");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetPath(), "");  // nothing opened before the first line

    LogAt(QZLOG_INFO);
    // The first line opens the file for the current hooked date.
    EXPECT_EQ(file->GetPath(), LogPath(20240131));
    g_fake_date = 20240201;
    // The first line after the date changes switches to the new day's file, and both lines of that
    // day go there.
    LogAt(QZLOG_INFO);
    LogAt(QZLOG_INFO);
    EXPECT_EQ(file->GetPath(), LogPath(20240201));

    std::vector<std::string> before = ReadLines(LogPath(20240131));
    std::vector<std::string> after = ReadLines(LogPath(20240201));
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 2u);
    // The date field follows the hooked date at the time of writing.
    EXPECT_EQ(before[0].substr(0, 17), "[ INFO]\t20240131\t");
    EXPECT_EQ(after[1].substr(0, 17), "[ INFO]\t20240201\t");

    // A file that exists already is continued, not truncated.
    GRuntime::Exit();
    ASSERT_TRUE(GRuntime::Init());
    // Exit drops the registration, so the name is added again before logging; three lines means
    // the day's file was appended to.
    ASSERT_TRUE(QzLog::AddLogFile("fixapi", ""));
    LogAt(QZLOG_INFO);
    EXPECT_EQ(ReadLines(LogPath(20240201)).size(), 3u);
}

// A target picks the registered file of that name; an empty target writes to "fixapi" here.
TEST_F(LogTest, TargetSelectsFileByName) {
    ASSERT_TRUE(QzLog::AddLogFile("other", ""));
    ASSERT_TRUE(QzLog::AddLogFile("fixapi", ""));  // existing name: no second file
    LogAt(QZLOG_INFO, 0, "", "other");
    LogAt(QZLOG_INFO);
    const std::string other = m_dir.Root() + "/log/20240131/other_20240131.txt";
    EXPECT_EQ(ReadLines(other).size(), 1u);
    EXPECT_EQ(ReadLines(LogPath(20240131)).size(), 1u);
}

// With the switch off nothing reaches either stream. With it on, WARN and ERROR go to stderr,
// while INFO, DEBUG, CUSTM, MONIT and the off-scale level go to stdout. LOG and LOGD are not
// echoed at all.
TEST_F(LogTest, ConsoleSwitch) {
    struct Seen {
        std::string out, err;
    };
    // Captures stdout and stderr around one LogAt with the number 608.
    auto run = [](int level) {
        qztest::ConsoleCapture console;
        LogAt(level, 608);
        Seen seen;
        seen.out = console.Out();
        seen.err = console.Err();
        return seen;
    };

    GRuntime::SetValue("log.std.output", 0);
    for (int level :
         std::initializer_list<int>{QZLOG_INFO, QZLOG_WARN, QZLOG_ERROR, QZLOG_DEBUG, QZLOG_LOG,
                                    QZLOG_LOGD, QZLOG_CUSTM, QZLOG_MONIT, kOffScale}) {
        Seen seen = run(level);
        EXPECT_EQ(seen.out + seen.err, "") << "level " << level;
    }

    ASSERT_TRUE(GRuntime::SetValue("log.std.output", 1));
    EXPECT_TRUE(GRuntime::IsStdOutput());
    // level -> stream ("out", "err" or none) and the printed line's start.
    const std::map<int, std::pair<std::string, std::string>> expected = {
        {QZLOG_INFO, {"out", "(local) [ INFO] T\t[0608]start. id:7.\t(tester_tid:"}},
        {QZLOG_WARN, {"err", "(local) [ WARN] T\t[0608]start. id:7.\t(qz_thread.cpp:"}},
        {QZLOG_ERROR, {"err", "(local) [ERROR] T\t[0608]start. id:7.\t(qz_thread.cpp:"}},
        {QZLOG_DEBUG, {"out", "(local) [DEBUG] T\t[0608]start. id:7.\t(qz_thread.cpp:42)"}},
        {QZLOG_LOG, {"", ""}},
        {QZLOG_LOGD, {"", ""}},
        {QZLOG_CUSTM, {"out", "(local) [CUSTM] T\t[0608]start. id:7.||||\t"}},
        {QZLOG_MONIT, {"out", "(local) [MONIT] T\t"}},
        {kOffScale, {"out", "(local) [unknow:9] note data:(start. id:7.),(),()\r\n"}},
    };
    for (const auto& [level, want] : expected) {
        Seen seen = run(level);
        // Picks the stream the level should print on and the one that must stay empty.
        const std::string& printed = want.first == "err" ? seen.err : seen.out;
        const std::string& silent = want.first == "err" ? seen.out : seen.err;
        EXPECT_EQ(silent, "") << "level " << level;
        if (want.first.empty()) {
            EXPECT_EQ(printed, "") << "level " << level;
            continue;
        }
        // Not a terminal here: no colour codes.
        EXPECT_EQ(MaskTime(printed).rfind(want.second, 0), 0u)
            << "level " << level << ": " << printed;
        EXPECT_EQ(printed.find('\033'), std::string::npos);
        // Each echoed line ends with CR LF, like the file.
        EXPECT_EQ(printed.substr(printed.size() - 2), "\r\n");
    }
    // Switched back off so later tests start silent.
    GRuntime::SetValue("log.std.output", 0);
}

// A pseudo-terminal on stderr makes the log see a terminal and add ANSI colour codes: 93 for WARN,
// 91 for ERROR and 0 to reset.
TEST_F(LogTest, ConsoleColoursOnlyOnTerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    GRuntime::SetValue("log.std.output", 1);
    // Flushing before each redirection keeps text buffered for the old stderr from landing on the
    // new target.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);
    LogAt(QZLOG_WARN);
    LogAt(QZLOG_ERROR);
    fflush(stderr);
    // Restored before reading, so assertion output goes to the real stderr.
    dup2(saved, STDERR_FILENO);
    close(saved);
    GRuntime::SetValue("log.std.output", 0);

    std::string seen;
    char chunk[512];
    pollfd pfd{master, POLLIN, 0};
    // Reads until the reset after the ERROR line arrives or nothing comes for 500 ms.
    while (poll(&pfd, 1, 500) > 0) {
        ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<size_t>(n));
        if (seen.find("[ERROR]") != std::string::npos &&
            seen.rfind("\033[0m") > seen.find("[ERROR]"))
            break;
    }
    close(slave);
    close(master);
    EXPECT_EQ(seen.rfind("\033[93m(local) [ WARN] ", 0), 0u) << seen;
    size_t red = seen.find("\033[91m(local) [ERROR] ");
    ASSERT_NE(red, std::string::npos) << seen;
    // A reset before the ERROR line shows that the WARN line closed its colour.
    EXPECT_NE(seen.substr(0, red).find("\033[0m"), std::string::npos);
    EXPECT_NE(seen.find("\033[0m", red), std::string::npos);
}

// "nosuch" is not registered, so lines are printed in the console-only form: full date-time stamp,
// level between tabs, message, location after a space, then the thread. Every level here goes to
// stdout, including WARN and ERROR. LOGD prints in this form although it is not echoed beside a
// file, and LOG and CUSTM print nothing.
TEST_F(LogTest, ConsoleOnlyFormWithoutFile) {
    GRuntime::SetValue("log.std.output", 1);
    const std::string self = "(tester_tid:" + Tid() + ")\r\n";
    const std::pair<int, std::string> cases[] = {
        {QZLOG_INFO, "(local) S\t[ INFO]\tstart. id:7." + self},
        {QZLOG_WARN,
         "(local) S\t[ WARN]\t[0608]start. id:7. (qz_thread.cpp:qzbaselib::CQzThread::Start:42)" +
             self},
        {QZLOG_ERROR,
         "(local) S\t[ERROR]\t[0608]start. id:7. (qz_thread.cpp:qzbaselib::CQzThread::Start:42)" +
             self},
        {QZLOG_DEBUG, "(local) S\t[DEBUG]\t[0608]start. id:7. (qz_thread.cpp:42)" + self},
        {QZLOG_LOGD, "(local) S\t[ LOGD]\t[0608]start. id:7. (qz_thread.cpp:42)" + self},
        {kOffScale, "(local) S\t[unknow:9]\t[0608]start. id:7. (qz_thread.cpp:42)" + self},
        {QZLOG_LOG, ""},
        {QZLOG_CUSTM, ""},
    };
    for (const auto& [level, expected] : cases) {
        qztest::ConsoleCapture console;
        // The message is still returned though no file takes it.
        EXPECT_EQ(LogAt(level, 608, "", "nosuch"), "start. id:7.");
        EXPECT_EQ(MaskStamp(console.Out()), expected) << level;
    }
    // After Exit there is no file, no node name, no level names, no thread names.
    GRuntime::Exit();
    qztest::ConsoleCapture console;
    LogAt(QZLOG_ERROR);
    EXPECT_EQ(MaskStamp(console.Out()),
              "() S\t[exit]\tstart. id:7. (qz_thread.cpp:qzbaselib::CQzThread::Start:42)(_tid:" +
                  Tid() + ")\r\n");
    GRuntime::SetValue("log.std.output", 0);
    // No file is created for the unknown target.
    EXPECT_FALSE(std::filesystem::exists(m_dir.Root() + "/log/20240131/nosuch_20240131.txt"));
}

// LogVar skips placeholder substitution, so "{1}" stays in the text; the number 5 shows as [0005].
TEST_F(LogTest, LogVarWritesTheValueAsIs) {
    GRuntime::SetValue("log.std.output", 1);
    qztest::ConsoleCapture capture;
    EXPECT_EQ(QzLog::LogVar(QZLOG_WARN, QzLogVar("raw {1} text"), kFile, kPretty, 3, 5),
              "raw {1} text");
    // Unlike Log, an unknown target makes LogVar return an empty string and write nothing.
    EXPECT_EQ(QzLog::LogVar(QZLOG_WARN, QzLogVar("lost"), kFile, kPretty, 3, 0, "", "nosuch"), "");
    std::string console = capture.Out();
    console += capture.Err();
    GRuntime::SetValue("log.std.output", 0);
    EXPECT_EQ(console, "");  // file only, never the console

    std::vector<std::string> lines = ReadLines(LogPath(20240131));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MaskTime(lines[0]),
              "[ WARN]\t20240131\tT\t[0005]raw {1} text\t(qz_thread.cpp:qzbaselib::CQzThread::"
              "Start:3)(tester_tid:" +
                  Tid() + ")");
}

// A log directory that cannot be made during the rotation: the directory
// failure is reported in the console-only form (it does not come back into
// the rotation), the line is dropped, and the next write after the obstacle
// is gone opens the file.
TEST_F(LogTest, DirectoryFailureInRotationDoesNotReenter) {
    { std::ofstream blocker(m_dir.Root() + "/log"); }  // a file where the directory goes
    // Console on so the directory error, printed in the console-only form, can be seen.
    GRuntime::SetValue("log.std.output", 1);
    qztest::ConsoleCapture console;
    EXPECT_EQ(LogAt(QZLOG_WARN), "start. id:7.");
    const std::string out = console.Out();
    const std::string err = console.Err();
    GRuntime::SetValue("log.std.output", 0);

    // The failure comes from creating Root()/log, where a plain file stands, and is printed to
    // stdout at ERROR.
    EXPECT_NE(out.find("\t[ERROR]\tCreateDirectory failed. path:" + m_dir.Root() + "/log, code:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(private_dir.cpp:qzbaselib::"), std::string::npos) << out;
    EXPECT_NE(err.find("[ WARN] "), std::string::npos) << err;  // the line itself still echoes
    // No path is recorded: the rotation opened nothing and the WARN line reached no file.
    EXPECT_EQ(GRuntime::FindLogFile("")->GetPath(), "");

    std::filesystem::remove(m_dir.Root() + "/log");
    // With the obstacle gone, the next line creates the directory and opens the day's file.
    LogAt(QZLOG_INFO);
    EXPECT_EQ(ReadLines(LogPath(20240131)).size(), 1u);
}

// The working directory is removed under the process; logging must neither throw nor create
// Root()/log.
TEST_F(LogTest, MissingWorkingDirectoryDropsTheLine) {
    const std::string gone = m_dir.Root() + "/gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    std::string message;
    EXPECT_NO_THROW(message = LogAt(QZLOG_INFO));
    EXPECT_EQ(message, "start. id:7.");
    // Returns to an existing directory before the checks.
    std::filesystem::current_path(m_dir.Root() + "/work");
    EXPECT_EQ(GRuntime::FindLogFile("")->GetPath(), "");
    EXPECT_FALSE(std::filesystem::exists(m_dir.Root() + "/log"));
}

// Four threads write 250 lines each to one file. Each line must parse back and rebuild exactly,
// and each thread's counter must rise without gaps.
TEST_F(LogTest, ThreadsNeverInterleaveWithinALine) {
    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            GRuntime::SetThrName("w" + std::to_string(t));
            for (int i = 0; i < kLines; ++i) {
                QzLog::Log(QZLOG_INFO, {"line {1} of {2} with some padding text", i, t}, kFile,
                           kPretty, 1);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<std::string> lines = ReadLines(LogPath(20240131));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        const std::string masked = MaskTime(line);
        // Preset to -1 so a partial sscanf match is visible.
        int i = -1, t = -1, w = -1, tid = -1;
        ASSERT_EQ(
            std::sscanf(masked.c_str(),
                        "[ INFO]\t20240131\tT\tline %d of %d with some padding text\t(w%d_tid:%d)",
                        &i, &t, &w, &tid),
            4)
            << line;
        // Bounds-checks t before it indexes next.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // The whole line, rebuilt from its numbers, is exactly what was read.
        EXPECT_EQ(masked, "[ INFO]\t20240131\tT\tline " + std::to_string(i) + " of " +
                              std::to_string(t) + " with some padding text\t(w" +
                              std::to_string(t) + "_tid:" + std::to_string(tid) + ")");
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its order
    }
}
