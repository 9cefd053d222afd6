/*
 * Builds and runs the proxy handshakes that turn a connected TCP socket into a tunnel to
 * host:port. RunProxyHandshake picks the protocol from settings.type and builds each request with
 * the byte-level builders. It sends each request whole with SendOnce and reads replies through
 * RecvExact or RecvHttpHead, both of which rest on RecvSome's poll-then-receive step. One
 * deadline, set when the handshake starts, bounds every wait, and the reads take only the proxy's
 * reply bytes so the stream behind them is left for the caller. Every failure goes through Fail,
 * which fills the caller's text and error outputs and returns false.
 */
#include "proxy_handshake.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "../runtime/codec.h"
#include "net_addr.h"

namespace qzbaselib {

// GBK bytes; the readable text is beside each.
const char kProxyTextSendFail[] =  // 代理服务器连接失败(发送数据 ）!
    "\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7\xc1\xac\xbd\xd3\xca\xa7\xb0\xdc"
    "(\xb7\xa2\xcb\xcd\xca\xfd\xbe\xdd \xa3\xa9!";
const char kProxyTextLoginFail[] =  // 代理服务器登录失败!
    "\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7\xb5\xc7\xc2\xbc\xca\xa7\xb0\xdc!";
const char kProxyTextConnectFail1[] =  // 代理服务器连接失败1!
    "\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7\xc1\xac\xbd\xd3\xca\xa7\xb0\xdc"
    "1!";
const char kProxyTextConnectFail[] =  // 代理服务器连接失败!
    "\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7\xc1\xac\xbd\xd3\xca\xa7\xb0\xdc!";

namespace {

// Writes the port as two bytes in network order: port 1080 (0x0438) appends 0x04 then 0x38.
// Callers check the range with ValidPort first, since the cast would otherwise wrap.
void PutPort(std::string* out, int port) {
    uint16_t net = htons(static_cast<uint16_t>(port));
    out->append(reinterpret_cast<const char*>(&net), 2);
}

bool ValidPort(int port) { return port >= 0 && port <= 65535; }

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline (0 when passed).
int MsLeft(Clock::time_point deadline) {
    // A passed deadline gives a negative count, which becomes 0 so poll returns at once; a
    // negative reply timeout therefore fails the first wait with ETIMEDOUT.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Outcome of one wait-and-receive step.
enum class Io { kOk, kClosed, kError };

// Waits until fd is readable or the deadline passes; then receives up to n
// bytes (peeking when flags holds MSG_PEEK). *got is the count received.
Io RecvSome(int fd, void* buf, size_t n, int flags, Clock::time_point deadline, size_t* got,
            int* err_no) {
    *got = 0;
    // Restarts after a signal interrupts poll or recv, and after a readable socket has nothing to
    // give, each time waiting only for the time left until the deadline.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, MsLeft(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            *err_no = errno;
            return Io::kError;
        }
        if (rc == 0) {
            *err_no = ETIMEDOUT;
            return Io::kError;
        }
        // MSG_DONTWAIT keeps recv from blocking if poll's readiness has gone stale, so the
        // deadline stays the only bound on the wait.
        ssize_t r = recv(fd, buf, n, flags | MSG_DONTWAIT);
        if (r > 0) {
            *got = static_cast<size_t>(r);
            return Io::kOk;
        }
        if (r == 0) {
            // The proxy closed the connection: no reply will come.
            *err_no = 0;
            return Io::kClosed;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (MsLeft(deadline) == 0) {
                *err_no = ETIMEDOUT;
                return Io::kError;
            }
            continue;
        }
        *err_no = errno;
        return Io::kError;
    }
}

// Receives exactly n bytes of a proxy reply, never more.
bool RecvExact(int fd, uint8_t* buf, size_t n, Clock::time_point deadline, int* err_no) {
    // Asks only for the bytes still missing, so a reply split over several segments is joined
    // without reading past n.
    size_t have = 0;
    while (have < n) {
        size_t got = 0;
        if (RecvSome(fd, buf + have, n - have, 0, deadline, &got, err_no) != Io::kOk) return false;
        have += got;
    }
    return true;
}

// Sends the whole request in one call; false when fewer bytes went out.
bool SendOnce(int fd, const std::string& bytes, int* err_no) {
    ssize_t r;
    // send runs once more only when a signal interrupts it; a partial write is reported as failure
    // with *err_no 0 rather than resumed.
    do {
        r = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r == static_cast<ssize_t>(bytes.size())) return true;
    *err_no = r < 0 ? errno : 0;
    return false;
}

// Reads the reply head of an HTTP CONNECT (through the empty line) without
// taking any byte of the tunnel behind it.
bool RecvHttpHead(int fd, Clock::time_point deadline, std::string* head, int* err_no) {
    head->clear();
    char buf[kHttpReplyMax];
    while (head->size() < kHttpReplyMax) {
        size_t got = 0;
        // Peeks at most what still fits under kHttpReplyMax, so the head never grows past that
        // size.
        Io io = RecvSome(fd, buf, kHttpReplyMax - head->size(), MSG_PEEK, deadline, &got, err_no);
        if (io != Io::kOk) return false;
        std::string joined = *head + std::string(buf, got);
        // The search starts three bytes back into what was already taken, so a terminator split
        // across two peeks is still found: if the head ends in CR LF CR and the peek begins with
        // LF, the match starts at from.
        size_t from = head->size() >= 3 ? head->size() - 3 : 0;
        size_t end = joined.find("\r\n\r\n", from);
        size_t take = got;
        // take counts only the peeked bytes up to and including the terminator: with an empty
        // head, a 20-byte peek and the terminator at 15, take is 19 and the last byte stays in the
        // socket for the tunnel.
        if (end != std::string::npos) take = end + 4 - head->size();
        // Consume what was peeked (up to the end of the head).
        size_t taken = 0;
        while (taken < take) {
            // Receives into the same buffer the peek filled, so the bytes appended to head are the
            // ones that were searched.
            ssize_t r = recv(fd, buf + taken, take - taken, MSG_DONTWAIT);
            if (r > 0) {
                taken += static_cast<size_t>(r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                *err_no = r < 0 ? errno : 0;
                return false;
            }
        }
        head->append(buf, take);
        if (end != std::string::npos) return true;
    }
    return true;  // head longer than we read; judged on what came
}

bool Fail(const char* text, const std::string& extra, int err, std::string* fail_text,
          int* err_no) {
    // extra carries the HTTP reply head when there is one, appended after the fixed text.
    if (fail_text) *fail_text = std::string(text) + extra;
    if (err_no) *err_no = err;
    return false;
}

}  // namespace

std::string BuildHttpConnectRequest(const std::string& host, int port, const std::string& user,
                                    const std::string& password) {
    // Host and port go into both the request line and the Host header exactly as given.
    std::string target = host + ":" + std::to_string(port);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!user.empty()) {
        std::string cred = user + ":" + password;
        // user:password is encoded once, and the same Base64 value is sent in both headers.
        std::string b64 = Base64Encode(cred.data(), cred.size());
        req += "Authorization: Basic " + b64 + "\r\nProxy-Authorization: Basic " + b64 + "\r\n";
    }
    // The blank line ends the request head; no body follows.
    req += "\r\n";
    return req;
}

