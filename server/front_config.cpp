// Parsing of the simulator's configuration texts: listen addresses and
// account lists.
#include <fstream>
#include <string>

#include "quote_front.h"

namespace quotefront {

namespace {

// Removes leading and trailing spaces, tabs, CR and LF; a string with nothing else gives an empty
// string.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Accepts "host:port" or "[host]:port". For example "[::1]:9000" gives host "::1" and port 9000,
// while "::1:9000" is refused because a host without brackets may not hold a colon. The port must
// be one to five digits and at most 65535, so "70000" is parsed and then rejected. On failure host
// and port may already be partly written.
bool ParseListenAddress(const std::string& text, std::string& host, int& port) {
    std::string port_text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0) return false;
        host = text.substr(0, colon);
        if (host.find(':') != std::string::npos) return false;  // v6 needs brackets
        port_text = text.substr(colon + 1);
    }
    if (host.empty() || port_text.empty() || port_text.size() > 5) return false;
    port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port <= 65535;
}

// Splits at the first colon, so "a:b:c" gives account "a" and password "b:c". An empty account
// fails; an empty password is accepted.
bool ParseAccount(const std::string& text, std::string& account, std::string& password) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    account = text.substr(0, colon);
    password = text.substr(colon + 1);
    return true;
}

// Each line is either "ACCOUNT PASSWORD", split at the first space or tab, or "ACCOUNT:PASSWORD".
// A repeated account overwrites the earlier entry. The first bad line stops loading and leaves
// earlier entries in out; error then names the file and the 1-based line number.
bool LoadAccounts(const std::string& path, std::map<std::string, std::string>& out,
                  std::string* error) {
    std::ifstream file(path);
    if (!file) {
        if (error) *error = "cannot open accounts file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        // Trimming first makes lines of only whitespace and indented '#' lines skippable, and
        // leaves a non-empty password after the split.
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::string account, password;
        const size_t space = line.find_first_of(" \t");
        if (space != std::string::npos) {
            account = line.substr(0, space);
            password = Trim(line.substr(space));
        } else if (!ParseAccount(line, account, password)) {
            if (error) *error = path + ":" + std::to_string(number) + ": expected ACCOUNT PASSWORD";
            return false;
        }
        out[account] = password;
    }
    return true;
}

}  // namespace quotefront
