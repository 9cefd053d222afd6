/*
 * Parses each message into one static QuickFIX object reused across calls, returning a field's
 * length.
 */
#include "quickfix_yardstick.h"

#include <quickfix/Message.h>

namespace qfix_yardstick {

size_t ParseAndGet(const std::string& message, int tag) {
    static FIX::Message parsed;
    parsed.setString(message, false);
    if (!parsed.isSetField(tag)) return 0;
    return parsed.getField(tag).size();
}

}  // namespace qfix_yardstick
