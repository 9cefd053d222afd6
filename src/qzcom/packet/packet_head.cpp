/*
 * Renders a header for the logs by copying its 28 bytes into a PacketHead and printing every field
 * through one snprintf into a fixed buffer.
 */
#include "packet_head.h"

#include <cstdio>

namespace qzbaselib {

std::string PacketHeadToText(const char* head) {
    if (head == nullptr) {
        return std::string();
    }
    const PacketHead h = HeadLoad(head);
    const char* attr = "req";
    // def 0x01 gives "ans-next", 0x05 "ans-end"; with the answer bit clear it stays "req" whatever
    // the end bit.
    if (h.def & kDefAns) {
        attr = (h.def & kDefEnd) ? "ans-end" : "ans-next";
    }
    char text[320];
    const int n = std::snprintf(
        text, sizeof text,
        "type:%u, sysid:%u, nodeid:%u, len:%u, pkid:%llu, attr:%s, enc:0x%02x, def:0x%02x, "
        "mark:0x%02x, level:%u, thr:%u, r:%u, r1:%u, r2:%u, r3:%u, r4:%u",
        unsigned{h.type}, unsigned{h.sysid}, unsigned{h.nodeid}, unsigned{h.len},
        static_cast<unsigned long long>(h.pkid), attr, unsigned{h.enc}, unsigned{h.def},
        unsigned{h.mark}, unsigned{h.level}, unsigned{h.thr}, unsigned{h.r}, unsigned{h.r1},
        unsigned{h.r2}, unsigned{h.r3}, unsigned{h.r4});
    // A negative snprintf result gives the empty text.
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace qzbaselib
