// Records exchanged between an application and the market-data API.
//
// Every record is a plain structure with natural alignment: int on 4 bytes, 64-bit integers
// and doubles on 8 bytes, char arrays on 1. Texts are fixed char arrays in the GBK code page,
// zero-terminated when shorter than their array (a text of full length runs to the end of its
// array). Prices are doubles in currency units, quantities 64-bit integers. Applications rely
// on the sizes and offsets, so each is checked below at compile time.
//
// Each record's copy assignment is exported by the library and copies every byte of the
// record, including the bytes after the terminating zero of a text and any padding.
// Because that assignment is user-provided, copy a record by assignment (dst = src) or
// value-initialise it (Rec r = {}); pass `(void*)&r` when clearing one with memset.
#ifndef VELMOR_MERIQ_MD_RECORDS_H_
#define VELMOR_MERIQ_MD_RECORDS_H_

#include <stddef.h>

#include "velmor_md_api_export.h"

// Request of the three login operations.
struct MERIQSECReqUserLoginField {
    int requestID;           // echoed in the response
    char accountID[21];      // account
    char password[19];       // plain password; encoded by the library before it is sent
    int compressFlag;        // non-zero: ask the server for compressed packet bodies
    char authenticCode[31];  // logged only
    char appID[33];          // application name reported to the server; empty: configured name
    char reserved[8];        // copied with the request, not used by the library

    VELMOR_MD_API_EXPORT MERIQSECReqUserLoginField& operator=(const MERIQSECReqUserLoginField&);
};

// Login response.
struct MERIQSECRspUserLoginField {
    int requestID;
    char accountID[21];   // at most 20 characters
    long long sessionID;  // instance number of the API object
    char reserved1[8];
    char loginTime[16];  // local time of the answer, "HH:MM:SS.mmm"
    char reserved2[1032];

    VELMOR_MD_API_EXPORT MERIQSECRspUserLoginField& operator=(const MERIQSECRspUserLoginField&);
};

// Request of the three logout operations.
struct MERIQSECReqUserLogoutField {
    int requestID;
    char accountID[21];

    VELMOR_MD_API_EXPORT MERIQSECReqUserLogoutField& operator=(const MERIQSECReqUserLogoutField&);
};

// Logout response.
struct MERIQSECRspUserLogoutField {
    int requestID;
    char accountID[21];  // at most 20 characters
    char reserved[1031];

    VELMOR_MD_API_EXPORT MERIQSECRspUserLogoutField& operator=(const MERIQSECRspUserLogoutField&);
};

// Answer to every subscribe and unsubscribe operation.
struct MERIQSECSpecificInstrumentField {
    int requestID;
    // Code without its exchange prefix (at most 10 characters); "*" after a stock subscription
    // of everything, "#" after an option subscription of everything; empty for exchanges.
    char securityID[11];
    char exchangeID[3];  // two-letter exchange prefix

    VELMOR_MD_API_EXPORT MERIQSECSpecificInstrumentField& operator=(
        const MERIQSECSpecificInstrumentField&);
};

// Error information of a failed request.
struct MERIQSECRspInfoField {
    int requestID;
    long long sessionID;  // instance number (login and query errors; 0 otherwise)
    char accountID[21];   // account of the request (login and query errors; empty otherwise)
    int errorID;          // -20, -21, -37, -38 or -40
    char reserved[8];
    char errorMsg[1024];  // error text, GBK, at most 1023 characters

    VELMOR_MD_API_EXPORT MERIQSECRspInfoField& operator=(const MERIQSECRspInfoField&);
};

// Available-quote query.
struct MERIQReqQuotQryField {
    int requestID;
    char accountID[21];
    char exchangeID[3];  // empty: all exchanges

    VELMOR_MD_API_EXPORT MERIQReqQuotQryField& operator=(const MERIQReqQuotQryField&);
};

// One quotable instrument of an available-quote query.
struct MERIQRspQuotQryField {
    int requestID;
    char accountID[21];     // at most 20 characters
    char exchangeID[3];     // 2 characters
    char securityID[11];    // at most 10 characters
    char securityName[21];  // at most 20 characters

