// Logger: the API log. One Logger per log directory, shared by every API
// object of the process that logs there. Callers format into a fixed buffer
// and append an entry under the logger's mutex; the flush thread of the
// LogRegistry (log_registry.h) writes the pending entries into daily files
// every 30 ms, so no caller ever writes to a file.
//
// Entries are kept as compact records (a fixed head with the time text, then
// the message bytes) in a byte buffer. The logger has two such buffers: the
// callers append into the pending one, the flush thread swaps it with the one
// it has written and emptied. Emptying keeps the capacity, so once both
// buffers have grown to the busiest cycle seen, logging a line allocates
// nothing, neither for the caller nor for the flush thread.
//
// The pending buffer is bounded (kDefaultPendingLimit unless the constructor
// is given another limit). An entry that would take it over the limit is
// dropped and counted, and so is every later entry until the flush thread
// takes the buffer; after writing that batch the flush thread writes one WARN
// line "<N> log lines dropped: ..." with its own thread identifier, at the
// place of the gap. A log that cannot keep up thus loses lines visibly
// instead of growing the process without bound. Likewise the lines of a
// batch for which the text file could not be opened are counted, and the
// first batch written later starts with "<N> log lines lost: ...".
//
// Size bound (our extension, off by default): with a file limit set
// (SetFileLimit) the text file that reaches it is closed and the next one of
// the day is opened with a sequence suffix ("MERIQSECMdApi_<date>.1.txt",
// ".2.txt", ...), and with a count of files to keep the oldest text files of
// the directory beyond it are deleted after each change of file.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log_layer.h"

