// Logger: the API layer's own log. One Logger per log directory, shared by
// every API object of the process that logs there. Callers format into a
// fixed buffer and append an entry under the logger's mutex; the flush thread
// of ApiGlobals writes the pending entries into daily files every 30 ms, so no
// caller ever writes to a file.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmor {

enum LogLevel : int { kLogInfo = 0, kLogWarn = 1, kLogError = 2, kLogFatal = 3 };

// "INFO", "WARN", "ERROR", "FATAL"; anything else "UNKNOWN".
const char* LogLevelName(int level);

struct LogEntry {
    int level = 0;
    uint64_t api = 0;  // address of the API object, 0 for process messages
    uint32_t thread_id = 0;
    std::string time_text;  // local time, "YYYY-MM-DD hh:mm:ss.uuuuuu"
    std::string message;
};

class Logger {
public:
    // The size of the formatting buffer: a message keeps at most
    // kMessageBufferSize - 1 characters.
    static constexpr size_t kMessageBufferSize = 1024;

    // dir ends with a path separator.
    explicit Logger(std::string dir);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& Dir() const { return m_dir; }

    void SetLevel(int level) { m_level.store(level); }
    int GetLevel() const { return m_level.load(); }
    void SetRawData(uint8_t flag) { m_raw.store(flag); }
    uint8_t GetRawData() const { return m_raw.load(); }

    // Formats and appends one entry; entries below the threshold are
    // dropped. Any thread.
    void Log(const void* api, int level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void LogV(const void* api, int level, const char* format, va_list args);

    // Flush thread only: takes the pending entries and writes them. With no
    // entries the files are closed, so the next batch opens the file of the
    // current date.
    void FlushPending();

    // The text log line of an entry, without the line feed.
    static std::string FormatLine(const LogEntry& entry);
    // The file names for a local date YYYYMMDD.
    std::string TextPath(int date) const;
    std::string RawPath(int date) const;
    std::string DecodedPath(int date) const;

    size_t PendingCount();

private:
    void CloseFiles();

    std::mutex m_mutex;
    std::vector<LogEntry> m_pending;
    const std::string m_dir;
    FILE* m_text = nullptr;
    FILE* m_rawfile = nullptr;
    FILE* m_decoded = nullptr;
    std::atomic<int> m_level{0};
    std::atomic<uint8_t> m_raw{1};
};

// Logs through logger when it is not null.
void ApiLog(const std::shared_ptr<Logger>& logger, const void* api, int level, const char* format,
            ...) __attribute__((format(printf, 4, 5)));

// The calling thread's system identifier.
uint32_t CurrentThreadId();
// The local time now as "YYYY-MM-DD hh:mm:ss.uuuuuu".
std::string LocalTimeText();
// The local date now as YYYYMMDD.
int LocalDate();

}  // namespace velmor
