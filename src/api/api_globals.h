// ApiGlobals: the process-wide state of the API layer. A singleton created on
// first use and never destroyed. It keeps the instance counter, the loggers
// per directory with their flush thread, the process logger, and the values
// of the configuration file, which the first live API object loads and the
// last one drops (together with the messaging client's globals).
//
// Locks: m_mutex guards the logger map and the flush thread; m_config_mutex
// guards loading, unloading and the live count. When both are held,
// m_config_mutex is taken first.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/api_logger.h"

namespace velmor {

constexpr const char* kConfigFileName = "VelmorMdApi.ini";
constexpr const char* kDefaultLogDir = "MdApiLog";

// The configuration values the API layer keeps (read once per load).
struct ApiConfig {
    std::string func_pub = "100088";
    bool async_recv_callback = true;
    bool query_realtime_data = true;
    bool log_data_stamp = false;
    int async_cb_thr = 1;
};

class ApiGlobals {
public:
    static ApiGlobals& Instance();

    // The next instance number: 1 for the first object of the process.
    int32_t NextInstanceNumber() { return m_counter.fetch_add(1); }

    // Value of key in section of the configuration file, read anew; def when
    // the file cannot be read, the key is missing or its value is empty.
    std::string Get(const std::string& section, const std::string& key,
                    const std::string& def) const;

    // Counts one more live API object; the first one reads the
    // configuration, initialises and configures the messaging client and
    // starts the flush thread.
    void Load(const std::string& log_dir, bool api_log_on);
    // Counts one live object less; the last one drops the loggers, stops the
    // flush thread and shuts the messaging client down.
    void Unload();

    // The Logger of a directory (ending with a separator), created with the
    // directory and its parents when absent. The first one created becomes
    // the process logger.
    std::shared_ptr<Logger> GetLogger(const std::string& dir);
    std::shared_ptr<Logger> ProcessLogger();

    ApiConfig Config() const;
    int LiveCount() const;
    std::string ConfigPath() const;
    bool FlushThreadRunning() const;

    // The directory of the library file with the configuration file name;
    // the bare name when the module path is unknown.
    static std::string DefaultConfigPath();
    // Tests: read the configuration from path instead (empty: the default).
    void SetConfigPathOverride(const std::string& path);

    // Appends a separator unless dir already ends with '/' or '\'; an empty
    // dir becomes the default log directory.
    static std::string NormalizeLogDir(const std::string& dir);
    // Creates every prefix of path that ends at a separator, then the path.
    static void CreateDirectories(const std::string& path);

private:
    ApiGlobals() = default;
    void StartFlushThread();
    void StopFlushThread();
    void FlushLoop();
    void FlushOnce();

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Logger>> m_loggers;
    std::thread m_flush_thread;
    std::atomic<bool> m_flush_on{false};
    std::string m_config_path;
    std::string m_config_override;
    std::atomic<int32_t> m_counter{1};
    std::shared_ptr<Logger> m_process_logger;
    ApiConfig m_config;
    mutable std::mutex m_config_mutex;
    int m_live = 0;
};

}  // namespace velmor
