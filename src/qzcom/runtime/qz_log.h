// The base library's log: levelled lines with "{1}"-style placeholders,
// written synchronously to daily files and optionally to the console.
//
// Any thread may log at any time; each file's write lock keeps lines whole.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "qz_lock.h"

namespace qzbaselib {

class CIOBuffer;

// The levels of the base library's log: one scale, 0..7. A level names the
// kind of line, not a rank of severity (DEBUG is 3, above ERROR): it picks
// the name in the line, what follows the message, and where the console
// echo of the line goes (with "log.std.output" = 1, see GRuntime::SetValue).
//
//   level        name     after the message in the file         echo
//   QZLOG_INFO   " INFO"  (thread_tid:N)                         stdout
//   QZLOG_WARN   " WARN"  (file:function:line)(thread_tid:N)     stderr, yellow
//   QZLOG_ERROR  "ERROR"  as WARN, then "stack:[error]"          stderr, light red
//   QZLOG_DEBUG  "DEBUG"  (file:line)(thread_tid:N)              stdout
//   QZLOG_LOG    "  LOG"  as DEBUG                               none
//   QZLOG_LOGD   " LOGD"  as DEBUG; callers guard it with QzLog::IsDebug()   none
//   QZLOG_CUSTM  "CUSTM"  "||||", then as WARN, and no key       stdout
//   QZLOG_MONIT  "MONIT"  as DEBUG                               stdout
//
// A line that finds no log file goes to stdout only, for every level but LOG
// and CUSTM. Any other number writes a "note data:(<message>),(),()" line
// named "unknow:<number>".
enum QzLogLevel {
    QZLOG_INFO = 0,
    QZLOG_WARN = 1,
    QZLOG_ERROR = 2,
    QZLOG_DEBUG = 3,
    QZLOG_LOG = 4,
    QZLOG_LOGD = 5,
    QZLOG_CUSTM = 6,
    QZLOG_MONIT = 7,
};
inline constexpr int kQzLogLevelCount = 8;

// One typed value of a log call.
class QzLogVar {
public:
    enum Type {
        kEmpty = 0,
        kText = 1,
        kInt = 2,
        kInt64 = 3,
        kDouble = 4,
        kFloat = 5,
        kIOBuffer = 6,
        kPointer = 7,
        kUInt32 = 8,
        kUInt64 = 9,
        kChar = 10,
    };

    QzLogVar() = default;
    QzLogVar(const char* text);  // null gives "null"
    QzLogVar(const std::string& text);
    QzLogVar(int v);
    QzLogVar(unsigned char v);
    QzLogVar(bool v);
    QzLogVar(long v);
    QzLogVar(long long v);
    QzLogVar(unsigned int v);
    QzLogVar(unsigned long v);
    QzLogVar(unsigned long long v);
    QzLogVar(double v);
    QzLogVar(float v);
    QzLogVar(const void* p);
    // The buffer's one-line text form (GetIOBufferString). Defined with that
    // form in packet/io_buffer_dump.cpp: the log itself knows no buffers.
    QzLogVar(const CIOBuffer* buffer);
    QzLogVar(CIOBuffer* buffer) : QzLogVar(static_cast<const CIOBuffer*>(buffer)) {}
    static QzLogVar Char(char c);
    virtual ~QzLogVar();

    int GetType() const { return m_type; }
    // The value's text form as the log prints it.
    std::string ToString() const;

private:
    int m_type = kEmpty;
    std::string m_text;
    int m_int = 0;
    int64_t m_int64 = 0;
    double m_double = 0;
    float m_float = 0;
    const void* m_ptr = nullptr;
};

// One daily log file ("<dir>/<YYYYMMDD>/<name>_<YYYYMMDD>.txt"). <dir> is the
// directory the file was added with, else the runtime's private "log"
// directory beside the working directory.
class QzLogFile {
public:
    explicit QzLogFile(std::string name, std::string dir = std::string());
    virtual ~QzLogFile();
    QzLogFile(const QzLogFile&) = delete;
    QzLogFile& operator=(const QzLogFile&) = delete;

    const std::string& GetName() const { return m_name; }
    // Appends one whole line (rotating to today's file first) and flushes.
    // A line that finds no file (the directory or file cannot be made) is
    // dropped.
    void Write(const std::string& line);
    // The same for the file of `date` (YYYYMMDD), the date the line carries.
    void Write(const std::string& line, int date);
    // Path of the file currently open (empty when none).
    std::string GetPath() const;

private:
    // Makes sure the file of `date` is open; called under the write lock.
    bool OpenFor(int date);

    mutable CQzLock m_lock;
    FILE* m_file = nullptr;
    int m_date = 0;
    std::string m_name;
    std::string m_dir;
    std::string m_path;
};

class QzLog {
public:
    // Adds a log file of this name unless one exists; the configuration name
    // is accepted and not read. With a directory the daily files go under
    // it, else under the private "log" directory. Needs GRuntime::Init.
    static bool AddLogFile(const std::string& name, const std::string& config,
                           const std::string& dir = std::string());

    // The single entry point: `values` is the template followed by up to
    // fifteen values. Returns the substituted message text.
    static std::string Log(int level, std::initializer_list<QzLogVar> values, const char* file,
                           const char* function, int line, int number = 0, const char* key = "",
                           const char* target = "");
    static std::string Log(int level, const QzLogVar* values, int count, const char* file,
                           const char* function, int line, int number, const char* key,
                           const char* target);
    // One value whose text is the whole message; file only.
    static std::string LogVar(int level, const QzLogVar& value, const char* file,
                              const char* function, int line, int number = 0, const char* key = "",
                              const char* target = "");
    // The level's name as lines print it (see QzLogLevel); "unknow:<level>"
    // outside the scale, "exit" while the runtime is not initialised.
    static std::string LevelName(int level);

    // Placeholder substitution only.
    static std::string Format(std::initializer_list<QzLogVar> values);
    static std::string Format(const QzLogVar* values, int count);

    // The debug switch: enables the LOGD lines that callers guard with it.
    static void SetDebug(bool on);
    static bool IsDebug();

    // Today's date (YYYYMMDD) as the log sees it: the local calendar date
    // unless a hook is installed (tests use one to cross midnight). Null
    // restores the calendar.
    using DateHook = int (*)();
    static void SetDateHook(DateHook hook);
    static int Today();

    // Qualified function name ("ns::Class::Method") out of a compiler's
    // pretty function signature.
    static std::string FunctionName(const char* pretty);
};

}  // namespace qzbaselib

// Log at `level` with message number `number` (0 for none); the first value
// is the template. File, function and line are those of the call site.
#define QZLOG(level, number, ...)                                                            \
    ::qzbaselib::QzLog::Log((level), {__VA_ARGS__}, __FILE__, __PRETTY_FUNCTION__, __LINE__, \
                            (number))
