// CAComm's TLS read and write paths against `openssl s_server -rev` (each line
// sent comes back reversed) with a certificate made for the run.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_test_util.h"
#include "qzcom/net/a_comm.h"
#include "qzcom/net/read_ahead.h"
#include "support/net_peer.h"
#include "support/tls_peer.h"

using namespace qzbaselib;
using namespace nettest;

namespace {

std::string Reversed(std::string line) {
    std::reverse(line.begin(), line.end());
    return line;
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_server.Start(), ""); }

    // What the connection layer does: TCP open, then a TLS client session on
    // the socket handed to CAComm.
    void OpenTls(CAComm& comm) {
        ASSERT_TRUE(comm.Open("127.0.0.1", m_server.Port(), CAComm::kTypeTcp4))
            << comm.GetLastErrorText();
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(ctx, nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL* ssl = SSL_new(ctx);
        ASSERT_NE(ssl, nullptr);
        BIO* bio = BIO_new_socket(comm.GetSocket(), BIO_NOCLOSE);
        SSL_set_bio(ssl, bio, bio);
        SSL_set_connect_state(ssl);
        ASSERT_EQ(SSL_connect(ssl), 1);
        comm.SetSsl(ctx, ssl);
        ASSERT_TRUE(comm.HasSsl());
        ASSERT_TRUE(comm.SetBlocking());
    }

    TlsServer m_server;
};

TEST_F(TlsTest, ExchangeThroughBlockingReads) {
    CAComm comm("ut");
    OpenTls(comm);
    int64_t expected_bytes = 0;
    std::string long_line;
    for (int i = 0; i < 1300; ++i) long_line.push_back(static_cast<char>('a' + i % 26));
    for (const std::string& line : {std::string("hello tls"), long_line}) {
        BufferPtr out = MakeBuffer(line + "\n");
        const int size = static_cast<int>(line.size() + 1);
        ASSERT_EQ(comm.BlockWrite(out.get()), size);
        std::string back(static_cast<size_t>(size), '\0');
        ASSERT_EQ(comm.Read(back.data(), size), size) << comm.GetLastErrorText();
        EXPECT_EQ(back, Reversed(line) + "\n");
        expected_bytes += size;
    }
    EXPECT_EQ(comm.GetRecvBytes(), expected_bytes);
    EXPECT_TRUE(comm.Close());
    EXPECT_FALSE(comm.HasSsl());
    BufferPtr after = MakeBuffer("x\n");
    EXPECT_EQ(comm.BlockWrite(after.get()), -11);
}

TEST_F(TlsTest, ExchangeThroughPollingReads) {
    CAComm comm("ut");
    OpenTls(comm);
    ASSERT_TRUE(comm.SetNonBlocking());
    BufferPtr out = MakeBuffer("polling read\n");
    ASSERT_EQ(comm.BlockWrite(out.get()), 13);
    std::string back;
    char buf[64];
    for (int i = 0; i < 500 && back.size() < 13; ++i) {
        int r = comm.Read(buf, static_cast<int>(13 - back.size()));
        ASSERT_GE(r, 0) << comm.GetLastErrorText();
        back.append(buf, static_cast<size_t>(r));
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(back, "daer gnillop\n");
}

TEST_F(TlsTest, ConcurrentWriterAndReaderShareTheSession) {
    CAComm comm("ut");
    OpenTls(comm);
    constexpr int kLines = 200;
    std::atomic<int> failed_write{0};
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) {
            char line[32];
            int n = std::snprintf(line, sizeof line, "line %05d\n", i);
            BufferPtr out = MakeBuffer(std::string(line, static_cast<size_t>(n)));
            if (comm.BlockWrite(out.get()) != n) failed_write.fetch_add(1);
        }
        comm.FreeThreadError();
    });
    int good = 0;
    for (int i = 0; i < kLines; ++i) {
        char back[11];
        if (comm.Read(back, 11) != 11) break;
        char line[32];
        std::snprintf(line, sizeof line, "line %05d", i);
        if (std::string(back, 11) == Reversed(line) + "\n") ++good;
    }
    writer.join();
    EXPECT_EQ(failed_write.load(), 0);
    EXPECT_EQ(good, kLines);
}