    VELMOR_MD_API_EXPORT MERIQRspQuotQryField& operator=(const MERIQRspQuotQryField&);
};

// Stock-specific part of a stock market-data record.
struct MERIQStockSpecificDataField {
    double peRatio1;
    double peRatio2;

    VELMOR_MD_API_EXPORT MERIQStockSpecificDataField& operator=(const MERIQStockSpecificDataField&);
};

// Option-specific part of an option market-data record.
struct MERIQSOPSpecificDataField {
    char contractID[24];           // contract identification code (at most 19 characters)
    double execPrice;              // strike price
    double preSettlementPrice;     // previous settlement price
    double settlementPrice;        // settlement price
    long long openInterest;        // open interest
    double auctionReferencePrice;  // dynamic reference price of the auction
    char reserved[16];

    VELMOR_MD_API_EXPORT MERIQSOPSpecificDataField& operator=(const MERIQSOPSpecificDataField&);
};

// Static part of a market-data record: identification and the day's reference prices.
struct MERIQStaticDataField {
    char securityID[11];     // at most 10 characters
    char securityName[21];   // short name, at most 20 characters
    int tradingDay;          // YYYYMMDD of the last update
    char exchangeID[3];      // 2 characters
    double preClosePrice;    // previous close
    double openPrice;        // today's open
    double upperLimitPrice;  // highest price allowed
    double lowerLimitPrice;  // lowest price allowed

    VELMOR_MD_API_EXPORT MERIQStaticDataField& operator=(const MERIQStaticDataField&);
};

// Part of a market-data record shared by stocks and options: trades and five levels of depth.
struct MERIQSharedDataField {
    double latestPrice;   // last traded price
    double turnover;      // traded amount
    double highestPrice;  // day's high
    double lowestPrice;   // day's low
    long long tradeQty;   // traded volume
    char updateTime[16];  // "HH:MM:SS.mmm" of the last update
    double bidPrice1;
    long long bidQty1;
    double askPrice1;
    long long askQty1;
    double bidPrice2;
    long long bidQty2;
    double askPrice2;
    long long askQty2;
    double bidPrice3;
    long long bidQty3;
    double askPrice3;
    long long askQty3;
    double bidPrice4;
    long long bidQty4;
    double askPrice4;
    long long askQty4;
    double bidPrice5;
    long long bidQty5;
    double askPrice5;
    long long askQty5;
    char tradingPhaseCode[16];  // trading phase code, at most 8 characters

    VELMOR_MD_API_EXPORT MERIQSharedDataField& operator=(const MERIQSharedDataField&);
};

// One update of a stock: stock part, static part and shared part, one after the other.
struct MERIQStockDepthMarketDataField {
    MERIQStockSpecificDataField specificData;
    MERIQStaticDataField staticData;
    MERIQSharedDataField sharedData;

    VELMOR_MD_API_EXPORT MERIQStockDepthMarketDataField& operator=(
        const MERIQStockDepthMarketDataField&);
};

// One update of an option: option part, static part and shared part, one after the other.
struct MERIQSOPDepthMarketDataField {
    MERIQSOPSpecificDataField specificData;
    MERIQStaticDataField staticData;
    MERIQSharedDataField sharedData;

    VELMOR_MD_API_EXPORT MERIQSOPDepthMarketDataField& operator=(
        const MERIQSOPDepthMarketDataField&);
};

// Layout checks: sizes and the offset of every named field.
#define VELMOR_MD_CHECK_SIZE(T, n) static_assert(sizeof(T) == (n), "size of " #T)
#define VELMOR_MD_CHECK_AT(T, f, n) static_assert(offsetof(T, f) == (n), "offset of " #T "::" #f)

