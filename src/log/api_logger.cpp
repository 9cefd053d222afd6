#include "log/api_logger.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace velmor {

namespace {

// The fixed part of a pending entry; the message bytes follow it.
struct EntryHead {
    uint64_t api;
    int32_t level;
    uint32_t thread_id;
    uint32_t message_length;
    uint32_t time_length;
    char time_text[kTimeTextSize];
};

// The first allocation of a buffer; later ones double it.
constexpr size_t kFirstBufferCapacity = 64 * 1024;

}  // namespace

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

namespace {
// The calling thread's identifier, asked of the system once per thread. A
// forked child's thread has a new identifier: the handler clears the copy
// the child inherited.
thread_local uint32_t t_thread_id = 0;
}  // namespace

uint32_t CurrentThreadId() {
    if (t_thread_id == 0) {
        static const int registered = ::pthread_atfork(nullptr, nullptr, [] { t_thread_id = 0; });
        (void)registered;
        t_thread_id = static_cast<uint32_t>(::syscall(SYS_gettid));
    }
    return t_thread_id;
}

size_t LocalTimeText(int64_t seconds, int micros, char* out) {
    // The date and time of day change once a second: the text up to the
    // seconds is kept per thread and only the microseconds are written anew.
    struct SecondText {
        int64_t seconds;
        size_t length;
        char text[kTimeTextSize];
    };
    static thread_local SecondText cached{-1, 0, {}};
    if (cached.length == 0 || cached.seconds != seconds) {
        const time_t secs = static_cast<time_t>(seconds);
        struct tm local;
        ::localtime_r(&secs, &local);
        const int n = std::snprintf(
            cached.text, sizeof cached.text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        // ".uuuuuu" and the NUL must still fit.
        cached.length = std::min(static_cast<size_t>(std::max(n, 0)), kTimeTextSize - 8);
        cached.seconds = seconds;
    }
    std::memcpy(out, cached.text, cached.length);
    char* p = out + cached.length;
    *p++ = '.';
    *PutFixedDigits(p, static_cast<unsigned>(micros) % 1000000u, 6) = '\0';
    return cached.length + 7;
}

size_t LocalTimeText(char* out) {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return LocalTimeText(tv.tv_sec, static_cast<int>(tv.tv_usec), out);
}

int LocalDate() {
    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

char* LogBuffer::Extend(size_t n, size_t limit) {
    if (m_capacity - m_size < n) {
        const size_t capacity =
            std::max(m_size + n, std::min(limit, std::max(m_capacity * 2, kFirstBufferCapacity)));
        std::unique_ptr<char[]> data(new char[capacity]);
        if (m_size != 0) std::memcpy(data.get(), m_data.get(), m_size);
        m_data.swap(data);
        m_capacity = capacity;
    }
    char* at = m_data.get() + m_size;
    m_size += n;
    return at;
}

void LogBuffer::Swap(LogBuffer& other) noexcept {
    m_data.swap(other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
}

Logger::Logger(std::string dir, size_t pending_limit)
    : m_pending_limit(pending_limit), m_dir(std::move(dir)) {}

Logger::~Logger() { CloseFiles(); }

void Logger::Log(const void* api, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(api, level, format, args);
    va_end(args);
}

void Logger::LogV(const void* api, int level, const char* format, va_list args) {
    if (level < m_level.load()) return;
    char buffer[kMessageBufferSize];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    // An empty message or a formatting error leaves nothing to keep. A
    // message longer than the buffer is kept cut to the buffer, so a long
    // condition or error text still leaves a trace.
    if (n <= 0) return;
    AppendEntry(api, level, buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

void Logger::Append(const void* api, int level, const char* message, size_t length) {
    if (level < m_level.load() || length == 0) return;
    AppendEntry(api, level, message, std::min(length, kMessageBufferSize - 1));
}

void Logger::AppendEntry(const void* api, int level, const char* message, size_t length) {
    EntryHead head;
    head.api = reinterpret_cast<uint64_t>(api);
    head.level = level;
    head.thread_id = CurrentThreadId();
    head.message_length = static_cast<uint32_t>(length);
    head.time_length = static_cast<uint32_t>(LocalTimeText(head.time_text));
    const size_t size = sizeof head + length;
    std::lock_guard<std::mutex> guard(m_mutex);
    // Once one entry did not fit, the later ones are dropped too until the
    // flush thread takes the buffer, so the notice of the drop marks the one
    // place where lines are missing.
    if (m_dropped != 0 || size > m_pending_limit - std::min(m_pending_limit, m_pending.Size())) {
        ++m_dropped;
        return;
    }
    char* at = m_pending.Extend(size, m_pending_limit);
    std::memcpy(at, &head, sizeof head);
    std::memcpy(at + sizeof head, message, length);
    ++m_pending_count;
}

size_t Logger::FormatLine(const LogEntry& entry, char* out, size_t size) {
    if (size == 0) return 0;
    // "<time> <LEVEL> mdapi=<api in upper-case hex> thrid=<id> <message>",
    // built without printf (the flush thread writes one line per delivered
    // record), cut to size - 1 characters as snprintf would.
    char head[192];
    char* q = head;
    const size_t time_length = std::min(entry.time_text.size(), size_t{64});
    std::memcpy(q, entry.time_text.data(), time_length);
    q += time_length;
    *q++ = ' ';
    const char* level = LogLevelName(entry.level);
    const size_t level_length = std::min(std::strlen(level), size_t{32});
    std::memcpy(q, level, level_length);
    q += level_length;
    std::memcpy(q, " mdapi=", 7);
    q += 7;
    char number[24];
    const char* end = std::to_chars(number, number + sizeof number,
                                    static_cast<unsigned long long>(entry.api), 16)
                          .ptr;
    for (const char* c = number; c < end; ++c) {
        *q++ = *c >= 'a' && *c <= 'f' ? static_cast<char>(*c - 'a' + 'A') : *c;
    }
    std::memcpy(q, " thrid=", 7);
    q += 7;
    end = std::to_chars(number, number + sizeof number, entry.thread_id).ptr;
    std::memcpy(q, number, static_cast<size_t>(end - number));
    q += end - number;
    *q++ = ' ';
    size_t length = std::min(static_cast<size_t>(q - head), size - 1);
    std::memcpy(out, head, length);
    const size_t message = std::min(entry.message.size(), size - 1 - length);
    std::memcpy(out + length, entry.message.data(), message);
    length += message;
    out[length] = '\0';
    return length;
}

std::string Logger::TextPath(int date, int seq) const {
    return m_dir + "MERIQSECMdApi_" + std::to_string(date) +
           (seq > 0 ? "." + std::to_string(seq) : std::string()) + ".txt";
}

namespace {
// Date and sequence number of a text log file name "MERIQSECMdApi_<date>.txt"
// or "MERIQSECMdApi_<date>.<seq>.txt"; false for any other name.
bool ParseTextName(const char* name, int* date, int* seq) {
    static constexpr char kPrefix[] = "MERIQSECMdApi_";
    const size_t prefix = sizeof kPrefix - 1;
    if (std::strncmp(name, kPrefix, prefix) != 0) return false;
    const char* p = name + prefix;
    const char* end = p + std::strlen(p);
    auto number = [&](int* out) {
        const auto r = std::from_chars(p, end, *out);
        if (r.ec != std::errc() || r.ptr == p) return false;
        p = r.ptr;
        return true;
    };
    if (!number(date) || *date < 10000000 || *date > 99999999) return false;
    *seq = 0;
    if (end - p > 4 && *p == '.' && std::strcmp(end - 4, ".txt") == 0) {
        ++p;
        if (!number(seq) || *seq <= 0) return false;
    }
    return std::strcmp(p, ".txt") == 0;
}
}  // namespace

int Logger::LastSequence(int date) const {
    int last = 0;
    DIR* d = ::opendir(m_dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
        int day = 0;
        int seq = 0;
        if (ParseTextName(e->d_name, &day, &seq) && day == date) last = std::max(last, seq);
    }
    ::closedir(d);
    return last;
}

bool Logger::OpenText(int date) {
    const uint64_t max = m_max_file_bytes.load();
    // The directory is looked at when the day's file is first opened, not
    // at each reopening after an idle cycle.
    const bool first = date != m_text_date || m_text_seq < 0;
    if (date != m_text_date) {
        m_text_date = date;
        m_text_seq = -1;
    }
    // Without a limit the day has one file; with one, the day's last file
    // is continued (also one left by an earlier process).
    if (max == 0) {
        m_text_seq = 0;
    } else if (m_text_seq < 0) {
        m_text_seq = LastSequence(date);
    }
    m_text = std::fopen(TextPath(date, m_text_seq).c_str(), "a+");
    if (m_text == nullptr) return false;
    std::fseek(m_text, 0, SEEK_END);
    const long at = std::ftell(m_text);
    m_text_bytes = at > 0 ? static_cast<uint64_t>(at) : 0;
    if (max != 0 && m_text_bytes >= max) {
        // Full already: the next file of the day.
        std::fclose(m_text);
        m_text = nullptr;
        ++m_text_seq;
        m_text = std::fopen(TextPath(date, m_text_seq).c_str(), "a+");
        if (m_text == nullptr) return false;
        m_text_bytes = 0;
        PruneFiles();
    } else if (first) {
        PruneFiles();
    }
    return true;
}

void Logger::PruneFiles() {
    const int keep = m_keep_files.load();
    if (keep <= 0) return;
    std::vector<std::pair<std::pair<int, int>, std::string>> files;
    DIR* d = ::opendir(m_dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        int day = 0;
        int seq = 0;
        if (ParseTextName(e->d_name, &day, &seq)) files.push_back({{day, seq}, e->d_name});
    }
    ::closedir(d);
    if (files.size() <= static_cast<size_t>(keep)) return;
    std::sort(files.begin(), files.end());
    const std::pair<int, int> current{m_text_date, m_text_seq};
    for (size_t i = 0; i + static_cast<size_t>(keep) < files.size(); ++i) {
        if (files[i].first == current) continue;  // the file being written stays
        ::unlink((m_dir + files[i].second).c_str());
    }
}
std::string Logger::RawPath(int date) const {
    return m_dir + "MERIQSECMdApi_bin_" + std::to_string(date) + ".txt";
}
std::string Logger::DecodedPath(int date) const {
    return m_dir + "MERIQSECMdApi_comm_" + std::to_string(date) + ".txt";
}

size_t Logger::PendingCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pending_count;
}

uint64_t Logger::DroppedCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_dropped + m_lost;
}

void Logger::CloseFiles() {
    for (FILE** f : {&m_text, &m_rawfile, &m_decoded}) {
        if (*f != nullptr) {
            std::fclose(*f);
            *f = nullptr;
        }
    }
}

bool Logger::WriteLine(const LogEntry& entry) {
    const uint64_t max = m_max_file_bytes.load();
    if (m_text != nullptr && max != 0 && m_text_bytes >= max) {
        // The file is full: closed, and the next one of the day opened.
        std::fclose(m_text);
        m_text = nullptr;
        ++m_text_seq;
        m_text = std::fopen(TextPath(m_text_date, m_text_seq).c_str(), "a+");
        m_text_bytes = 0;
        PruneFiles();
    }
    if (m_text == nullptr) return false;
    char line[kLineBufferSize];
    const size_t length = FormatLine(entry, line, sizeof line - 1);
    line[length] = '\n';
    std::fwrite(line, 1, length + 1, m_text);
    m_text_bytes += length + 1;
    return true;
}

void Logger::WriteNotice(uint64_t count, const char* reason) {
    char text[kTimeTextSize];
    char message[200];
    const int n = std::snprintf(message, sizeof message, "%llu log lines %s",
                                static_cast<unsigned long long>(count), reason);
    LogEntry notice;
    notice.level = kLogWarn;
    notice.thread_id = CurrentThreadId();
    notice.time_text = std::string_view(text, LocalTimeText(text));
    notice.message = std::string_view(
        message, std::min(static_cast<size_t>(std::max(n, 0)), sizeof message - 1));
    WriteLine(notice);
}

void Logger::FlushPending() {
    size_t count = 0;
    uint64_t dropped = 0;
    uint64_t lost = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_pending.Swap(m_flushing);
        count = m_pending_count;
        m_pending_count = 0;
        dropped = m_dropped;
        m_dropped = 0;
        lost = m_lost;
    }
    if (count == 0 && dropped == 0 && lost == 0) {
        CloseFiles();
        return;
    }
    const int date = LocalDate();
    // A file that cannot be opened is tried again at the next batch.
    if (m_text == nullptr) OpenText(date);
    if (m_raw.load() != 0) {
        if (m_rawfile == nullptr) m_rawfile = std::fopen(RawPath(date).c_str(), "ab+");
        if (m_decoded == nullptr) m_decoded = std::fopen(DecodedPath(date).c_str(), "ab+");
    }
    if (m_text == nullptr) {
        // The batch is lost; the first batch that finds the file says how
        // many lines went.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lost += count + dropped;
    } else {
        char reason[120];
        uint64_t unwritten = 0;  // lines of this batch that found no file
        if (lost != 0) WriteNotice(lost, "lost: the log file could not be opened");
        const char* p = m_flushing.Data();
        const char* end = p + m_flushing.Size();
        while (p < end) {
            EntryHead head;
            std::memcpy(&head, p, sizeof head);
            LogEntry entry;
            entry.level = head.level;
            entry.api = head.api;
            entry.thread_id = head.thread_id;
            entry.time_text =
                std::string_view(p + offsetof(EntryHead, time_text), head.time_length);
            entry.message = std::string_view(p + sizeof head, head.message_length);
            p += sizeof head + head.message_length;
            if (!WriteLine(entry)) ++unwritten;
        }
        if (dropped != 0) {
            std::snprintf(reason, sizeof reason,
                          "dropped: more than %zu bytes of log were waiting to be written",
                          m_pending_limit);
            WriteNotice(dropped, reason);
        }
        if (m_text != nullptr) std::fflush(m_text);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lost -= lost;
        m_lost += unwritten;
    }
    // The written (or lost) entries go; the buffer keeps its capacity for
    // the next swap.
    m_flushing.Clear();
}

void ApiLog(const std::shared_ptr<Logger>& logger, const void* api, int level, const char* format,
            ...) {
    if (!logger) return;
    va_list args;
    va_start(args, format);
    logger->LogV(api, level, format, args);
    va_end(args);
}

}  // namespace velmor
