/*
 * Holds the process-wide state of the API layer: the configuration path, the settings read from
 * the configuration file, and a live-object count that decides when the messaging client and the
 * log registry are set up and torn down. Load and Unload bracket each API object's life. The first
 * Load resolves the path, reads and checks the file once, derives ApiConfig from it, pushes
 * logging defaults to the LogRegistry and configures the Fix_ client before starting the flush
 * thread; the last Unload reverses that. Get and ReadConfig read the file anew on every call,
 * using the path the first Load fixed or, before any Load, the one ConfigPathToRead finds.
 */
#include "api/api_globals.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "api/config_keys.h"
#include "fixapi/fixapi.h"

namespace velmor {

ApiGlobals& ApiGlobals::Instance() {
    // Created on first use and never destroyed: loggers and the flush thread
    // may still be referenced while static objects are torn down.
    static std::mutex create_mutex;
    static std::atomic<ApiGlobals*> instance{nullptr};
    // Double-checked creation: the acquire load skips the mutex once the object exists, and the
    // release store makes the constructed object visible to any thread that sees the pointer.
    ApiGlobals* g = instance.load(std::memory_order_acquire);
    if (g == nullptr) {
        std::lock_guard<std::mutex> guard(create_mutex);
        // Checked again under the mutex, so two threads racing past the first check create only
        // one object.
        g = instance.load(std::memory_order_relaxed);
        if (g == nullptr) {
            g = new ApiGlobals();
            instance.store(g, std::memory_order_release);
        }
    }
    return *g;
}

std::string ApiGlobals::DefaultConfigPath() {
    Dl_info info;
    // dladdr on a function of this module yields the file the module was loaded from.
    if (::dladdr(reinterpret_cast<void*>(&ApiGlobals::DefaultConfigPath), &info) != 0 &&
        info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        std::string path = info.dli_fname;
        if (path[0] != '/') {
            // The loader names the main program as it was started (argv[0],
            // possibly relative); the running image is /proc/self/exe. Any
            // other relative name is taken from the working directory.
            char resolved[PATH_MAX];
            const bool main_program =
                program_invocation_name != nullptr && path == program_invocation_name;
            const char* source = main_program ? "/proc/self/exe" : path.c_str();
            // When realpath fails, the relative name is kept.
            if (::realpath(source, resolved) != nullptr) path = resolved;
        }
        const size_t cut = path.find_last_of("/\\");
        // Cuts after the last separator: "/opt/lib/libx.so" gives "/opt/lib/VelmorMdApi.ini".
        if (cut != std::string::npos) return path.substr(0, cut + 1) + kConfigFileName;
    }
    // With no module name or no separator, the bare name is returned, which is opened relative to
    // the working directory.
    return kConfigFileName;
}

std::string ApiGlobals::ConfigPathToRead() {
    const char* env = std::getenv(kConfigPathVariable);
    // An empty variable counts as unset.
    return env != nullptr && env[0] != '\0' ? std::string(env) : DefaultConfigPath();
}

void ApiGlobals::SetConfigPathOverride(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_config_override = path;
    // An empty path clears the override for the next first Load but leaves the path already in
    // force.
    if (!path.empty()) m_config_path = path;
}

std::string ApiGlobals::ConfigPath() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_config_path;
}

IniFile ApiGlobals::ReadConfig(const std::shared_ptr<Logger>& logger, const void* api) const {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Before the first Load m_config_path is empty, so the path is found anew on each call.
        path = m_config_path.empty() ? ConfigPathToRead() : m_config_path;
    }
    // Read anew on every call: Init and login pick up a changed file.
    IniFile ini;
    if (!ini.Load(path)) return ini;  // the file cannot be opened: all defaults
    for (int line : ini.RefusedLines()) {
        ApiLog(logger, api, kLogWarn,
               "ApiGlobals::ReadConfig line longer than %zu characters refused, file:%s, line:%i",
               IniFile::kMaxLine, path.c_str(), line);
    }
    return ini;
}

