/*
 * Writes the comm log. Write filters an entry by Wants and formats it with FormatLine outside the
 * lock. Under m_lock it then opens the file on demand through OpenLocked and appends the line.
 * WriteDump adds a packet dump, with password values masked by MaskSecrets, and passes the result
 * to Write. SetDir, GetPath, Flush and Close take the same lock as the writers, so the file
 * pointer, its path and the open-failure flag are only touched under it. A failed open is
 * remembered, and later writes return false without retrying until SetDir clears the flag.
 */
#include "comm_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "qzcom/packet/io_buffer_dump.h"
#include "qzcom/runtime/private_dir.h"
#include "qzcom/runtime/time_text.h"

namespace fixapi {

namespace {

// Types outside the four scale values, such as 3 or -2, fall to the default "[LOG]".
const char* TypeTag(int type) {
    switch (type) {
        case kCommError:
            return "[ERROR]";
        case kCommInfo:
            return "[INFO]";
        case kCommComm:
            return "[COMM]";
        case kCommDebug:
            return "[DEBUG]";
        default:
            return "[LOG]";
    }
}

// The kernel thread id from the gettid system call is what appears as ThrId in each line.
uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

// In a dump the items are separated by '#': the value of every password
// item (tag 631) becomes "***", so that the log never holds the encoded
// password beside the account ID it is keyed by.
void MaskSecrets(std::string& dump) {
    static const std::string kItem = "#631=";
    size_t pos = 0;
    while ((pos = dump.find(kItem, pos)) != std::string::npos) {
        const size_t value = pos + kItem.size();
        size_t end = dump.find('#', value);
        if (end == std::string::npos) end = dump.size();
        dump.replace(value, end - value, "***");
        // Resumes after the three mask characters, so the next search cannot match inside the text
        // just written.
        pos = value + 3;
    }
}

}  // namespace

CCommLog::~CCommLog() { Close(); }

void CCommLog::SetDir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_dir = dir;
    // A new directory gets a new try at opening the file.
    m_open_failed = false;
}

std::string CCommLog::FormatLine(int type, const std::string& time_text, int64_t packet_id,
                                 uint64_t thread_id, const void* object,
                                 const std::string& message) {
    std::string line;
    // Reserves room for the tag, the time and the three numbers. Example: kCommInfo, time "T",
    // packet 5, thread 12, a null object and message "m" give "[INFO] T PackId=5, ThrId=12, Ptr=0
    // m".
    line.reserve(64 + message.size());
    line += TypeTag(type);
    line += ' ';
    line += time_text;
    line += " PackId=";
    line += std::to_string(packet_id);
    line += ", ThrId=";
    line += std::to_string(thread_id);
    line += ", Ptr=";
    // The object pointer is printed as a decimal number, not in hex.
    line += std::to_string(reinterpret_cast<uintptr_t>(object));
    line += ' ';
    line += message;
    return line;
}

bool CCommLog::OpenLocked() {
    if (m_file != nullptr) return true;
    // A remembered failure stops a retry on every write until SetDir resets the flag.
    if (m_open_failed) return false;
    std::string dir = m_dir;
    if (dir.empty()) dir = qzbaselib::GetPrivateDir("log", true);
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    // The name holds the date from DateInt and the process id, both taken when the file is opened;
    // writes after that reuse the open file.
    char name[96];
    std::snprintf(name, sizeof name, "fixapi_comm_%i_%d.txt", qzbaselib::DateInt(0),
                  static_cast<int>(getpid()));
    // Trailing separators were stripped above, so "logs/" and "logs" both give
    // "logs/fixapi_comm_..."; an empty directory puts the file in the working directory.
    std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
    // Opened for update when it exists, created otherwise; writes go to the end.
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
        m_open_failed = true;
        return false;
    }
    m_file = f;
    m_path = path;
    return true;
}

bool CCommLog::Write(int type, int64_t packet_id, const void* object, const std::string& message) {
    // A filtered entry returns before any formatting, clock lookup or locking.
    if (!Wants(type)) return false;
    // The line is built before the lock is taken, so formatting does not hold up other writers.
    std::string line =
        FormatLine(type, qzbaselib::TimeMs(0), packet_id, CurrentThreadId(), object, message);
    line += '\n';
    std::lock_guard<std::mutex> guard(m_lock);
    if (!OpenLocked()) return false;
    std::fwrite(line.data(), 1, line.size(), m_file);
    // Errors and info are read while the process runs: flushed at once.
    if (type < kCommComm) std::fflush(m_file);
    return true;
}

bool CCommLog::WriteDump(int type, int64_t packet_id, const void* object,
                         const std::string& message, const qzbaselib::CIOBuffer* packet) {
    // Checked before the dump is built, so a filtered entry costs no dump; Write checks again,
    // since the level may change in between.
    if (!Wants(type)) return false;
    std::string dump = qzbaselib::GetIOBufferString(packet);
    MaskSecrets(dump);
    return Write(type, packet_id, object, message + ", " + dump);
}

std::string CCommLog::GetPath() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_path;
}

void CCommLog::Flush() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_file != nullptr) std::fflush(m_file);
}

void CCommLog::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_file != nullptr) {
        std::fflush(m_file);
        std::fclose(m_file);
        m_file = nullptr;
    }
}

}  // namespace fixapi
