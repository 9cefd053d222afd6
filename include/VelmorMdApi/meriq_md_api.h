// MERIQSECMdApi: the market-data API object.
//
// An application obtains an object with CreateMERIQMdApi, connects it with Init, logs in,
// subscribes and receives market data through its MERIQSECMdSpi, and finally calls Release,
// which destroys the object. Every operation returns at once; answers arrive through the
// callback object. Return codes: 0 success; -1 bad argument, not connected or refused;
// -17 connection failed (Init); -20 not connected (login); -21 login refused. Every code has
// a name and a text in velmor_md_errors.h.
//
// Threads and callbacks. Any operation may be called from any thread, and from inside any
// callback of MERIQSECMdSpi on whichever library thread the callback arrives: Release
// included. Release inside a callback returns to the library, which finishes the destruction
// once the callback has returned (the callback must not touch the object after Release). No
// lock of the library is held while a callback runs. An exception thrown by a callback is
// caught by the library at the thread boundary, written to the API log, and delivery goes on.
// See MERIQSECMdSpi for the thread of each callback.
//
// The order of the virtual operations is part of the binary interface and never changes.
#ifndef VELMOR_MERIQ_MD_API_H_
#define VELMOR_MERIQ_MD_API_H_

#include "meriq_md_records.h"
#include "meriq_md_spi.h"
#include "velmor_md_api_export.h"

class VELMOR_MD_API_EXPORT MERIQSECMdApi {
public:
    // Creates an API object. logDir null: no API log; empty: log into "MdApiLog" under the
    // working directory; otherwise the directory of the API log (created when missing).
    static MERIQSECMdApi* CreateMERIQMdApi(const char* logDir);

    MERIQSECMdApi();
    MERIQSECMdApi(const MERIQSECMdApi& other);
    MERIQSECMdApi& operator=(const MERIQSECMdApi& other);

    // Slot 0. Connects to the quote front at frontAddress ("tcp://host:port") and registers
    // spi. Blocks the calling thread until the connection is made and authenticated (or has
    // failed). 0: connected (OnFrontConnected follows) or already connected; -1: a null
    // argument, an earlier Init failed on this object, or another thread's Init on this object
    // is still connecting (only one Init of an object ever connects); -17: the connection
    // failed (OnFrontDisconnected(-17) follows; the object is then of use only for Release).
    virtual int Init(const char* frontAddress, MERIQSECMdSpi* spi) = 0;
    // Slot 1. Closes the connection, stops the callback threads and destroys the object; the
    // last call on the object. Closing on purpose is not reported as a connection loss. Legal
    // inside any callback (see above); outside callbacks the object is gone when it returns.
    virtual void Release() = 0;

    // Slots 2 to 5: stock subscriptions by list of instrument IDs (with exchange prefix,
    // e.g. "SH600000") or by exchange ("SH", "SZ").
    virtual int SubscribeStockMarketData(char* instrumentIDs[], int count, int requestID) = 0;
    virtual int SubscribeStockMarketDataByExchange(char* exchangeID, int requestID) = 0;
    virtual int UnSubscribeStockMarketData(char* instrumentIDs[], int count, int requestID) = 0;
    virtual int UnSubscribeStockMarketDataByExchange(char* exchangeID, int requestID) = 0;
    // Slots 6 to 9: the same for options.
    virtual int SubscribeSOPMarketData(char* instrumentIDs[], int count, int requestID) = 0;
    virtual int SubscribeSOPMarketDataByExchange(char* exchangeID, int requestID) = 0;
    virtual int UnSubscribeSOPMarketData(char* instrumentIDs[], int count, int requestID) = 0;
    virtual int UnSubscribeSOPMarketDataByExchange(char* exchangeID, int requestID) = 0;

    // Slots 10 to 15: login and logout of the stock, option (SOP) and margin (FASL) accounts.
    virtual int ReqStockUserLogin(MERIQSECReqUserLoginField* reqUserLogin) = 0;
    virtual int ReqStockUserLogout(MERIQSECReqUserLogoutField* reqUserLogout) = 0;
    virtual int ReqSOPUserLogin(MERIQSECReqUserLoginField* reqUserLogin) = 0;
    virtual int ReqFASLUserLogin(MERIQSECReqUserLoginField* reqUserLogin) = 0;
    virtual int ReqSOPUserLogout(MERIQSECReqUserLogoutField* reqUserLogout) = 0;
    virtual int ReqFASLUserLogout(MERIQSECReqUserLogoutField* reqUserLogout) = 0;

    // Slots 16 and 17: lists of quotable instruments.
    virtual int ReqStockAvailableQuotQry(MERIQReqQuotQryField* reqQuotQry) = 0;
    virtual int ReqSOPAvailableQuotQry(MERIQReqQuotQryField* reqQuotQry) = 0;

    // Overloads for const texts (this library's extension; not virtual, so the binary
    // interface above is unchanged): `const char* ids[]`, `std::vector<const char*>::data()`
    // and `std::string::c_str()` can be passed as they are. The library never writes into the
    // IDs or the exchange it is given; these forward to the operations above. They are
    // templates so that a call with char* texts, NULL or nullptr still selects the virtual
    // operation and stays unambiguous (T is const char).
    template <class T>
    int SubscribeStockMarketData(T* const instrumentIDs[], int count, int requestID) {
        return SubscribeStockMarketData(const_cast<char**>(instrumentIDs), count, requestID);
    }
    template <class T>
    int SubscribeStockMarketDataByExchange(const T* exchangeID, int requestID) {
        return SubscribeStockMarketDataByExchange(const_cast<char*>(exchangeID), requestID);
    }
    template <class T>
    int UnSubscribeStockMarketData(T* const instrumentIDs[], int count, int requestID) {
        return UnSubscribeStockMarketData(const_cast<char**>(instrumentIDs), count, requestID);
    }
    template <class T>
    int UnSubscribeStockMarketDataByExchange(const T* exchangeID, int requestID) {
        return UnSubscribeStockMarketDataByExchange(const_cast<char*>(exchangeID), requestID);
    }
    template <class T>
    int SubscribeSOPMarketData(T* const instrumentIDs[], int count, int requestID) {
        return SubscribeSOPMarketData(const_cast<char**>(instrumentIDs), count, requestID);
    }
    template <class T>
    int SubscribeSOPMarketDataByExchange(const T* exchangeID, int requestID) {
        return SubscribeSOPMarketDataByExchange(const_cast<char*>(exchangeID), requestID);
    }
    template <class T>
    int UnSubscribeSOPMarketData(T* const instrumentIDs[], int count, int requestID) {
        return UnSubscribeSOPMarketData(const_cast<char**>(instrumentIDs), count, requestID);
    }
    template <class T>
    int UnSubscribeSOPMarketDataByExchange(const T* exchangeID, int requestID) {
        return UnSubscribeSOPMarketDataByExchange(const_cast<char*>(exchangeID), requestID);
    }

    // Slot 18: placeholder of a request this API does not offer; always -1.
    virtual int ReqNotSupported(void* request) = 0;

    // Slot 19: level of the API log (messages below it are dropped).
    virtual void SetLogLevel(int level) = 0;
    // Slot 20: non-zero writes the raw and decoded market data to the API log files.
    virtual void SetLogRawData(int flag) = 0;

protected:
    // Slot 21. Objects are destroyed only through Release.
    virtual ~MERIQSECMdApi();
};

#endif  // VELMOR_MERIQ_MD_API_H_
