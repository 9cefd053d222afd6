// MERIQSECMdSpi: the callback interface an application implements to receive connection
// events, responses and market data from a MERIQSECMdApi object.
//
// The order of the virtual operations is part of the binary interface: applications are
// compiled against it, so it never changes. Every operation has an empty default body; an
// application overrides the ones it needs. Records passed to a callback are valid only for
// the duration of the call. In every response pair exactly one pointer is non-null: the
// response record on success, the error record on failure.
//
// Threads. Callbacks run on threads of the library, never on the thread that called the API
// (with one exception below):
// - "async_msg_proc", one per API object: the result of Init (OnFrontConnected or
//   OnFrontDisconnected(-17)), OnFrontDisconnected(0) after a logout, and every OnRsp...
//   response, one at a time, in order.
// - the connection's receive thread: OnFrontDisconnected(0) when the connection was lost;
//   also market data when the configuration switches AsyncRecvCallback off.
// - the connection's re-authentication thread: OnFrontConnected after the library
//   reconnected by itself.
// - "market_data_proc" (AsyncCBThr threads per API object): OnStockMarketData and
//   OnSOPMarketData when AsyncRecvCallback is on (the default). With more than one thread the
//   order of updates is not guaranteed.
// - with AsyncRecvCallback off, the snapshots fetched by a subscribe operation arrive on the
//   thread that called it.
// Callbacks of different threads may run at the same time. Inside any callback the
// application may call any operation of its MERIQSECMdApi, Release included. On the
// receive thread (the callbacks named for it above) the library cannot wait for a server
// answer, because that thread reads the answers: a login made there fails at once with its
// error response, and a subscription by code made there goes without the quote-information
// query that precedes it (the API log says why), so codes the library has not seen before
// are answered as unknown. Make such calls from another thread. Unsubscribe and logout do
// not wait and work there as anywhere. An exception
// thrown by a callback is caught by the library (and logged); it never ends the process.
#ifndef VELMOR_MERIQ_MD_SPI_H_
#define VELMOR_MERIQ_MD_SPI_H_

#include "meriq_md_records.h"

class MERIQSECMdSpi {
public:
    // Slot 0: the front connection is up (after Init, or after the library reconnected).
    virtual void OnFrontConnected() {}
    // Slot 1: the connection is down. reason -17 (VELMOR_MD_ERR_CONNECT_FAILED): Init could
    // not connect, on "async_msg_proc"; the object is then of use only for Release. reason 0:
    // either the connection was lost (on the receive thread) or a logout completed (on
    // "async_msg_proc"). Release never reports a disconnection.
    // After a loss the library reconnects by itself, authenticates the connection again and
    // restores every subscription; OnFrontConnected (on the re-authentication thread) reports
    // the return. The application need not log in or subscribe again: quotes resume on their
    // own. A subscription the front refuses to restore is answered as a refused subscription
    // (errorID -37) and may be subscribed again.
    virtual void OnFrontDisconnected(int reason) { (void)reason; }
    // Slots 2 and 3 are reserved and never called by this library.
    virtual void OnReserved2() {}
    virtual void OnReserved3() {}
    // Slots 4 to 9: answers to the login and logout requests of the three account kinds.
    virtual void OnRspStockUserLogin(MERIQSECRspUserLoginField* rspUserLogin,
                                     MERIQSECRspInfoField* rspInfo) {
        (void)rspUserLogin;
        (void)rspInfo;
    }
    virtual void OnRspStockUserLogout(MERIQSECRspUserLogoutField* rspUserLogout,
                                      MERIQSECRspInfoField* rspInfo) {
        (void)rspUserLogout;
        (void)rspInfo;
    }
    virtual void OnRspSOPUserLogin(MERIQSECRspUserLoginField* rspUserLogin,
                                   MERIQSECRspInfoField* rspInfo) {
        (void)rspUserLogin;
        (void)rspInfo;
    }
    virtual void OnRspSOPUserLogout(MERIQSECRspUserLogoutField* rspUserLogout,
                                    MERIQSECRspInfoField* rspInfo) {
        (void)rspUserLogout;
        (void)rspInfo;
    }
    virtual void OnRspFASLUserLogin(MERIQSECRspUserLoginField* rspUserLogin,
                                    MERIQSECRspInfoField* rspInfo) {
        (void)rspUserLogin;
        (void)rspInfo;
    }
    virtual void OnRspFASLUserLogout(MERIQSECRspUserLogoutField* rspUserLogout,
                                     MERIQSECRspInfoField* rspInfo) {
        (void)rspUserLogout;
        (void)rspInfo;
    }
    // Slots 10 to 13: answers to the subscribe and unsubscribe operations (by list or by
    // exchange) of stocks and options.
    virtual void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* specificInstrument,
                                         MERIQSECRspInfoField* rspInfo) {
        (void)specificInstrument;
        (void)rspInfo;
    }
    virtual void OnRspStockUnSubMarketData(MERIQSECSpecificInstrumentField* specificInstrument,
                                           MERIQSECRspInfoField* rspInfo) {
        (void)specificInstrument;
        (void)rspInfo;
    }
    virtual void OnRspSOPSubMarketData(MERIQSECSpecificInstrumentField* specificInstrument,
                                       MERIQSECRspInfoField* rspInfo) {
        (void)specificInstrument;
        (void)rspInfo;
    }
    virtual void OnRspSOPUnSubMarketData(MERIQSECSpecificInstrumentField* specificInstrument,
                                         MERIQSECRspInfoField* rspInfo) {
        (void)specificInstrument;
        (void)rspInfo;
    }
    // Slots 14 and 15: every update of a subscribed stock or option.
    virtual void OnStockMarketData(MERIQStockDepthMarketDataField* stockMarketData) {
        (void)stockMarketData;
    }
    virtual void OnSOPMarketData(MERIQSOPDepthMarketDataField* sopMarketData) {
        (void)sopMarketData;
    }
    // Slots 16 and 17: rows of the available-quote queries; isLast is true on the last row.
    virtual void OnRspStockAvailableQuot(MERIQRspQuotQryField* rspQuotQry,
                                         MERIQSECRspInfoField* rspInfo, bool isLast) {
        (void)rspQuotQry;
        (void)rspInfo;
        (void)isLast;
    }
    virtual void OnRspSOPAvailableQuot(MERIQRspQuotQryField* rspQuotQry,
                                       MERIQSECRspInfoField* rspInfo, bool isLast) {
        (void)rspQuotQry;
        (void)rspInfo;
        (void)isLast;
    }

protected:
    // The library never deletes the callback object; the application owns it and destroys it
    // through its own type. Keeping the destructor non-virtual keeps the interface at exactly
    // the eighteen slots above; making it protected forbids deletion through this base.
    MERIQSECMdSpi() {}
    ~MERIQSECMdSpi() {}
};

#endif  // VELMOR_MERIQ_MD_SPI_H_
