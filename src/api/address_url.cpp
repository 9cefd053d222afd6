/*
 * Splits a front address URL into scheme, user information, host, port, path, query and fragment,
 * judges whether it is a connectable tcp address, and renders it in the messaging client's
 * HOST@PORT/SCHEME form. Parse scans left to right with one position that each part advances. It
 * fills a local copy that is assigned only at the end, so a failure leaves every part empty.
 * Problem reuses Parse and then checks the parts in a fixed order, and ClientAddress formats the
 * parts Parse produced.
 */
#include "api/address_url.h"

#include <cctype>
#include <cstdio>

namespace velmor {

namespace {

// Characters allowed in a scheme: letters, digits, '+', '-' and '.'.
bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool AddressUrl::Parse(const std::string& text) {
    *this = AddressUrl();
    AddressUrl out;

    const size_t colon = text.find(':');
    // A missing colon, or one at position 0 (an empty scheme), fails.
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        if (!IsSchemeChar(text[i])) return false;
        out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    if (text.compare(colon + 1, 2, "//") != 0) return false;
    size_t pos = colon + 3;

    // User information: only when an at-sign comes before the first '/'.
    const size_t slash = text.find('/', pos);
    const size_t at = text.find('@', pos);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const std::string info = text.substr(pos, at - pos);
        // Only the first ':' separates: "u:p:q" gives user "u" and password "p:q".
        const size_t sep = info.find(':');
        if (sep == std::string::npos) {
            out.user = info;
        } else {
            out.user = info.substr(0, sep);
            out.password = info.substr(sep + 1);
        }
        pos = at + 1;
    }

    // Host: to the next ':' or '/', or a bracketed IPv6 host.
    if (pos < text.size() && text[pos] == '[') {
        const size_t close = text.find(']', pos);
        if (close == std::string::npos) return false;
        out.host = text.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        // After ']' only the end of text, ':', '/', '?' or '#' may follow, so "[::1]x" fails.
        if (pos < text.size() && text[pos] != ':' && text[pos] != '/' && text[pos] != '?' &&
            text[pos] != '#') {
            return false;
        }
    } else {
        size_t end = pos;
        while (end < text.size() && text[end] != ':' && text[end] != '/' && text[end] != '?' &&
               text[end] != '#') {
            ++end;
        }
        out.host = text.substr(pos, end - pos);
        pos = end;
    }

    // Port: after ':' to the next '/'.
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        size_t end = pos;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#') {
            ++end;
        }
        out.port = text.substr(pos, end - pos);
        for (char c : out.port) {
            if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
        }
        pos = end;
    }

    if (pos < text.size() && text[pos] == '/') {
        size_t end = text.find_first_of("?#", pos);
        if (end == std::string::npos) end = text.size();
        out.path = text.substr(pos + 1, end - pos - 1);
        pos = end;
    }
    if (pos < text.size() && text[pos] == '?') {
        size_t end = text.find('#', pos);
        if (end == std::string::npos) end = text.size();
        out.query = text.substr(pos + 1, end - pos - 1);
        pos = end;
    }
    if (pos < text.size() && text[pos] == '#') out.fragment = text.substr(pos + 1);

    *this = out;
    return true;
}

std::string AddressUrl::ClientAddress() const {
    const bool ipv6 = scheme == "tcp" && host.find(':') != std::string::npos;
    char buffer[256];
    // snprintf cuts the result to 255 characters plus the terminator.
    std::snprintf(buffer, sizeof buffer, "%s@%s/%s", host.c_str(), port.c_str(),
                  ipv6 ? "tcp6" : scheme.c_str());
    return buffer;
}

std::string AddressUrl::Problem(const std::string& text) {
    const char* const kForm = "tcp://HOST:PORT (IPv6: tcp://[ADDRESS]:PORT)";
    // The checks run in this order, and the first that applies is returned.
    if (text.empty()) return std::string("the address is empty; expected ") + kForm;
    AddressUrl url;
    if (!url.Parse(text)) {
        // Parse failures are told apart only by whether "://" appears in the text.
        if (text.find("://") == std::string::npos)
            return std::string("not a URL; expected ") + kForm;
        return std::string("malformed URL (a bracket or the port's digits); expected ") + kForm;
    }
    if (url.scheme != "tcp" && url.scheme != "tcp6")
        return "scheme '" + url.scheme + "' not supported; expected " + kForm;
    if (url.host.empty()) return std::string("no host; expected ") + kForm;
    if (url.port.empty()) return std::string("no port; expected ") + kForm;
    // The length check comes first, so std::stoi never sees more than five digits and cannot
    // overflow. "99999" passes it and is then refused as above 65535, and "0" is refused as below
    // 1.
    if (url.port.size() > 5 || std::stoi(url.port) < 1 || std::stoi(url.port) > 65535)
        return "port " + url.port + " outside 1 to 65535";
    return "";
}

}  // namespace velmor
