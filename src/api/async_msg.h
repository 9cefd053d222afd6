// AsyncMsg: one message for the "async_msg_proc" worker, typed by what it
// carries: the connection result, or a response of one kind with its error
// record. Each message owns its records; the application gets pointers to
// them for the duration of its callback, and they are freed with the message
// after the callback has returned (or unhandled, when the worker stops).
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "VelmorMdApi/meriq_md_records.h"
#include "account/login.h"
#include "api/api_layer.h"
#include "md/instrument_kind.h"

namespace velmor {

// OnFrontConnected, or OnFrontDisconnected(code) when lost.
struct ConnectMsg {
    bool lost = false;
    int32_t code = 0;
};

// A login or logout answer: the response, or the error record (either may be
// null).
struct LoginMsg {
    LoginKind kind = LoginKind::kStock;
    std::unique_ptr<MERIQSECRspUserLoginField> rsp;
    std::unique_ptr<MERIQSECRspInfoField> info;
};
struct LogoutMsg {
    LoginKind kind = LoginKind::kStock;
    std::unique_ptr<MERIQSECRspUserLogoutField> rsp;
    std::unique_ptr<MERIQSECRspInfoField> info;
};

// One answer row of the available-quote query (or its error).
struct QuotQryMsg {
    InstrumentKind kind = InstrumentKind::kStock;
    bool is_last = true;
    std::unique_ptr<MERIQRspQuotQryField> rsp;
    std::unique_ptr<MERIQSECRspInfoField> info;
};

// The answer of one subscribed or unsubscribed instrument (or an error).
struct SubMsg {
    InstrumentKind kind = InstrumentKind::kStock;
    bool unsubscribe = false;
    std::unique_ptr<MERIQSECSpecificInstrumentField> rsp;
    std::unique_ptr<MERIQSECRspInfoField> info;
};

using AsyncMsg = std::variant<ConnectMsg, LoginMsg, LogoutMsg, QuotQryMsg, SubMsg>;

// The number a message's log line names it by ("HandleAsyncMsg:<n> ...").
enum AsyncMsgLogNumber : unsigned {
    kLogStockQuotQry = 3,
    kLogOptionQuotQry = 4,
    kLogStockSub = 5,
    kLogOptionSub = 6,
    kLogStockUnsub = 7,
    kLogOptionUnsub = 8,
};
inline unsigned LogNumber(const QuotQryMsg& m) {
    return m.kind == InstrumentKind::kOption ? kLogOptionQuotQry : kLogStockQuotQry;
}
inline unsigned LogNumber(const SubMsg& m) {
    const bool option = m.kind == InstrumentKind::kOption;
    if (m.unsubscribe) return option ? kLogOptionUnsub : kLogStockUnsub;
    return option ? kLogOptionSub : kLogStockSub;
}

}  // namespace velmor