bool IsHttpConnectEstablished(const std::string& reply_head) {
    // Status line: "HTTP/x.y 200 reason". Only the status code counts; a
    // "200" elsewhere in the head (a length, a reason text) does not.
    if (reply_head.compare(0, 5, "HTTP/") != 0) return false;
    size_t sp = reply_head.find(' ');
    size_t eol = reply_head.find("\r\n");
    // The first space must fall on the status line; a head with no space before its first CR LF is
    // rejected.
    if (sp == std::string::npos || (eol != std::string::npos && sp > eol)) return false;
    size_t code = reply_head.find_first_not_of(' ', sp);
    if (code == std::string::npos || reply_head.compare(code, 3, "200") != 0) return false;
    size_t after = code + 3;
    // The code must stand alone: in HTTP/1.1 200 OK the byte after it is a space and passes, while
    // HTTP/1.1 2000 fails because that byte is a digit.
    return after == reply_head.size() || reply_head[after] == ' ' || reply_head[after] == '\r';
}

bool BuildSocks4Request(const std::string& host, int port, std::string* out) {
    in_addr addr{};
    if (!ValidPort(port) || !ParseDottedIpv4(host, &addr)) return false;
    // Version 4, command 1 (connect); the address bytes are copied in s_addr's stored order, which
    // inet_pton fills in network order, and the trailing zero ends an empty user id.
    out->assign("\x04\x01", 2);
    PutPort(out, port);
    out->append(reinterpret_cast<const char*>(&addr.s_addr), 4);
    out->push_back('\0');
    return true;
}

