// AddressUrl: a front address given as a URL ("tcp://10.0.0.5:9100"),
// split into its parts. Parsing does no IO.
#pragma once

#include <string>

#include "api/api_layer.h"

namespace velmor {

struct AddressUrl {
    std::string scheme;  // lower-cased
    std::string user;
    std::string password;
    std::string host;  // IPv6 hosts without their brackets
    std::string port;
    std::string path;
    std::string query;
    std::string fragment;

    // Parses text; any violation leaves every part empty and returns false.
    bool Parse(const std::string& text);
    // "HOST@PORT/SCHEME", the address form of the messaging client, cut to
    // 255 characters. An IPv6 host given with the tcp scheme
    // ("tcp://[::1]:9000", as users write it) is addressed as tcp6.
    std::string ClientAddress() const;

    // What keeps text from being a front address the client can connect to
    // (empty, not a URL, a scheme other than tcp or tcp6, no host, no port,
    // a port outside 1..65535); empty when nothing does.
    static std::string Problem(const std::string& text);
};

}  // namespace velmor
