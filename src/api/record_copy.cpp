// Exported copy assignments of the record family and the special members of the data-less
// API base class.
//
// Every record's assignment copies the whole record byte for byte, padding and the bytes after
// a text's terminating zero included, and returns the destination. All assignments share one
// routine; self-assignment leaves the record as it is.
#include <cstring>

#include "VelmorMdApi/velmor_md_api.h"

namespace {

// Works for any Record by copying its object representation, so it is correct only while a record
// holds plain data. A member with its own copy behaviour, such as a std::string or an owning
// pointer, would be duplicated as raw bytes. The casts to void* hand memcpy the record as untyped
// memory.
template <typename Record>
Record& CopyRecord(Record& dst, const Record& src) {
    // The address test is required, not just a shortcut: memcpy needs source and destination not
    // to overlap, and in a self-assignment they are the same bytes.
    if (&dst != &src) {
        // sizeof(Record) is fixed for each instantiation, so a field added to a record is copied
        // with no change here.
        std::memcpy(static_cast<void*>(&dst), static_cast<const void*>(&src), sizeof(Record));
    }
    // Returning the destination lets assignments chain, as in a = b = c, the same as a defaulted
    // operator= would.
    return dst;
}

}  // namespace

// The 214 records of the family.
#define VELMOR_RECORD_FAMILY(X)                        \
    X(MERIQFASLReqAbleFinInfoField)                    \
    X(MERIQFASLReqAbleSloInfoField)                    \
    X(MERIQFASLReqCalcAbleEntrustCrdtQtyField)         \
    X(MERIQFASLReqDesirableFundsOutField)              \
    X(MERIQFASLReqDirectRepaymentField)                \
    X(MERIQFASLReqEntrustCrdtOrderField)               \
    X(MERIQFASLReqEntrustOrderField)                   \
    X(MERIQFASLReqQryAccountField)                     \
    X(MERIQFASLReqQryCapitalAccountField)              \
    X(MERIQFASLReqQryCentreFundAvlField)               \
    X(MERIQFASLReqQryCrdtConChangeInfoField)           \
    X(MERIQFASLReqQryCrdtContractField)                \
    X(MERIQFASLReqQryCrdtFundsField)                   \
    X(MERIQFASLReqQryEntrustOrderField)                \
    X(MERIQFASLReqQryFreezeFundsDetailField)           \
    X(MERIQFASLReqQryFreezeStockDetailField)           \
    X(MERIQFASLReqQryGuaranteedContractField)          \
    X(MERIQFASLReqQryPlacingInterestsField)            \
    X(MERIQFASLReqQryPositionField)                    \
    X(MERIQFASLReqQryRealTimeTradeField)               \
    X(MERIQFASLReqQrySerialTradeField)                 \
    X(MERIQFASLReqQryShareholderField)                 \
    X(MERIQFASLReqQryTradeTimeField)                   \
    X(MERIQFASLReqQryTransferFundsDetailField)         \
    X(MERIQFASLReqQryTransferStockDetailField)         \
    X(MERIQFASLReqQryTransferredContractField)         \
    X(MERIQFASLReqQryUnderlyingContractField)          \
    X(MERIQFASLReqRepayStockTransferField)             \
    X(MERIQFASLReqTransferCollateralField)             \
    X(MERIQFASLReqTransferFundsField)                  \
    X(MERIQFASLReqTransferStockField)                  \
    X(MERIQFASLReqWithdrawOrderField)                  \
    X(MERIQFASLRspAbleFinInfoField)                    \
    X(MERIQFASLRspAbleSloInfoField)                    \
    X(MERIQFASLRspCalcAbleEntrustCrdtQtyField)         \
    X(MERIQFASLRspDesirableFundsOutField)              \
    X(MERIQFASLRspDirectRepaymentField)                \
    X(MERIQFASLRspEntrustCrdtOrderField)               \
    X(MERIQFASLRspEntrustOrderField)                   \
    X(MERIQFASLRspQryAccountField)                     \
    X(MERIQFASLRspQryCapitalAccountField)              \
    X(MERIQFASLRspQryCentreFundAvlField)               \
    X(MERIQFASLRspQryCrdtConChangeInfoField)           \
    X(MERIQFASLRspQryCrdtContractField)                \
    X(MERIQFASLRspQryCrdtFundsField)                   \
    X(MERIQFASLRspQryEntrustOrderField)                \
    X(MERIQFASLRspQryFreezeFundsDetailField)           \
    X(MERIQFASLRspQryFreezeStockDetailField)           \
    X(MERIQFASLRspQryGuaranteedContractField)          \
    X(MERIQFASLRspQryPlacingInterestsField)            \
    X(MERIQFASLRspQryPositionField)                    \
    X(MERIQFASLRspQryRealTimeTradeField)               \
    X(MERIQFASLRspQrySerialTradeField)                 \
    X(MERIQFASLRspQryShareholderField)                 \
    X(MERIQFASLRspQryTradeTimeField)                   \
    X(MERIQFASLRspQryTransferFundsDetailField)         \
    X(MERIQFASLRspQryTransferStockDetailField)         \
    X(MERIQFASLRspQryTransferredContractField)         \
    X(MERIQFASLRspQryUnderlyingContractField)          \
    X(MERIQFASLRspRepayStockTransferField)             \
    X(MERIQFASLRspTransferCollateralField)             \
    X(MERIQFASLRspTransferFundsField)                  \
    X(MERIQFASLRspTransferStockField)                  \
    X(MERIQFASLRspWithdrawOrderField)                  \
    X(MERIQFaslEntrustOrderRtnField)                   \
    X(MERIQFaslLiabilitiesRtnField)                    \
    X(MERIQFaslTradeRtnField)                          \
    X(MERIQFaslWithdrawOrderRtnField)                  \
    X(MERIQReqQuotQryField)                            \
    X(MERIQRspQuotQryField)                            \
    X(MERIQSECAuthenticationField)                     \
    X(MERIQSECReqMDPasswordUpdateField)                \
    X(MERIQSECReqPasswordUpdateField)                  \
    X(MERIQSECReqUserLoginField)                       \
    X(MERIQSECReqUserLogoutField)                      \
    X(MERIQSECReqWithdrawOrderField)                   \
    X(MERIQSECRspInfoField)                            \
    X(MERIQSECRspMDPasswordUpdateField)                \
    X(MERIQSECRspNoticeField)                          \
    X(MERIQSECRspPasswordUpdateField)                  \
    X(MERIQSECRspUserLoginField)                       \
    X(MERIQSECRspUserLogoutField)                      \
    X(MERIQSECRspWithdrawOrderField)                   \
    X(MERIQSECSpecificInstrumentField)                 \
    X(MERIQSOPDepthMarketDataField)                    \
    X(MERIQSOPEntrustOrderRtnField)                    \
    X(MERIQSOPReqCalcAbleEntrustQtyField)              \
    X(MERIQSOPReqEntrustOrderField)                    \
    X(MERIQSOPReqExecuteOrderField)                    \
    X(MERIQSOPReqGroupExecuteOrderField)               \
    X(MERIQSOPReqGroupSplitField)                      \
    X(MERIQSOPReqLockOUnLockStockField)                \
    X(MERIQSOPReqQryAbleLockStockField)                \
    X(MERIQSOPReqQryAccountField)                      \
    X(MERIQSOPReqQryCapitalAccountField)               \
    X(MERIQSOPReqQryCollateralPositionField)           \
    X(MERIQSOPReqQryCommissionField)                   \
    X(MERIQSOPReqQryContactField)                      \
    X(MERIQSOPReqQryContractObjectField)               \
    X(MERIQSOPReqQryDepositField)                      \
    X(MERIQSOPReqQryEntrustOrderField)                 \
    X(MERIQSOPReqQryExchangeInfoField)                 \
    X(MERIQSOPReqQryExecAssiInfoField)                 \
    X(MERIQSOPReqQryGroupPositionField)                \
    X(MERIQSOPReqQryPositionField)                     \
    X(MERIQSOPReqQrySerialTradeField)                  \
    X(MERIQSOPReqQryShareholderField)                  \
    X(MERIQSOPReqQryTradeTimeField)                    \
    X(MERIQSOPReqQuoteEntrustOrderField)               \
    X(MERIQSOPRspCalcAbleEntrustQtyField)              \
    X(MERIQSOPRspEntrustOrderField)                    \
    X(MERIQSOPRspExecuteOrderField)                    \
    X(MERIQSOPRspGroupExecuteOrderField)               \
    X(MERIQSOPRspLockOUnLockStockField)                \
    X(MERIQSOPRspQryAbleLockStockField)                \
    X(MERIQSOPRspQryAccountField)                      \
    X(MERIQSOPRspQryCapitalAccountField)               \
    X(MERIQSOPRspQryCollateralPositionField)           \
    X(MERIQSOPRspQryCommissionField)                   \
    X(MERIQSOPRspQryContactField)                      \
    X(MERIQSOPRspQryContractObjectField)               \
    X(MERIQSOPRspQryDepositField)                      \
    X(MERIQSOPRspQryEntrustOrderField)                 \
    X(MERIQSOPRspQryExchangeInfoField)                 \
    X(MERIQSOPRspQryExecAssiInfoField)                 \
    X(MERIQSOPRspQryGroupPositionField)                \
    X(MERIQSOPRspQryPositionField)                     \
    X(MERIQSOPRspQrySerialTradeField)                  \
    X(MERIQSOPRspQryShareholderField)                  \
    X(MERIQSOPRspQryTradeTimeField)                    \
    X(MERIQSOPRspQuoteEntrustOrderField)               \
    X(MERIQSOPSpecificDataField)                       \
    X(MERIQSOPTradeRtnField)                           \
    X(MERIQSOPWithdrawOrderRtnField)                   \
    X(MERIQSharedDataField)                            \
    X(MERIQStaticDataField)                            \
    X(MERIQStockDepthMarketDataField)                  \
    X(MERIQStockEntrustOrderRtnField)                  \
    X(MERIQStockReqAfterHoursPriceOrderField)          \
    X(MERIQStockReqBondInOutStockOrderField)           \
    X(MERIQStockReqBondRepurchaseOrderField)           \
    X(MERIQStockReqCalcAbleAfterHoursPriceQtyField)    \
    X(MERIQStockReqCalcAbleBondRepurchaseQtyField)     \
    X(MERIQStockReqCalcAbleEntrustQtyField)            \
    X(MERIQStockReqCalcAbleIssueBusinessQtyField)      \
    X(MERIQStockReqCalcAbleNonTradingBusinessQtyField) \
    X(MERIQStockReqCalcAblePurchaseETFBasketQtyField)  \
    X(MERIQStockReqCalcAblePurchaseETFQtyField)        \
    X(MERIQStockReqCalcAblePurchaseLOFQtyField)        \
    X(MERIQStockReqCalcAbleSHMutualFundQtyField)       \
    X(MERIQStockReqETFBasketOrderField)                \
    X(MERIQStockReqETFEntrustOrderField)               \
    X(MERIQStockReqEntrustBatchOrderField)             \
    X(MERIQStockReqEntrustOrderField)                  \
    X(MERIQStockReqIssueBusinessOrderField)            \
    X(MERIQStockReqLOFEntrustOrderField)               \
    X(MERIQStockReqNonTradingBusinessOrderField)       \
    X(MERIQStockReqQryAccountField)                    \
    X(MERIQStockReqQryCapitalAccountField)             \
    X(MERIQStockReqQryEntrustOrderField)               \
    X(MERIQStockReqQryFreezeFundsDetailField)          \
    X(MERIQStockReqQryFreezeStockDetailField)          \
    X(MERIQStockReqQryPositionField)                   \
    X(MERIQStockReqQryRealTimeTradeField)              \
    X(MERIQStockReqQrySerialTradeField)                \
    X(MERIQStockReqQryShareholderField)                \
    X(MERIQStockReqQryStockField)                      \
    X(MERIQStockReqQryStockStaticField)                \
    X(MERIQStockReqQryTradeTimeField)                  \
    X(MERIQStockReqQryTransferFundsDetailField)        \
    X(MERIQStockReqQryTransferStockDetailField)        \
    X(MERIQStockReqSHMutualFundOrderField)             \
    X(MERIQStockReqTransferFundsField)                 \
    X(MERIQStockReqWithdrawBatchOrderField)            \
    X(MERIQStockRspAfterHoursPriceOrderField)          \
    X(MERIQStockRspBondInOutStockOrderField)           \
    X(MERIQStockRspBondRepurchaseOrderField)           \
    X(MERIQStockRspCalcAbleAfterHoursPriceQtyField)    \
    X(MERIQStockRspCalcAbleBondRepurchaseQtyField)     \
    X(MERIQStockRspCalcAbleEntrustQtyField)            \
    X(MERIQStockRspCalcAbleIssueBusinessQtyField)      \
    X(MERIQStockRspCalcAbleNonTradingBusinessQtyField) \
    X(MERIQStockRspCalcAblePurchaseETFBasketQtyField)  \
    X(MERIQStockRspCalcAblePurchaseETFQtyField)        \
    X(MERIQStockRspCalcAblePurchaseLOFQtyField)        \
    X(MERIQStockRspCalcAbleSHMutualFundQtyField)       \
    X(MERIQStockRspETFBasketOrderField)                \
    X(MERIQStockRspETFEntrustOrderField)               \
    X(MERIQStockRspEntrustBatchOrderField)             \
    X(MERIQStockRspEntrustOrderField)                  \
    X(MERIQStockRspIssueBusinessOrderField)            \
    X(MERIQStockRspLOFEntrustOrderField)               \
    X(MERIQStockRspNonTradingBusinessOrderField)       \
    X(MERIQStockRspQryAccountField)                    \
    X(MERIQStockRspQryCapitalAccountField)             \
    X(MERIQStockRspQryEntrustOrderField)               \
    X(MERIQStockRspQryFreezeFundsDetailField)          \
    X(MERIQStockRspQryFreezeStockDetailField)          \
    X(MERIQStockRspQryPositionField)                   \
    X(MERIQStockRspQryRealTimeTradeField)              \
    X(MERIQStockRspQrySerialTradeField)                \
    X(MERIQStockRspQryShareholderField)                \
    X(MERIQStockRspQryStockField)                      \
    X(MERIQStockRspQryStockStaticField)                \
    X(MERIQStockRspQryTradeTimeField)                  \
    X(MERIQStockRspQryTransferFundsDetailField)        \
    X(MERIQStockRspQryTransferStockDetailField)        \
    X(MERIQStockRspSHMutualFundOrderField)             \
    X(MERIQStockRspTransferFundsField)                 \
    X(MERIQStockRspWithdrawBatchOrderField)            \
    X(MERIQStockSpecificDataField)                     \
    X(MERIQStockTradeRtnField)                         \
    X(MERIQStockWithdrawOrderRtnField)                 \
    X(MERIQTerminalInfoField)

