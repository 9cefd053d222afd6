// Records of the trading side of the platform's client libraries: order entry, withdrawals,
// transfers, queries and pushed returns for stocks, options (SOP) and margin trading (FASL).
//
// The market-data API declares and exports these records so that one header serves every
// client library of the platform, but it never fills them. Their fields belong to the
// trading-side interface; here each record is an opaque block that keeps the record's size and
// its natural alignment (8 when the size allows 64-bit members, else 4 when it allows int
// members, else 1). As for every record of the family, the exported copy assignment copies
// every byte.
#ifndef VELMOR_MERIQ_TRADE_RECORDS_H_
#define VELMOR_MERIQ_TRADE_RECORDS_H_

#include "velmor_md_api_export.h"

// ---- Common to all businesses: authentication, passwords, withdrawals, notices (8) ----

struct MERIQSECAuthenticationField {
    // 179 is odd, so neither int nor long long divides it evenly. A char array is the only element
    // type whose count lands exactly on 179, which leaves the record byte-aligned; an array of
    // three of these records spans 537 bytes with no gaps.
    char data[179];

    // Because this copy assignment is user-declared, the compiler declares no implicit move
    // assignment or move constructor, so assigning from a temporary also runs this exported
    // function. The function is user-provided, so the record is not trivially copyable in the
    // language's sense and std::is_trivially_copyable reports false for it.
    VELMOR_MD_API_EXPORT MERIQSECAuthenticationField& operator=(const MERIQSECAuthenticationField&);
};
// With char elements, 179 × 1 = 179. Changing the count or the element type fails the build here,
// so the layout that both sides of the library boundary compile against cannot shift silently.
static_assert(sizeof(MERIQSECAuthenticationField) == 179, "size of MERIQSECAuthenticationField");

struct MERIQSECReqMDPasswordUpdateField {
    // 60 / 4 = 15 ints, while 60 / 8 = 7.5 rules out long long, so the block stays 4-aligned.
    int data[15];

    // No constructor is declared, so a default-initialised local of this type holds indeterminate
    // bytes, while one written with {} starts as all zeros.
    VELMOR_MD_API_EXPORT MERIQSECReqMDPasswordUpdateField& operator=(
        const MERIQSECReqMDPasswordUpdateField&);
};
// Rewriting the member as long long data[8] would make sizeof 64 and trip this check, so the
// assert also guards the element type, not only the count.
static_assert(sizeof(MERIQSECReqMDPasswordUpdateField) == 60,
              "size of MERIQSECReqMDPasswordUpdateField");

struct MERIQSECReqPasswordUpdateField {
    // 64 / 8 = 8 with nothing left over, so eight long long elements fill the record.
    long long data[8];

    // The operator is only declared here, so every assignment of this record calls the exported
    // library function, and a program that assigns it has to link against the market-data library.
    VELMOR_MD_API_EXPORT MERIQSECReqPasswordUpdateField& operator=(
        const MERIQSECReqPasswordUpdateField&);
};
// The record has one public non-static member and no virtual functions, so it is standard-layout
// and data sits at offset 0. A pointer to the record and a pointer to data are therefore
// pointer-interconvertible.
static_assert(sizeof(MERIQSECReqPasswordUpdateField) == 64,
              "size of MERIQSECReqPasswordUpdateField");

struct MERIQSECReqWithdrawOrderField {
    // 6 × 8 = 48 bytes; 48 divides by 8, so long long is the element type.
    long long data[6];

    // Each record's operator= takes only its own type, so two records of equal size, such as this
    // one and the 48-byte stock requests below, cannot be assigned to each other without a cast.
    VELMOR_MD_API_EXPORT MERIQSECReqWithdrawOrderField& operator=(
        const MERIQSECReqWithdrawOrderField&);
};
static_assert(sizeof(MERIQSECReqWithdrawOrderField) == 48, "size of MERIQSECReqWithdrawOrderField");

struct MERIQSECRspMDPasswordUpdateField {
    // 132 × 8 = 1056 bytes, a multiple of 8.
    long long data[132];

    VELMOR_MD_API_EXPORT MERIQSECRspMDPasswordUpdateField& operator=(
        const MERIQSECRspMDPasswordUpdateField&);
};
static_assert(sizeof(MERIQSECRspMDPasswordUpdateField) == 1056,
              "size of MERIQSECRspMDPasswordUpdateField");

struct MERIQSECRspNoticeField {
    // 128 × 8 = 1024 bytes.
    long long data[128];

    VELMOR_MD_API_EXPORT MERIQSECRspNoticeField& operator=(const MERIQSECRspNoticeField&);
};
static_assert(sizeof(MERIQSECRspNoticeField) == 1024, "size of MERIQSECRspNoticeField");

struct MERIQSECRspPasswordUpdateField {
    // 1060 / 4 = 265, but 1060 / 8 = 132.5, so int is the widest element that fits exactly; the
    // record is 4 bytes larger than the 1056-byte MD password response above.
    int data[265];

    // The copy constructor is still implicitly defaulted despite the user-declared assignment, so
    // copy construction copies the array element by element without calling into the library. Only
    // assignment goes through the exported function.
    VELMOR_MD_API_EXPORT MERIQSECRspPasswordUpdateField& operator=(
        const MERIQSECRspPasswordUpdateField&);
};
static_assert(sizeof(MERIQSECRspPasswordUpdateField) == 1060,
              "size of MERIQSECRspPasswordUpdateField");

struct MERIQSECRspWithdrawOrderField {
    // 269 × 4 = 1076; 1076 / 8 = 134.5, hence int elements.
    int data[269];

    VELMOR_MD_API_EXPORT MERIQSECRspWithdrawOrderField& operator=(
        const MERIQSECRspWithdrawOrderField&);
};
static_assert(sizeof(MERIQSECRspWithdrawOrderField) == 1076,
              "size of MERIQSECRspWithdrawOrderField");

// ---- Stock trading (75) ----

struct MERIQStockEntrustOrderRtnField {
    // 146 × 8 = 1168 bytes, the same count and size as the margin entrust-order return near the
    // end.
    long long data[146];

    VELMOR_MD_API_EXPORT MERIQStockEntrustOrderRtnField& operator=(
        const MERIQStockEntrustOrderRtnField&);
};
// Equal sizes between records do not make them interchangeable: each has its own assert and its
// own exported assignment, and nothing here checks that the hidden contents match.
static_assert(sizeof(MERIQStockEntrustOrderRtnField) == 1168,
              "size of MERIQStockEntrustOrderRtnField");

struct MERIQStockReqAfterHoursPriceOrderField {
    // 9 × 8 = 72 bytes.
    long long data[9];

    VELMOR_MD_API_EXPORT MERIQStockReqAfterHoursPriceOrderField& operator=(
        const MERIQStockReqAfterHoursPriceOrderField&);
};
static_assert(sizeof(MERIQStockReqAfterHoursPriceOrderField) == 72,
              "size of MERIQStockReqAfterHoursPriceOrderField");

struct MERIQStockReqBondInOutStockOrderField {
    // 16 × 8 = 128 bytes.
    long long data[16];

    VELMOR_MD_API_EXPORT MERIQStockReqBondInOutStockOrderField& operator=(
        const MERIQStockReqBondInOutStockOrderField&);
};
static_assert(sizeof(MERIQStockReqBondInOutStockOrderField) == 128,
              "size of MERIQStockReqBondInOutStockOrderField");

struct MERIQStockReqBondRepurchaseOrderField {
    // 13 × 8 = 104 bytes.
    long long data[13];

    VELMOR_MD_API_EXPORT MERIQStockReqBondRepurchaseOrderField& operator=(
        const MERIQStockReqBondRepurchaseOrderField&);
};
static_assert(sizeof(MERIQStockReqBondRepurchaseOrderField) == 104,
              "size of MERIQStockReqBondRepurchaseOrderField");

struct MERIQStockReqCalcAbleAfterHoursPriceQtyField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQStockReqCalcAbleAfterHoursPriceQtyField& operator=(
        const MERIQStockReqCalcAbleAfterHoursPriceQtyField&);
};
static_assert(sizeof(MERIQStockReqCalcAbleAfterHoursPriceQtyField) == 64,
              "size of MERIQStockReqCalcAbleAfterHoursPriceQtyField");

struct MERIQStockReqCalcAbleBondRepurchaseQtyField {
    // 6 × 8 = 48 bytes.
    long long data[6];

    VELMOR_MD_API_EXPORT MERIQStockReqCalcAbleBondRepurchaseQtyField& operator=(
        const MERIQStockReqCalcAbleBondRepurchaseQtyField&);
};
static_assert(sizeof(MERIQStockReqCalcAbleBondRepurchaseQtyField) == 48,
              "size of MERIQStockReqCalcAbleBondRepurchaseQtyField");

struct MERIQStockReqCalcAbleEntrustQtyField {
    // 8 × 8 = 64 bytes, the same as the other 64-byte calc-able quantity requests in this group.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQStockReqCalcAbleEntrustQtyField& operator=(
        const MERIQStockReqCalcAbleEntrustQtyField&);
};
static_assert(sizeof(MERIQStockReqCalcAbleEntrustQtyField) == 64,
              "size of MERIQStockReqCalcAbleEntrustQtyField");

struct MERIQStockReqCalcAbleIssueBusinessQtyField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQStockReqCalcAbleIssueBusinessQtyField& operator=(
        const MERIQStockReqCalcAbleIssueBusinessQtyField&);
};
static_assert(sizeof(MERIQStockReqCalcAbleIssueBusinessQtyField) == 64,
              "size of MERIQStockReqCalcAbleIssueBusinessQtyField");

struct MERIQStockReqCalcAbleNonTradingBusinessQtyField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQStockReqCalcAbleNonTradingBusinessQtyField& operator=(
        const MERIQStockReqCalcAbleNonTradingBusinessQtyField&);
};
static_assert(sizeof(MERIQStockReqCalcAbleNonTradingBusinessQtyField) == 64,
              "size of MERIQStockReqCalcAbleNonTradingBusinessQtyField");

struct MERIQStockReqCalcAblePurchaseETFBasketQtyField {
    // 6 × 8 = 48 bytes, smaller than the 56-byte ETF quantity request that follows.
    long long data[6];

    VELMOR_MD_API_EXPORT MERIQStockReqCalcAblePurchaseETFBasketQtyField& operator=(
        const MERIQStockReqCalcAblePurchaseETFBasketQtyField&);
};
static_assert(sizeof(MERIQStockReqCalcAblePurchaseETFBasketQtyField) == 48,
              "size of MERIQStockReqCalcAblePurchaseETFBasketQtyField");

