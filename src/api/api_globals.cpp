#include "api/api_globals.h"

#include <INIReader.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "fixapi/fixapi.h"

namespace velmor {

ApiGlobals& ApiGlobals::Instance() {
    // Created on first use and never destroyed: loggers and the flush thread
    // may still be referenced while static objects are torn down.
    static std::mutex create_mutex;
    static std::atomic<ApiGlobals*> instance{nullptr};
    ApiGlobals* g = instance.load(std::memory_order_acquire);
    if (g == nullptr) {
        std::lock_guard<std::mutex> guard(create_mutex);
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
    if (::dladdr(reinterpret_cast<void*>(&ApiGlobals::DefaultConfigPath), &info) != 0 &&
        info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        std::string path = info.dli_fname;
        const size_t cut = path.find_last_of("/\\");
        if (cut != std::string::npos) return path.substr(0, cut + 1) + kConfigFileName;
    }
    return kConfigFileName;
}

void ApiGlobals::SetConfigPathOverride(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_config_override = path;
    if (!path.empty()) m_config_path = path;
}

std::string ApiGlobals::ConfigPath() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_config_path;
}

std::string ApiGlobals::Get(const std::string& section, const std::string& key,
                            const std::string& def) const {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        path = m_config_path.empty() ? DefaultConfigPath() : m_config_path;
    }
    // Read anew on every call: Init and login pick up a changed file.
    INIReader reader(path);
    if (reader.ParseError() < 0) return def;  // the file cannot be opened
    std::string value = reader.Get(section, key, "");
    return value.empty() ? def : value;
}

std::string ApiGlobals::NormalizeLogDir(const std::string& dir) {
    std::string out = dir.empty() ? std::string(kDefaultLogDir) : dir;
    if (out.back() != '/' && out.back() != '\\') out += '/';
    return out;
}

void ApiGlobals::CreateDirectories(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' || path[i] == '\\') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
    ::mkdir(path.c_str(), 0755);
}

void ApiGlobals::Load(const std::string& log_dir, bool api_log_on) {
    std::lock_guard<std::mutex> guard(m_config_mutex);
    if (m_live++ != 0) return;  // the settings of the first object stay in force

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config_path = m_config_override.empty() ? DefaultConfigPath() : m_config_override;
    }

    const char* kApi = "VelmorMdApi";
    const char* kFix = "FixApi";
    ApiConfig config;
    config.func_pub = Get(kApi, "FuncPub", "100088");
    config.async_recv_callback = Get(kApi, "AsyncRecvCallback", "true") == "true";
    config.query_realtime_data = Get(kApi, "QueryRealtimeData", "true") == "true";
    config.log_data_stamp = Get(kApi, "LogDataStamp", "false") == "true";
    const int threads = std::atoi(Get(kApi, "AsyncCBThr", "1").c_str());
    config.async_cb_thr = threads < 1 ? 1 : threads;
    m_config = config;

    Fix_Initialize();

    if (api_log_on) {
        const std::string dir = NormalizeLogDir(log_dir);
        CreateDirectories(dir);
        Fix_SetLogPath(dir.c_str());
        Fix_SetLogLevel(std::atoi(Get(kFix, "LogLevel", "0").c_str()));
        Fix_SetWriteLog(Get(kFix, "WriteLog", "true") == "true");
    } else {
        Fix_SetWriteLog(false);
    }

    Fix_SetOption("fixapi-nozip", Get(kFix, "NoZIP", "on").c_str());
    Fix_SetOption("fixapi-nocrypt", Get(kFix, "NoCrypt", "on").c_str());
    Fix_SetOption("fixapi-bindcpu", Get(kApi, "BindCpuRecvThr", "-1").c_str());

    Fix_SetAppInfo(Get(kApi, "AppName", "VelmorMdApi").c_str(),
                   Get(kApi, "AppVersion", "5.1.1").c_str());

    const std::string cert = Get(kApi, "CertFile", "");
    if (!cert.empty()) {
        const std::string pwd = Get(kApi, "CertPwd", "");
        Fix_SetSslInfo(cert.c_str(), pwd.c_str(), "", "", 0);
    }

    Fix_SetDefaultInfo(Get(kApi, "Teller", "9999999").c_str(), Get(kApi, "WTFS", "32").c_str(),
                       Get(kApi, "FBDM", "0010").c_str(), Get(kApi, "DestFBDM", "0011").c_str());

    StartFlushThread();
}

void ApiGlobals::Unload() {
    std::lock_guard<std::mutex> guard(m_config_mutex);
    if (m_live <= 0) return;
    if (--m_live != 0) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_process_logger.reset();
    }
    StopFlushThread();
    Fix_Uninitialize();
}

std::shared_ptr<Logger> ApiGlobals::GetLogger(const std::string& dir) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_loggers.find(dir);
    if (it != m_loggers.end()) return it->second;
    CreateDirectories(dir);
    auto logger = std::make_shared<Logger>(dir);
    m_loggers.emplace(dir, logger);
    if (!m_process_logger) m_process_logger = logger;
    return logger;
}

std::shared_ptr<Logger> ApiGlobals::ProcessLogger() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_process_logger;
}

ApiConfig ApiGlobals::Config() const {
    std::lock_guard<std::mutex> guard(m_config_mutex);
    return m_config;
}

int ApiGlobals::LiveCount() const {
    std::lock_guard<std::mutex> guard(m_config_mutex);
    return m_live;
}

bool ApiGlobals::FlushThreadRunning() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_flush_thread.joinable();
}

void ApiGlobals::StartFlushThread() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_flush_thread.joinable()) return;
    m_flush_on.store(true);
    m_flush_thread = std::thread([this] { FlushLoop(); });
}

void ApiGlobals::StopFlushThread() {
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

void ApiGlobals::FlushOnce() {
    std::map<std::string, std::shared_ptr<Logger>> loggers;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        loggers = m_loggers;
    }
    for (auto& item : loggers) item.second->FlushPending();
}

void ApiGlobals::FlushLoop() {
    while (m_flush_on.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        FlushOnce();
    }
}

}  // namespace velmor
