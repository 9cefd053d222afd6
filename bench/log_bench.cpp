// Line throughput of the two logs, each beside a yardstick measured in the
// same run.
//   1. The base library's log to a file (each line is formatted, written and
//      flushed), against the same number of preformatted lines of the same
//      length written with fwrite + fflush.
//   2. The API log (Logger) with its flush thread running as the library
//      runs it (every 30 ms): lines/s appended by the calling thread, lines/s
//      through to the file, heap allocations per logged line in steady state
//      (every thread of the process), and the quote delivery line
//      (DeliverQuote with the log on at INFO). The yardstick formats the same
//      line with snprintf and writes it with a buffered fwrite, once per
//      line, on one thread: the work no log can avoid.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "log/api_logger.h"
#include "md/quote_delivery.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/qz_log.h"
#include "support/heap_counter.h"

using qzbaselib::GDataBase;
using qzbaselib::QzLog;

namespace {

constexpr int kLines = 200000;
// API log lines per measured run; the first kApiWarmup lines of a run grow
// the buffers and are not counted.
constexpr int kApiLines = 1000000;
constexpr int kApiWarmup = 200000;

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

size_t CountLines(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    size_t lines = 0;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        for (size_t i = 0; i < n; ++i) lines += chunk[i] == '\n';
    }
    std::fclose(file);
    return lines;
}

// ---- the API log -----------------------------------------------------------

// Flushes a logger every 30 ms, as the library's flush thread does, until
// stopped; the last flush after the stop writes what is left.
class FlushThread {
public:
    explicit FlushThread(velmor::Logger& logger) : m_logger(logger), m_thread([this] { Loop(); }) {}
    ~FlushThread() { Stop(); }
    void Stop() {
        if (!m_thread.joinable()) return;
        m_on.store(false);
        m_thread.join();
        m_logger.FlushPending();
    }

private:
    void Loop() {
        while (m_on.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            m_logger.FlushPending();
        }
    }
    velmor::Logger& m_logger;
    std::atomic<bool> m_on{true};
    std::thread m_thread;
};

struct ApiRun {
    double append_rate = 0;      // lines/s appended by the calling thread
    double file_rate = 0;        // lines/s from the first append to the last line written
    double allocs_per_line = 0;  // every thread, after the warm-up lines
    size_t lines_in_file = 0;
};

// Runs `lines` calls of log_one(i) against a fresh logger in a directory of
// its own with the flush thread running.
template <typename LogOne>
ApiRun RunApiLog(const std::string& dir, int lines, LogOne log_one) {
    std::filesystem::create_directories(dir);
    auto logger = std::make_shared<velmor::Logger>(dir + "/");
    ApiRun run;
    {
        FlushThread flush(*logger);
        for (int i = 0; i < kApiWarmup; ++i) log_one(*logger, logger, i);
        const uint64_t allocs = benchsupport::ProcessHeapAllocs();
        const auto start = std::chrono::steady_clock::now();
        for (int i = kApiWarmup; i < lines; ++i) log_one(*logger, logger, i);
        run.append_rate = (lines - kApiWarmup) / Seconds(start);
        run.allocs_per_line =
            static_cast<double>(benchsupport::ProcessHeapAllocs() - allocs) / (lines - kApiWarmup);
        flush.Stop();
        run.file_rate = (lines - kApiWarmup) / Seconds(start);
    }
    run.lines_in_file = CountLines(logger->TextPath(velmor::LocalDate()));
    return run;
}

// The yardstick: the same INFO line formatted with snprintf (time text,
// level, address, thread, message) and written with a buffered fwrite.
double ApiYardstick(const std::string& path, int lines) {
    FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) return 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        char line[1200];
        const int n = std::snprintf(line, sizeof line,
                                    "%s %s mdapi=%llX thrid=%u recv packet. conn:%s, len:%d, "
                                    "seq:%d.\n",
                                    "2026-01-02 03:04:05.123456", "INFO", 0x7f0012345678ULL, 12345u,
                                    "10.0.0.1:9001", 4096, i);
        std::fwrite(line, 1, static_cast<size_t>(n), file);
    }
    std::fflush(file);
    const double rate = lines / Seconds(start);
    std::fclose(file);
    return rate;
}

velmor::bmq_data_v3_t SampleQuote() {
    velmor::bmq_data_v3_t q;
    q.exchange = "SH";
    q.code = "600000";
    q.kind = velmor::InstrumentKind::kStock;
    q.latestPrice = 101500;
    q.preClosePrice = 100000;
    q.updateTime = 20260102093015120LL;
    q.recvTime = 1767321015.123456;
    return q;
}

class NullSpi : public MERIQSECMdSpi {};

void PrintApiRun(const char* name, const ApiRun& run, int lines, double yardstick) {
    std::printf("%-34s %12.0f  (%.2f x yardstick)\n", name, run.append_rate,
                run.append_rate / yardstick);
    std::printf("%-34s %12.0f  (%.2f x yardstick)\n",
                "  through to the file, lines/s:", run.file_rate, run.file_rate / yardstick);
    if (benchsupport::HeapCounting()) {
        std::printf("%-34s %12.4f\n", "  heap allocations per line:", run.allocs_per_line);
    } else {
        std::printf("%-34s %12s\n", "  heap allocations per line:", "(not counted)");
    }
    std::printf("%-34s %12zu of %d\n", "  lines in the file:", run.lines_in_file, lines);
}

void ApiLogBench(const std::string& root) {
    const ApiRun plain =
        RunApiLog(root + "/api_log", kApiLines, [](velmor::Logger& logger, const auto&, int i) {
            logger.Log(nullptr, velmor::kLogInfo, "recv packet. conn:%s, len:%d, seq:%d.",
                       "10.0.0.1:9001", 4096, i);
        });
    NullSpi spi;
    const velmor::bmq_data_v3_t quote = SampleQuote();
    const ApiRun delivery =
        RunApiLog(root + "/api_delivery", kApiLines,
                  [&](velmor::Logger&, const std::shared_ptr<velmor::Logger>& logger, int) {
                      velmor::DeliverQuote(&spi, logger, &spi, quote);
                  });
    const double yardstick = ApiYardstick(root + "/api_yardstick.txt", kApiLines - kApiWarmup);

    std::printf("\nAPI log, flush every 30 ms, %d lines counted per run\n", kApiLines - kApiWarmup);
    PrintApiRun("Logger::Log INFO lines/s:", plain, kApiLines, yardstick);
    PrintApiRun("DeliverQuote with log, records/s:", delivery, kApiLines, yardstick);
    std::printf("%-34s %12.0f\n", "yardstick snprintf+fwrite lines/s:", yardstick);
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

    ApiLogBench(root);
    std::filesystem::remove_all(root);
    return 0;
}