struct MERIQStockReqCalcAblePurchaseETFQtyField {
    // 7 × 8 = 56 bytes.
    long long data[7];

    VELMOR_MD_API_EXPORT MERIQStockReqCalcAblePurchaseETFQtyField& operator=(
        const MERIQStockReqCalcAblePurchaseETFQtyField&);
};
static_assert(sizeof(MERIQStockReqCalcAblePurchaseETFQtyField) == 56,
              "size of MERIQStockReqCalcAblePurchaseETFQtyField");

struct MERIQStockReqCalcAblePurchaseLOFQtyField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQStockReqCalcAblePurchaseLOFQtyField& operator=(
        const MERIQStockReqCalcAblePurchaseLOFQtyField&);
};
static_assert(sizeof(MERIQStockReqCalcAblePurchaseLOFQtyField) == 64,
              "size of MERIQStockReqCalcAblePurchaseLOFQtyField");

struct MERIQStockReqCalcAbleSHMutualFundQtyField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQStockReqCalcAbleSHMutualFundQtyField& operator=(
        const MERIQStockReqCalcAbleSHMutualFundQtyField&);
};
static_assert(sizeof(MERIQStockReqCalcAbleSHMutualFundQtyField) == 64,
              "size of MERIQStockReqCalcAbleSHMutualFundQtyField");

struct MERIQStockReqETFBasketOrderField {
    // 14 × 8 = 112 bytes.
    long long data[14];

    VELMOR_MD_API_EXPORT MERIQStockReqETFBasketOrderField& operator=(
        const MERIQStockReqETFBasketOrderField&);
};
static_assert(sizeof(MERIQStockReqETFBasketOrderField) == 112,
              "size of MERIQStockReqETFBasketOrderField");

struct MERIQStockReqETFEntrustOrderField {
    // 14 × 8 = 112 bytes, equal in size to the ETF basket request above.
    long long data[14];

    VELMOR_MD_API_EXPORT MERIQStockReqETFEntrustOrderField& operator=(
        const MERIQStockReqETFEntrustOrderField&);
};
static_assert(sizeof(MERIQStockReqETFEntrustOrderField) == 112,
              "size of MERIQStockReqETFEntrustOrderField");

struct MERIQStockReqEntrustBatchOrderField {
    // 133 × 8 = 1064 bytes; the batch-order response below has the same count.
    long long data[133];

    VELMOR_MD_API_EXPORT MERIQStockReqEntrustBatchOrderField& operator=(
        const MERIQStockReqEntrustBatchOrderField&);
};
static_assert(sizeof(MERIQStockReqEntrustBatchOrderField) == 1064,
              "size of MERIQStockReqEntrustBatchOrderField");

struct MERIQStockReqEntrustOrderField {
    // 11 × 8 = 88 bytes.
    long long data[11];

    VELMOR_MD_API_EXPORT MERIQStockReqEntrustOrderField& operator=(
        const MERIQStockReqEntrustOrderField&);
};
static_assert(sizeof(MERIQStockReqEntrustOrderField) == 88,
              "size of MERIQStockReqEntrustOrderField");

struct MERIQStockReqIssueBusinessOrderField {
    // 9 × 8 = 72 bytes.
    long long data[9];

    VELMOR_MD_API_EXPORT MERIQStockReqIssueBusinessOrderField& operator=(
        const MERIQStockReqIssueBusinessOrderField&);
};
static_assert(sizeof(MERIQStockReqIssueBusinessOrderField) == 72,
              "size of MERIQStockReqIssueBusinessOrderField");

struct MERIQStockReqLOFEntrustOrderField {
    // 17 × 4 = 68 bytes; 68 / 8 = 8.5, so int elements are used.
    int data[17];

    // An int block aligns to 4 rather than 8, so embedding this record in a larger struct after a
    // long long member leaves no padding before it, but may leave padding after it.
    VELMOR_MD_API_EXPORT MERIQStockReqLOFEntrustOrderField& operator=(
        const MERIQStockReqLOFEntrustOrderField&);
};
static_assert(sizeof(MERIQStockReqLOFEntrustOrderField) == 68,
              "size of MERIQStockReqLOFEntrustOrderField");

struct MERIQStockReqNonTradingBusinessOrderField {
    // 17 × 8 = 136 bytes.
    long long data[17];

    VELMOR_MD_API_EXPORT MERIQStockReqNonTradingBusinessOrderField& operator=(
        const MERIQStockReqNonTradingBusinessOrderField&);
};
static_assert(sizeof(MERIQStockReqNonTradingBusinessOrderField) == 136,
              "size of MERIQStockReqNonTradingBusinessOrderField");

struct MERIQStockReqQryAccountField {
    // 7 × 4 = 28 bytes; 28 / 8 = 3.5 rules out long long.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQStockReqQryAccountField& operator=(
        const MERIQStockReqQryAccountField&);
};
static_assert(sizeof(MERIQStockReqQryAccountField) == 28, "size of MERIQStockReqQryAccountField");

struct MERIQStockReqQryCapitalAccountField {
    // 4 × 8 = 32 bytes.
    long long data[4];

    VELMOR_MD_API_EXPORT MERIQStockReqQryCapitalAccountField& operator=(
        const MERIQStockReqQryCapitalAccountField&);
};
static_assert(sizeof(MERIQStockReqQryCapitalAccountField) == 32,
              "size of MERIQStockReqQryCapitalAccountField");

struct MERIQStockReqQryEntrustOrderField {
    // 47 × 4 = 188 bytes; 188 / 8 = 23.5.
    int data[47];

    VELMOR_MD_API_EXPORT MERIQStockReqQryEntrustOrderField& operator=(
        const MERIQStockReqQryEntrustOrderField&);
};
static_assert(sizeof(MERIQStockReqQryEntrustOrderField) == 188,
              "size of MERIQStockReqQryEntrustOrderField");

struct MERIQStockReqQryFreezeFundsDetailField {
    // 5 × 8 = 40 bytes.
    long long data[5];

    VELMOR_MD_API_EXPORT MERIQStockReqQryFreezeFundsDetailField& operator=(
        const MERIQStockReqQryFreezeFundsDetailField&);
};
static_assert(sizeof(MERIQStockReqQryFreezeFundsDetailField) == 40,
              "size of MERIQStockReqQryFreezeFundsDetailField");

struct MERIQStockReqQryFreezeStockDetailField {
    // 6 × 8 = 48 bytes.
    long long data[6];

    VELMOR_MD_API_EXPORT MERIQStockReqQryFreezeStockDetailField& operator=(
        const MERIQStockReqQryFreezeStockDetailField&);
};
static_assert(sizeof(MERIQStockReqQryFreezeStockDetailField) == 48,
              "size of MERIQStockReqQryFreezeStockDetailField");

struct MERIQStockReqQryPositionField {
    // 11 × 4 = 44 bytes; 44 / 8 = 5.5.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQStockReqQryPositionField& operator=(
        const MERIQStockReqQryPositionField&);
};
static_assert(sizeof(MERIQStockReqQryPositionField) == 44, "size of MERIQStockReqQryPositionField");

struct MERIQStockReqQryRealTimeTradeField {
    // 7 × 8 = 56 bytes.
    long long data[7];

    VELMOR_MD_API_EXPORT MERIQStockReqQryRealTimeTradeField& operator=(
        const MERIQStockReqQryRealTimeTradeField&);
};
static_assert(sizeof(MERIQStockReqQryRealTimeTradeField) == 56,
              "size of MERIQStockReqQryRealTimeTradeField");

struct MERIQStockReqQrySerialTradeField {
    // 47 × 4 = 188 bytes, the same size as the entrust-order query request above.
    int data[47];

    VELMOR_MD_API_EXPORT MERIQStockReqQrySerialTradeField& operator=(
        const MERIQStockReqQrySerialTradeField&);
};
static_assert(sizeof(MERIQStockReqQrySerialTradeField) == 188,
              "size of MERIQStockReqQrySerialTradeField");

struct MERIQStockReqQryShareholderField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQStockReqQryShareholderField& operator=(
        const MERIQStockReqQryShareholderField&);
};
static_assert(sizeof(MERIQStockReqQryShareholderField) == 28,
              "size of MERIQStockReqQryShareholderField");

struct MERIQStockReqQryStockField {
    // 5 × 8 = 40 bytes.
    long long data[5];

    VELMOR_MD_API_EXPORT MERIQStockReqQryStockField& operator=(const MERIQStockReqQryStockField&);
};
static_assert(sizeof(MERIQStockReqQryStockField) == 40, "size of MERIQStockReqQryStockField");

struct MERIQStockReqQryStockStaticField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQStockReqQryStockStaticField& operator=(
        const MERIQStockReqQryStockStaticField&);
};
static_assert(sizeof(MERIQStockReqQryStockStaticField) == 28,
              "size of MERIQStockReqQryStockStaticField");

struct MERIQStockReqQryTradeTimeField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQStockReqQryTradeTimeField& operator=(
        const MERIQStockReqQryTradeTimeField&);
};
static_assert(sizeof(MERIQStockReqQryTradeTimeField) == 28,
              "size of MERIQStockReqQryTradeTimeField");

struct MERIQStockReqQryTransferFundsDetailField {
    // 5 × 8 = 40 bytes.
    long long data[5];

    VELMOR_MD_API_EXPORT MERIQStockReqQryTransferFundsDetailField& operator=(
        const MERIQStockReqQryTransferFundsDetailField&);
};
static_assert(sizeof(MERIQStockReqQryTransferFundsDetailField) == 40,
              "size of MERIQStockReqQryTransferFundsDetailField");

struct MERIQStockReqQryTransferStockDetailField {
    // 21 × 8 = 168 bytes; the margin transfer-stock-detail request has the same count.
    long long data[21];

    VELMOR_MD_API_EXPORT MERIQStockReqQryTransferStockDetailField& operator=(
        const MERIQStockReqQryTransferStockDetailField&);
};
static_assert(sizeof(MERIQStockReqQryTransferStockDetailField) == 168,
              "size of MERIQStockReqQryTransferStockDetailField");

struct MERIQStockReqSHMutualFundOrderField {
    // 17 × 8 = 136 bytes.
    long long data[17];

    VELMOR_MD_API_EXPORT MERIQStockReqSHMutualFundOrderField& operator=(
        const MERIQStockReqSHMutualFundOrderField&);
};
static_assert(sizeof(MERIQStockReqSHMutualFundOrderField) == 136,
              "size of MERIQStockReqSHMutualFundOrderField");

