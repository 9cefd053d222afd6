/*
 * Finds one tag's value in a SOH-separated tag=value body by walking the items in order, without
 * building an index. Tags are read by a digit fast path, or else by finding "=" and parsing the
 * text before it. A length item's value is remembered so that a later raw-data item, whose bytes
 * may hold SOH, is skipped by count.
 */
#include "packet_scan.h"

#include <cstring>

#include "../runtime/qz_log.h"
#include "packet_out.h"
#include "packet_text.h"

namespace qzbaselib {

const char* Qz_GetData(const char* body, int64_t size, int tag, int64_t* length) {
    if (length != nullptr) *length = 0;
    if (body == nullptr || size <= 0) return nullptr;
    const char* p = body;
    const char* const end = body + size;
    int64_t raw_len = -1;
    while (p < end) {
        // The tag: plain digits straight up to "=" in the common case.
        const char* q = p;
        int64_t t = 0;
        // At most nine digits are taken, so t always fits an int; "35=D" stops at "=" with t 35,
        // while a tag such as " 35" falls to the slower path below.
        while (q < end && *q >= '0' && *q <= '9' && q - p < 9) {
            t = t * 10 + (*q - '0');
            ++q;
        }
        const char* eq;
        int item_tag;
        if (q < end && *q == '=' && q != p) {
            eq = q;
            item_tag = static_cast<int>(t);
        } else {
            eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
            if (eq == nullptr) return nullptr;
            item_tag = ParseInt32(p, static_cast<size_t>(eq - p));
        }
        // Only an empty tag lands here, since the fast path already requires q != p.
        if (eq == p) {
            QZLOG(QZLOG_ERROR, 0,
                  "fixapi get item fail. pfunc is null. func:{1}, size:{2}, data:{3}, begin:{4}.",
                  tag, static_cast<long long>(size), PrintableBody(body, static_cast<size_t>(size)),
                  PrintableBody(p, static_cast<size_t>(end - p)));
            return nullptr;
        }
        const char* value = eq + 1;

        if (item_tag == FID_SYS_RAWDATA) {
            // Step over the raw bytes; they may hold SOH and "=".
            if (raw_len < 0 || raw_len >= end - value || value[raw_len] != kSoh) return nullptr;
            if (item_tag == tag) {
                if (length != nullptr) *length = raw_len;
                return value;
            }
            p = value + raw_len + 1;
            continue;
        }

        const char* soh =
            static_cast<const char*>(std::memchr(value, kSoh, static_cast<size_t>(end - value)));
        // The last item may run to the body's end without a SOH.
        const char* value_end = soh != nullptr ? soh : end;
        if (item_tag == tag) {
            if (length != nullptr) *length = value_end - value;
            return value;
        }
        if (item_tag == FID_SYS_RAWDATA_LENGTH) {
            raw_len = ParseInt64(value, static_cast<size_t>(value_end - value));
        }
        p = soh != nullptr ? soh + 1 : end;
    }
    return nullptr;
}

}  // namespace qzbaselib
