// Helpers of the API layer tests: temporary directories, reading the API
// log once the flush thread has written it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "log/api_logger.h"

namespace apitest {

inline std::string MakeTempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    return made != nullptr ? std::string(made) + "/" : std::string();
}

inline void RemoveDir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string TodaysLogPath(const std::string& dir) {
    return dir + "MERIQSECMdApi_" + std::to_string(velmor::LocalDate()) + ".txt";
}

// Polls the text log of dir until it contains needle or ms pass; returns the
// text read last.
inline std::string WaitForLog(const std::string& dir, const std::string& needle, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
        text = ReadFile(TodaysLogPath(dir));
        if (text.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
}

// Waits until pred holds or ms pass; true when it holds.
template <class Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The number of threads of this process.
inline size_t ThreadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace apitest
