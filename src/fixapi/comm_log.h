// The comm log of the messaging client: one plain text file of connection
// events per process and day of start ("fixapi_comm_<YYYYMMDD>_<pid>.txt").
//
// One scale orders both the entries and the level: an entry's type is its
// place on it (kCommError -1, kCommInfo 0, kCommComm 1, kCommDebug 2), and
// the level (Fix_SetLogLevel, "LogLevel" of the configuration) is the
// highest type written. Errors and info are written whenever the log is on
// (a level below kCommInfo counts as kCommInfo); level kCommComm adds the
// packet dumps, kCommDebug the debug lines. A type above kCommDebug is
// written only at a level as high, tagged "[LOG]".
//
// The file is opened on the first written entry and keeps its name for the
// life of the object; entries below kCommComm (error, info) are flushed at
// once.
//
// Any thread may write; the file and its name are under the log lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace qzbaselib {
class CIOBuffer;
}

namespace fixapi {

// The comm log's scale (entry types and levels).
enum CommLogType {
    kCommError = -1,  // "[ERROR]"
    kCommInfo = 0,    // "[INFO]"; the lowest level
    kCommComm = 1,    // "[COMM]": packet dumps
    kCommDebug = 2,   // "[DEBUG]"
};

class CCommLog {
public:
    CCommLog() = default;
    ~CCommLog();
    CCommLog(const CCommLog&) = delete;
    CCommLog& operator=(const CCommLog&) = delete;

    void SetOn(bool on) { m_on.store(on); }
    bool IsOn() const { return m_on.load(); }
    void SetLevel(int level) { m_level.store(level < kCommInfo ? kCommInfo : level); }
    int GetLevel() const { return m_level.load(); }
    // Directory of the file; empty means the runtime's private "log" dir.
    // Applies to a file not yet opened.
    void SetDir(const std::string& dir);

    // True when the entry type would be written.
    bool Wants(int type) const { return m_on.load() && type <= m_level.load(); }
    bool Write(int type, int64_t packet_id, const void* object, const std::string& message);
    // The message followed by ", " and the one-line dump of the packet.
    bool WriteDump(int type, int64_t packet_id, const void* object, const std::string& message,
                   const qzbaselib::CIOBuffer* packet);

    // Path of the open file, empty when none is open.
    std::string GetPath() const;
    // The line text without the trailing line feed (for a given time text
    // and thread id); exposed so the format is one piece of code.
    static std::string FormatLine(int type, const std::string& time_text, int64_t packet_id,
                                  uint64_t thread_id, const void* object,
                                  const std::string& message);
    // Flushes what was written (comm and debug lines are not flushed by
    // themselves).
    void Flush();
    // Flushes and closes the file.
    void Close();

private:
    bool OpenLocked();

    std::atomic<bool> m_on{true};
    std::atomic<int> m_level{kCommInfo};
    mutable std::mutex m_lock;
    std::string m_dir;
    std::string m_path;
    FILE* m_file = nullptr;
    bool m_open_failed = false;
};

}  // namespace fixapi
