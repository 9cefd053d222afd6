// Server side of the keyed password encoding the client sends at login:
// Base64 of (random AES key XOR mask) followed by the AES-128-CBC cipher
// text (PKCS#7 padding, IV = key) of the password. The mask is the last (up
// to) 8 characters of the key text (the account) right-aligned in 8 blanks,
// then "kelvaron".
#pragma once

#include <string>

namespace quotefront {

// Recovers the data encoded under key_text. False for text that is not such
// a record: bad Base64, too short, a cipher text that is not whole blocks, a
// recovered key whose first byte is not 0x41 (the wrong key text), or bad
// padding.
bool DecodeText(const std::string& key_text, const std::string& encoded, std::string& data);

}  // namespace quotefront
