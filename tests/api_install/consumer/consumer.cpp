// Creates an API object through the installed library, checks the answers
// that need no server, the library's version and error texts, and that the
// overloads for const texts compile for the ways applications hold IDs.
// Exit code 0 when all hold; prints the library's version.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VelmorMdApi/velmor_md_api.h"

class Spi : public MERIQSECMdSpi {};

int main() {
    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(NULL);
    if (api == NULL) return 1;
    Spi spi;
    const int null_front = api->Init(NULL, &spi);
    const int not_supported = api->ReqNotSupported(NULL);
    // Not connected: every form is refused the same way as the char* one.
    const char* ids[] = {"SH600000", "SZ000001"};
    std::vector<const char*> id_vector(ids, ids + 2);
    const std::string exchange = "SH";
    char mutable_exchange[] = "SZ";
    const int codes[] = {
        api->SubscribeStockMarketData(ids, 2, 1),
        api->SubscribeSOPMarketData(id_vector.data(), 2, 2),
        api->UnSubscribeStockMarketData(ids, 2, 3),
        api->UnSubscribeSOPMarketData(id_vector.data(), 2, 4),
        api->SubscribeStockMarketDataByExchange(exchange.c_str(), 5),
        api->SubscribeSOPMarketDataByExchange("SH", 6),
        api->UnSubscribeStockMarketDataByExchange(exchange.c_str(), 7),
        api->UnSubscribeSOPMarketDataByExchange(mutable_exchange, 8),
        // A null list or exchange still selects the virtual operation, unambiguously.
        api->SubscribeStockMarketData(NULL, 0, 9),
        api->UnSubscribeSOPMarketDataByExchange(NULL, 10),
    };
    api->Release();
    int failures = 0;
    for (size_t i = 0; i < sizeof(codes) / sizeof(codes[0]); ++i) {
        if (codes[i] != VELMOR_MD_ERR_FAILED) {
            std::printf("operation %u answered %d while not connected\n", static_cast<unsigned>(i),
                        codes[i]);
            ++failures;
        }
    }
    if (std::strcmp(VelmorMdApiVersion(), VELMOR_MD_API_VERSION_STRING) != 0) {
        std::printf("library version %s, header %s\n", VelmorMdApiVersion(),
                    VELMOR_MD_API_VERSION_STRING);
        ++failures;
    }
    if (std::strcmp(VelmorMdErrorText(VELMOR_MD_ERR_LOGIN_REFUSED), "login refused") != 0) {
        ++failures;
    }
    std::printf("Init(null)=%d ReqNotSupported=%d version=%s\n", null_front, not_supported,
                VelmorMdApiVersion());
    return null_front == -1 && not_supported == -1 && failures == 0 ? 0 : 1;
}