VELMOR_MD_CHECK_SIZE(MERIQSECReqUserLoginField, 120);
VELMOR_MD_CHECK_AT(MERIQSECReqUserLoginField, requestID, 0);
VELMOR_MD_CHECK_AT(MERIQSECReqUserLoginField, accountID, 4);
VELMOR_MD_CHECK_AT(MERIQSECReqUserLoginField, password, 25);
VELMOR_MD_CHECK_AT(MERIQSECReqUserLoginField, compressFlag, 44);
VELMOR_MD_CHECK_AT(MERIQSECReqUserLoginField, authenticCode, 48);
VELMOR_MD_CHECK_AT(MERIQSECReqUserLoginField, appID, 79);
VELMOR_MD_CHECK_AT(MERIQSECReqUserLoginField, reserved, 112);

VELMOR_MD_CHECK_SIZE(MERIQSECRspUserLoginField, 1096);
VELMOR_MD_CHECK_AT(MERIQSECRspUserLoginField, requestID, 0);
VELMOR_MD_CHECK_AT(MERIQSECRspUserLoginField, accountID, 4);
VELMOR_MD_CHECK_AT(MERIQSECRspUserLoginField, sessionID, 32);
VELMOR_MD_CHECK_AT(MERIQSECRspUserLoginField, loginTime, 48);

VELMOR_MD_CHECK_SIZE(MERIQSECReqUserLogoutField, 28);
VELMOR_MD_CHECK_AT(MERIQSECReqUserLogoutField, requestID, 0);
VELMOR_MD_CHECK_AT(MERIQSECReqUserLogoutField, accountID, 4);

VELMOR_MD_CHECK_SIZE(MERIQSECRspUserLogoutField, 1056);
VELMOR_MD_CHECK_AT(MERIQSECRspUserLogoutField, requestID, 0);
VELMOR_MD_CHECK_AT(MERIQSECRspUserLogoutField, accountID, 4);

VELMOR_MD_CHECK_SIZE(MERIQSECSpecificInstrumentField, 20);
VELMOR_MD_CHECK_AT(MERIQSECSpecificInstrumentField, requestID, 0);
VELMOR_MD_CHECK_AT(MERIQSECSpecificInstrumentField, securityID, 4);
VELMOR_MD_CHECK_AT(MERIQSECSpecificInstrumentField, exchangeID, 15);

VELMOR_MD_CHECK_SIZE(MERIQSECRspInfoField, 1080);
VELMOR_MD_CHECK_AT(MERIQSECRspInfoField, requestID, 0);
VELMOR_MD_CHECK_AT(MERIQSECRspInfoField, sessionID, 8);
VELMOR_MD_CHECK_AT(MERIQSECRspInfoField, accountID, 16);
VELMOR_MD_CHECK_AT(MERIQSECRspInfoField, errorID, 40);
VELMOR_MD_CHECK_AT(MERIQSECRspInfoField, errorMsg, 52);

VELMOR_MD_CHECK_SIZE(MERIQReqQuotQryField, 28);
VELMOR_MD_CHECK_AT(MERIQReqQuotQryField, requestID, 0);
VELMOR_MD_CHECK_AT(MERIQReqQuotQryField, accountID, 4);
VELMOR_MD_CHECK_AT(MERIQReqQuotQryField, exchangeID, 25);

VELMOR_MD_CHECK_SIZE(MERIQRspQuotQryField, 60);
VELMOR_MD_CHECK_AT(MERIQRspQuotQryField, requestID, 0);
VELMOR_MD_CHECK_AT(MERIQRspQuotQryField, accountID, 4);
VELMOR_MD_CHECK_AT(MERIQRspQuotQryField, exchangeID, 25);
VELMOR_MD_CHECK_AT(MERIQRspQuotQryField, securityID, 28);
VELMOR_MD_CHECK_AT(MERIQRspQuotQryField, securityName, 39);

VELMOR_MD_CHECK_SIZE(MERIQStockSpecificDataField, 16);
VELMOR_MD_CHECK_AT(MERIQStockSpecificDataField, peRatio1, 0);
VELMOR_MD_CHECK_AT(MERIQStockSpecificDataField, peRatio2, 8);