struct MERIQStockReqTransferFundsField {
    // 134 × 8 = 1072 bytes, the same as the margin funds-transfer request.
    long long data[134];

    VELMOR_MD_API_EXPORT MERIQStockReqTransferFundsField& operator=(
        const MERIQStockReqTransferFundsField&);
};
static_assert(sizeof(MERIQStockReqTransferFundsField) == 1072,
              "size of MERIQStockReqTransferFundsField");

struct MERIQStockReqWithdrawBatchOrderField {
    // 132 × 8 = 1056 bytes.
    long long data[132];

    VELMOR_MD_API_EXPORT MERIQStockReqWithdrawBatchOrderField& operator=(
        const MERIQStockReqWithdrawBatchOrderField&);
};
static_assert(sizeof(MERIQStockReqWithdrawBatchOrderField) == 1056,
              "size of MERIQStockReqWithdrawBatchOrderField");

struct MERIQStockRspAfterHoursPriceOrderField {
    // 137 × 8 = 1096 bytes; several stock order responses below share this count.
    long long data[137];

    // No operator== is declared or defaulted, so these records cannot be compared with ==; a
    // comparison has to go through the bytes, for example memcmp over sizeof the record.
    VELMOR_MD_API_EXPORT MERIQStockRspAfterHoursPriceOrderField& operator=(
        const MERIQStockRspAfterHoursPriceOrderField&);
};
static_assert(sizeof(MERIQStockRspAfterHoursPriceOrderField) == 1096,
              "size of MERIQStockRspAfterHoursPriceOrderField");

struct MERIQStockRspBondInOutStockOrderField {
    // 137 × 8 = 1096 bytes.
    long long data[137];

    VELMOR_MD_API_EXPORT MERIQStockRspBondInOutStockOrderField& operator=(
        const MERIQStockRspBondInOutStockOrderField&);
};
static_assert(sizeof(MERIQStockRspBondInOutStockOrderField) == 1096,
              "size of MERIQStockRspBondInOutStockOrderField");

struct MERIQStockRspBondRepurchaseOrderField {
    // 137 × 8 = 1096 bytes.
    long long data[137];

    VELMOR_MD_API_EXPORT MERIQStockRspBondRepurchaseOrderField& operator=(
        const MERIQStockRspBondRepurchaseOrderField&);
};
static_assert(sizeof(MERIQStockRspBondRepurchaseOrderField) == 1096,
              "size of MERIQStockRspBondRepurchaseOrderField");

struct MERIQStockRspCalcAbleAfterHoursPriceQtyField {
    // 11 × 4 = 44 bytes; 44 / 8 = 5.5, hence int.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQStockRspCalcAbleAfterHoursPriceQtyField& operator=(
        const MERIQStockRspCalcAbleAfterHoursPriceQtyField&);
};
static_assert(sizeof(MERIQStockRspCalcAbleAfterHoursPriceQtyField) == 44,
              "size of MERIQStockRspCalcAbleAfterHoursPriceQtyField");

struct MERIQStockRspCalcAbleBondRepurchaseQtyField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQStockRspCalcAbleBondRepurchaseQtyField& operator=(
        const MERIQStockRspCalcAbleBondRepurchaseQtyField&);
};
static_assert(sizeof(MERIQStockRspCalcAbleBondRepurchaseQtyField) == 44,
              "size of MERIQStockRspCalcAbleBondRepurchaseQtyField");

struct MERIQStockRspCalcAbleEntrustQtyField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQStockRspCalcAbleEntrustQtyField& operator=(
        const MERIQStockRspCalcAbleEntrustQtyField&);
};
static_assert(sizeof(MERIQStockRspCalcAbleEntrustQtyField) == 44,
              "size of MERIQStockRspCalcAbleEntrustQtyField");

struct MERIQStockRspCalcAbleIssueBusinessQtyField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQStockRspCalcAbleIssueBusinessQtyField& operator=(
        const MERIQStockRspCalcAbleIssueBusinessQtyField&);
};
static_assert(sizeof(MERIQStockRspCalcAbleIssueBusinessQtyField) == 44,
              "size of MERIQStockRspCalcAbleIssueBusinessQtyField");

struct MERIQStockRspCalcAbleNonTradingBusinessQtyField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQStockRspCalcAbleNonTradingBusinessQtyField& operator=(
        const MERIQStockRspCalcAbleNonTradingBusinessQtyField&);
};
static_assert(sizeof(MERIQStockRspCalcAbleNonTradingBusinessQtyField) == 44,
              "size of MERIQStockRspCalcAbleNonTradingBusinessQtyField");

struct MERIQStockRspCalcAblePurchaseETFBasketQtyField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQStockRspCalcAblePurchaseETFBasketQtyField& operator=(
        const MERIQStockRspCalcAblePurchaseETFBasketQtyField&);
};
static_assert(sizeof(MERIQStockRspCalcAblePurchaseETFBasketQtyField) == 44,
              "size of MERIQStockRspCalcAblePurchaseETFBasketQtyField");

struct MERIQStockRspCalcAblePurchaseETFQtyField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQStockRspCalcAblePurchaseETFQtyField& operator=(
        const MERIQStockRspCalcAblePurchaseETFQtyField&);
};
static_assert(sizeof(MERIQStockRspCalcAblePurchaseETFQtyField) == 44,
              "size of MERIQStockRspCalcAblePurchaseETFQtyField");

struct MERIQStockRspCalcAblePurchaseLOFQtyField {
    // 6 × 8 = 48 bytes; unlike the 44-byte calc-able responses around it, 48 divides by 8, so long
    // long elements are used here.
    long long data[6];

    VELMOR_MD_API_EXPORT MERIQStockRspCalcAblePurchaseLOFQtyField& operator=(
        const MERIQStockRspCalcAblePurchaseLOFQtyField&);
};
// If this size ever became 44 like its neighbours, the element type would have to change to int as
// well, because no count of long long reaches 44.
static_assert(sizeof(MERIQStockRspCalcAblePurchaseLOFQtyField) == 48,
              "size of MERIQStockRspCalcAblePurchaseLOFQtyField");

struct MERIQStockRspCalcAbleSHMutualFundQtyField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQStockRspCalcAbleSHMutualFundQtyField& operator=(
        const MERIQStockRspCalcAbleSHMutualFundQtyField&);
};
static_assert(sizeof(MERIQStockRspCalcAbleSHMutualFundQtyField) == 44,
              "size of MERIQStockRspCalcAbleSHMutualFundQtyField");

struct MERIQStockRspETFBasketOrderField {
    // 269 × 4 = 1076 bytes; 1076 / 8 = 134.5.
    int data[269];

    VELMOR_MD_API_EXPORT MERIQStockRspETFBasketOrderField& operator=(
        const MERIQStockRspETFBasketOrderField&);
};
static_assert(sizeof(MERIQStockRspETFBasketOrderField) == 1076,
              "size of MERIQStockRspETFBasketOrderField");

struct MERIQStockRspETFEntrustOrderField {
    // 137 × 8 = 1096 bytes.
    long long data[137];

    VELMOR_MD_API_EXPORT MERIQStockRspETFEntrustOrderField& operator=(
        const MERIQStockRspETFEntrustOrderField&);
};
static_assert(sizeof(MERIQStockRspETFEntrustOrderField) == 1096,
              "size of MERIQStockRspETFEntrustOrderField");

struct MERIQStockRspEntrustBatchOrderField {
    // 133 × 8 = 1064 bytes.
    long long data[133];

    VELMOR_MD_API_EXPORT MERIQStockRspEntrustBatchOrderField& operator=(
        const MERIQStockRspEntrustBatchOrderField&);
};
static_assert(sizeof(MERIQStockRspEntrustBatchOrderField) == 1064,
              "size of MERIQStockRspEntrustBatchOrderField");

struct MERIQStockRspEntrustOrderField {
    // 133 × 8 = 1064 bytes.
    long long data[133];

    VELMOR_MD_API_EXPORT MERIQStockRspEntrustOrderField& operator=(
        const MERIQStockRspEntrustOrderField&);
};
static_assert(sizeof(MERIQStockRspEntrustOrderField) == 1064,
              "size of MERIQStockRspEntrustOrderField");

struct MERIQStockRspIssueBusinessOrderField {
    // 137 × 8 = 1096 bytes.
    long long data[137];

    VELMOR_MD_API_EXPORT MERIQStockRspIssueBusinessOrderField& operator=(
        const MERIQStockRspIssueBusinessOrderField&);
};
static_assert(sizeof(MERIQStockRspIssueBusinessOrderField) == 1096,
              "size of MERIQStockRspIssueBusinessOrderField");

struct MERIQStockRspLOFEntrustOrderField {
    // 137 × 8 = 1096 bytes.
    long long data[137];

    VELMOR_MD_API_EXPORT MERIQStockRspLOFEntrustOrderField& operator=(
        const MERIQStockRspLOFEntrustOrderField&);
};
static_assert(sizeof(MERIQStockRspLOFEntrustOrderField) == 1096,
              "size of MERIQStockRspLOFEntrustOrderField");

struct MERIQStockRspNonTradingBusinessOrderField {
    // 137 × 8 = 1096 bytes.
    long long data[137];

    VELMOR_MD_API_EXPORT MERIQStockRspNonTradingBusinessOrderField& operator=(
        const MERIQStockRspNonTradingBusinessOrderField&);
};
static_assert(sizeof(MERIQStockRspNonTradingBusinessOrderField) == 1096,
              "size of MERIQStockRspNonTradingBusinessOrderField");

struct MERIQStockRspQryAccountField {
    // 53 × 4 = 212 bytes; 212 / 8 = 26.5.
    int data[53];

    VELMOR_MD_API_EXPORT MERIQStockRspQryAccountField& operator=(
        const MERIQStockRspQryAccountField&);
};
static_assert(sizeof(MERIQStockRspQryAccountField) == 212, "size of MERIQStockRspQryAccountField");

struct MERIQStockRspQryCapitalAccountField {
    // 14 × 8 = 112 bytes.
    long long data[14];

    VELMOR_MD_API_EXPORT MERIQStockRspQryCapitalAccountField& operator=(
        const MERIQStockRspQryCapitalAccountField&);
};
static_assert(sizeof(MERIQStockRspQryCapitalAccountField) == 112,
              "size of MERIQStockRspQryCapitalAccountField");