std::string ApiGlobals::Value(const IniFile& ini, const std::string& section,
                              const std::string& key, const std::string& def) {
    std::string value = ini.Get(section, key, "");
    // A key present with an empty value is treated like a missing one.
    return value.empty() ? def : value;
}

std::string ApiGlobals::Get(const std::string& section, const std::string& key,
                            const std::string& def) const {
    // Each call reads the file again, so every lookup costs one file read.
    return Value(ReadConfig(LogRegistry::Process().ProcessLogger(), nullptr), section, key, def);
}

std::string ApiGlobals::NormalizeLogDir(const std::string& dir) {
    std::string out = dir.empty() ? std::string(kDefaultLogDir) : dir;
    // "" becomes "MdApiLog/", "logs" becomes "logs/", and "logs/" stays as it is.
    if (out.back() != '/' && out.back() != '\\') out += '/';
    return out;
}

std::shared_ptr<Logger> ApiGlobals::Load(const std::string& log_dir, bool api_log_on) {
    std::lock_guard<std::mutex> guard(m_config_mutex);
    std::shared_ptr<Logger> logger;
    // Taken before the count check, so every caller, not only the first, gets its directory's
    // logger.
    if (api_log_on) logger = GetLogger(NormalizeLogDir(log_dir));
    // Post-increment: only the call that finds 0 goes on. Holding m_config_mutex keeps a
    // concurrent Unload from running between the count and the setup.
    if (m_live++ != 0) return logger;  // the settings of the first object stay in force

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The override wins over the variable and the default; the path fixed here serves this
        // load and every later ReadConfig.
        m_config_path = m_config_override.empty() ? ConfigPathToRead() : m_config_override;
    }
    // One reading serves every key of the load.
    std::shared_ptr<Logger> warn_to = logger;
    // Without an API log, warnings about the file go to the process logger.
    if (!warn_to) warn_to = ProcessLogger();
    const IniFile ini = ReadConfig(warn_to, nullptr);
    auto get = [&ini](const char* section, const char* key, const char* def) {
        return Value(ini, section, key, def);
    };
    // A switch is on for true/yes/on/1 and off for false/no/off/0, in any
    // case; any other text is off (as only "true" ever switched one on), and
    // CheckConfig has named it.
    auto on = [&get](const char* section, const char* key, const char* def) {
        bool value = false;
        // A value ParseSwitch rejects gives false whatever the default.
        return ParseSwitch(get(section, key, def), &value) && value;
    };
    CheckConfig(ini, ConfigPath(), warn_to);

    const char* kApi = "VelmorMdApi";
    const char* kFix = "FixApi";
    ApiConfig config;
    config.func_pub = get(kApi, "FuncPub", "100088");
    config.async_recv_callback = on(kApi, "AsyncRecvCallback", "true");
    config.query_realtime_data = on(kApi, "QueryRealtimeData", "true");
    config.log_data_stamp = on(kApi, "LogDataStamp", "false");
    const int threads = std::atoi(get(kApi, "AsyncCBThr", "1").c_str());
    // Non-numeric text reads as 0 and becomes 1; "100" is kept as the given 100 and cut to 64 for
    // use.
    config.async_cb_thr_given = threads < 1 ? 1 : threads;
    config.async_cb_thr = std::min(config.async_cb_thr_given, kMaxAsyncCBThr);
    const long long queued = std::atoll(get(kApi, "MaxQueuedQuotes", "0").c_str());
    // A negative or unreadable value gives 0, meaning no limit.
    config.max_queued_quotes = queued > 0 ? queued : 0;
    const std::string spin_default = std::to_string(kDefaultDeliverySpinMicros);
    const long long spin =
        std::atoll(get(kApi, "DeliverySpinMicros", spin_default.c_str()).c_str());
    config.delivery_spin_us =
        static_cast<int>(std::clamp<long long>(spin, 0, kMaxDeliverySpinMicros));
    config.log_level = std::atoi(get(kApi, "LogLevel", "0").c_str());
    const long long file_mb = std::atoll(get(kApi, "LogMaxFileMB", "0").c_str());
    // At most 1 TiB: the size in bytes stays far from overflowing.
    config.log_max_file_bytes =
        file_mb > 0 ? static_cast<uint64_t>(std::min(file_mb, 1LL << 20)) << 20 : 0;
    const long long keep = std::atoll(get(kApi, "LogKeepFiles", "0").c_str());
    // Capped at 2^30 so the cast to int keeps the value.
    config.log_keep_files = keep > 0 ? static_cast<int>(std::min(keep, 1LL << 30)) : 0;
    m_config = config;
    // Loggers created from now on, and the one of this object, take them.
    LogRegistry::Process().SetLoggerDefaults(config.log_level, config.log_max_file_bytes,
                                             config.log_keep_files);
    if (logger) {
        logger->SetLevel(config.log_level);
        logger->SetFileLimit(config.log_max_file_bytes, config.log_keep_files);
    }

    // The Fix_ client is initialised before any of the Fix_ settings below.
    Fix_Initialize();

    if (api_log_on) {
        const std::string dir = NormalizeLogDir(log_dir);
        // The directory is created before the client is told to log there.
        CreateDirectories(dir);
        Fix_SetLogPath(dir.c_str());
        Fix_SetLogLevel(std::atoi(get(kFix, "LogLevel", "0").c_str()));
        Fix_SetWriteLog(on(kFix, "WriteLog", "true"));
    } else {
        Fix_SetWriteLog(false);
    }

    // The file's text is passed to the client unchanged; none of these three options is checked
    // here.
    Fix_SetOption("fixapi-nozip", get(kFix, "NoZIP", "on").c_str());
    Fix_SetOption("fixapi-nocrypt", get(kFix, "NoCrypt", "on").c_str());
    Fix_SetOption("fixapi-bindcpu", get(kApi, "BindCpuRecvThr", "-1").c_str());

    Fix_SetAppInfo(get(kApi, "AppName", "VelmorMdApi").c_str(),
                   get(kApi, "AppVersion", "5.1.1").c_str());

    // SslProtocol, CaFile and VerifyServer choose TLS and check the server;
    // without them a certificate file means the certificate exchange.
    const std::string cert = get(kApi, "CertFile", "");
    const std::string protocol = get(kApi, "SslProtocol", "");
    const std::string ca = get(kApi, "CaFile", "");
    const int verify = on(kApi, "VerifyServer", "false") ? 1 : 0;
    // A certificate file wins: CaFile, SslProtocol and VerifyServer go with it. Without one, any
    // of those three still selects TLS with null certificate and password.
    if (!cert.empty()) {
        const std::string pwd = get(kApi, "CertPwd", "");
        Fix_SetSslInfo(cert.c_str(), pwd.c_str(), ca.c_str(), protocol.c_str(), verify);
    } else if (!protocol.empty() || !ca.empty() || verify != 0) {
        // TLS with the default certificate file.
        Fix_SetSslInfo(nullptr, nullptr, ca.c_str(), protocol.c_str(), verify);
    }

    Fix_SetDefaultInfo(get(kApi, "Teller", "9999999").c_str(), get(kApi, "WTFS", "32").c_str(),
                       get(kApi, "FBDM", "0010").c_str(), get(kApi, "DestFBDM", "0011").c_str());

    // Logged after the Fix_ setup, with the values as clamped above.
    LogEffectiveConfig(ini, ConfigPath(), config, warn_to);
    LogRegistry::Process().StartFlushThread();
    return logger;
}

