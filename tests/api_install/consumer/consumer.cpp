// Creates an API object through the installed library, checks the answers
// that need no server, and releases it. Exit code 0 when all hold.
#include <cstdio>

#include "VelmorMdApi/velmor_md_api.h"

class Spi : public MERIQSECMdSpi {};

int main() {
    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(NULL);
    if (api == NULL) return 1;
    Spi spi;
    const int null_front = api->Init(NULL, &spi);
    const int not_supported = api->ReqNotSupported(NULL);
    api->Release();
    std::printf("Init(null)=%d ReqNotSupported=%d\n", null_front, not_supported);
    return null_front == -1 && not_supported == -1 ? 0 : 1;
}