struct MERIQStockRspQryEntrustOrderField {
    // 185 × 8 = 1480 bytes.
    long long data[185];

    VELMOR_MD_API_EXPORT MERIQStockRspQryEntrustOrderField& operator=(
        const MERIQStockRspQryEntrustOrderField&);
};
static_assert(sizeof(MERIQStockRspQryEntrustOrderField) == 1480,
              "size of MERIQStockRspQryEntrustOrderField");

struct MERIQStockRspQryFreezeFundsDetailField {
    // 148 × 8 = 1184 bytes.
    long long data[148];

    VELMOR_MD_API_EXPORT MERIQStockRspQryFreezeFundsDetailField& operator=(
        const MERIQStockRspQryFreezeFundsDetailField&);
};
static_assert(sizeof(MERIQStockRspQryFreezeFundsDetailField) == 1184,
              "size of MERIQStockRspQryFreezeFundsDetailField");

struct MERIQStockRspQryFreezeStockDetailField {
    // 305 × 4 = 1220 bytes; 1220 / 8 = 152.5, so int.
    int data[305];

    VELMOR_MD_API_EXPORT MERIQStockRspQryFreezeStockDetailField& operator=(
        const MERIQStockRspQryFreezeStockDetailField&);
};
static_assert(sizeof(MERIQStockRspQryFreezeStockDetailField) == 1220,
              "size of MERIQStockRspQryFreezeStockDetailField");

struct MERIQStockRspQryPositionField {
    // 41 × 8 = 328 bytes, the same as the margin position response.
    long long data[41];

    VELMOR_MD_API_EXPORT MERIQStockRspQryPositionField& operator=(
        const MERIQStockRspQryPositionField&);
};
static_assert(sizeof(MERIQStockRspQryPositionField) == 328,
              "size of MERIQStockRspQryPositionField");

struct MERIQStockRspQryRealTimeTradeField {
    // 22 × 8 = 176 bytes.
    long long data[22];

    VELMOR_MD_API_EXPORT MERIQStockRspQryRealTimeTradeField& operator=(
        const MERIQStockRspQryRealTimeTradeField&);
};
static_assert(sizeof(MERIQStockRspQryRealTimeTradeField) == 176,
              "size of MERIQStockRspQryRealTimeTradeField");

struct MERIQStockRspQrySerialTradeField {
    // 42 × 8 = 336 bytes, the same as the margin serial-trade response.
    long long data[42];

    VELMOR_MD_API_EXPORT MERIQStockRspQrySerialTradeField& operator=(
        const MERIQStockRspQrySerialTradeField&);
};
static_assert(sizeof(MERIQStockRspQrySerialTradeField) == 336,
              "size of MERIQStockRspQrySerialTradeField");

struct MERIQStockRspQryShareholderField {
    // 9 × 8 = 72 bytes.
    long long data[9];

    VELMOR_MD_API_EXPORT MERIQStockRspQryShareholderField& operator=(
        const MERIQStockRspQryShareholderField&);
};
static_assert(sizeof(MERIQStockRspQryShareholderField) == 72,
              "size of MERIQStockRspQryShareholderField");

struct MERIQStockRspQryStockField {
    // 59 × 8 = 472 bytes.
    long long data[59];

    VELMOR_MD_API_EXPORT MERIQStockRspQryStockField& operator=(const MERIQStockRspQryStockField&);
};
static_assert(sizeof(MERIQStockRspQryStockField) == 472, "size of MERIQStockRspQryStockField");

struct MERIQStockRspQryStockStaticField {
    // 34 × 8 = 272 bytes.
    long long data[34];

    VELMOR_MD_API_EXPORT MERIQStockRspQryStockStaticField& operator=(
        const MERIQStockRspQryStockStaticField&);
};
static_assert(sizeof(MERIQStockRspQryStockStaticField) == 272,
              "size of MERIQStockRspQryStockStaticField");

struct MERIQStockRspQryTradeTimeField {
    // 6 × 8 = 48 bytes.
    long long data[6];

    VELMOR_MD_API_EXPORT MERIQStockRspQryTradeTimeField& operator=(
        const MERIQStockRspQryTradeTimeField&);
};
static_assert(sizeof(MERIQStockRspQryTradeTimeField) == 48,
              "size of MERIQStockRspQryTradeTimeField");

struct MERIQStockRspQryTransferFundsDetailField {
    // 148 × 8 = 1184 bytes, 32 bytes more than the margin counterpart at 144 × 8 = 1152.
    long long data[148];

    VELMOR_MD_API_EXPORT MERIQStockRspQryTransferFundsDetailField& operator=(
        const MERIQStockRspQryTransferFundsDetailField&);
};
static_assert(sizeof(MERIQStockRspQryTransferFundsDetailField) == 1184,
              "size of MERIQStockRspQryTransferFundsDetailField");

struct MERIQStockRspQryTransferStockDetailField {
    // 149 × 8 = 1192 bytes.
    long long data[149];

    VELMOR_MD_API_EXPORT MERIQStockRspQryTransferStockDetailField& operator=(
        const MERIQStockRspQryTransferStockDetailField&);
};
static_assert(sizeof(MERIQStockRspQryTransferStockDetailField) == 1192,
              "size of MERIQStockRspQryTransferStockDetailField");

struct MERIQStockRspSHMutualFundOrderField {
    // 137 × 8 = 1096 bytes.
    long long data[137];

    VELMOR_MD_API_EXPORT MERIQStockRspSHMutualFundOrderField& operator=(
        const MERIQStockRspSHMutualFundOrderField&);
};
static_assert(sizeof(MERIQStockRspSHMutualFundOrderField) == 1096,
              "size of MERIQStockRspSHMutualFundOrderField");

struct MERIQStockRspTransferFundsField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQStockRspTransferFundsField& operator=(
        const MERIQStockRspTransferFundsField&);
};
static_assert(sizeof(MERIQStockRspTransferFundsField) == 64,
              "size of MERIQStockRspTransferFundsField");

struct MERIQStockRspWithdrawBatchOrderField {
    // 4 × 8 = 32 bytes.
    long long data[4];

    VELMOR_MD_API_EXPORT MERIQStockRspWithdrawBatchOrderField& operator=(
        const MERIQStockRspWithdrawBatchOrderField&);
};
static_assert(sizeof(MERIQStockRspWithdrawBatchOrderField) == 32,
              "size of MERIQStockRspWithdrawBatchOrderField");

struct MERIQStockTradeRtnField {
    // 150 × 8 = 1200 bytes, the same as the margin trade return.
    long long data[150];

    VELMOR_MD_API_EXPORT MERIQStockTradeRtnField& operator=(const MERIQStockTradeRtnField&);
};
static_assert(sizeof(MERIQStockTradeRtnField) == 1200, "size of MERIQStockTradeRtnField");

struct MERIQStockWithdrawOrderRtnField {
    // 142 × 8 = 1136 bytes, the same as the margin withdraw-order return.
    long long data[142];

    VELMOR_MD_API_EXPORT MERIQStockWithdrawOrderRtnField& operator=(
        const MERIQStockWithdrawOrderRtnField&);
};
static_assert(sizeof(MERIQStockWithdrawOrderRtnField) == 1136,
              "size of MERIQStockWithdrawOrderRtnField");

// ---- Stock options (48) ----

struct MERIQSOPEntrustOrderRtnField {
    // 169 × 8 = 1352 bytes, 184 bytes larger than the 1168-byte stock entrust-order return.
    long long data[169];

    VELMOR_MD_API_EXPORT MERIQSOPEntrustOrderRtnField& operator=(
        const MERIQSOPEntrustOrderRtnField&);
};
static_assert(sizeof(MERIQSOPEntrustOrderRtnField) == 1352, "size of MERIQSOPEntrustOrderRtnField");

struct MERIQSOPReqCalcAbleEntrustQtyField {
    // 24 × 8 = 192 bytes.
    long long data[24];

    VELMOR_MD_API_EXPORT MERIQSOPReqCalcAbleEntrustQtyField& operator=(
        const MERIQSOPReqCalcAbleEntrustQtyField&);
};
static_assert(sizeof(MERIQSOPReqCalcAbleEntrustQtyField) == 192,
              "size of MERIQSOPReqCalcAbleEntrustQtyField");

struct MERIQSOPReqEntrustOrderField {
    // 26 × 8 = 208 bytes.
    long long data[26];

    VELMOR_MD_API_EXPORT MERIQSOPReqEntrustOrderField& operator=(
        const MERIQSOPReqEntrustOrderField&);
};
static_assert(sizeof(MERIQSOPReqEntrustOrderField) == 208, "size of MERIQSOPReqEntrustOrderField");

struct MERIQSOPReqExecuteOrderField {
    // 23 × 8 = 184 bytes.
    long long data[23];

    VELMOR_MD_API_EXPORT MERIQSOPReqExecuteOrderField& operator=(
        const MERIQSOPReqExecuteOrderField&);
};
static_assert(sizeof(MERIQSOPReqExecuteOrderField) == 184, "size of MERIQSOPReqExecuteOrderField");

struct MERIQSOPReqGroupExecuteOrderField {
    // 49 × 4 = 196 bytes; 196 / 8 = 24.5.
    int data[49];

    VELMOR_MD_API_EXPORT MERIQSOPReqGroupExecuteOrderField& operator=(
        const MERIQSOPReqGroupExecuteOrderField&);
};
static_assert(sizeof(MERIQSOPReqGroupExecuteOrderField) == 196,
              "size of MERIQSOPReqGroupExecuteOrderField");

struct MERIQSOPReqGroupSplitField {
    // 63 × 4 = 252 bytes; 252 / 8 = 31.5.
    int data[63];

    VELMOR_MD_API_EXPORT MERIQSOPReqGroupSplitField& operator=(const MERIQSOPReqGroupSplitField&);
};
static_assert(sizeof(MERIQSOPReqGroupSplitField) == 252, "size of MERIQSOPReqGroupSplitField");

struct MERIQSOPReqLockOUnLockStockField {
    // 22 × 8 = 176 bytes.
    long long data[22];

    VELMOR_MD_API_EXPORT MERIQSOPReqLockOUnLockStockField& operator=(
        const MERIQSOPReqLockOUnLockStockField&);
};
static_assert(sizeof(MERIQSOPReqLockOUnLockStockField) == 176,
              "size of MERIQSOPReqLockOUnLockStockField");

