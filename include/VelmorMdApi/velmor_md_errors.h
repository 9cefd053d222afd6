// VelmorMdApi error codes (an extension of this library): a name for every code the API
// operations return and the errorID values the error records carry, and a short English text
// for each.
//
// The codes themselves are those the operations have always returned; this header only names
// them. Compiles as C++11 and later.
#ifndef VELMOR_MD_ERRORS_H_
#define VELMOR_MD_ERRORS_H_

#include "velmor_md_api_export.h"

enum VelmorMdErrorCode {
    // The operation was accepted (a response may still carry an error record).
    VELMOR_MD_OK = 0,
    // A null or invalid argument, an operation in the wrong state (for example a second
    // Init), or a request that could not be made; the API log says which.
    VELMOR_MD_ERR_FAILED = -1,
    // Init could not connect to the front (also the reason of OnFrontDisconnected(-17)).
    VELMOR_MD_ERR_CONNECT_FAILED = -17,
    // A request could not be sent (not connected) or the available-quote query was answered
    // with an error.
    VELMOR_MD_ERR_NOT_SENT = -20,
    // The front refused the login (errorMsg holds its text).
    VELMOR_MD_ERR_LOGIN_REFUSED = -21,
    // A subscription (or a re-subscription after a reconnect or an unsubscribe) was refused.
    VELMOR_MD_ERR_SUBSCRIBE_REFUSED = -37,
    // An instrument ID that is not in the quote information.
    VELMOR_MD_ERR_INVALID_INSTRUMENT = -38,
    // An unsubscription was refused: not subscribed, or the front refused it.
    VELMOR_MD_ERR_UNSUBSCRIBE_REFUSED = -40
};

#ifdef __cplusplus
extern "C" {
#endif

// A short English text for code ("unknown error code" for a code this library never gives).
// The text is static: never freed, valid for the life of the process. Any thread.
VELMOR_MD_API_EXPORT const char* VelmorMdErrorText(int code);

#ifdef __cplusplus
}
#endif

#endif  // VELMOR_MD_ERRORS_H_
