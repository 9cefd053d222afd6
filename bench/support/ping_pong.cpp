/*
 * Times request/answer round trips over loopback between a client loop and an echo thread, both
 * with TCP_NODELAY. The echo thread reads each whole request and writes a fixed answer until a
 * read or write fails. The client writes a request and waits for the full answer, first warmup
 * times untimed and then rounds times timed. Closing the client socket ends the echo loop, so the
 * join that follows returns.
 */
#include "support/ping_pong.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace velmor_bench {

namespace {

bool ReadAll(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

double PingPong(size_t request_bytes, size_t answer_bytes, int rounds, int warmup) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // Captures listener and both sizes by reference; all of them outlive the thread, which is
    // joined before the function returns.
    std::thread echo([&] {
        int fd = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string in(request_bytes, '\0');
        std::string out(answer_bytes, 'a');
        while (ReadAll(fd, in.data(), in.size()) && WriteAll(fd, out.data(), out.size())) {
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // listen has already run, so connect completes whether or not the echo thread has reached
    // accept yet.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string req(request_bytes, 'r');
    std::string ans(answer_bytes, '\0');
    for (int i = 0; i < warmup; ++i) {
        WriteAll(fd, req.data(), req.size());
        ReadAll(fd, ans.data(), ans.size());
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        WriteAll(fd, req.data(), req.size());
        ReadAll(fd, ans.data(), ans.size());
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    echo.join();
    close(listener);
    // For example, 20000 rounds in 0.5 s give 40000 round trips per second.
    return rounds / secs;
}

}  // namespace velmor_bench
