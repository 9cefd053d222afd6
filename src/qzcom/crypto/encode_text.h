// The keyed password encoding sent at login.
#pragma once

#include <string>

namespace qzbaselib {

// Base64 of (random 16-byte key XOR mask) followed by the AES-128-CBC cipher
// text of data under that key (key and IV alike). The key's bytes are 0..254
// with the first byte 0x41; the mask is the last up to 8 characters of
// key_text right-aligned in 8 blanks, then "kelvaron".
std::string EncodeText(const std::string& key_text, const std::string& data);

}  // namespace qzbaselib
