// The local address of a socket and the hardware address of the adapter that
// carries it.
#pragma once

#include <string>

namespace qzbaselib {

// Numeric local address of the socket, printed in the socket's own family;
// empty (and an ERROR line) when it cannot be had.
std::string QzGetLocalIpAddrBySocket(int socket, bool ipv6);
// Hardware address (upper-case hex, no separators) of the adapter holding the
// socket's local address. "" for a socket of 0 or less; "000111222333" when
// the socket has no local address; the address text itself when no adapter
// holds it or the adapter has no hardware address.
std::string GetLocalMacBySocket(int socket);

}  // namespace qzbaselib