void ApiGlobals::CheckConfig(const IniFile& ini, const std::string& path,
                             const std::shared_ptr<Logger>& logger) {
    for (const IniFile::Entry& e : ini.Entries()) {
        // Each entry of the file is looked up in the key table by section and name.
        const ConfigKey* key = FindConfigKey(e.section, e.name);
        if (key == nullptr) {
            ApiLog(logger, nullptr, kLogWarn,
                   "ApiGlobals::Load unknown configuration key, file:%s, line:%i, key:[%s] %s",
                   path.c_str(), e.line, e.section.c_str(), e.name.c_str());
            continue;
        }
        const std::string value = ini.Get(e.section, e.name, "");
        bool ignored = false;
        // An empty value fits every type, since Value replaces it with the default.
        const bool fits = value.empty() || key->type == ConfigType::kText ||
                          (key->type == ConfigType::kSwitch && ParseSwitch(value, &ignored)) ||
                          (key->type == ConfigType::kNumber && IsWholeNumber(value));
        if (!fits) {
            const bool is_switch = key->type == ConfigType::kSwitch;
            // Only for a switch does the message say how the value is taken; a bad number reaches
            // atoi or atoll as it stands.
            ApiLog(logger, nullptr, kLogWarn,
                   "ApiGlobals::Load configuration value is not %s, file:%s, line:%i, "
                   "key:[%s] %s, value:%s%s",
                   is_switch ? "a switch (true/false, yes/no, on/off, 1/0)" : "a whole number",
                   path.c_str(), e.line, key->section, key->name, value.c_str(),
                   is_switch ? ", taken as false" : "");
        }
    }
}

