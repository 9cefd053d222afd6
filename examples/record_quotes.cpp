// Records every quote into a CSV file (instrument, update time, last, volume, best levels).
//   VELMOR_PASSWORD=123456 ./record_quotes tcp://127.0.0.1:9000 1001 10 SH600000 out.csv
// For a complete recorder (every field, JSON Lines, reconnect markers) use velmor-record.
#include <fstream>

#include "example_common.h"

// Spi whose quote callback formats each record as one CSV row and appends it to a stream that main
// owns; the mutex guards the stream and the count together, so rows and tally stay in step.
class RecordSpi : public example::Spi {
public:
    explicit RecordSpi(std::ofstream* out) : m_out(out) {}
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) {
        const MERIQSharedDataField& s = d->sharedData;
        char line[256];
        // The fixed 256-byte line means snprintf truncates an overlong row instead of overflowing;
        // the instrument column joins exchange and security id, e.g. "SH600000".
        std::snprintf(
            line, sizeof(line), "\"%s%s\",\"%s\",%.4f,%lld,%.4f,%lld,%.4f,%lld\n",
            example::Text(d->staticData.exchangeID).c_str(),
            example::Text(d->staticData.securityID).c_str(), example::Text(s.updateTime).c_str(),
            s.latestPrice, static_cast<long long>(s.tradeQty), s.bidPrice1,
            static_cast<long long>(s.bidQty1), s.askPrice1, static_cast<long long>(s.askQty1));
        // Only the write and increment are locked, so formatting stays outside the critical
        // section.
        std::lock_guard<std::mutex> lock(m_mu);
        *m_out << line;
        ++m_count;
    }
    long long Count() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_count;
    }

private:
    std::mutex m_mu;
    std::ofstream* m_out;
    long long m_count = 0;
};

int main(int argc, char** argv) {
    example::Args args;
    // ParseArgs sees argc-1 arguments, so it reads only the first four operands; argv[5] is the
    // output path.
    if (argc < 6 || !example::ParseArgs(argc - 1, argv, &args)) {
        std::fprintf(stderr, "usage: %s FRONT ACCOUNT SECONDS IDS OUT.csv\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[5]);
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[5]);
        return 1;
    }
    // Written before Start, so the header precedes every row.
    out << "instrument,updateTime,latestPrice,tradeQty,bidPrice1,bidQty1,askPrice1,askQty1\n";
    RecordSpi spi(&out);
    MERIQSECMdApi* api = example::Start(args, &spi);
    if (api == NULL) return 1;
    example::RunFor(args.seconds);
    // Release precedes close so the stream outlives the API that writes into it.
    api->Release();
    out.close();
    std::printf("%lld quotes written to %s\n", spi.Count(), argv[5]);
    // Status checked after close, so a failed write or flush returns 1.
    return out ? 0 : 1;
}
