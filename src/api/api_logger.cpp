/*
 * Formats API log entries into memory and writes them to daily text files. Any thread calls Log,
 * LogV or ApiLog; LogV formats outside the lock, and only the append to m_pending runs under
 * m_mutex. FlushPending, run by the flush thread, swaps the pending list out under the same mutex
 * and writes it with no lock held. It opens the files lazily and closes them when a pass finds
 * nothing, so the date in the file name is chosen again at the next batch.
 */
#include "api/api_logger.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

namespace velmor {

const char* LogLevelName(int level) {
    switch (level) {
        case kLogInfo:
            return "INFO";
        case kLogWarn:
            return "WARN";
        case kLogError:
            return "ERROR";
        case kLogFatal:
            return "FATAL";
        default:
            return "UNKNOWN";
    }
}

// gettid through syscall: the kernel's thread id, shown in each line as thrid.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

std::string LocalTimeText() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm local;
    time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0; the six-digit fraction is the microseconds from
    // gettimeofday.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(tv.tv_usec));
    return text;
}

int LocalDate() {
    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    // The year times 10000, plus the month times 100, plus the day gives YYYYMMDD as one number.
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

Logger::Logger(std::string dir) : m_dir(std::move(dir)) {}

Logger::~Logger() { CloseFiles(); }

void Logger::Log(const void* api, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(api, level, format, args);
    va_end(args);
}

void Logger::LogV(const void* api, int level, const char* format, va_list args) {
    // Entries below the threshold are dropped before any formatting is done.
    if (level < m_level.load()) return;
    char buffer[kMessageBufferSize];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    // An empty message or a formatting error leaves nothing to keep. A
    // message longer than the buffer is kept cut to the buffer, so a long
    // condition or error text still leaves a trace.
    if (n <= 0) return;
    LogEntry entry;
    entry.level = level;
    // The object's address as a number, printed in hex after mdapi=.
    entry.api = reinterpret_cast<uint64_t>(api);
    entry.thread_id = CurrentThreadId();
    entry.time_text = LocalTimeText();
    // vsnprintf returns the length it would need. When that is 1024 or more, the buffer holds 1023
    // characters and a terminator, so 1023 are kept.
    entry.message.assign(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                                        : sizeof buffer - 1);
    // Only the append is under the lock, so formatting never blocks other threads.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pending.push_back(std::move(entry));
}

std::string Logger::FormatLine(const LogEntry& entry) {
    char head[160];
    std::snprintf(head, sizeof head, "%s %s mdapi=%llX thrid=%u ", entry.time_text.c_str(),
                  LogLevelName(entry.level), static_cast<unsigned long long>(entry.api),
                  entry.thread_id);
    return std::string(head) + entry.message;
}

std::string Logger::TextPath(int date) const {
    return m_dir + "MERIQSECMdApi_" + std::to_string(date) + ".txt";
}
std::string Logger::RawPath(int date) const {
    return m_dir + "MERIQSECMdApi_bin_" + std::to_string(date) + ".txt";
}
std::string Logger::DecodedPath(int date) const {
    return m_dir + "MERIQSECMdApi_comm_" + std::to_string(date) + ".txt";
}

size_t Logger::PendingCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pending.size();
}

void Logger::CloseFiles() {
    for (FILE** f : {&m_text, &m_rawfile, &m_decoded}) {
        if (*f != nullptr) {
            std::fclose(*f);
            *f = nullptr;
        }
    }
}

void Logger::FlushPending() {
    std::vector<LogEntry> batch;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The swap keeps the lock short: new entries collect in the emptied list while this batch
        // is written.
        batch.swap(m_pending);
    }
    if (batch.empty()) {
        CloseFiles();
        return;
    }
    const int date = LocalDate();
    // A file that cannot be opened is tried again at the next batch.
    if (m_text == nullptr) m_text = std::fopen(TextPath(date).c_str(), "a+");
    if (m_raw.load() != 0) {
        if (m_rawfile == nullptr) m_rawfile = std::fopen(RawPath(date).c_str(), "ab+");
        if (m_decoded == nullptr) m_decoded = std::fopen(DecodedPath(date).c_str(), "ab+");
    }
    // Without the text file, the batch taken above is not written.
    if (m_text == nullptr) return;
    for (const LogEntry& entry : batch) {
        const std::string line = FormatLine(entry);
        std::fwrite(line.data(), 1, line.size(), m_text);
        std::fputc('\n', m_text);
    }
    // Flushed after each batch, so the file holds every line written so far.
    std::fflush(m_text);
}

void ApiLog(const std::shared_ptr<Logger>& logger, const void* api, int level, const char* format,
            ...) {
    // A null logger turns the call into a no-op, so callers need no check of their own.
    if (!logger) return;
    va_list args;
    va_start(args, format);
    logger->LogV(api, level, format, args);
    va_end(args);
}

}  // namespace velmor
