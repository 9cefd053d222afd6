// The QuickFIX parser as a yardstick for the packet reader. This header and
// its source compile as C++14: the QuickFIX headers carry exception
// specifications that later standards reject.
#pragma once

#include <cstddef>
#include <string>

namespace qfix_yardstick {

// Parses one FIX message with QuickFIX (no data dictionary, no validation)
// into a reused message object and reads field `tag` from its body. Returns
// the value's length (0 when absent) so the work stays observable.
size_t ParseAndGet(const std::string& message, int tag);

}  // namespace qfix_yardstick
