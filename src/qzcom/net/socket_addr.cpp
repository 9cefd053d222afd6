// The local address of a socket and the hardware address of the adapter that
// carries it.
#include "socket_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../runtime/qz_exception.h"
#include "../runtime/qz_log.h"

namespace qzbaselib {

namespace {

void ReportNtopFailure(int code) {
    QZLOG(QZLOG_ERROR, 0, "failed to call QzGetLocalIpAddrBySocket on inet_ntop. {1}, {2}.", code,
          SystemErrorText(code));
}

// Name of the interface holding exactly the address in ss (IPv4 or IPv6);
// empty when none.
std::string InterfaceOf(const ifaddrs* list, const sockaddr_storage& ss) {
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != ss.ss_family) continue;
        if (ss.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            const auto* b = reinterpret_cast<const sockaddr_in*>(&ss);
            if (a->sin_addr.s_addr == b->sin_addr.s_addr) return it->ifa_name;
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            const auto* b = reinterpret_cast<const sockaddr_in6*>(&ss);
            if (std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0) {
                return it->ifa_name;
            }
        }
    }
    return std::string();
}

// Numeric text of the address in ss; empty (errno set) on failure.
std::string AddressText(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {0};
    const char* ok = nullptr;
    if (ss.ss_family == AF_INET) {
        ok = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text,
                       sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        ok = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text,
                       sizeof text);
    } else {
        errno = EAFNOSUPPORT;
    }
    return ok != nullptr ? std::string(text) : std::string();
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the plain IPv4 one,
// which is how the adapters list it.
void UnmapV4(sockaddr_storage& ss) {
    if (ss.ss_family != AF_INET6) return;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, sin6->sin6_addr.s6_addr + 12, 4);
    std::memset(&ss, 0, sizeof ss);
    std::memcpy(&ss, &sin, sizeof sin);
}

// Hardware address of the named interface, two upper-case hex digits per
// byte; empty when the interface has none.
std::string HardwareAddressOf(const ifaddrs* list, const std::string& name) {
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
        if (name != it->ifa_name) continue;
        const auto* sll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        const size_t n = std::min<size_t>(sll->sll_halen, sizeof sll->sll_addr);
        std::string text;
        char hex[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, "%02X", sll->sll_addr[i]);
            text += hex;
        }
        return text;
    }
    return std::string();
}

}  // namespace

// The address is printed in the family the socket actually has: an ipv6
// flag that does not match it cannot make the text wrong.
std::string QzGetLocalIpAddrBySocket(int socket, bool /*ipv6*/) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ReportNtopFailure(errno);
        return std::string();
    }
    std::string text = AddressText(ss);
    if (text.empty()) ReportNtopFailure(errno);
    return text;
}

std::string GetLocalMacBySocket(int socket) {
    if (socket <= 0) return std::string();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
        (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
        return "000111222333";
    }
    UnmapV4(ss);
    const std::string address = AddressText(ss);

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return address;
    const std::string name = InterfaceOf(list, ss);
    std::string mac = name.empty() ? std::string() : HardwareAddressOf(list, name);
    freeifaddrs(list);
    // No adapter holds the address (or it has no hardware address): the
    // address text stands in.
    return mac.empty() ? address : mac;
}

}  // namespace qzbaselib
