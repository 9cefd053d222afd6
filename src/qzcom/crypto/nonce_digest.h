// The digest both ends of the key exchange compute over the server's nonce.
#pragma once

#include <string>

namespace qzbaselib {

// MD5 of the nonce written twice, as 32 upper-case hex digits; empty when the
// digest cannot be computed.
std::string NonceDigest(const std::string& nonce);

}  // namespace qzbaselib
