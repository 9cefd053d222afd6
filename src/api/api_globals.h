// ApiGlobals: the process-wide state of the API layer. A singleton created on
// first use and never destroyed. It keeps the instance counter, starts and
// stops the process's LogRegistry (loggers per directory, the process logger,
// the flush thread) with the first and last object, and the values of the configuration file, which
// the first live API object loads and the last one drops (together with the messaging client's
// globals).
//
// Locks: m_mutex guards the configuration path; m_config_mutex guards
// loading, unloading and the live count. m_config_mutex is taken before
// m_mutex and before the registry's own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_layer.h"
#include "api/ini_file.h"
#include "log/api_logger.h"
#include "log/log_registry.h"

namespace velmor {

constexpr const char* kConfigFileName = "VelmorMdApi.ini";
// Names another configuration file than the one beside the library.
constexpr const char* kConfigPathVariable = "VELMOR_MD_API_INI";
constexpr const char* kDefaultLogDir = "MdApiLog";
// The most "market_data_proc" threads one API object starts; a larger
// AsyncCBThr is cut to it with a WARN.
constexpr int kMaxAsyncCBThr = 64;

// The configuration values the API layer keeps (read once per load).
// A spin of this length keeps the delivering thread awake across the gaps
// of a stream of some 10,000 pushes a second and more (a wake-up costs tens
// of microseconds here); it costs up to that much CPU after each record of
// a slower stream.
constexpr int kDefaultDeliverySpinMicros = 150;
constexpr int kMaxDeliverySpinMicros = 10000;

struct ApiConfig {
    std::string func_pub = "100088";
    bool async_recv_callback = true;
    bool query_realtime_data = true;
    bool log_data_stamp = false;
    int async_cb_thr = 1;
    // AsyncCBThr as the file gave it (after the rule "below 1 gives 1"),
    // before the cut to kMaxAsyncCBThr.
    int async_cb_thr_given = 1;
    // MaxQueuedQuotes: records waiting for "market_data_proc" from which on
    // a newer record of a waiting instrument replaces the waiting one (0 or
    // below: no limit).
    long long max_queued_quotes = 0;
    // Ours (DeliverySpinMicros): how long an idle "market_data_proc" thread
    // looks for the next record before it parks, 0..10000 microseconds.
    int delivery_spin_us = kDefaultDeliverySpinMicros;
    // Ours: the API log's threshold (LogLevel), the size at which a log file
    // is closed for the next (LogMaxFileMB, 0: one file per day) and the
    // number of log files kept (LogKeepFiles, 0: all).
    int log_level = 0;
    uint64_t log_max_file_bytes = 0;
    int log_keep_files = 0;
};

class ApiGlobals {
public:
    static ApiGlobals& Instance();

    // The next instance number: 1 for the first object of the process.
    int32_t NextInstanceNumber() { return m_counter.fetch_add(1); }

    // Value of key in section of the configuration file, read anew; def when
    // the file cannot be read, the key is missing or its value is empty.
    // Lines the reader refused are logged at WARN through the process logger.
    std::string Get(const std::string& section, const std::string& key,
                    const std::string& def) const;
    // The configuration file read once; lines the reader refused are logged
    // at WARN through logger (when not null) with api as the object.
    IniFile ReadConfig(const std::shared_ptr<Logger>& logger, const void* api) const;
    // Value of key from a file already read, with the rule of Get.
    static std::string Value(const IniFile& ini, const std::string& section, const std::string& key,
                             const std::string& def);

    // Counts one more live API object; the first one reads the
    // configuration, initialises and configures the messaging client and
    // starts the flush thread. With api_log_on the Logger of the log
    // directory is returned (taken while the count is held, so a concurrent
    // Unload of the last other object cannot drop it in between).
    std::shared_ptr<Logger> Load(const std::string& log_dir, bool api_log_on);
    // Counts one live object less; the last one drops the loggers, stops the
    // flush thread and shuts the messaging client down.
    void Unload();

    // The Logger of a directory (ending with a separator), created with the
    // directory and its parents when absent. The first one created becomes
    // the process logger.
    std::shared_ptr<Logger> GetLogger(const std::string& dir) {
        return LogRegistry::Process().GetLogger(dir);
    }
    std::shared_ptr<Logger> ProcessLogger() { return LogRegistry::Process().ProcessLogger(); }

    ApiConfig Config() const;
    int LiveCount() const;
    std::string ConfigPath() const;
    bool FlushThreadRunning() const { return LogRegistry::Process().FlushThreadRunning(); }

    // The directory of the library file with the configuration file name;
    // the bare name when the module path is unknown.
    static std::string DefaultConfigPath();
    // The file named by VELMOR_MD_API_INI when it is set and not empty, else
    // DefaultConfigPath().
    static std::string ConfigPathToRead();
    // Tests: read the configuration from path instead (empty: the default).
    void SetConfigPathOverride(const std::string& path);

    // Appends a separator unless dir already ends with '/' or '\'; an empty
    // dir becomes the default log directory.
    static std::string NormalizeLogDir(const std::string& dir);
    // Creates every prefix of path that ends at a separator, then the path.
    static void CreateDirectories(const std::string& path) { LogRegistry::CreateDirectories(path); }

private:
    ApiGlobals() = default;
    // WARN for every key of the file that is not a configuration key, and
    // for every value that is not of its key's type.
    static void CheckConfig(const IniFile& ini, const std::string& path,
                            const std::shared_ptr<Logger>& logger);
    // One INFO line: the file read (or that none was found) and the value in
    // force of every key (secrets only as set or not).
    static void LogEffectiveConfig(const IniFile& ini, const std::string& path,
                                   const ApiConfig& config, const std::shared_ptr<Logger>& logger);

    mutable std::mutex m_mutex;
    std::string m_config_path;
    std::string m_config_override;
    std::atomic<int32_t> m_counter{1};
    ApiConfig m_config;
    mutable std::mutex m_config_mutex;
    int m_live = 0;
};

}  // namespace velmor
