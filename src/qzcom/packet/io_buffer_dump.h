// The one-line text form of a packet IO buffer that the logs print.
#pragma once

#include <string>

namespace qzbaselib {

class CIOBuffer;

// One line: the header text, then the body (Base64 for a struct packet, else
// the bytes with every field separator 0x01 shown as '#').
std::string GetIOBufferString(const CIOBuffer* buffer);
// One-line text form of the 28 header bytes at head28 ("type:.., sysid:..,
// ..."); empty for null.
std::string PacketHeadText(const char* head28);

}  // namespace qzbaselib
