// Line throughput of the base library's log to a file (each line is
// formatted, written and flushed), against a yardstick of the same number of
// preformatted lines of the same length written with fwrite + fflush.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qzcom/runtime/gdata_base.h"
#include "qzcom/runtime/qz_log.h"

using qzbaselib::GDataBase;
using qzbaselib::QzLog;

namespace {

constexpr int kLines = 200000;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double LogLines(int level, int lines = kLines) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        QZLOG(level, 0, "recv packet. conn:{1}, len:{2}, seq:{3}.", "10.0.0.1:9001", 4096, i);
    }
    return lines / Seconds(start);
}

double YardstickLines(const std::string& path, size_t length) {
    FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) return 0;
    std::string line(length - 2, 'x');
    line += "\r\n";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fflush(file);
    }
    double rate = kLines / Seconds(start);
    std::fclose(file);
    return rate;
}

}  // namespace

int main() {
    // The log writes under the parent of the working directory.
    char pattern[] = "/tmp/qzlog_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string root = pattern;
    const auto previous = std::filesystem::current_path();
    std::filesystem::create_directory(root + "/work");
    std::filesystem::current_path(root + "/work");

    GDataBase::Init();
    QzLog::AddLogFile("fixapi", "fixapi.xml");
    GDataBase::SetThrName("bench");

    LogLines(qzbaselib::QZLOG_INFO, kLines / 20);  // warm-up: file open, caches
    const double info = LogLines(qzbaselib::QZLOG_INFO);
    const double warn = LogLines(qzbaselib::QZLOG_WARN);
    const std::string path = GDataBase::FindLogFile("fixapi")->GetPath();
    const size_t bytes = std::filesystem::file_size(path);
    const size_t average = bytes / (2 * kLines + kLines / 20);
    const double yardstick = YardstickLines(root + "/yardstick.txt", average);

    std::printf("log lines per run:              %d (average %zu bytes)\n", kLines, average);
    std::printf("QzLog INFO lines/s:             %.0f\n", info);
    std::printf("QzLog WARN lines/s:             %.0f\n", warn);
    std::printf("yardstick fwrite+fflush lines/s: %.0f\n", yardstick);
    std::printf("ratio INFO / yardstick:          %.2f\n", info / yardstick);
    std::printf("ratio WARN / yardstick:          %.2f\n", warn / yardstick);

    GDataBase::Exit();
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(root);
    return 0;
}
