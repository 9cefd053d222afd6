// Connects, logs in, subscribes and prints every quote as one line.
//   VELMOR_PASSWORD=123456 ./print_quotes tcp://127.0.0.1:9000 1001 10 SH600000,SZ000001
#include "example_common.h"

class PrintSpi : public example::Spi {
public:
    // On "market_data_proc", one record at a time (the default single callback thread).
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) {
        const MERIQSharedDataField& s = d->sharedData;
        std::printf(
            "%s %s%s last=%.4f vol=%lld bid=%.4fx%lld ask=%.4fx%lld\n",
            example::Text(s.updateTime).c_str(), example::Text(d->staticData.exchangeID).c_str(),
            example::Text(d->staticData.securityID).c_str(), s.latestPrice,
            static_cast<long long>(s.tradeQty), s.bidPrice1, static_cast<long long>(s.bidQty1),
            s.askPrice1, static_cast<long long>(s.askQty1));
        ++m_count;
    }
    long long m_count = 0;
};

int main(int argc, char** argv) {
    example::Args args;
    if (!example::ParseArgs(argc, argv, &args)) return 2;
    PrintSpi spi;
    MERIQSECMdApi* api = example::Start(args, &spi);
    if (api == NULL) return 1;
    example::RunFor(args.seconds);
    api->Release();  // no callback runs after Release returns
    std::printf("%lld quotes\n", spi.m_count);
    return spi.m_count > 0 ? 0 : 1;
}
