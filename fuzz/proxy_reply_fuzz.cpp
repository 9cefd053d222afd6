// Feeds arbitrary bytes as a proxy's replies to the real handshake code over
// a socket pair. The first input byte picks the proxy kind and whether
// credentials are offered; the rest is what the "proxy" answers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "qzcom/net/proxy_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int kTypes[] = {qzbaselib::kProxySocks4, qzbaselib::kProxySocks5,
                                 qzbaselib::kProxyHttp};
    qzbaselib::ProxySettings settings;
    settings.type = kTypes[data[0] % 3];
    settings.host = "127.0.0.1";
    settings.port = 1080;
    if (data[0] & 0x80) {
        settings.user = "user";
        settings.password = "secret";
    }

    // The pure reply checks on the same bytes.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)qzbaselib::IsHttpConnectEstablished(text);
    if (size - 1 >= qzbaselib::kSocks4ReplySize) (void)qzbaselib::IsSocks4Granted(data + 1);
    (void)qzbaselib::Socks5ReplySize(data + 1, size - 1);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The proxy's whole answer is queued up front, then its side stops
    // sending: the handshake must read only what it needs and fail cleanly on
    // anything short or wrong.
    size_t off = 1;
    while (off < size) {
        ssize_t n = send(fds[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    std::string fail_text;
    int err_no = 0;
    (void)qzbaselib::RunProxyHandshake(fds[0], settings, "127.0.0.1", 9000, 20, &fail_text,
                                       &err_no);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