void ApiGlobals::LogEffectiveConfig(const IniFile& ini, const std::string& path,
                                    const ApiConfig& config,
                                    const std::shared_ptr<Logger>& logger) {
    std::string text = "ApiGlobals::Load configuration file:" + path +
                       (ini.Loaded() ? "" : " (not found: defaults apply)") + ", effective:";
    const char* section = "";
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
        const ConfigKey& k = kConfigKeys[i];
        // A section header is written whenever the table's section changes, so one section's keys
        // appear grouped only where the table lists them together.
        if (std::string(section) != k.section) {
            section = k.section;
            text += std::string(" [") + section + "]";
        }
        // Starts from the file's text or the table default; the numeric keys below are replaced by
        // the values Load derived, so the line shows what is in force.
        std::string value = Value(ini, k.section, k.name, k.def);
        bool on = false;
        if (k.secret) {
            value = value.empty() ? "(none)" : "(set)";
        } else if (k.type == ConfigType::kSwitch) {
            value = ParseSwitch(value, &on) && on ? "true" : "false";
        } else if (std::string(k.name) == "AsyncCBThr") {
            value = std::to_string(config.async_cb_thr);
        } else if (std::string(k.name) == "MaxQueuedQuotes") {
            value = std::to_string(config.max_queued_quotes);
        } else if (std::string(k.name) == "DeliverySpinMicros") {
            value = std::to_string(config.delivery_spin_us);
        } else if (std::string(k.name) == "LogMaxFileMB") {
            // Bytes back to MB: 5242880 gives 5.
            value = std::to_string(config.log_max_file_bytes >> 20);
        } else if (std::string(k.name) == "LogKeepFiles") {
            value = std::to_string(config.log_keep_files);
        }
        text += std::string(" ") + k.name + "=" + value;
    }
    ApiLog(logger, nullptr, kLogInfo, "%s", text.c_str());
}

void ApiGlobals::Unload() {
    std::lock_guard<std::mutex> guard(m_config_mutex);
    // Unload calls beyond the Load calls do nothing, so the count never goes below 0.
    if (m_live <= 0) return;
    if (--m_live != 0) return;
    // Runs only for the last live object, while m_config_mutex still keeps a new Load waiting.
    LogRegistry::Process().DropProcessLogger();
    LogRegistry::Process().StopFlushThread();
    Fix_Uninitialize();
}

ApiConfig ApiGlobals::Config() const {
    std::lock_guard<std::mutex> guard(m_config_mutex);
    return m_config;
}

int ApiGlobals::LiveCount() const {
    std::lock_guard<std::mutex> guard(m_config_mutex);
    return m_live;
}

}  // namespace velmor
