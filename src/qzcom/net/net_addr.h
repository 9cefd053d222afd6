// IPv4 address helpers shared by the socket transport and the proxy
// handshakes. No state; safe from any thread.
#pragma once

#include <netinet/in.h>

#include <string>

namespace qzbaselib {

// True when text is a dotted IPv4 address; its value goes to *out.
bool ParseDottedIpv4(const std::string& text, in_addr* out);

// Result of looking a host name up for its first IPv4 address.
enum class Ipv4Lookup {
    kFound,      // *out holds the address
    kNoRecord,   // the system knows no such host
    kNoAddress,  // the host exists but has no IPv4 address
};

// A dotted address is taken as is; otherwise the system's host lookup runs
// and the first IPv4 address is taken. *err_no / *err_text describe a failed
// lookup (the resolver's code and text).
Ipv4Lookup LookupIpv4(const std::string& host, in_addr* out, int* err_no, std::string* err_text);

// Numeric text of an IPv4 or IPv6 socket address ("" for other families).
std::string SockAddrText(const sockaddr* addr);
int SockAddrPort(const sockaddr* addr);

}  // namespace qzbaselib
