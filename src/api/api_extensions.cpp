// The exported functions of this library's own: error texts, the version and the statistics
// of an API object.
#include <algorithm>
#include <cstring>

#include "VelmorMdApi/velmor_md_errors.h"
#include "VelmorMdApi/velmor_md_stats.h"
#include "VelmorMdApi/velmor_md_version.h"
#include "api/md_api_imp.h"

extern "C" const char* VelmorMdErrorText(int code) {
    switch (code) {
        case VELMOR_MD_OK:
            return "success";
        case VELMOR_MD_ERR_FAILED:
            return "invalid argument or request not made (see the API log)";
        case VELMOR_MD_ERR_CONNECT_FAILED:
            return "connection to the front failed";
        case VELMOR_MD_ERR_NOT_SENT:
            return "request not sent or answered with an error";
        case VELMOR_MD_ERR_LOGIN_REFUSED:
            return "login refused";
        case VELMOR_MD_ERR_SUBSCRIBE_REFUSED:
            return "subscription refused";
        case VELMOR_MD_ERR_INVALID_INSTRUMENT:
            return "unknown instrument";
        case VELMOR_MD_ERR_UNSUBSCRIBE_REFUSED:
            return "unsubscription refused";
    }
    return "unknown error code";
}

extern "C" const char* VelmorMdApiVersion(void) { return VELMOR_MD_API_VERSION_STRING; }

extern "C" int VelmorMdGetStats(MERIQSECMdApi* api, VelmorMdStats* stats, size_t size) {
    if (api == nullptr || stats == nullptr || size < sizeof(stats->recordsDelivered)) return -1;
    VelmorMdStats all;
    static_cast<const velmor::MERIQSECMdApiImp*>(api)->GetStats(&all);
    // An application built against a shorter structure gets the fields it knows.
    std::memcpy(stats, &all, std::min(size, sizeof(all)));
    return 0;
}
