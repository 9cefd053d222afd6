/*
 * Converts host names or dotted text to IPv4 addresses, and turns socket addresses back into
 * numeric text and a port. LookupIpv4 first tries the dotted form through ParseDottedIpv4, so a
 * literal address never reaches getaddrinfo. The socket-address helpers read the family field and
 * cast to the matching sockaddr form, giving empty text or port 0 for null or any other family.
 */
#include "net_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace qzbaselib {

bool ParseDottedIpv4(const std::string& text, in_addr* out) {
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    if (out) *out = addr;
    return true;
}

Ipv4Lookup LookupIpv4(const std::string& host, in_addr* out, int* err_no, std::string* err_text) {
    if (err_no) *err_no = 0;
    if (err_text) err_text->clear();
    // A dotted address skips the resolver and leaves *err_no and *err_text at their cleared
    // values.
    if (ParseDottedIpv4(host, out)) return Ipv4Lookup::kFound;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // An empty host counts as an unknown name without calling getaddrinfo, so it yields kNoRecord.
    int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        if (err_no) *err_no = rc;
        if (err_text) *err_text = gai_strerror(rc);
            // A name that exists without an IPv4 address is told apart from an
            // unknown one.
#ifdef EAI_NODATA
        if (rc == EAI_NODATA) return Ipv4Lookup::kNoAddress;
#endif
#ifdef EAI_ADDRFAMILY
        if (rc == EAI_ADDRFAMILY) return Ipv4Lookup::kNoAddress;
#endif
        return Ipv4Lookup::kNoRecord;
    }
    // Starts at kNoAddress, so a successful lookup whose entries hold no IPv4 address still
    // reports that the host exists.
    Ipv4Lookup found = Ipv4Lookup::kNoAddress;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            if (out) *out = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
            found = Ipv4Lookup::kFound;
            break;
        }
    }
    // Freed only on the success path, because result is never set when getaddrinfo fails.
    freeaddrinfo(result);
    return found;
}

std::string SockAddrText(const sockaddr* addr) {
    // The zeroed buffer makes a family other than IPv4 or IPv6 come back as empty text.
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr == nullptr) return std::string();
    if (addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text,
                  sizeof(text));
    } else if (addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text,
                  sizeof(text));
    }
    return text;
}

// Port 0 also stands for a null address or a family other than IPv4 and IPv6.
int SockAddrPort(const sockaddr* addr) {
    if (addr == nullptr) return 0;
    if (addr->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    }
    if (addr->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    }
    return 0;
}

}  // namespace qzbaselib
