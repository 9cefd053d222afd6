// The exported functions of this library's own: error texts and the version.
#include "VelmorMdApi/velmor_md_errors.h"
#include "VelmorMdApi/velmor_md_version.h"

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
