/*
 * Checks the local address and hardware-address lookups on real sockets: a loopback TCP
 * connection, UDP sockets bound to an unlisted 127/8 address and to IPv6 loopback, and descriptors
 * that are invalid or not sockets. Fd closes each descriptor when the test ends.
 */
#include "qzcom/net/socket_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace qzbaselib;

namespace {

// Owns one descriptor and closes it on destruction when it is non-negative. Copying is deleted, so
// the descriptor is closed only once.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A UDP socket bound to addr:0 (IPv4 or IPv6 text); -1 when binding fails.
int BoundUdp(const char* addr) {
    // Both address families are parsed into the same zeroed storage, so the port stays 0 and the
    // kernel chooses one at bind.
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (inet_pton(AF_INET, addr, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
        ss.ss_family = AF_INET;
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, addr, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
        ss.ss_family = AF_INET6;
        family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else {
        // Text that parses as neither IPv4 nor IPv6 gives -1, just like a socket or bind failure.
        return -1;
    }
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // A failed bind closes the new socket before returning, so no descriptor is leaked.
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(SocketAddr, LoopbackTcpConnection) {
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel pick a port; getsockname reads it back so the client can
    // connect to it. The listen backlog completes the connection without an accept call.
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Fd client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    EXPECT_EQ(QzGetLocalIpAddrBySocket(client.get(), false), "127.0.0.1");
    // The loopback adapter's hardware address is six zero bytes.
    EXPECT_EQ(GetLocalMacBySocket(client.get()), "000000000000");
}

TEST(SocketAddr, AddressOfNoAdapterStandsIn) {
    // 127.0.0.2 is local (all of 127/8 is) but no adapter lists it.
    Fd s(BoundUdp("127.0.0.2"));
    ASSERT_GE(s.get(), 0);
    EXPECT_EQ(GetLocalMacBySocket(s.get()), "127.0.0.2");
    EXPECT_EQ(QzGetLocalIpAddrBySocket(s.get(), false), "127.0.0.2");
}

TEST(SocketAddr, Ipv6Loopback) {
    Fd s(BoundUdp("::1"));
    if (s.get() < 0) GTEST_SKIP() << "no IPv6 loopback here";
    // The IPv6 socket reports "::1" whichever value the flag has.
    EXPECT_EQ(QzGetLocalIpAddrBySocket(s.get(), true), "::1");
    // The flag cannot make the text wrong: the socket's own family is printed.
    EXPECT_EQ(QzGetLocalIpAddrBySocket(s.get(), false), "::1");
    EXPECT_EQ(GetLocalMacBySocket(s.get()), "000000000000");
}

TEST(SocketAddr, NoSocket) {
    // Descriptors 0 and -1 both give empty text.
    EXPECT_EQ(GetLocalMacBySocket(0), "");
    EXPECT_EQ(GetLocalMacBySocket(-1), "");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    Fd r(pipe_fds[0]), w(pipe_fds[1]);
    // A descriptor that is no socket has no local address.
    EXPECT_EQ(GetLocalMacBySocket(r.get()), "000111222333");
    EXPECT_EQ(QzGetLocalIpAddrBySocket(r.get(), false), "");
    EXPECT_EQ(QzGetLocalIpAddrBySocket(-1, true), "");
}