VELMOR_MD_CHECK_SIZE(MERIQSOPSpecificDataField, 80);
VELMOR_MD_CHECK_AT(MERIQSOPSpecificDataField, contractID, 0);
VELMOR_MD_CHECK_AT(MERIQSOPSpecificDataField, execPrice, 24);
VELMOR_MD_CHECK_AT(MERIQSOPSpecificDataField, preSettlementPrice, 32);
VELMOR_MD_CHECK_AT(MERIQSOPSpecificDataField, settlementPrice, 40);
VELMOR_MD_CHECK_AT(MERIQSOPSpecificDataField, openInterest, 48);
VELMOR_MD_CHECK_AT(MERIQSOPSpecificDataField, auctionReferencePrice, 56);
VELMOR_MD_CHECK_AT(MERIQSOPSpecificDataField, reserved, 64);

VELMOR_MD_CHECK_SIZE(MERIQStaticDataField, 72);
VELMOR_MD_CHECK_AT(MERIQStaticDataField, securityID, 0);
VELMOR_MD_CHECK_AT(MERIQStaticDataField, securityName, 11);
VELMOR_MD_CHECK_AT(MERIQStaticDataField, tradingDay, 32);
VELMOR_MD_CHECK_AT(MERIQStaticDataField, exchangeID, 36);
VELMOR_MD_CHECK_AT(MERIQStaticDataField, preClosePrice, 40);
VELMOR_MD_CHECK_AT(MERIQStaticDataField, openPrice, 48);
VELMOR_MD_CHECK_AT(MERIQStaticDataField, upperLimitPrice, 56);
VELMOR_MD_CHECK_AT(MERIQStaticDataField, lowerLimitPrice, 64);

VELMOR_MD_CHECK_SIZE(MERIQSharedDataField, 232);
VELMOR_MD_CHECK_AT(MERIQSharedDataField, latestPrice, 0);
VELMOR_MD_CHECK_AT(MERIQSharedDataField, turnover, 8);
VELMOR_MD_CHECK_AT(MERIQSharedDataField, highestPrice, 16);
VELMOR_MD_CHECK_AT(MERIQSharedDataField, lowestPrice, 24);
VELMOR_MD_CHECK_AT(MERIQSharedDataField, tradeQty, 32);
VELMOR_MD_CHECK_AT(MERIQSharedDataField, updateTime, 40);
#define VELMOR_MD_CHECK_LEVEL(n)                                              \
    VELMOR_MD_CHECK_AT(MERIQSharedDataField, bidPrice##n, 56 + 32 * (n - 1)); \
    VELMOR_MD_CHECK_AT(MERIQSharedDataField, bidQty##n, 64 + 32 * (n - 1));   \
    VELMOR_MD_CHECK_AT(MERIQSharedDataField, askPrice##n, 72 + 32 * (n - 1)); \
    VELMOR_MD_CHECK_AT(MERIQSharedDataField, askQty##n, 80 + 32 * (n - 1))
VELMOR_MD_CHECK_LEVEL(1);
VELMOR_MD_CHECK_LEVEL(2);
VELMOR_MD_CHECK_LEVEL(3);
VELMOR_MD_CHECK_LEVEL(4);
VELMOR_MD_CHECK_LEVEL(5);
VELMOR_MD_CHECK_AT(MERIQSharedDataField, tradingPhaseCode, 216);
#undef VELMOR_MD_CHECK_LEVEL

VELMOR_MD_CHECK_SIZE(MERIQStockDepthMarketDataField, 320);
VELMOR_MD_CHECK_AT(MERIQStockDepthMarketDataField, specificData, 0);
VELMOR_MD_CHECK_AT(MERIQStockDepthMarketDataField, staticData, 16);
VELMOR_MD_CHECK_AT(MERIQStockDepthMarketDataField, sharedData, 88);

VELMOR_MD_CHECK_SIZE(MERIQSOPDepthMarketDataField, 384);
VELMOR_MD_CHECK_AT(MERIQSOPDepthMarketDataField, specificData, 0);
VELMOR_MD_CHECK_AT(MERIQSOPDepthMarketDataField, staticData, 80);
VELMOR_MD_CHECK_AT(MERIQSOPDepthMarketDataField, sharedData, 152);

#undef VELMOR_MD_CHECK_SIZE
#undef VELMOR_MD_CHECK_AT

#endif  // VELMOR_MERIQ_MD_RECORDS_H_