struct MERIQSOPReqQryAbleLockStockField {
    // 5 × 8 = 40 bytes.
    long long data[5];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryAbleLockStockField& operator=(
        const MERIQSOPReqQryAbleLockStockField&);
};
static_assert(sizeof(MERIQSOPReqQryAbleLockStockField) == 40,
              "size of MERIQSOPReqQryAbleLockStockField");

struct MERIQSOPReqQryAccountField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryAccountField& operator=(const MERIQSOPReqQryAccountField&);
};
static_assert(sizeof(MERIQSOPReqQryAccountField) == 28, "size of MERIQSOPReqQryAccountField");

struct MERIQSOPReqQryCapitalAccountField {
    // 9 × 4 = 36 bytes; 36 / 8 = 4.5.
    int data[9];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryCapitalAccountField& operator=(
        const MERIQSOPReqQryCapitalAccountField&);
};
static_assert(sizeof(MERIQSOPReqQryCapitalAccountField) == 36,
              "size of MERIQSOPReqQryCapitalAccountField");

struct MERIQSOPReqQryCollateralPositionField {
    // 5 × 8 = 40 bytes.
    long long data[5];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryCollateralPositionField& operator=(
        const MERIQSOPReqQryCollateralPositionField&);
};
static_assert(sizeof(MERIQSOPReqQryCollateralPositionField) == 40,
              "size of MERIQSOPReqQryCollateralPositionField");

struct MERIQSOPReqQryCommissionField {
    // 15 × 4 = 60 bytes; 60 / 8 = 7.5.
    int data[15];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryCommissionField& operator=(
        const MERIQSOPReqQryCommissionField&);
};
static_assert(sizeof(MERIQSOPReqQryCommissionField) == 60, "size of MERIQSOPReqQryCommissionField");

struct MERIQSOPReqQryContactField {
    // 19 × 4 = 76 bytes; 76 / 8 = 9.5.
    int data[19];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryContactField& operator=(const MERIQSOPReqQryContactField&);
};
static_assert(sizeof(MERIQSOPReqQryContactField) == 76, "size of MERIQSOPReqQryContactField");

struct MERIQSOPReqQryContractObjectField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryContractObjectField& operator=(
        const MERIQSOPReqQryContractObjectField&);
};
static_assert(sizeof(MERIQSOPReqQryContractObjectField) == 44,
              "size of MERIQSOPReqQryContractObjectField");

struct MERIQSOPReqQryDepositField {
    // 13 × 4 = 52 bytes; 52 / 8 = 6.5.
    int data[13];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryDepositField& operator=(const MERIQSOPReqQryDepositField&);
};
static_assert(sizeof(MERIQSOPReqQryDepositField) == 52, "size of MERIQSOPReqQryDepositField");

struct MERIQSOPReqQryEntrustOrderField {
    // 17 × 4 = 68 bytes.
    int data[17];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryEntrustOrderField& operator=(
        const MERIQSOPReqQryEntrustOrderField&);
};
static_assert(sizeof(MERIQSOPReqQryEntrustOrderField) == 68,
              "size of MERIQSOPReqQryEntrustOrderField");

struct MERIQSOPReqQryExchangeInfoField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryExchangeInfoField& operator=(
        const MERIQSOPReqQryExchangeInfoField&);
};
static_assert(sizeof(MERIQSOPReqQryExchangeInfoField) == 28,
              "size of MERIQSOPReqQryExchangeInfoField");

struct MERIQSOPReqQryExecAssiInfoField {
    // 5 × 8 = 40 bytes.
    long long data[5];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryExecAssiInfoField& operator=(
        const MERIQSOPReqQryExecAssiInfoField&);
};
static_assert(sizeof(MERIQSOPReqQryExecAssiInfoField) == 40,
              "size of MERIQSOPReqQryExecAssiInfoField");

struct MERIQSOPReqQryGroupPositionField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryGroupPositionField& operator=(
        const MERIQSOPReqQryGroupPositionField&);
};
static_assert(sizeof(MERIQSOPReqQryGroupPositionField) == 28,
              "size of MERIQSOPReqQryGroupPositionField");

struct MERIQSOPReqQryPositionField {
    // 6 × 8 = 48 bytes.
    long long data[6];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryPositionField& operator=(const MERIQSOPReqQryPositionField&);
};
static_assert(sizeof(MERIQSOPReqQryPositionField) == 48, "size of MERIQSOPReqQryPositionField");

struct MERIQSOPReqQrySerialTradeField {
    // 25 × 8 = 200 bytes.
    long long data[25];

    VELMOR_MD_API_EXPORT MERIQSOPReqQrySerialTradeField& operator=(
        const MERIQSOPReqQrySerialTradeField&);
};
static_assert(sizeof(MERIQSOPReqQrySerialTradeField) == 200,
              "size of MERIQSOPReqQrySerialTradeField");

struct MERIQSOPReqQryShareholderField {
    // 4 × 8 = 32 bytes.
    long long data[4];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryShareholderField& operator=(
        const MERIQSOPReqQryShareholderField&);
};
static_assert(sizeof(MERIQSOPReqQryShareholderField) == 32,
              "size of MERIQSOPReqQryShareholderField");

struct MERIQSOPReqQryTradeTimeField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQSOPReqQryTradeTimeField& operator=(
        const MERIQSOPReqQryTradeTimeField&);
};
static_assert(sizeof(MERIQSOPReqQryTradeTimeField) == 28, "size of MERIQSOPReqQryTradeTimeField");

struct MERIQSOPReqQuoteEntrustOrderField {
    // 29 × 8 = 232 bytes.
    long long data[29];

    VELMOR_MD_API_EXPORT MERIQSOPReqQuoteEntrustOrderField& operator=(
        const MERIQSOPReqQuoteEntrustOrderField&);
};
static_assert(sizeof(MERIQSOPReqQuoteEntrustOrderField) == 232,
              "size of MERIQSOPReqQuoteEntrustOrderField");

struct MERIQSOPRspCalcAbleEntrustQtyField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQSOPRspCalcAbleEntrustQtyField& operator=(
        const MERIQSOPRspCalcAbleEntrustQtyField&);
};
static_assert(sizeof(MERIQSOPRspCalcAbleEntrustQtyField) == 44,
              "size of MERIQSOPRspCalcAbleEntrustQtyField");

struct MERIQSOPRspEntrustOrderField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQSOPRspEntrustOrderField& operator=(
        const MERIQSOPRspEntrustOrderField&);
};
static_assert(sizeof(MERIQSOPRspEntrustOrderField) == 64, "size of MERIQSOPRspEntrustOrderField");

struct MERIQSOPRspExecuteOrderField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQSOPRspExecuteOrderField& operator=(
        const MERIQSOPRspExecuteOrderField&);
};
static_assert(sizeof(MERIQSOPRspExecuteOrderField) == 64, "size of MERIQSOPRspExecuteOrderField");

struct MERIQSOPRspGroupExecuteOrderField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQSOPRspGroupExecuteOrderField& operator=(
        const MERIQSOPRspGroupExecuteOrderField&);
};
static_assert(sizeof(MERIQSOPRspGroupExecuteOrderField) == 64,
              "size of MERIQSOPRspGroupExecuteOrderField");

struct MERIQSOPRspLockOUnLockStockField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQSOPRspLockOUnLockStockField& operator=(
        const MERIQSOPRspLockOUnLockStockField&);
};
static_assert(sizeof(MERIQSOPRspLockOUnLockStockField) == 64,
              "size of MERIQSOPRspLockOUnLockStockField");

struct MERIQSOPRspQryAbleLockStockField {
    // 22 × 8 = 176 bytes, the same size as the lock request above.
    long long data[22];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryAbleLockStockField& operator=(
        const MERIQSOPRspQryAbleLockStockField&);
};
static_assert(sizeof(MERIQSOPRspQryAbleLockStockField) == 176,
              "size of MERIQSOPRspQryAbleLockStockField");

struct MERIQSOPRspQryAccountField {
    // 75 × 4 = 300 bytes; 300 / 8 = 37.5.
    int data[75];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryAccountField& operator=(const MERIQSOPRspQryAccountField&);
};
static_assert(sizeof(MERIQSOPRspQryAccountField) == 300, "size of MERIQSOPRspQryAccountField");

struct MERIQSOPRspQryCapitalAccountField {
    // 16 × 8 = 128 bytes.
    long long data[16];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryCapitalAccountField& operator=(
        const MERIQSOPRspQryCapitalAccountField&);
};
static_assert(sizeof(MERIQSOPRspQryCapitalAccountField) == 128,
              "size of MERIQSOPRspQryCapitalAccountField");

struct MERIQSOPRspQryCollateralPositionField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryCollateralPositionField& operator=(
        const MERIQSOPRspQryCollateralPositionField&);
};
static_assert(sizeof(MERIQSOPRspQryCollateralPositionField) == 64,
              "size of MERIQSOPRspQryCollateralPositionField");

struct MERIQSOPRspQryCommissionField {
    // 20 × 8 = 160 bytes.
    long long data[20];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryCommissionField& operator=(
        const MERIQSOPRspQryCommissionField&);
};
static_assert(sizeof(MERIQSOPRspQryCommissionField) == 160,
              "size of MERIQSOPRspQryCommissionField");

struct MERIQSOPRspQryContactField {
    // 66 × 8 = 528 bytes.
    long long data[66];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryContactField& operator=(const MERIQSOPRspQryContactField&);
};
static_assert(sizeof(MERIQSOPRspQryContactField) == 528, "size of MERIQSOPRspQryContactField");

struct MERIQSOPRspQryContractObjectField {
    // 17 × 4 = 68 bytes.
    int data[17];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryContractObjectField& operator=(
        const MERIQSOPRspQryContractObjectField&);
};
static_assert(sizeof(MERIQSOPRspQryContractObjectField) == 68,
              "size of MERIQSOPRspQryContractObjectField");

struct MERIQSOPRspQryDepositField {
    // 10 × 8 = 80 bytes.
    long long data[10];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryDepositField& operator=(const MERIQSOPRspQryDepositField&);
};
static_assert(sizeof(MERIQSOPRspQryDepositField) == 80, "size of MERIQSOPRspQryDepositField");

struct MERIQSOPRspQryEntrustOrderField {
    // 208 × 8 = 1664 bytes, the largest of the option records.
    long long data[208];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryEntrustOrderField& operator=(
        const MERIQSOPRspQryEntrustOrderField&);
};
static_assert(sizeof(MERIQSOPRspQryEntrustOrderField) == 1664,
              "size of MERIQSOPRspQryEntrustOrderField");

