// LogRegistry: the loggers of a process, one per log directory, and the one
// flush thread that writes them all. Every 30 ms the flush thread takes each
// logger's pending entries and writes them (Logger::FlushPending), so no
// thread that logs ever writes a file.
//
// The first logger made becomes the process logger: the log of messages that
// belong to no API object (a push whose user data is missing, a refused
// configuration line before any object logs).
//
// Any thread. One mutex guards the map, the process logger and the thread
// object; it is never held while a logger writes or while the flush thread
// is joined.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/api_logger.h"
#include "log/log_layer.h"

namespace velmor {

class LogRegistry {
public:
    // The registry of the process: created on first use and never
    // destroyed, since loggers and the flush thread may still be referenced
    // while static objects are torn down.
    static LogRegistry& Process();

    LogRegistry() = default;
    ~LogRegistry() { StopFlushThread(); }
    LogRegistry(const LogRegistry&) = delete;
    LogRegistry& operator=(const LogRegistry&) = delete;

    // The Logger of a directory (ending with a separator), created with the
    // directory and its parents when absent. The first one created becomes
    // the process logger.
    std::shared_ptr<Logger> GetLogger(const std::string& dir);
    // Threshold and size bound (Logger::SetLevel, Logger::SetFileLimit)
    // given to each logger created from now on.
    void SetLoggerDefaults(int level, uint64_t max_file_bytes, int keep_files);
    std::shared_ptr<Logger> ProcessLogger() const;
    // Forgets the process logger; the next logger made takes its place.
    void DropProcessLogger();

    // Starts the flush thread unless it runs.
    void StartFlushThread();
    // Stops and joins the flush thread (its last cycle has written what was
    // pending before it), then drops every logger: entries appended within
    // the last cycle go with them.
    void StopFlushThread();
    bool FlushThreadRunning() const;

    // Creates every prefix of path that ends at a separator ('/' or '\'),
    // then the path.
    static void CreateDirectories(const std::string& path);

private:
    void FlushLoop();
    void FlushOnce(std::vector<std::shared_ptr<Logger>>& loggers);

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Logger>> m_loggers;
    std::shared_ptr<Logger> m_process_logger;
    int m_default_level = 0;
    uint64_t m_default_max_file_bytes = 0;
    int m_default_keep_files = 0;
    std::thread m_flush_thread;
    std::atomic<bool> m_flush_on{false};
};

}  // namespace velmor
