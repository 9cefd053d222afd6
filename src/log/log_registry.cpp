/*
 * Keeps the process's loggers, one per directory, and runs the single flush thread that writes
 * them. GetLogger creates a logger the first time a directory is asked for, using the defaults
 * current at that moment, and the first logger created becomes the process logger. Each 30 ms
 * cycle copies the loggers under the registry mutex and flushes them outside it, so GetLogger
 * never waits on file writes. StopFlushThread joins the thread before it clears the map.
 */
#include "log/log_registry.h"

#include <sys/stat.h>

#include <chrono>

namespace velmor {

LogRegistry& LogRegistry::Process() {
    // Allocated and never deleted, so no destructor of the registry runs at process exit.
    static LogRegistry* const registry = new LogRegistry();
    return *registry;
}

void LogRegistry::CreateDirectories(const std::string& path) {
    // Each prefix ending before a separator is created in turn, and failures such as an existing
    // directory are ignored: "a/b/" gives mkdir "a", "a/b", then "a/b/". Starting at 1 skips the
    // empty prefix of an absolute path.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' || path[i] == '\\') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
    ::mkdir(path.c_str(), 0755);
}

std::shared_ptr<Logger> LogRegistry::GetLogger(const std::string& dir) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_loggers.find(dir);
    if (it != m_loggers.end()) return it->second;
    CreateDirectories(dir);
    auto logger = std::make_shared<Logger>(dir);
    logger->SetLevel(m_default_level);
    logger->SetFileLimit(m_default_max_file_bytes, m_default_keep_files);
    m_loggers.emplace(dir, logger);
    // After DropProcessLogger, the next newly created logger becomes the process logger.
    if (!m_process_logger) m_process_logger = logger;
    return logger;
}

void LogRegistry::SetLoggerDefaults(int level, uint64_t max_file_bytes, int keep_files) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_default_level = level;
    m_default_max_file_bytes = max_file_bytes;
    m_default_keep_files = keep_files;
}

std::shared_ptr<Logger> LogRegistry::ProcessLogger() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_process_logger;
}

void LogRegistry::DropProcessLogger() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_process_logger.reset();
}

bool LogRegistry::FlushThreadRunning() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_flush_thread.joinable();
}

void LogRegistry::StartFlushThread() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_flush_thread.joinable()) return;
    m_flush_on.store(true);
    m_flush_thread = std::thread([this] { FlushLoop(); });
}

void LogRegistry::StopFlushThread() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_flush_on.store(false);
        worker.swap(m_flush_thread);
    }
    if (worker.joinable()) worker.join();
    // Entries appended within the last cycle go with their loggers.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_loggers.clear();
}

void LogRegistry::FlushOnce(std::vector<std::shared_ptr<Logger>>& loggers) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& item : m_loggers) loggers.push_back(item.second);
    }
    // The copied shared_ptrs keep each logger alive during its writes, without holding the
    // registry mutex.
    for (const auto& logger : loggers) logger->FlushPending();
    loggers.clear();
}

void LogRegistry::FlushLoop() {
    // The loggers of a cycle are collected in one vector that keeps its
    // capacity, so a cycle allocates nothing once the loggers are known.
    std::vector<std::shared_ptr<Logger>> loggers;
    while (m_flush_on.load()) {
        // The sleep comes before each flush, so a stop request is seen at most one cycle and one
        // flush later.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        FlushOnce(loggers);
    }
}

}  // namespace velmor