TEST_F(TlsTest, ReadAheadSlicesRecordsWhereverTheyEnd) {
    // Lines of varied length come back in TLS records of their own; taken
    // through the read-ahead buffer in pieces that do not match the records,
    // the bytes come out whole and in order.
    CAComm comm("ut");
    OpenTls(comm);
    std::string sent_back;
    for (int i = 0; i < 60; ++i) {
        std::string line(static_cast<size_t>(1 + (i * 37) % 300), static_cast<char>('a' + i % 26));
        line += std::to_string(i);
        BufferPtr out = MakeBuffer(line + "\n");
        ASSERT_EQ(comm.BlockWrite(out.get()), static_cast<int>(line.size() + 1));
        sent_back += Reversed(line) + "\n";
    }
    ReadAhead ra(512);
    auto fill = [&](char* at, int room, int had) { return comm.ReadSome(at, room, had); };
    // Pieces of sizes unrelated to the records: small ones, and ones read
    // past the buffer.
    const int pieces[] = {7, 100, 300, 1, 45};
    std::string got;
    for (size_t i = 0; got.size() < sent_back.size(); ++i) {
        const int len = std::min(pieces[i % 5], static_cast<int>(sent_back.size() - got.size()));
        std::string piece(static_cast<size_t>(len), '\0');
        ASSERT_EQ(ra.Read(piece.data(), len, fill), len) << comm.GetLastErrorText();
        got += piece;
    }
    EXPECT_EQ(got, sent_back);
    EXPECT_EQ(comm.GetRecvBytes(), static_cast<int64_t>(sent_back.size()));
    // Once closed, a read gives the closed code, as an exact read does.
    comm.Close();
    char c;
    EXPECT_EQ(ra.Read(&c, 1, fill), kACommReadClosed);
}

std::atomic<int> g_tls_read_waits{0};

TEST_F(TlsTest, CloseFromAnotherThreadEndsBlockedRead) {
    CAComm comm("ut");
    OpenTls(comm);
    std::atomic<int> result{1};
    g_tls_read_waits = 0;
    CAComm::SetWaitHook([](const CAComm&, bool write) {
        if (!write) g_tls_read_waits.fetch_add(1);
    });
    std::thread reader([&] {
        char buf[28];
        result = comm.Read(buf, 28);  // the server sends nothing unasked
        comm.FreeThreadError();
    });
    // The reader found no record and waits for the socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_tls_read_waits.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GT(g_tls_read_waits.load(), 0);
    EXPECT_TRUE(comm.Close());
    reader.join();
    CAComm::SetWaitHook(nullptr);
    EXPECT_LT(result.load(), 0);
    char buf[4];
    EXPECT_EQ(comm.Read(buf, 4), -10);

    OpenTls(comm);  // the object opens again, with a new session
    BufferPtr out = MakeBuffer("again\n");
    ASSERT_EQ(comm.BlockWrite(out.get()), 6);
    std::string back(6, '\0');
    ASSERT_EQ(comm.Read(back.data(), 6), 6);
    EXPECT_EQ(back, "niaga\n");
}

// Bytes waiting in the socket's receive queue.
int Unread(int fd) {
    int n = -1;
    return ioctl(fd, SIOCINQ, &n) == 0 ? n : -1;
}

// A TLS session of the in-process peer handed to CAComm as the connection
// layer does it.
bool OpenTlsTo(CAComm& comm, int port) {
    if (!comm.Open("127.0.0.1", port, CAComm::kTypeTcp4)) return false;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = ConnectTlsClient(comm.GetSocket(), &ctx);
    if (ssl == nullptr) return false;
    comm.SetSsl(ctx, ssl);
    return comm.SetBlocking();
}

