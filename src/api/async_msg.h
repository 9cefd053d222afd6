// async_msg_t: one message for the "async_msg_proc" worker: a connection
// result, or a response with its error record. The payload holds exactly two
// pointers, the response record and the MERIQSECRspInfoField record (either
// may be null); both are heap objects owned by the message and freed by the
// dispatcher after the callback returns.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/api_layer.h"

namespace velmor {

enum AsyncMsgKind : uint8_t {
    ASYNC_MSG_CONNECT = 0,
    ASYNC_MSG_LOGIN = 1,
    ASYNC_MSG_LOGOUT = 2,
    ASYNC_MSG_STOCK_QUOT = 3,
    ASYNC_MSG_SOP_QUOT = 4,
    ASYNC_MSG_STOCK_SUB = 5,
    ASYNC_MSG_SOP_SUB = 6,
    ASYNC_MSG_STOCK_UNSUB = 7,
    ASYNC_MSG_SOP_UNSUB = 8,
};

struct async_msg_t {
    uint8_t kind = 0;
    uint8_t sub_kind = 0;
    int32_t code = 0;
    // Deleters of the two payload records, set by whoever fills them (the
    // records have different types).
    std::vector<void*> payload;
    std::vector<void (*)(void*)> deleters;

    async_msg_t() = default;
    async_msg_t(const async_msg_t&) = delete;
    async_msg_t& operator=(const async_msg_t&) = delete;

    ~async_msg_t() {
        for (size_t i = 0; i < payload.size(); ++i) {
            if (payload[i] != nullptr && i < deleters.size() && deleters[i] != nullptr) {
                deleters[i](payload[i]);
            }
        }
    }
};

using AsyncMsgPtr = std::shared_ptr<async_msg_t>;

// Deleter for a payload record of type R.
template <class R>
void DeleteRecord(void* p) {
    delete static_cast<R*>(p);
}

}  // namespace velmor
