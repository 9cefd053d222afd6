// Direct scan of a text body for one tag, without building a tag table:
// the receive path uses it to route a push by its subscription id.
#pragma once

#include <cstdint>

namespace qzbaselib {

// Walks body[0, size) as tag=value items separated by SOH and returns a
// pointer to the value of the first item whose tag is `tag` (inside the
// body; *length receives its length), or null. Raw data is stepped over
// using the preceding tag 95; the scan stops (null) when tag 96 comes
// without a usable length, runs past the end or is not followed by SOH. An
// "=" with no tag text before it stops the scan with an error log line.
// Never reads outside the body. Any thread; no state.
const char* Qz_GetData(const char* body, int64_t size, int tag, int64_t* length);

}  // namespace qzbaselib
