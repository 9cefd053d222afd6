// Compiled as C++11 with -Wall -Wextra -pedantic -Werror: the public headers must build in the
// oldest language mode applications use, with nothing else on the include path.
#include "VelmorMdApi/velmor_md_api.h"

namespace {

class QuietSpi : public MERIQSECMdSpi {
public:
    void OnFrontDisconnected(int reason) override { lastReason = reason; }
    int lastReason = 0;
};

}  // namespace

int VelmorHeadersCompileAsCxx11() {
    QuietSpi spi;
    spi.OnFrontDisconnected(-17);
    MERIQStockDepthMarketDataField md = {};
    md.sharedData.latestPrice = 1.5;
    return spi.lastReason + static_cast<int>(md.sharedData.latestPrice);
}