// Defines one out-of-line copy assignment per record name. X(MERIQSECRspInfoField) becomes
// MERIQSECRspInfoField& MERIQSECRspInfoField::operator=(const MERIQSECRspInfoField& other),
// returning CopyRecord(*this, other). Each named record must declare that operator in its header,
// or the definition does not compile.
#define VELMOR_DEFINE_RECORD_COPY(T) \
    T& T::operator=(const T& other) { return CopyRecord(*this, other); }
// Applying the family list to the macro emits one definition per listed name. A name listed twice
// would define the operator twice and fail to build. To add a record, add one X line to the list
// and declare operator= in the record. The helper macro is undefined at once so it goes no
// further.
VELMOR_RECORD_FAMILY(VELMOR_DEFINE_RECORD_COPY)
#undef VELMOR_DEFINE_RECORD_COPY

// MERIQSECMdApi has no data; its special members exist so that derived classes in and outside
// the library share one exported definition (and the class's vtable is emitted here).
MERIQSECMdApi::MERIQSECMdApi() {}
// The parameter is ignored because there is nothing to copy; derived classes that copy their base
// run this constructor.
MERIQSECMdApi::MERIQSECMdApi(const MERIQSECMdApi& /*other*/) {}
// Nothing is copied; returning *this keeps the usual result of an assignment.
MERIQSECMdApi& MERIQSECMdApi::operator=(const MERIQSECMdApi& /*other*/) { return *this; }
// Empty: with no data there is nothing to release, and a derived object's own destructor runs
// before this one.
MERIQSECMdApi::~MERIQSECMdApi() {}