namespace velmor {

// The API log's one level scale: a larger number is more severe. The
// threshold a logger keeps (Logger::SetLevel, the application's SetLogLevel)
// is on the same scale: entries below it are dropped, so 0 keeps everything
// and 3 keeps FATAL only. The numbers are the ones the application passes,
// so they never change.
enum LogLevel : int { kLogInfo = 0, kLogWarn = 1, kLogError = 2, kLogFatal = 3 };

// "INFO", "WARN", "ERROR", "FATAL"; anything else "UNKNOWN".
const char* LogLevelName(int level);

// Room for a local time text "YYYY-MM-DD hh:mm:ss.uuuuuu" and its NUL.
constexpr size_t kTimeTextSize = 32;

// One entry as the flush thread reads it back; the views point into the
// logger's buffer and stay valid during the write of the batch.
struct LogEntry {
    int level = 0;
    uint64_t api = 0;  // address of the API object, 0 for process messages
    uint32_t thread_id = 0;
    std::string_view time_text;  // local time, "YYYY-MM-DD hh:mm:ss.uuuuuu"
    std::string_view message;
};

// A growable byte buffer that keeps its capacity when emptied.
class LogBuffer {
public:
    // n more bytes at the end for the caller to fill; grows by doubling, to
    // no more than limit unless the bytes need more.
    char* Extend(size_t n, size_t limit);
    void Clear() { m_size = 0; }
    const char* Data() const { return m_data.get(); }
    size_t Size() const { return m_size; }
    size_t Capacity() const { return m_capacity; }
    void Swap(LogBuffer& other) noexcept;

private:
    std::unique_ptr<char[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

class Logger {
public:
    // The size of the formatting buffer: a message keeps at most
    // kMessageBufferSize - 1 characters.
    static constexpr size_t kMessageBufferSize = 1024;
    // A text log line (head, message, line feed) fits in this many bytes.
    static constexpr size_t kLineBufferSize = kMessageBufferSize + 160;
    // The default bound of the pending entries, in bytes. A quote delivery
    // line takes about 150 bytes here, so 6 MiB hold some 40,000 lines: at
    // 100,000 quote records a second that is 0.4 s of a flush thread stalled
    // on a slow disk, and above the 4-5 MiB a 30 ms cycle collects even at
    // a million records a second. The flush thread's buffer grows to the
    // same size at most, so a logger never holds more than twice this: the
    // process's memory stays within some 12 MiB of log under any load.
    static constexpr size_t kDefaultPendingLimit = size_t{6} << 20;

    // dir ends with a path separator.
    explicit Logger(std::string dir, size_t pending_limit = kDefaultPendingLimit);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& Dir() const { return m_dir; }

    // The size bound of the text files: max_bytes 0 = one file per day;
    // keep_files 0 or less = keep every file. Any thread; takes effect at
    // the next line written.
    void SetFileLimit(uint64_t max_bytes, int keep_files) {
        m_max_file_bytes.store(max_bytes);
        m_keep_files.store(keep_files);
    }

    void SetLevel(int level) { m_level.store(level); }
    int GetLevel() const { return m_level.load(); }
    void SetRawData(uint8_t flag) { m_raw.store(flag); }
    uint8_t GetRawData() const { return m_raw.load(); }

    // Formats and appends one entry; entries below the threshold are
    // dropped. Any thread.
    void Log(const void* api, int level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void LogV(const void* api, int level, const char* format, va_list args);
    // Appends an entry whose message is already formatted, with the same
    // rules: below the threshold or empty it is dropped, and it is cut to
    // kMessageBufferSize - 1 characters. Any thread.
    void Append(const void* api, int level, const char* message, size_t length);

    // Flush thread only: takes the pending entries and writes them. With no
    // entries the files are closed, so the next batch opens the file of the
    // current date.
    void FlushPending();

    // Writes the text log line of an entry, without the line feed, into out
    // (NUL-terminated, cut to size - 1) and returns its length.
    static size_t FormatLine(const LogEntry& entry, char* out, size_t size);
    // The file names for a local date YYYYMMDD; seq > 0 names the seq-th
    // file after the first of the day.
    std::string TextPath(int date, int seq = 0) const;
    std::string RawPath(int date) const;
    std::string DecodedPath(int date) const;

    // Entries waiting for the flush thread.
    size_t PendingCount();
    // Entries dropped (pending buffer full) or lost (no file could be
    // opened for their batch) and not yet reported in the log.
    uint64_t DroppedCount();

private:
    void AppendEntry(const void* api, int level, const char* message, size_t length);
    // Writes one line to the text file, moving on to the next file first
    // when the current one has reached the limit; false when no text file
    // could be opened (the line is lost).
    bool WriteLine(const LogEntry& entry);
    // Opens the text file of date: the current file of the day (the last
    // sequence number on disk, unless it is full), or a new one.
    bool OpenText(int date);
    // The sequence number of the last text file of date in the directory
    // (0 when none has a suffix).
    int LastSequence(int date) const;
    // Deletes the oldest text files beyond the count to keep.
    void PruneFiles();
    // A WARN line "<count> log lines <reason>" of the flush thread, now.
    void WriteNotice(uint64_t count, const char* reason);
    void CloseFiles();

    std::mutex m_mutex;
    LogBuffer m_pending;         // under m_mutex
    size_t m_pending_count = 0;  // under m_mutex
    uint64_t m_dropped = 0;      // under m_mutex
    LogBuffer m_flushing;        // flush thread only
    uint64_t m_lost = 0;         // under m_mutex: lines of batches without a file
    const size_t m_pending_limit;
    const std::string m_dir;
    FILE* m_text = nullptr;
    // Flush thread only: the text file's date, sequence number and size.
    int m_text_date = 0;
    int m_text_seq = -1;  // -1: not yet looked up for m_text_date
    uint64_t m_text_bytes = 0;
    std::atomic<uint64_t> m_max_file_bytes{0};
    std::atomic<int> m_keep_files{0};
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
// Writes value (below 10^digits) as exactly `digits` decimal digits, with
// leading zeros, at out; returns the end. For the fixed-width fields of log
// and time texts.
inline char* PutFixedDigits(char* out, unsigned value, int digits) {
    for (int k = digits - 1; k >= 0; --k) {
        out[k] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}
// The local time of seconds since 1970 plus micros (0..999999) as
// "YYYY-MM-DD hh:mm:ss.uuuuuu" into out (kTimeTextSize bytes); returns the
// length. The date and time of day are worked out once per second and thread.
size_t LocalTimeText(int64_t seconds, int micros, char* out);
// The local time now, the same way.
size_t LocalTimeText(char* out);
// The local date now as YYYYMMDD.
int LocalDate();

}  // namespace velmor
