// InstrumentKind: stocks or options, the two kinds of instrument the quote
// server serves. The number of a kind is what the wire carries (tag 1332 of
// the quote-information query) and what the logs print.
#pragma once

#include <cstdint>

#include "md/md_layer.h"

namespace velmor {

enum class InstrumentKind : int8_t {
    kNone = -1,  // a decoded record before the feed names its kind
    kStock = 0,
    kOption = 1,
};

// The kind's number on the wire and in the logs.
constexpr int KindNumber(InstrumentKind kind) { return static_cast<int>(kind); }

}  // namespace velmor