// Reads only the first two bytes, so the check can run before the rest of the reply has arrived.
bool IsSocks4Granted(const uint8_t* reply) { return reply[0] == 0 && reply[1] == 90; }

std::string BuildSocks5Greeting() { return std::string("\x05\x02\x00\x02", 4); }

bool BuildSocks5AuthRequest(const std::string& user, const std::string& password,
                            std::string* out) {
    // Each length is carried in one byte, hence the 255-byte limit.
    if (user.size() > 255 || password.size() > 255) return false;
    out->clear();
    out->push_back('\x01');
    out->push_back(static_cast<char>(user.size()));
    out->append(user);
    out->push_back(static_cast<char>(password.size()));
    out->append(password);
    return true;
}

bool BuildSocks5ConnectRequest(const std::string& host, int port, std::string* out) {
    in_addr addr{};
    int err = 0;
    // The host is resolved locally and sent as an IPv4 address (type 1), so a name with no IPv4
    // address fails before anything is sent.
    if (!ValidPort(port) || LookupIpv4(host, &addr, &err, nullptr) != Ipv4Lookup::kFound) {
        return false;
    }
    out->assign("\x05\x01\x00\x01", 4);
    out->append(reinterpret_cast<const char*>(&addr.s_addr), 4);
    PutPort(out, port);
    return true;
}

size_t Socks5ReplySize(const uint8_t* reply, size_t have) {
    if (have < 4) return 0;
    switch (reply[3]) {
        case 1:
            return 10;  // ipv4 + port
        case 4:
            return 22;  // ipv6 + port
        case 3:
            // A name reply needs its fifth byte for the length: an 11-byte name gives 7 + 11 = 18
            // (4 head, 1 length, 11 name, 2 port).
            return have < 5 ? 0 : 7 + static_cast<size_t>(reply[4]);  // name + port
        default:
            return 0;
    }
}