struct MERIQSOPRspQryExchangeInfoField {
    // 21 × 8 = 168 bytes.
    long long data[21];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryExchangeInfoField& operator=(
        const MERIQSOPRspQryExchangeInfoField&);
};
static_assert(sizeof(MERIQSOPRspQryExchangeInfoField) == 168,
              "size of MERIQSOPRspQryExchangeInfoField");

struct MERIQSOPRspQryExecAssiInfoField {
    // 151 × 8 = 1208 bytes.
    long long data[151];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryExecAssiInfoField& operator=(
        const MERIQSOPRspQryExecAssiInfoField&);
};
static_assert(sizeof(MERIQSOPRspQryExecAssiInfoField) == 1208,
              "size of MERIQSOPRspQryExecAssiInfoField");

struct MERIQSOPRspQryGroupPositionField {
    // 22 × 8 = 176 bytes.
    long long data[22];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryGroupPositionField& operator=(
        const MERIQSOPRspQryGroupPositionField&);
};
static_assert(sizeof(MERIQSOPRspQryGroupPositionField) == 176,
              "size of MERIQSOPRspQryGroupPositionField");

struct MERIQSOPRspQryPositionField {
    // 35 × 8 = 280 bytes.
    long long data[35];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryPositionField& operator=(const MERIQSOPRspQryPositionField&);
};
static_assert(sizeof(MERIQSOPRspQryPositionField) == 280, "size of MERIQSOPRspQryPositionField");

struct MERIQSOPRspQrySerialTradeField {
    // 62 × 8 = 496 bytes.
    long long data[62];

    VELMOR_MD_API_EXPORT MERIQSOPRspQrySerialTradeField& operator=(
        const MERIQSOPRspQrySerialTradeField&);
};
static_assert(sizeof(MERIQSOPRspQrySerialTradeField) == 496,
              "size of MERIQSOPRspQrySerialTradeField");

struct MERIQSOPRspQryShareholderField {
    // 9 × 8 = 72 bytes.
    long long data[9];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryShareholderField& operator=(
        const MERIQSOPRspQryShareholderField&);
};
static_assert(sizeof(MERIQSOPRspQryShareholderField) == 72,
              "size of MERIQSOPRspQryShareholderField");

struct MERIQSOPRspQryTradeTimeField {
    // 6 × 8 = 48 bytes.
    long long data[6];

    VELMOR_MD_API_EXPORT MERIQSOPRspQryTradeTimeField& operator=(
        const MERIQSOPRspQryTradeTimeField&);
};
static_assert(sizeof(MERIQSOPRspQryTradeTimeField) == 48, "size of MERIQSOPRspQryTradeTimeField");

struct MERIQSOPRspQuoteEntrustOrderField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQSOPRspQuoteEntrustOrderField& operator=(
        const MERIQSOPRspQuoteEntrustOrderField&);
};
static_assert(sizeof(MERIQSOPRspQuoteEntrustOrderField) == 64,
              "size of MERIQSOPRspQuoteEntrustOrderField");

struct MERIQSOPTradeRtnField {
    // 171 × 8 = 1368 bytes.
    long long data[171];

    VELMOR_MD_API_EXPORT MERIQSOPTradeRtnField& operator=(const MERIQSOPTradeRtnField&);
};
static_assert(sizeof(MERIQSOPTradeRtnField) == 1368, "size of MERIQSOPTradeRtnField");

struct MERIQSOPWithdrawOrderRtnField {
    // 156 × 8 = 1248 bytes, the same as the margin liabilities return.
    long long data[156];

    VELMOR_MD_API_EXPORT MERIQSOPWithdrawOrderRtnField& operator=(
        const MERIQSOPWithdrawOrderRtnField&);
};
static_assert(sizeof(MERIQSOPWithdrawOrderRtnField) == 1248,
              "size of MERIQSOPWithdrawOrderRtnField");

// ---- Margin trading: requests and responses (64) ----

struct MERIQFASLReqAbleFinInfoField {
    // 4 × 8 = 32 bytes.
    long long data[4];

    VELMOR_MD_API_EXPORT MERIQFASLReqAbleFinInfoField& operator=(
        const MERIQFASLReqAbleFinInfoField&);
};
static_assert(sizeof(MERIQFASLReqAbleFinInfoField) == 32, "size of MERIQFASLReqAbleFinInfoField");

struct MERIQFASLReqAbleSloInfoField {
    // 11 × 4 = 44 bytes.
    int data[11];

    VELMOR_MD_API_EXPORT MERIQFASLReqAbleSloInfoField& operator=(
        const MERIQFASLReqAbleSloInfoField&);
};
static_assert(sizeof(MERIQFASLReqAbleSloInfoField) == 44, "size of MERIQFASLReqAbleSloInfoField");

struct MERIQFASLReqCalcAbleEntrustCrdtQtyField {
    // 14 × 8 = 112 bytes.
    long long data[14];

    VELMOR_MD_API_EXPORT MERIQFASLReqCalcAbleEntrustCrdtQtyField& operator=(
        const MERIQFASLReqCalcAbleEntrustCrdtQtyField&);
};
static_assert(sizeof(MERIQFASLReqCalcAbleEntrustCrdtQtyField) == 112,
              "size of MERIQFASLReqCalcAbleEntrustCrdtQtyField");

struct MERIQFASLReqDesirableFundsOutField {
    // 133 × 8 = 1064 bytes.
    long long data[133];

    VELMOR_MD_API_EXPORT MERIQFASLReqDesirableFundsOutField& operator=(
        const MERIQFASLReqDesirableFundsOutField&);
};
static_assert(sizeof(MERIQFASLReqDesirableFundsOutField) == 1064,
              "size of MERIQFASLReqDesirableFundsOutField");

struct MERIQFASLReqDirectRepaymentField {
    // 31 × 8 = 248 bytes.
    long long data[31];

    VELMOR_MD_API_EXPORT MERIQFASLReqDirectRepaymentField& operator=(
        const MERIQFASLReqDirectRepaymentField&);
};
static_assert(sizeof(MERIQFASLReqDirectRepaymentField) == 248,
              "size of MERIQFASLReqDirectRepaymentField");

struct MERIQFASLReqEntrustCrdtOrderField {
    // 37 × 8 = 296 bytes.
    long long data[37];

    VELMOR_MD_API_EXPORT MERIQFASLReqEntrustCrdtOrderField& operator=(
        const MERIQFASLReqEntrustCrdtOrderField&);
};
static_assert(sizeof(MERIQFASLReqEntrustCrdtOrderField) == 296,
              "size of MERIQFASLReqEntrustCrdtOrderField");

struct MERIQFASLReqEntrustOrderField {
    // 31 × 8 = 248 bytes.
    long long data[31];

    VELMOR_MD_API_EXPORT MERIQFASLReqEntrustOrderField& operator=(
        const MERIQFASLReqEntrustOrderField&);
};
static_assert(sizeof(MERIQFASLReqEntrustOrderField) == 248,
              "size of MERIQFASLReqEntrustOrderField");

struct MERIQFASLReqQryAccountField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryAccountField& operator=(const MERIQFASLReqQryAccountField&);
};
static_assert(sizeof(MERIQFASLReqQryAccountField) == 28, "size of MERIQFASLReqQryAccountField");

struct MERIQFASLReqQryCapitalAccountField {
    // 7 × 8 = 56 bytes.
    long long data[7];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryCapitalAccountField& operator=(
        const MERIQFASLReqQryCapitalAccountField&);
};
static_assert(sizeof(MERIQFASLReqQryCapitalAccountField) == 56,
              "size of MERIQFASLReqQryCapitalAccountField");

struct MERIQFASLReqQryCentreFundAvlField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryCentreFundAvlField& operator=(
        const MERIQFASLReqQryCentreFundAvlField&);
};
static_assert(sizeof(MERIQFASLReqQryCentreFundAvlField) == 28,
              "size of MERIQFASLReqQryCentreFundAvlField");

struct MERIQFASLReqQryCrdtConChangeInfoField {
    // 21 × 4 = 84 bytes; 84 / 8 = 10.5.
    int data[21];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryCrdtConChangeInfoField& operator=(
        const MERIQFASLReqQryCrdtConChangeInfoField&);
};
static_assert(sizeof(MERIQFASLReqQryCrdtConChangeInfoField) == 84,
              "size of MERIQFASLReqQryCrdtConChangeInfoField");

struct MERIQFASLReqQryCrdtContractField {
    // 10 × 8 = 80 bytes.
    long long data[10];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryCrdtContractField& operator=(
        const MERIQFASLReqQryCrdtContractField&);
};
static_assert(sizeof(MERIQFASLReqQryCrdtContractField) == 80,
              "size of MERIQFASLReqQryCrdtContractField");

struct MERIQFASLReqQryCrdtFundsField {
    // 9 × 4 = 36 bytes.
    int data[9];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryCrdtFundsField& operator=(
        const MERIQFASLReqQryCrdtFundsField&);
};
static_assert(sizeof(MERIQFASLReqQryCrdtFundsField) == 36, "size of MERIQFASLReqQryCrdtFundsField");

struct MERIQFASLReqQryEntrustOrderField {
    // 27 × 8 = 216 bytes.
    long long data[27];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryEntrustOrderField& operator=(
        const MERIQFASLReqQryEntrustOrderField&);
};
static_assert(sizeof(MERIQFASLReqQryEntrustOrderField) == 216,
              "size of MERIQFASLReqQryEntrustOrderField");

struct MERIQFASLReqQryFreezeFundsDetailField {
    // 9 × 8 = 72 bytes.
    long long data[9];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryFreezeFundsDetailField& operator=(
        const MERIQFASLReqQryFreezeFundsDetailField&);
};
static_assert(sizeof(MERIQFASLReqQryFreezeFundsDetailField) == 72,
              "size of MERIQFASLReqQryFreezeFundsDetailField");

struct MERIQFASLReqQryFreezeStockDetailField {
    // 21 × 8 = 168 bytes, far larger than the 48-byte stock freeze-stock request.
    long long data[21];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryFreezeStockDetailField& operator=(
        const MERIQFASLReqQryFreezeStockDetailField&);
};
static_assert(sizeof(MERIQFASLReqQryFreezeStockDetailField) == 168,
              "size of MERIQFASLReqQryFreezeStockDetailField");

