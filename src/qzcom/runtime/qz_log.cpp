/*
 * Formats log lines and writes them to per-day files or the console. QzLogVar turns one value of
 * many types into text, and QzLog::Format fills the numbered placeholders of the first value
 * ("{1}", "{2}", ...) with the others. Log collects a LineParts (message, number field, source
 * base name, function name, thread name and id) and looks up the target file through GRuntime.
 * When a file is found it writes the file line and echoes it; otherwise it writes a console-only
 * form. QzLogFile keeps one open file per date and switches files when the date passed in changes.
 * The thread flag t_in_rotation keeps a report made while a log directory is computed away from
 * the files.
 */
#include "qz_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <vector>

#include "clock.h"
#include "g_runtime.h"
#include "private_dir.h"
#include "qz_exception.h"
#include "time_text.h"

namespace qzbaselib {

namespace {

// How far past the value count Format keeps deleting leftover placeholders. With 3 texts it checks
// {3} up to {102}, stopping at the first one absent.
constexpr int kPlaceholderSweep = 99;

std::atomic<bool> g_debug{false};
// When set, the hook's answer replaces the computed day for every line and file choice. Release
// and acquire order the store against the hook's use.
std::atomic<QzLog::DateHook> g_date_hook{nullptr};

// Set while this thread computes a log directory: a failure reported from
// there must not come back into the rotation of the file being opened.
thread_local bool t_in_rotation = false;

// gettid is asked once per thread, on the first call; later calls read the cached value.
int ThreadId() {
    thread_local int tid = static_cast<int>(gettid());
    return tid;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Cuts at either separator, so both "src/a.cpp" and "src\\a.cpp" give "a.cpp". A null path gives
// "".
std::string BaseName(const char* path) {
    std::string_view s(OrEmpty(path));
    size_t slash = s.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// Replaces every occurrence of `from` in one left-to-right pass; inserted
// text is not scanned again.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // pos moves past the inserted text, so a replacement that contains `from` (for example "{1}"
    // by "x{1}") cannot loop forever.
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// (Texts here are built by appending: GCC 12 reports a false -Wrestrict for
// `"literal" + std::string&&` in optimised builds.)
std::string Placeholder(int number) {
    std::string text = "{";
    text += std::to_string(number);
    text += '}';
    return text;
}

// now_us is in microseconds; it is reduced to seconds before DateInt turns it into the date
// number.
int TodayAt(int64_t now_us) {
    if (QzLog::DateHook hook = g_date_hook.load(std::memory_order_acquire)) return hook();
    return DateInt(now_us / 1000000);
}

std::string NumberField(int number) {
    // 608 gives "[0608]", 12345 gives "[12345]" (the width is a minimum), and 0 gives no field at
    // all.
    if (number == 0) return std::string();
    char text[24];
    std::snprintf(text, sizeof text, "[%04i]", number);
    return text;
}

bool StdOutputOn() { return GRuntime::IsStdOutput(); }

void WriteStream(FILE* stream, const std::string& text) {
    // Flushed after every line, so the text is out even if the process dies right after.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Everything of one call that the line formats need.
struct LineParts {
    // May lie outside 0..kQzLogLevelCount-1; FileBody and LevelName handle that case.
    int level;
    std::string message;
    std::string number;  // "[0608]" or empty
    std::string file;
    std::string function;
    int line;
    std::string key;
    std::string thread_name;
    int tid;
};

std::string ThreadTag(const LineParts& p) {
    return "(" + p.thread_name + "_tid:" + std::to_string(p.tid) + ")";
}

// The line body written to a file (and echoed on the console).
std::string FileBody(const LineParts& p, const std::string& time) {
    // An unknown level keeps only the message, in a fixed "note" form without time, place or
    // thread.
    if (p.level < 0 || p.level >= kQzLogLevelCount)
        return "note data:(" + p.message + "),(),()\r\n";
    std::string body = time + "\t" + p.number + p.message;
    const std::string where_full =
        "(" + p.file + ":" + p.function + ":" + std::to_string(p.line) + ")";
    switch (p.level) {
        case QZLOG_INFO:
            body += '\t';
            body += ThreadTag(p);
            break;
        case QZLOG_WARN:
        case QZLOG_ERROR:
            body += "\t" + where_full + ThreadTag(p);
            break;
        case QZLOG_CUSTM:
            body += "||||\t" + where_full + ThreadTag(p);
            break;
        default:  // DEBUG, LOG, LOGD, MONIT
            body += "\t(" + p.file + ":" + std::to_string(p.line) + ")" + ThreadTag(p);
            break;
    }
    // CUSTM lines carry neither the key nor the stack marker. ERROR lines get the marker after any
    // key.
    if (p.level != QZLOG_CUSTM) {
        if (!p.key.empty()) body += "\tkey:[" + p.key + "]";
        if (p.level == QZLOG_ERROR) body += "\tstack:[error]";
    }
    return body + "\r\n";
}

// Writes a console line in colour when the stream is a terminal.
void ConsoleColoured(FILE* stream, const char* colour, const std::string& text) {
    // Escape codes only for a terminal, so redirected output stays plain text.
    if (isatty(fileno(stream))) {
        WriteStream(stream, colour + text + "\033[0m");
    } else {
        WriteStream(stream, text);
    }
}

void EchoToConsole(const LineParts& p, const std::string& level_name, const std::string& body) {
    if (!StdOutputOn()) return;
    std::string text = "(";
    text += GRuntime::GetNodeName();
    text += ") [" + level_name + "] " + body;
    // LOG and LOGD are never echoed. WARN and ERROR go to stderr in colour, and every other level
    // goes to stdout.
    switch (p.level) {
        case QZLOG_WARN:
            ConsoleColoured(stderr, "\033[93m", text);  // yellow
            break;
        case QZLOG_ERROR:
            ConsoleColoured(stderr, "\033[91m", text);  // light red
            break;
        case QZLOG_LOG:
        case QZLOG_LOGD:
            break;
        default:
            WriteStream(stdout, text);
            break;
    }
}

// The form used when no log file takes the line: stdout only.
void ConsoleOnly(const LineParts& p) {
    // Unlike the echo, LOGD is printed here; LOG and CUSTM are dropped. An unknown level takes the
    // last branch and is named "unknow:N".
    if (!StdOutputOn() || p.level == QZLOG_LOG || p.level == QZLOG_CUSTM) return;
    std::string text = "(";
    text += GRuntime::GetNodeName();
    text += ") ";
    text += DateTimeUs(0);
    text += "\t[";
    text += QzLog::LevelName(p.level);
    text += "]\t";
    if (p.level == QZLOG_WARN || p.level == QZLOG_ERROR) {
        text += p.number + p.message + " (" + p.file + ":" + p.function + ":" +
                std::to_string(p.line) + ")" + ThreadTag(p);
    } else if (p.level == QZLOG_INFO) {
        text += p.message + ThreadTag(p);
    } else {
        text += p.number + p.message + " (" + p.file + ":" + std::to_string(p.line) + ")" +
                ThreadTag(p);
    }
    WriteStream(stdout, text + "\r\n");
}

LineParts MakeParts(int level, std::string message, const char* file, const char* function,
                    int line, int number, const char* key) {
    // A null key becomes "". The thread name and id are those of the calling thread.
    return LineParts{level,
                     std::move(message),
                     NumberField(number),
                     BaseName(file),
                     QzLog::FunctionName(function),
                     line,
                     OrEmpty(key),
                     GRuntime::GetThrName(),
                     ThreadId()};
}

// Builds the file line, writes it to `target` and, when `echo`, repeats the
// body on the console.
void WriteFileLine(QzLogFile* target, const LineParts& p, bool echo) {
    // One clock reading serves both the date number in the line and the date handed to Write. A
    // line's text therefore matches the day of the file it is meant for, unless a date hook
    // answers otherwise.
    const int64_t now = GetWallTimeUs();
    const int date = TodayAt(now);
    const std::string level_name = QzLog::LevelName(p.level);
    const std::string body = FileBody(p, TimeUs(now));
    std::string line = "[";
    line += level_name;
    line += "]\t";
    line += std::to_string(date);
    line += '\t';
    line += body;
    // Write reopens the target when this date differs from that of its open file.
    target->Write(line, date);
    if (echo) EchoToConsole(p, level_name, body);
}

}  // namespace

// --- QzLogVar ---

QzLogVar::QzLogVar(const char* text) : m_type(kText), m_text(text != nullptr ? text : "null") {}
QzLogVar::QzLogVar(const std::string& text) : m_type(kText), m_text(text) {}
QzLogVar::QzLogVar(int v) : m_type(kInt), m_int(v) {}
QzLogVar::QzLogVar(unsigned char v) : m_type(kInt), m_int(v) {}
QzLogVar::QzLogVar(bool v) : m_type(kInt), m_int(v ? 1 : 0) {}
QzLogVar::QzLogVar(long v) : m_type(kInt64), m_int64(v) {}
QzLogVar::QzLogVar(long long v) : m_type(kInt64), m_int64(v) {}
// Unsigned values keep their bits in m_int64 and are cast back in ToString. A huge unsigned long
// long therefore prints as its positive value, not a negative one.
QzLogVar::QzLogVar(unsigned int v) : m_type(kUInt32), m_int64(v) {}
QzLogVar::QzLogVar(unsigned long v) : m_type(kUInt64), m_int64(static_cast<int64_t>(v)) {}
QzLogVar::QzLogVar(unsigned long long v) : m_type(kUInt64), m_int64(static_cast<int64_t>(v)) {}
QzLogVar::QzLogVar(double v) : m_type(kDouble), m_double(v) {}
QzLogVar::QzLogVar(float v) : m_type(kFloat), m_float(v) {}
QzLogVar::QzLogVar(const void* p) : m_type(kPointer), m_ptr(p) {}

// Builds a one-character text, where an integer constructor would print the code as a number.
QzLogVar QzLogVar::Char(char c) {
    QzLogVar v;
    v.m_type = kChar;
    v.m_int = static_cast<unsigned char>(c);
    return v;
}

QzLogVar::~QzLogVar() = default;

std::string QzLogVar::ToString() const {
    switch (m_type) {
        case kText:
        case kIOBuffer:
            return m_text;
        case kInt:
            return std::to_string(m_int);
        case kInt64:
            return std::to_string(m_int64);
        case kDouble:
            // Six decimals, so 1.5 prints as "1.500000".
            return std::to_string(m_double);  // "%f"
        case kFloat:
            return std::to_string(static_cast<double>(m_float));
        case kPointer: {
            char text[32];
            std::snprintf(text, sizeof text, "%p", m_ptr);
            return text;
        }
        case kUInt32:
            return std::to_string(static_cast<uint32_t>(m_int64));
        case kUInt64:
            return std::to_string(static_cast<uint64_t>(m_int64));
        case kChar:
            return std::string(1, static_cast<char>(m_int));
        case kEmpty:
            return "unknow";
        default:
            return std::string();
    }
}

// --- QzLogFile ---

QzLogFile::QzLogFile(std::string name, std::string dir)
    : m_name(std::move(name)), m_dir(std::move(dir)) {
    while (!m_dir.empty() && (m_dir.back() == '/' || m_dir.back() == '\\')) m_dir.pop_back();
}

// Takes the lock so that a Write still in progress finishes before the file is closed.
QzLogFile::~QzLogFile() {
    CQzAutoLock guard(&m_lock);
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
}

void QzLogFile::Write(const std::string& line) { Write(line, QzLog::Today()); }

void QzLogFile::Write(const std::string& line, int date) {
    // The lock covers both the reopen and the write, so two threads cannot rotate the same file
    // twice or write into a file being closed.
    CQzAutoLock guard(&m_lock);
    if (!OpenFor(date)) return;  // dropped: nowhere to write
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
}

std::string QzLogFile::GetPath() const {
    CQzAutoLock guard(&m_lock);
    return m_file != nullptr ? m_path : std::string();
}

bool QzLogFile::OpenFor(int date) {
    // The file stays open across calls of the same date; only a new date closes and reopens it.
    if (m_file != nullptr && m_date == date) return true;
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
    m_path.clear();
    // The date is stored even when opening fails below. With m_file null, the next Write tries
    // again.
    m_date = date;

    std::string dir;
    if (!m_dir.empty()) {
        // The directory given, then the day's directory, each level made
        // when missing.
        dir = m_dir + "/" + std::to_string(date);
        // Starts at 1 so a leading "/" is not made on its own. Each prefix ending at a "/", and
        // the full path, is made. Results are ignored: a missing level shows up as a failed fopen.
        for (size_t i = 1; i <= dir.size(); ++i) {
            if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
        }
    } else {
        // While set, any QZLOG raised inside GetPrivateDir sees the flag in Log and goes to the
        // console, not back into this file.
        t_in_rotation = true;
        try {
            // "log/<date>" under the base directory, each level created when
            // missing; failures are reported by GetPrivateDir itself.
            dir = GetPrivateDir("log/" + std::to_string(date), true);
        } catch (const CQzException&) {
            // No working directory: the line cannot be placed.
        }
        t_in_rotation = false;
    }
    // An empty path means no directory was found, so the line is dropped by Write.
    if (dir.empty()) return false;

    // The result is "<dir>/<name>_<date>.txt".
    std::string path = dir + "/" + m_name + "_" + std::to_string(date) + ".txt";
    // Append mode: every write lands at the end even when another process
    // writes the same file.
    m_file = std::fopen(path.c_str(), "a");
    if (m_file == nullptr) return false;
    m_path = std::move(path);
    return true;
}

// --- QzLog ---

bool QzLog::AddLogFile(const std::string& name, const std::string& /*config*/,
                       const std::string& dir) {
    // The config text is accepted but not used.
    return GRuntime::AddLogFile(name, dir);
}

std::string QzLog::Log(int level, std::initializer_list<QzLogVar> values, const char* file,
                       const char* function, int line, int number, const char* key,
                       const char* target) {
    return Log(level, values.begin(), static_cast<int>(values.size()), file, function, line, number,
               key, target);
}

std::string QzLog::Log(int level, const QzLogVar* values, int count, const char* file,
                       const char* function, int line, int number, const char* key,
                       const char* target) {
    LineParts parts = MakeParts(level, Format(values, count), file, function, line, number, key);
    // A null target is looked up as "", which finds no file, so the line goes to the console form.
    QzLogFile* log_file = t_in_rotation ? nullptr : GRuntime::FindLogFile(OrEmpty(target));
    if (log_file == nullptr) {
        ConsoleOnly(parts);
    } else {
        WriteFileLine(log_file, parts, true);
    }
    return parts.message;
}

std::string QzLog::LogVar(int level, const QzLogVar& value, const char* file, const char* function,
                          int line, int number, const char* key, const char* target) {
    // Unlike Log, nothing reaches the console: without a file the value is dropped and ""
    // returned.
    QzLogFile* log_file = t_in_rotation ? nullptr : GRuntime::FindLogFile(OrEmpty(target));
    if (log_file == nullptr) return std::string();
    LineParts parts = MakeParts(level, value.ToString(), file, function, line, number, key);
    WriteFileLine(log_file, parts, false);
    return parts.message;
}

std::string QzLog::Format(std::initializer_list<QzLogVar> values) {
    return Format(values.begin(), static_cast<int>(values.size()));
}

std::string QzLog::Format(const QzLogVar* values, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        // Empty values are skipped, so placeholder numbers count only the values kept.
        if (values[i].GetType() != QzLogVar::kEmpty) texts.push_back(values[i].ToString());
    }
    if (texts.empty()) return std::string();

    std::string message = texts[0];
    // With no format text, the values are joined by "+". Tracing ("", "a", "b") gives "a+b", since
    // the empty first text adds nothing.
    if (message.empty()) {
        for (const std::string& text : texts) {
            if (!message.empty()) message += "+";
            message += text;
        }
        return message;
    }
    const int n = static_cast<int>(texts.size());
    // Text i replaces "{i}" in increasing order. A value that itself contains a higher
    // placeholder, such as "{2}", is replaced again when that number comes up.
    for (int i = 1; i < n; ++i) ReplaceAll(message, Placeholder(i), texts[i]);
    // Placeholders left without a value are removed, from the first missing
    // number on, as long as they keep occurring.
    for (int k = n; k <= n + kPlaceholderSweep; ++k) {
        const std::string placeholder = Placeholder(k);
        if (message.find(placeholder) == std::string::npos) break;
        ReplaceAll(message, placeholder, std::string());
    }
    return message;
}

std::string QzLog::LevelName(int level) {
    static const char* const kNames[kQzLogLevelCount] = {" INFO", " WARN", "ERROR", "DEBUG",
                                                         "  LOG", " LOGD", "CUSTM", "MONIT"};
    // Before Init or after Exit every level, even a valid one, is named "exit".
    if (!GRuntime::IsInit()) return "exit";
    if (level >= 0 && level < kQzLogLevelCount) return kNames[level];
    std::string text = "unknow:";
    text += std::to_string(level);
    return text;
}

void QzLog::SetDebug(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool QzLog::IsDebug() { return g_debug.load(std::memory_order_relaxed); }

void QzLog::SetDateHook(DateHook hook) { g_date_hook.store(hook, std::memory_order_release); }
int QzLog::Today() { return TodayAt(GetWallTimeUs()); }

// "int ns::A::f(int) const" loses its parameter list and qualifiers to "int ns::A::f", then its
// return type to "ns::A::f".
std::string QzLog::FunctionName(const char* pretty) {
    std::string_view s(OrEmpty(pretty));
    // Template arguments ("[with T = int]") and lambdas ("f()::<lambda(int)>")
    // name the enclosing function.
    if (size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
    if (size_t lambda = s.find("::<lambda"); lambda != std::string_view::npos) {
        s = s.substr(0, lambda);
    }
    // Cut the parameter list: the parenthesis matching the last ")".
    size_t close = s.rfind(')');
    if (close != std::string_view::npos) {
        int depth = 0;
        // Walks back from the last ")" and counts nesting, so "f(void (*)(int))" is cut at its
        // first "(" and not at an inner one.
        for (size_t i = close + 1; i-- > 0;) {
            if (s[i] == ')') {
                ++depth;
            } else if (s[i] == '(' && --depth == 0) {
                s = s.substr(0, i);
                break;
            }
        }
    }
    // Drop the return type and specifiers: the name starts after the last
    // blank outside brackets. An operator's own characters are not brackets.
    size_t stop = s.size();
    size_t op = s.rfind("operator");
    // For "bool A::operator()(int)" the scan starts before "operator", so "()" or "<" is not taken
    // for a bracket. The result is "A::operator()".
    if (op != std::string_view::npos && (op == 0 || s[op - 1] == ':' || s[op - 1] == ' ')) {
        stop = op;
    }
    int depth = 0;
    // Blanks inside brackets are skipped, so "std::map<int, int> g" yields "g" and not "int>" with
    // what follows.
    for (size_t i = stop; i-- > 0;) {
        const char c = s[i];
        if (c == '>' || c == ')' || c == ']') {
            ++depth;
        } else if ((c == '<' || c == '(' || c == '[') && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            return std::string(s.substr(i + 1));
        }
    }
    return std::string(s);
}

}  // namespace qzbaselib
