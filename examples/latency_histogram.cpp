// A histogram of a live stream's timing: for each quote, the time since the previous quote of
// the same instrument arrived (how often each instrument updates, and the jitter of the
// delivery). Printed in power-of-two buckets of microseconds when the run ends.
//   VELMOR_PASSWORD=123456 ./latency_histogram tcp://127.0.0.1:9000 1001 10 SH600000,SZ000001
#include <map>

#include "example_common.h"

class HistogramSpi : public example::Spi {
public:
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) {
        const long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        const std::string id =
            example::Text(d->staticData.exchangeID) + example::Text(d->staticData.securityID);
        std::lock_guard<std::mutex> lock(m_mu);
        std::map<std::string, long long>::iterator last = m_last.find(id);
        if (last != m_last.end()) {
            long long gap = now - last->second;
            int bucket = 0;
            while (gap > 1 && bucket < 40) {
                gap >>= 1;
                ++bucket;
            }
            ++m_buckets[bucket];
            ++m_samples;
        }
        m_last[id] = now;
    }
    void Print() {
        std::lock_guard<std::mutex> lock(m_mu);
        std::printf("time between updates of an instrument (%lld samples):\n", m_samples);
        for (std::map<int, long long>::const_iterator it = m_buckets.begin(); it != m_buckets.end();
             ++it) {
            const int width = m_samples > 0 ? static_cast<int>(50 * it->second / m_samples) : 0;
            std::printf("  < %10lld us %8lld %s\n", 2LL << it->first, it->second,
                        std::string(static_cast<size_t>(width), '#').c_str());
        }
    }
    long long Samples() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_samples;
    }

private:
    std::mutex m_mu;
    std::map<std::string, long long> m_last;
    std::map<int, long long> m_buckets;
    long long m_samples = 0;
};

int main(int argc, char** argv) {
    example::Args args;
    if (!example::ParseArgs(argc, argv, &args)) return 2;
    HistogramSpi spi;
    MERIQSECMdApi* api = example::Start(args, &spi);
    if (api == NULL) return 1;
    example::RunFor(args.seconds);
    api->Release();
    spi.Print();
    return spi.Samples() > 0 ? 0 : 1;
}