struct MERIQFASLReqQryGuaranteedContractField {
    // 5 × 8 = 40 bytes.
    long long data[5];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryGuaranteedContractField& operator=(
        const MERIQFASLReqQryGuaranteedContractField&);
};
static_assert(sizeof(MERIQFASLReqQryGuaranteedContractField) == 40,
              "size of MERIQFASLReqQryGuaranteedContractField");

struct MERIQFASLReqQryPlacingInterestsField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryPlacingInterestsField& operator=(
        const MERIQFASLReqQryPlacingInterestsField&);
};
static_assert(sizeof(MERIQFASLReqQryPlacingInterestsField) == 28,
              "size of MERIQFASLReqQryPlacingInterestsField");

struct MERIQFASLReqQryPositionField {
    // 19 × 4 = 76 bytes.
    int data[19];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryPositionField& operator=(
        const MERIQFASLReqQryPositionField&);
};
static_assert(sizeof(MERIQFASLReqQryPositionField) == 76, "size of MERIQFASLReqQryPositionField");

struct MERIQFASLReqQryRealTimeTradeField {
    // 12 × 8 = 96 bytes.
    long long data[12];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryRealTimeTradeField& operator=(
        const MERIQFASLReqQryRealTimeTradeField&);
};
static_assert(sizeof(MERIQFASLReqQryRealTimeTradeField) == 96,
              "size of MERIQFASLReqQryRealTimeTradeField");

struct MERIQFASLReqQrySerialTradeField {
    // 27 × 8 = 216 bytes.
    long long data[27];

    VELMOR_MD_API_EXPORT MERIQFASLReqQrySerialTradeField& operator=(
        const MERIQFASLReqQrySerialTradeField&);
};
static_assert(sizeof(MERIQFASLReqQrySerialTradeField) == 216,
              "size of MERIQFASLReqQrySerialTradeField");

struct MERIQFASLReqQryShareholderField {
    // 7 × 4 = 28 bytes.
    int data[7];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryShareholderField& operator=(
        const MERIQFASLReqQryShareholderField&);
};
static_assert(sizeof(MERIQFASLReqQryShareholderField) == 28,
              "size of MERIQFASLReqQryShareholderField");

struct MERIQFASLReqQryTradeTimeField {
    // 4 × 8 = 32 bytes.
    long long data[4];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryTradeTimeField& operator=(
        const MERIQFASLReqQryTradeTimeField&);
};
static_assert(sizeof(MERIQFASLReqQryTradeTimeField) == 32, "size of MERIQFASLReqQryTradeTimeField");

struct MERIQFASLReqQryTransferFundsDetailField {
    // 15 × 4 = 60 bytes.
    int data[15];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryTransferFundsDetailField& operator=(
        const MERIQFASLReqQryTransferFundsDetailField&);
};
static_assert(sizeof(MERIQFASLReqQryTransferFundsDetailField) == 60,
              "size of MERIQFASLReqQryTransferFundsDetailField");

struct MERIQFASLReqQryTransferStockDetailField {
    // 21 × 8 = 168 bytes.
    long long data[21];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryTransferStockDetailField& operator=(
        const MERIQFASLReqQryTransferStockDetailField&);
};
static_assert(sizeof(MERIQFASLReqQryTransferStockDetailField) == 168,
              "size of MERIQFASLReqQryTransferStockDetailField");

struct MERIQFASLReqQryTransferredContractField {
    // 5 × 8 = 40 bytes.
    long long data[5];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryTransferredContractField& operator=(
        const MERIQFASLReqQryTransferredContractField&);
};
static_assert(sizeof(MERIQFASLReqQryTransferredContractField) == 40,
              "size of MERIQFASLReqQryTransferredContractField");

struct MERIQFASLReqQryUnderlyingContractField {
    // 6 × 8 = 48 bytes.
    long long data[6];

    VELMOR_MD_API_EXPORT MERIQFASLReqQryUnderlyingContractField& operator=(
        const MERIQFASLReqQryUnderlyingContractField&);
};
static_assert(sizeof(MERIQFASLReqQryUnderlyingContractField) == 48,
              "size of MERIQFASLReqQryUnderlyingContractField");

struct MERIQFASLReqRepayStockTransferField {
    // 34 × 8 = 272 bytes.
    long long data[34];

    VELMOR_MD_API_EXPORT MERIQFASLReqRepayStockTransferField& operator=(
        const MERIQFASLReqRepayStockTransferField&);
};
static_assert(sizeof(MERIQFASLReqRepayStockTransferField) == 272,
              "size of MERIQFASLReqRepayStockTransferField");

struct MERIQFASLReqTransferCollateralField {
    // 31 × 8 = 248 bytes.
    long long data[31];

    VELMOR_MD_API_EXPORT MERIQFASLReqTransferCollateralField& operator=(
        const MERIQFASLReqTransferCollateralField&);
};
static_assert(sizeof(MERIQFASLReqTransferCollateralField) == 248,
              "size of MERIQFASLReqTransferCollateralField");

struct MERIQFASLReqTransferFundsField {
    // 134 × 8 = 1072 bytes.
    long long data[134];

    VELMOR_MD_API_EXPORT MERIQFASLReqTransferFundsField& operator=(
        const MERIQFASLReqTransferFundsField&);
};
static_assert(sizeof(MERIQFASLReqTransferFundsField) == 1072,
              "size of MERIQFASLReqTransferFundsField");

struct MERIQFASLReqTransferStockField {
    // 136 × 8 = 1088 bytes.
    long long data[136];

    VELMOR_MD_API_EXPORT MERIQFASLReqTransferStockField& operator=(
        const MERIQFASLReqTransferStockField&);
};
static_assert(sizeof(MERIQFASLReqTransferStockField) == 1088,
              "size of MERIQFASLReqTransferStockField");

struct MERIQFASLReqWithdrawOrderField {
    // 22 × 8 = 176 bytes.
    long long data[22];

    VELMOR_MD_API_EXPORT MERIQFASLReqWithdrawOrderField& operator=(
        const MERIQFASLReqWithdrawOrderField&);
};
static_assert(sizeof(MERIQFASLReqWithdrawOrderField) == 176,
              "size of MERIQFASLReqWithdrawOrderField");

struct MERIQFASLRspAbleFinInfoField {
    // 16 × 8 = 128 bytes.
    long long data[16];

    VELMOR_MD_API_EXPORT MERIQFASLRspAbleFinInfoField& operator=(
        const MERIQFASLRspAbleFinInfoField&);
};
static_assert(sizeof(MERIQFASLRspAbleFinInfoField) == 128, "size of MERIQFASLRspAbleFinInfoField");

struct MERIQFASLRspAbleSloInfoField {
    // 17 × 8 = 136 bytes.
    long long data[17];

    VELMOR_MD_API_EXPORT MERIQFASLRspAbleSloInfoField& operator=(
        const MERIQFASLRspAbleSloInfoField&);
};
static_assert(sizeof(MERIQFASLRspAbleSloInfoField) == 136, "size of MERIQFASLRspAbleSloInfoField");

struct MERIQFASLRspCalcAbleEntrustCrdtQtyField {
    // 9 × 4 = 36 bytes.
    int data[9];

    VELMOR_MD_API_EXPORT MERIQFASLRspCalcAbleEntrustCrdtQtyField& operator=(
        const MERIQFASLRspCalcAbleEntrustCrdtQtyField&);
};
static_assert(sizeof(MERIQFASLRspCalcAbleEntrustCrdtQtyField) == 36,
              "size of MERIQFASLRspCalcAbleEntrustCrdtQtyField");

struct MERIQFASLRspDesirableFundsOutField {
    // 6 × 8 = 48 bytes.
    long long data[6];

    VELMOR_MD_API_EXPORT MERIQFASLRspDesirableFundsOutField& operator=(
        const MERIQFASLRspDesirableFundsOutField&);
};
static_assert(sizeof(MERIQFASLRspDesirableFundsOutField) == 48,
              "size of MERIQFASLRspDesirableFundsOutField");

struct MERIQFASLRspDirectRepaymentField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQFASLRspDirectRepaymentField& operator=(
        const MERIQFASLRspDirectRepaymentField&);
};
static_assert(sizeof(MERIQFASLRspDirectRepaymentField) == 64,
              "size of MERIQFASLRspDirectRepaymentField");

struct MERIQFASLRspEntrustCrdtOrderField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQFASLRspEntrustCrdtOrderField& operator=(
        const MERIQFASLRspEntrustCrdtOrderField&);
};
static_assert(sizeof(MERIQFASLRspEntrustCrdtOrderField) == 64,
              "size of MERIQFASLRspEntrustCrdtOrderField");

struct MERIQFASLRspEntrustOrderField {
    // 13 × 8 = 104 bytes.
    long long data[13];

    VELMOR_MD_API_EXPORT MERIQFASLRspEntrustOrderField& operator=(
        const MERIQFASLRspEntrustOrderField&);
};
static_assert(sizeof(MERIQFASLRspEntrustOrderField) == 104,
              "size of MERIQFASLRspEntrustOrderField");

struct MERIQFASLRspQryAccountField {
    // 24 × 8 = 192 bytes.
    long long data[24];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryAccountField& operator=(const MERIQFASLRspQryAccountField&);
};
static_assert(sizeof(MERIQFASLRspQryAccountField) == 192, "size of MERIQFASLRspQryAccountField");

struct MERIQFASLRspQryCapitalAccountField {
    // 15 × 8 = 120 bytes.
    long long data[15];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryCapitalAccountField& operator=(
        const MERIQFASLRspQryCapitalAccountField&);
};
static_assert(sizeof(MERIQFASLRspQryCapitalAccountField) == 120,
              "size of MERIQFASLRspQryCapitalAccountField");

struct MERIQFASLRspQryCentreFundAvlField {
    // 12 × 8 = 96 bytes.
    long long data[12];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryCentreFundAvlField& operator=(
        const MERIQFASLRspQryCentreFundAvlField&);
};
static_assert(sizeof(MERIQFASLRspQryCentreFundAvlField) == 96,
              "size of MERIQFASLRspQryCentreFundAvlField");

struct MERIQFASLRspQryCrdtConChangeInfoField {
    // 159 × 8 = 1272 bytes.
    long long data[159];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryCrdtConChangeInfoField& operator=(
        const MERIQFASLRspQryCrdtConChangeInfoField&);
};
static_assert(sizeof(MERIQFASLRspQryCrdtConChangeInfoField) == 1272,
              "size of MERIQFASLRspQryCrdtConChangeInfoField");