// A read waiting for the rest of a record does not hold the session: a write
// on the same connection goes out meanwhile. The peer sends half a record and
// sends the rest only once the client's write has reached it (or after 5 s).
TEST(TlsHalfRecordTest, WriteIsNotStuckBehindReadWaitingForTheRestOfARecord) {
    TlsPeerContext tls;
    ASSERT_EQ(tls.Init(), "");
    std::atomic<bool> half_sent{false};
    std::atomic<bool> write_came_first{false};
    LoopbackPeer peer([&](int fd, LoopbackPeer& p) {
        SSL* session = tls.Accept(fd);
        if (session == nullptr) return;
        const std::string record = SealRecord(session, "0123456789abcdef");
        WriteAll(fd, record.substr(0, record.size() / 2));
        half_sent = true;
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char got[5];
        write_came_first = SSL_read(session, got, 5) == 5 && std::string(got, 5) == "ping\n";
        WriteAll(fd, record.substr(record.size() / 2));
        WaitClosed(fd, p.Stopping());
        SSL_free(session);
    });
    CAComm comm("ut");
    ASSERT_TRUE(OpenTlsTo(comm, peer.Port())) << comm.GetLastErrorText();

    std::string back(16, '\0');
    std::atomic<int> read_result{1};
    std::thread reader([&] {
        read_result = comm.Read(back.data(), 16);
        comm.FreeThreadError();
    });
    // The reader has taken the half record off the socket once the receive
    // queue is empty after the peer sent it; it now waits for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(half_sent.load() && Unread(comm.GetSocket()) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    BufferPtr ping = MakeBuffer("ping\n");
    EXPECT_EQ(comm.BlockWrite(ping.get()), 5);
    reader.join();
    EXPECT_TRUE(write_came_first.load());
    EXPECT_EQ(read_result.load(), 16);
    EXPECT_EQ(back, "0123456789abcdef");
}

// What the send hook saw: calls, calls without MSG_NOSIGNAL, calls made with
// SIGPIPE blocked (a per-call signal guard).
std::atomic<int> g_sends{0};
std::atomic<int> g_sends_without_nosignal{0};
std::atomic<int> g_sends_with_sigpipe_blocked{0};

ssize_t WatchingSend(int fd, const void* data, size_t length, int flags) {
    g_sends.fetch_add(1);
    if ((flags & MSG_NOSIGNAL) == 0) g_sends_without_nosignal.fetch_add(1);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGPIPE) == 1) g_sends_with_sigpipe_blocked.fetch_add(1);
    return send(fd, data, length, flags);
}

// Writes until the write fails (the peer has gone); the number of the
// failing write, or 0 when none failed.
int WriteUntilFailure(CAComm& comm) {
    BufferPtr chunk = MakeBuffer(Pattern(4000));
    for (int i = 1; i <= 50; ++i) {
        if (comm.BlockWrite(chunk.get()) < 0) return i;
    }
    return 0;
}

// The body of the child process: writes to a peer that has closed, over plain
// TCP and over TLS, with SIGPIPE at its default disposition (which would end
// the process). Exits 0 when both writes failed with a code, every send went
// through the send path with MSG_NOSIGNAL and none needed SIGPIPE blocked.
void WriteToClosedPeersWithDefaultSigpipe() {
    std::signal(SIGPIPE, SIG_DFL);
    CAComm::SetSendFunction(&WatchingSend);
    int fails = 0;
    {
        LoopbackPeer gone([](int, LoopbackPeer&) {});  // accepts and closes
        CAComm comm("plain");
        if (!comm.Open("127.0.0.1", gone.Port(), CAComm::kTypeTcp4)) std::_Exit(10);
        char c;
        if (comm.Read(&c, 1) != kACommPeerClosed) std::_Exit(11);
        if (WriteUntilFailure(comm) == 0) ++fails;
    }
    const int plain_sends = g_sends.load();
    TlsPeerContext tls;
    if (!tls.Init().empty()) std::_Exit(12);
    {
        LoopbackPeer gone([&](int fd, LoopbackPeer&) {
            SSL* session = tls.Accept(fd);
            if (session != nullptr) SSL_free(session);
        });
        CAComm comm("tls");
        if (!OpenTlsTo(comm, gone.Port())) std::_Exit(13);
        char c;
        if (comm.Read(&c, 1) >= 0) std::_Exit(14);  // the peer's end shows as a failed read
        if (WriteUntilFailure(comm) == 0) ++fails;
    }
    CAComm::SetSendFunction(nullptr);
    if (fails != 0) std::_Exit(20);
    if (g_sends.load() == plain_sends) std::_Exit(21);  // TLS wrote around the send path
    if (g_sends_without_nosignal.load() != 0) std::_Exit(22);
    if (g_sends_with_sigpipe_blocked.load() != 0) std::_Exit(23);
    std::_Exit(0);
}

TEST(NoSigpipeTest, WritesToAClosedPeerDoNotRaiseSigpipe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WriteToClosedPeersWithDefaultSigpipe(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
