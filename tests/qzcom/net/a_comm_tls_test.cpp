// CAComm's TLS read and write paths against `openssl s_server -rev` (each line
// sent comes back reversed) with a certificate made for the run.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "net_test_util.h"
#include "qzcom/net/a_comm.h"
#include "support/net_peer.h"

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

TEST_F(TlsTest, CloseFromAnotherThreadEndsBlockedRead) {
    CAComm comm("ut");
    OpenTls(comm);
    std::atomic<int> result{1};
    std::atomic<bool> started{false};
    std::thread reader([&] {
        char buf[28];
        started = true;
        result = comm.Read(buf, 28);  // the server sends nothing unasked
        comm.FreeThreadError();
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(comm.Close());
    reader.join();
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

}  // namespace