struct MERIQFASLRspQryCrdtContractField {
    // 71 × 8 = 568 bytes.
    long long data[71];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryCrdtContractField& operator=(
        const MERIQFASLRspQryCrdtContractField&);
};
static_assert(sizeof(MERIQFASLRspQryCrdtContractField) == 568,
              "size of MERIQFASLRspQryCrdtContractField");

struct MERIQFASLRspQryCrdtFundsField {
    // 46 × 8 = 368 bytes.
    long long data[46];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryCrdtFundsField& operator=(
        const MERIQFASLRspQryCrdtFundsField&);
};
static_assert(sizeof(MERIQFASLRspQryCrdtFundsField) == 368,
              "size of MERIQFASLRspQryCrdtFundsField");

struct MERIQFASLRspQryEntrustOrderField {
    // 177 × 8 = 1416 bytes.
    long long data[177];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryEntrustOrderField& operator=(
        const MERIQFASLRspQryEntrustOrderField&);
};
static_assert(sizeof(MERIQFASLRspQryEntrustOrderField) == 1416,
              "size of MERIQFASLRspQryEntrustOrderField");

struct MERIQFASLRspQryFreezeFundsDetailField {
    // 137 × 8 = 1096 bytes.
    long long data[137];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryFreezeFundsDetailField& operator=(
        const MERIQFASLRspQryFreezeFundsDetailField&);
};
static_assert(sizeof(MERIQFASLRspQryFreezeFundsDetailField) == 1096,
              "size of MERIQFASLRspQryFreezeFundsDetailField");

struct MERIQFASLRspQryFreezeStockDetailField {
    // 11 × 8 = 88 bytes.
    long long data[11];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryFreezeStockDetailField& operator=(
        const MERIQFASLRspQryFreezeStockDetailField&);
};
static_assert(sizeof(MERIQFASLRspQryFreezeStockDetailField) == 88,
              "size of MERIQFASLRspQryFreezeStockDetailField");

struct MERIQFASLRspQryGuaranteedContractField {
    // 7 × 8 = 56 bytes.
    long long data[7];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryGuaranteedContractField& operator=(
        const MERIQFASLRspQryGuaranteedContractField&);
};
static_assert(sizeof(MERIQFASLRspQryGuaranteedContractField) == 56,
              "size of MERIQFASLRspQryGuaranteedContractField");

struct MERIQFASLRspQryPlacingInterestsField {
    // 13 × 4 = 52 bytes.
    int data[13];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryPlacingInterestsField& operator=(
        const MERIQFASLRspQryPlacingInterestsField&);
};
static_assert(sizeof(MERIQFASLRspQryPlacingInterestsField) == 52,
              "size of MERIQFASLRspQryPlacingInterestsField");

struct MERIQFASLRspQryPositionField {
    // 41 × 8 = 328 bytes.
    long long data[41];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryPositionField& operator=(
        const MERIQFASLRspQryPositionField&);
};
static_assert(sizeof(MERIQFASLRspQryPositionField) == 328, "size of MERIQFASLRspQryPositionField");

struct MERIQFASLRspQryRealTimeTradeField {
    // 21 × 8 = 168 bytes.
    long long data[21];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryRealTimeTradeField& operator=(
        const MERIQFASLRspQryRealTimeTradeField&);
};
static_assert(sizeof(MERIQFASLRspQryRealTimeTradeField) == 168,
              "size of MERIQFASLRspQryRealTimeTradeField");

struct MERIQFASLRspQrySerialTradeField {
    // 42 × 8 = 336 bytes.
    long long data[42];

    VELMOR_MD_API_EXPORT MERIQFASLRspQrySerialTradeField& operator=(
        const MERIQFASLRspQrySerialTradeField&);
};
static_assert(sizeof(MERIQFASLRspQrySerialTradeField) == 336,
              "size of MERIQFASLRspQrySerialTradeField");

struct MERIQFASLRspQryShareholderField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryShareholderField& operator=(
        const MERIQFASLRspQryShareholderField&);
};
static_assert(sizeof(MERIQFASLRspQryShareholderField) == 64,
              "size of MERIQFASLRspQryShareholderField");

struct MERIQFASLRspQryTradeTimeField {
    // 7 × 8 = 56 bytes.
    long long data[7];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryTradeTimeField& operator=(
        const MERIQFASLRspQryTradeTimeField&);
};
static_assert(sizeof(MERIQFASLRspQryTradeTimeField) == 56, "size of MERIQFASLRspQryTradeTimeField");

struct MERIQFASLRspQryTransferFundsDetailField {
    // 144 × 8 = 1152 bytes.
    long long data[144];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryTransferFundsDetailField& operator=(
        const MERIQFASLRspQryTransferFundsDetailField&);
};
static_assert(sizeof(MERIQFASLRspQryTransferFundsDetailField) == 1152,
              "size of MERIQFASLRspQryTransferFundsDetailField");

struct MERIQFASLRspQryTransferStockDetailField {
    // 149 × 8 = 1192 bytes.
    long long data[149];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryTransferStockDetailField& operator=(
        const MERIQFASLRspQryTransferStockDetailField&);
};
static_assert(sizeof(MERIQFASLRspQryTransferStockDetailField) == 1192,
              "size of MERIQFASLRspQryTransferStockDetailField");

struct MERIQFASLRspQryTransferredContractField {
    // 8 × 8 = 64 bytes.
    long long data[8];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryTransferredContractField& operator=(
        const MERIQFASLRspQryTransferredContractField&);
};
static_assert(sizeof(MERIQFASLRspQryTransferredContractField) == 64,
              "size of MERIQFASLRspQryTransferredContractField");

struct MERIQFASLRspQryUnderlyingContractField {
    // 24 × 8 = 192 bytes.
    long long data[24];

    VELMOR_MD_API_EXPORT MERIQFASLRspQryUnderlyingContractField& operator=(
        const MERIQFASLRspQryUnderlyingContractField&);
};
static_assert(sizeof(MERIQFASLRspQryUnderlyingContractField) == 192,
              "size of MERIQFASLRspQryUnderlyingContractField");

struct MERIQFASLRspRepayStockTransferField {
    // 13 × 4 = 52 bytes.
    int data[13];

    VELMOR_MD_API_EXPORT MERIQFASLRspRepayStockTransferField& operator=(
        const MERIQFASLRspRepayStockTransferField&);
};
static_assert(sizeof(MERIQFASLRspRepayStockTransferField) == 52,
              "size of MERIQFASLRspRepayStockTransferField");

struct MERIQFASLRspTransferCollateralField {
    // 269 × 4 = 1076 bytes; 1076 / 8 = 134.5.
    int data[269];

    VELMOR_MD_API_EXPORT MERIQFASLRspTransferCollateralField& operator=(
        const MERIQFASLRspTransferCollateralField&);
};
static_assert(sizeof(MERIQFASLRspTransferCollateralField) == 1076,
              "size of MERIQFASLRspTransferCollateralField");

struct MERIQFASLRspTransferFundsField {
    // 7 × 8 = 56 bytes.
    long long data[7];

    VELMOR_MD_API_EXPORT MERIQFASLRspTransferFundsField& operator=(
        const MERIQFASLRspTransferFundsField&);
};
static_assert(sizeof(MERIQFASLRspTransferFundsField) == 56,
              "size of MERIQFASLRspTransferFundsField");

struct MERIQFASLRspTransferStockField {
    // 132 × 8 = 1056 bytes.
    long long data[132];

    VELMOR_MD_API_EXPORT MERIQFASLRspTransferStockField& operator=(
        const MERIQFASLRspTransferStockField&);
};
static_assert(sizeof(MERIQFASLRspTransferStockField) == 1056,
              "size of MERIQFASLRspTransferStockField");

struct MERIQFASLRspWithdrawOrderField {
    // 13 × 4 = 52 bytes.
    int data[13];

    VELMOR_MD_API_EXPORT MERIQFASLRspWithdrawOrderField& operator=(
        const MERIQFASLRspWithdrawOrderField&);
};
static_assert(sizeof(MERIQFASLRspWithdrawOrderField) == 52,
              "size of MERIQFASLRspWithdrawOrderField");

// ---- Margin trading: pushed returns (4) ----

struct MERIQFaslEntrustOrderRtnField {
    // 146 × 8 = 1168 bytes.
    long long data[146];

    VELMOR_MD_API_EXPORT MERIQFaslEntrustOrderRtnField& operator=(
        const MERIQFaslEntrustOrderRtnField&);
};
static_assert(sizeof(MERIQFaslEntrustOrderRtnField) == 1168,
              "size of MERIQFaslEntrustOrderRtnField");

struct MERIQFaslLiabilitiesRtnField {
    // 156 × 8 = 1248 bytes.
    long long data[156];

    VELMOR_MD_API_EXPORT MERIQFaslLiabilitiesRtnField& operator=(
        const MERIQFaslLiabilitiesRtnField&);
};
static_assert(sizeof(MERIQFaslLiabilitiesRtnField) == 1248, "size of MERIQFaslLiabilitiesRtnField");

struct MERIQFaslTradeRtnField {
    // 150 × 8 = 1200 bytes.
    long long data[150];

    VELMOR_MD_API_EXPORT MERIQFaslTradeRtnField& operator=(const MERIQFaslTradeRtnField&);
};
static_assert(sizeof(MERIQFaslTradeRtnField) == 1200, "size of MERIQFaslTradeRtnField");

struct MERIQFaslWithdrawOrderRtnField {
    // 142 × 8 = 1136 bytes.
    long long data[142];

    VELMOR_MD_API_EXPORT MERIQFaslWithdrawOrderRtnField& operator=(
        const MERIQFaslWithdrawOrderRtnField&);
};
static_assert(sizeof(MERIQFaslWithdrawOrderRtnField) == 1136,
              "size of MERIQFaslWithdrawOrderRtnField");

// ---- Terminal information (1) ----

struct MERIQTerminalInfoField {
    // 329 × 8 = 2632 bytes, the largest record in the header.
    long long data[329];

    // As with every record here, assigning from a temporary falls back to this exported copy
    // assignment, because no move assignment is implicitly declared alongside it.
    VELMOR_MD_API_EXPORT MERIQTerminalInfoField& operator=(const MERIQTerminalInfoField&);
};
// At 2632 bytes, an array of ten of these occupies 26320 bytes, since a record's size is always a
// multiple of its alignment and array elements sit back to back.
static_assert(sizeof(MERIQTerminalInfoField) == 2632, "size of MERIQTerminalInfoField");

#endif  // VELMOR_MERIQ_TRADE_RECORDS_H_
