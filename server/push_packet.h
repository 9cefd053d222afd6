// The packets the quote front pushes to a subscriber: data pushes and the
// server-removal system push. Both are built by hand (no packet writer), so
// the streaming threads need nothing of the base runtime's buffer pools.
//
// Data push: header type 3, pkid 0, no def bits; body "8=" (empty head),
// "35=" the subscription's function, "384=" the subscription id, then the
// quote records as the raw item (95/96). With compress the body is zlib
// data and the header carries enc 0x02 (the client inflates the body and
// puts the header back in front); a body whose plain size exceeds
// kMaxPushPlainBody goes out plain.
//
// Removal push: header type 3, def 0x02 (system), function "14", tag 384.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quotefront {

// The client copies a push's records into a buffer of this many bytes, so
// a push never carries more.
constexpr size_t kMaxPushRecords = 4096;
// The client inflates a compressed push into room for this many bytes.
constexpr size_t kMaxPushPlainBody = 20480;
// Function id of the server-removal system push.
constexpr char kFuncServerRemove[] = "14";

std::string BuildPush(std::string_view func, std::string_view sub_id, std::string_view records,
                      bool compress);
std::string BuildRemovalPush(std::string_view sub_id);

// Malformed or unusual pushes for the client's refusal paths (sent with
// QuoteFront::InjectPacket). sub_id and records fill the packet where the
// kind has them. A push for an unknown id is BuildPush with any other id.
enum class OddPush {
    kNoId,              // a data push without tag 384
    kEmptyId,           // tag 384 present and empty
    kNotZlib,           // enc 0x02 on a body that is not zlib data
    kInflatesTooLarge,  // enc 0x02, the body inflates to more than kMaxPushPlainBody
    kStruct,            // mark 0x40: a binary body starting with a 16-bit function id
    kSystemOtherFunc,   // def 0x02 with function 15 instead of 14
};
std::string BuildOddPush(OddPush kind, std::string_view func, std::string_view sub_id,
                         std::string_view records);

}  // namespace quotefront