bool RunProxyHandshake(int fd, const ProxySettings& settings, const std::string& host, int port,
                       int reply_timeout_ms, std::string* fail_text, int* err_no) {
    if (fail_text) fail_text->clear();
    if (err_no) *err_no = 0;
    int err = 0;
    // One deadline covers every read of the handshake, so all replies together share
    // reply_timeout_ms.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(reply_timeout_ms);

    switch (settings.type) {
        case kProxyNone:
            return true;

        case kProxyHttp: {
            std::string req = BuildHttpConnectRequest(host, port, settings.user, settings.password);
            if (!SendOnce(fd, req, &err))
                return Fail(kProxyTextSendFail, "", err, fail_text, err_no);
            std::string head;
            bool got = RecvHttpHead(fd, deadline, &head, &err);
            if (got && IsHttpConnectEstablished(head)) return true;
            // A failed read reports its system error; a head that arrived but is not a 200 reports
            // 0 and is appended to the failure text.
            return Fail(kProxyTextLoginFail, head, got ? 0 : err, fail_text, err_no);
        }

        case kProxySocks4: {
            std::string req;
            if (!BuildSocks4Request(host, port, &req)) {
                return Fail(kProxyTextConnectFail, "", EINVAL, fail_text, err_no);
            }
            if (!SendOnce(fd, req, &err)) {
                return Fail(kProxyTextConnectFail, "", err, fail_text, err_no);
            }
            uint8_t reply[kSocks4ReplySize];
            // The first two bytes decide; on a refusal err is still 0, because successful sends
            // and reads leave it untouched, so the caller sees no system error.
            if (!RecvExact(fd, reply, 2, deadline, &err) || !IsSocks4Granted(reply)) {
                return Fail(kProxyTextConnectFail, "", err, fail_text, err_no);
            }
            // The rest of the 8-byte reply (port and address) is not looked at,
            // but it is taken off the stream.
            if (!RecvExact(fd, reply + 2, kSocks4ReplySize - 2, deadline, &err)) {
                return Fail(kProxyTextConnectFail, "", err, fail_text, err_no);
            }
            return true;
        }

        case kProxySocks5: {
            if (!SendOnce(fd, BuildSocks5Greeting(), &err)) {
                return Fail(kProxyTextConnectFail1, "", err, fail_text, err_no);
            }
            uint8_t method[2];
            // The proxy's method choice: 2 means a user name and password follow, 0 means none,
            // and any other value ends the handshake with error 0.
            if (!RecvExact(fd, method, 2, deadline, &err) || method[0] != 5) {
                return Fail(kProxyTextConnectFail, "", err, fail_text, err_no);
            }
            if (method[1] == 2) {
                std::string auth;
                if (!BuildSocks5AuthRequest(settings.user, settings.password, &auth)) {
                    return Fail(kProxyTextLoginFail, "", EINVAL, fail_text, err_no);
                }
                if (!SendOnce(fd, auth, &err)) {
                    return Fail(kProxyTextLoginFail, "", err, fail_text, err_no);
                }
                uint8_t status[2];
                // Only the status byte is checked; any nonzero value is a login failure.
                if (!RecvExact(fd, status, 2, deadline, &err) || status[1] != 0) {
                    return Fail(kProxyTextLoginFail, "", err, fail_text, err_no);
                }
            } else if (method[1] != 0) {
                return Fail(kProxyTextConnectFail, "", 0, fail_text, err_no);
            }
            std::string req;
            if (!BuildSocks5ConnectRequest(host, port, &req)) {
                return Fail(kProxyTextConnectFail, "", EINVAL, fail_text, err_no);
            }
            if (!SendOnce(fd, req, &err)) {
                return Fail(kProxyTextConnectFail, "", err, fail_text, err_no);
            }
            // Large enough for the longest possible reply, one carrying a 255-byte domain name.
            uint8_t reply[7 + 255];
            // Version must be 5 and the reply code 0; the bound address that follows is read only
            // to take it off the stream.
            if (!RecvExact(fd, reply, 4, deadline, &err) || reply[0] != 5 || reply[1] != 0) {
                return Fail(kProxyTextConnectFail, "", err, fail_text, err_no);
            }
            size_t have = 4;
            // For a domain name, the length byte must be read on its own before Socks5ReplySize
            // can give the total.
            if (reply[3] == 3) {
                if (!RecvExact(fd, reply + 4, 1, deadline, &err)) {
                    return Fail(kProxyTextConnectFail, "", err, fail_text, err_no);
                }
                have = 5;
            }
            size_t total = Socks5ReplySize(reply, have);
            // An unknown address type gives a total of 0 and fails, rather than guessing how many
            // bytes to read.
            if (total == 0 || !RecvExact(fd, reply + have, total - have, deadline, &err)) {
                return Fail(kProxyTextConnectFail, "", err, fail_text, err_no);
            }
            return true;
        }

        default:
            // An unknown proxy type must not leave the socket talking to the
            // proxy as if it were the server.
            return Fail(kProxyTextConnectFail, "", EINVAL, fail_text, err_no);
    }
}

}  // namespace qzbaselib
