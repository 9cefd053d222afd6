// Proxy handshakes run on a freshly connected TCP socket before any of the
// connection's own bytes: HTTP CONNECT, SOCKS4 and SOCKS5 (no authentication
// or user name / password).
//
// The request builders and reply checks do no IO, so they can be checked on
// plain bytes. RunProxyHandshake does the IO on the caller's
// thread; it reads exactly the proxy's reply and nothing of the target's
// stream, and never waits longer than the reply timeout for any reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qzbaselib {

enum ProxyType {
    kProxyNone = 0,
    kProxySocks4 = 4,
    kProxySocks5 = 5,
    kProxyHttp = 80,
};

struct ProxySettings {
    int type = kProxyNone;
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
};

// Failure texts of the handshakes, in the GBK code page.
extern const char kProxyTextSendFail[];      // 代理服务器连接失败(发送数据 ）!
extern const char kProxyTextLoginFail[];     // 代理服务器登录失败!
extern const char kProxyTextConnectFail1[];  // 代理服务器连接失败1!
extern const char kProxyTextConnectFail[];   // 代理服务器连接失败!

// Maximum bytes of an HTTP CONNECT reply head that are read.
constexpr size_t kHttpReplyMax = 4096;

// "CONNECT host:port HTTP/1.1" with a Host line; with a user name also the
// Basic credentials (as Authorization and Proxy-Authorization).
std::string BuildHttpConnectRequest(const std::string& host, int port, const std::string& user,
                                    const std::string& password);
// True when the reply's status line carries the code 200.
bool IsHttpConnectEstablished(const std::string& reply_head);

// 04 01 port(2, network order) ipv4(4) 00. False when host is not a dotted
// IPv4 address (SOCKS4 carries no names) or the port is out of range.
bool BuildSocks4Request(const std::string& host, int port, std::string* out);
// Length of a SOCKS4 reply; success when the first byte is 0 and the second 90.
constexpr size_t kSocks4ReplySize = 8;
bool IsSocks4Granted(const uint8_t* reply);

// 05 02 00 02: version 5 offering "no authentication" and "user/password".
std::string BuildSocks5Greeting();
// 01 ulen user plen password. False when either exceeds 255 bytes.
bool BuildSocks5AuthRequest(const std::string& user, const std::string& password, std::string* out);
// 05 01 00 01 ipv4(4) port(2): the address is the dotted text or the first
// IPv4 address of the name. False when no address can be had.
bool BuildSocks5ConnectRequest(const std::string& host, int port, std::string* out);
// Total length of a SOCKS5 connect reply given its first 4 bytes (and, for
// a domain name, its fifth); 0 for an unknown address type.
size_t Socks5ReplySize(const uint8_t* reply, size_t have);

// Runs the handshake of settings.type on the connected socket fd so that it
// ends up tunnelled to host:port. Type 0 does nothing. On failure returns
// false with the failure text (GBK, as above) and the system error number
// (0 when the proxy answered but refused).
bool RunProxyHandshake(int fd, const ProxySettings& settings, const std::string& host, int port,
                       int reply_timeout_ms, std::string* fail_text, int* err_no);

}  // namespace qzbaselib
