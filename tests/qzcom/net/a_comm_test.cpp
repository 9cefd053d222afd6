// CAComm over plain TCP against loopback peers in the test process.
#include "qzcom/net/a_comm.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net_test_util.h"
#include "qzcom/crypto/crypto_std.h"
#include "qzcom/packet/gdata_base.h"
#include "support/net_peer.h"

using namespace qzbaselib;
using namespace nettest;

namespace {

// Init runs once before any test and Exit once after all of them; the allocator compared in the
// open test is looked up through GDataBase.
class NetEnvironment : public ::testing::Environment {
public:
    void SetUp() override { GDataBase::Init(); }
    void TearDown() override { GDataBase::Exit(); }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

// Substring check used for error texts whose tail carries ports and socket numbers that change
// from run to run.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// --- send hook: records piece sizes and can inject results ---

enum class SendMode { kPass, kError, kNegative, kTooMany, kWouldBlockOnce };
// Guards the mode and the recorded sizes, which the thread calling BlockWrite and the test body
// both touch.
std::mutex g_send_mutex;
std::vector<size_t> g_send_sizes;
SendMode g_send_mode = SendMode::kPass;

// Records each requested length before choosing a result, so a piece that fails and is offered
// again shows up twice. kError fails with ECONNRESET, kNegative returns -7 without setting errno,
// kTooMany claims 5 bytes more than asked, and kWouldBlockOnce fails once with EAGAIN.
ssize_t HookedSend(int fd, const void* data, size_t length, int flags) {
    std::lock_guard<std::mutex> guard(g_send_mutex);
    g_send_sizes.push_back(length);
    switch (g_send_mode) {
        case SendMode::kError:
            errno = ECONNRESET;
            return -1;
        case SendMode::kNegative:
            return -7;
        case SendMode::kTooMany:
            return static_cast<ssize_t>(length) + 5;
        case SendMode::kWouldBlockOnce:
            // Switching back to kPass under the lock makes only the first call would-block; every
            // later call goes to the real send.
            g_send_mode = SendMode::kPass;
            errno = EAGAIN;
            return -1;
        case SendMode::kPass:
            break;
    }
    return send(fd, data, length, flags);
}

// Installs the hook for its lifetime and restores the default send on destruction, so tests scope
// it in a block to keep later sends unhooked.
class SendHook {
public:
    explicit SendHook(SendMode mode) {
        std::lock_guard<std::mutex> guard(g_send_mutex);
        g_send_sizes.clear();
        g_send_mode = mode;
        CAComm::SetSendFunction(&HookedSend);
    }
    ~SendHook() { CAComm::SetSendFunction(nullptr); }
    std::vector<size_t> Sizes() {
        std::lock_guard<std::mutex> guard(g_send_mutex);
        return g_send_sizes;
    }
};

// A peer that records everything it receives until the client closes.
LoopbackPeer::Handler Recorder() {
    // The 50 ms poll timeout lets the loop notice Stopping; end of stream, a recv error or a poll
    // failure all end the handler.
    return [](int fd, LoopbackPeer& peer) {
        char buf[4096];
        while (!peer.Stopping().load()) {
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, 50);
            if (rc == 0) continue;
            ssize_t r = rc > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
            if (r <= 0) return;
            peer.Record(std::string(buf, static_cast<size_t>(r)));
        }
    };
}

// Closing resets the connection (linger 0), which drops what the peer has
// not read yet: wait until the peer has the bytes before closing.
std::string WaitRecorded(LoopbackPeer& peer, size_t size) {
    // Waits at most 500 × 10 ms = 5 s, then returns whatever has arrived, so a short transfer
    // fails the comparison instead of hanging.
    for (int i = 0; i < 500 && peer.Recorded().size() < size; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return peer.Recorded();
}

// Reads (polling mode) until something other than 0 comes back.
int PollRead(CAComm& comm, char* dst, int length) {
    // In polling mode 0 means nothing has arrived yet; any positive count or negative code ends
    // the loop, and 0 after 5 s means nothing came.
    for (int i = 0; i < 500; ++i) {
        int r = comm.Read(dst, length);
        if (r != 0) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

TEST(ACommTest, OpenExchangeCloseAndReopen) {
    struct Case {
        const char* host;
        int type;
        bool v6;
        const char* remote;
    };
    const Case cases[] = {
        {"127.0.0.1", CAComm::kTypeTcp4, false, "127.0.0.1"},
        {"localhost", CAComm::kTypeTcp4, false, "127.0.0.1"},  // name lookup
        {"::1", CAComm::kTypeTcp6, true, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        LoopbackPeer peer(LoopbackPeer::Echo(), c.v6);
        ASSERT_GT(peer.Port(), 0);
        CAComm comm("ut");
        ASSERT_NE(comm.GetAllocator(), nullptr);
        EXPECT_EQ(comm.GetAllocator(), GDataBase::GetAllocator("AComm"));
        // The second round reuses the object after Close, which shows Close leaves it ready to
        // open again.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(comm.Open(c.host, peer.Port(), c.type)) << comm.GetLastErrorText();
            EXPECT_TRUE(comm.IsConnected());
            // 1 is the no-error code, the same value a fresh object reports.
            EXPECT_EQ(comm.GetLastErrorCode(), 1);
            ASSERT_GT(comm.GetLocalPort(), 0);
            std::string desc = std::string(c.remote) + ":" + std::to_string(peer.Port()) + "<-" +
                               std::to_string(comm.GetLocalPort()) + "#" +
                               std::to_string(comm.GetSocket());
            EXPECT_EQ(comm.GetSocketDesc(), desc);
            EXPECT_FALSE(comm.GetLocalMac().empty());

            std::string data = Pattern(3000, round + 1);
            BufferPtr out = MakeBuffer(data);
            EXPECT_EQ(comm.BlockWrite(out.get()), 3000);
            std::string back(3000, '\0');
            EXPECT_EQ(comm.Read(back.data(), 3000), 3000);
            EXPECT_EQ(back, data);
            // The received-byte counter covers the current connection; Close resets it to 0.
            EXPECT_EQ(comm.GetRecvBytes(), 3000);

            EXPECT_TRUE(comm.Close());
            EXPECT_FALSE(comm.IsConnected());
            EXPECT_EQ(comm.GetSocket(), -1);
            EXPECT_EQ(comm.GetRecvBytes(), 0);
        }
        // A second Close on an already closed object returns false.
        EXPECT_FALSE(comm.Close());  // nothing left to close
        EXPECT_EQ(peer.Accepted(), 2);
    }
}

TEST(ACommTest, NoDelaySwitchAppliesToNewConnections) {
    LoopbackPeer peer(LoopbackPeer::Echo());
    for (bool on : {false, true}) {
        // The switch is static and is read when a connection opens, so each pass opens a new
        // object; the last pass leaves it on for tests that run afterwards.
        CAComm::SetTcpNoDelay(on);
        CAComm comm("ut");
        ASSERT_TRUE(comm.Open("127.0.0.1", peer.Port(), CAComm::kTypeTcp4));
        int value = -1;
        socklen_t len = sizeof value;
        ASSERT_EQ(getsockopt(comm.GetSocket(), IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
        EXPECT_EQ(value != 0, on);
    }
    EXPECT_TRUE(CAComm::GetTcpNoDelay());
}

TEST(ACommTest, FailedOpenGivesCodeAndTextAndLeavesObjectReusable) {
    LoopbackPeer live(LoopbackPeer::Echo());
    // Ports that nothing listens on, one for each address family, so connects are refused instead
    // of timing out.
    const int closed_v4 = FreeLoopbackPort();
    const int closed_v6 = FreeLoopbackPort(true);
    struct Case {
        const char* host;
        int port;
        int type;
        int code;
        const char* text;
    };
    // Cases cover a refused v4 and v6 connect, a failed name lookup, an unparsable v6 literal,
    // type 3, and port 70000, which is above 65535; each expects a code and a text prefix.
    const Case cases[] = {
        {"127.0.0.1", closed_v4, 1, -2001, "[3016]ut connect server fail. 127.0.0.1:"},
        {"::1", closed_v6, 2, -2001, "[3016]ut connect server fail. ::1:"},
        {"no-such-host.invalid", 9000, 1, -2000,
         "[3015]ut gethostbyname fail. host is null. addr:no-such-host.invalid:9000"},
        {"not-an-address", 9000, 2, -2002, "[3016]ut failed to convert ipv6 addr."},
        {"127.0.0.1", 9000, 3, -2000, "[3013]ut create spx socket fail. addr:127.0.0.1:9000"},
        {"127.0.0.1", 70000, 1, -2001, "[3016]ut connect server fail."},
    };
    CAComm comm("ut");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(comm.Open(c.host, c.port, c.type));
        EXPECT_EQ(comm.GetLastErrorCode(), c.code);
        std::string text = comm.GetLastErrorText();
        // rfind at position 0 checks for a prefix, since the rest of the text carries the port and
        // socket that vary by run.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        EXPECT_TRUE(Contains(text, " socket:")) << text;
        EXPECT_FALSE(comm.IsConnected());
        EXPECT_EQ(comm.GetSocket(), -1);

        // The next case's failing Open starts from this connected object, so the loop also shows a
        // failed Open leaves the object closed with socket -1.
        ASSERT_TRUE(comm.Open("127.0.0.1", live.Port(), 1)) << comm.GetLastErrorText();
        EXPECT_EQ(comm.GetLastErrorCode(), 1);
        EXPECT_EQ(comm.GetLastErrorText(), "");
    }
}

// 1300 bytes splits as 512 + 512 + 276.
TEST(ACommTest, BlockWriteSendsIn512BytePieces) {
    LoopbackPeer peer(Recorder());
    CAComm comm("ut");
    ASSERT_TRUE(comm.Open("127.0.0.1", peer.Port(), 1));
    std::string data = Pattern(1300);
    BufferPtr out = MakeBuffer(data);
    {
        SendHook hook(SendMode::kPass);
        EXPECT_EQ(comm.BlockWrite(out.get()), 1300);
        EXPECT_EQ(hook.Sizes(), (std::vector<size_t>{512, 512, 276}));
    }
    EXPECT_EQ(WaitRecorded(peer, data.size()), data);
}

// For kTooMany the first 512-byte piece claims 517 sent, which is where had_snd:517 against
// total:600 comes from.
TEST(ACommTest, BlockWriteReportsSendFailures) {
    struct Case {
        SendMode mode;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {SendMode::kError, -1, "[3004]ut write packet fail. send invalid. "},
        {SendMode::kNegative, -4, "[3006]ut write packet fail. send return size invalid. ret:-7"},
        {SendMode::kTooMany, -3,
         "[3005]ut write packet fail. send return size invalid. total:600, had_snd:517"},
    };
    LoopbackPeer peer(Recorder());
    CAComm comm("ut");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Opened again before each case, since the previous case ended with a failed write on the
        // connection.
        ASSERT_TRUE(comm.Open("127.0.0.1", peer.Port(), 1));
        BufferPtr out = MakeBuffer(Pattern(600));
        SendHook hook(c.mode);
        EXPECT_EQ(comm.BlockWrite(out.get()), c.code);
        EXPECT_EQ(comm.GetLastErrorCode(), c.code);
        EXPECT_EQ(comm.GetLastErrorText().rfind(c.text, 0), 0u) << comm.GetLastErrorText();
    }
    // A would-block result is waited out and the bytes still arrive whole.
    ASSERT_TRUE(comm.Open("127.0.0.1", peer.Port(), 1));
    std::string data = Pattern(600, 9);
    BufferPtr out = MakeBuffer(data);
    {
        SendHook hook(SendMode::kWouldBlockOnce);
        EXPECT_EQ(comm.BlockWrite(out.get()), 600);
        // The first 512-byte piece met EAGAIN and was offered again, then 88 = 600 − 512 finished
        // the buffer.
        EXPECT_EQ(hook.Sizes(), (std::vector<size_t>{512, 512, 88}));
    }
    EXPECT_EQ(WaitRecorded(peer, data.size()), data);
}

TEST(ACommTest, BlockWriteRefusesClosedObjectAndBadBuffers) {
    LoopbackPeer peer(Recorder());
    CAComm comm("ut");
    BufferPtr good = MakeBuffer("abc");
    // -11 means no open socket, both before the first Open and after Close.
    EXPECT_EQ(comm.BlockWrite(good.get()), -11);  // never opened

    ASSERT_TRUE(comm.Open("127.0.0.1", peer.Port(), 1));
    BufferPtr empty = MakeBuffer("");
    // A buffer used up to exactly GetMaxSize is refused like an empty or null one; a null buffer
    // is reported as size 0.
    const uint64_t max = GDataBase::GetMaxSize();
    BufferPtr huge(GDataBase::GetIOBuffer(static_cast<int64_t>(max)));
    ASSERT_NE(huge, nullptr);
    huge->SetUsed(max);
    struct Case {
        CIOBuffer* buffer;
        std::string text;
    };
    const std::string max_text = ", max:" + std::to_string(max);
    const Case cases[] = {
        {empty.get(), ", size:0" + max_text},
        {nullptr, ", size:0" + max_text},
        {huge.get(), ", size:" + std::to_string(max) + max_text},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(comm.BlockWrite(c.buffer), -5);
        EXPECT_EQ(comm.GetLastErrorCode(), -5);
        std::string text = comm.GetLastErrorText();
        EXPECT_EQ(text.rfind("[3002]ut write packet fail. buffer size too large. addr:", 0), 0u)
            << text;
        EXPECT_TRUE(Contains(text, c.text)) << text;
    }
    // The refusals leave the connection open, so a normal write still goes through.
    EXPECT_EQ(comm.BlockWrite(good.get()), 3);  // still usable
    EXPECT_EQ(WaitRecorded(peer, 3), "abc");
    comm.Close();
    EXPECT_EQ(comm.BlockWrite(good.get()), -11);  // closed again
}

TEST(ACommTest, PeerClosingMidReadGivesMinusTwo) {
    // The peer sends 10 bytes and then returns, which closes the connection.
    LoopbackPeer peer([](int fd, LoopbackPeer&) { WriteAll(fd, Pattern(10)); });
    CAComm comm("ut");
    ASSERT_TRUE(comm.Open("127.0.0.1", peer.Port(), 1));
    char head[28];
    // A blocking Read wants all 28 bytes; it gets 10 and then end of stream, so it returns -2
    // while the 10 bytes stay counted.
    EXPECT_EQ(comm.Read(head, 28), -2);
    EXPECT_EQ(comm.GetLastErrorCode(), -2);
    std::string text = comm.GetLastErrorText();
    EXPECT_EQ(text.rfind("[3001]ut recv packet fail. socket is closed or shutdown. errno:0, "
                         "had_recv_size:10 socket:127.0.0.1:",
                         0),
              0u)
        << text;
    EXPECT_EQ(comm.GetRecvBytes(), 10);
    comm.Close();
    // A Read on a closed object gives -10, while BlockWrite in the same state gives -11.
    EXPECT_EQ(comm.Read(head, 28), -10);
}

TEST(ACommTest, PollingReadReturnsWhatHasArrived) {
    // The peer sends one burst per single byte it receives, so each polling read sees exactly one
    // burst; after the second byte it returns and closes.
    LoopbackPeer peer([](int fd, LoopbackPeer&) {
        WriteAll(fd, "0123456789");
        if (ReadN(fd, 1).size() != 1) return;
        WriteAll(fd, "abcdefghijklmnopqr");
        ReadN(fd, 1);  // then close
    });
    CAComm comm("ut");
    ASSERT_TRUE(comm.Open("127.0.0.1", peer.Port(), 1));
    ASSERT_TRUE(comm.SetNonBlocking());
    EXPECT_FALSE(comm.IsBlockingRead());
    char buf[28] = {0};
    // The polling Read returns the 10 bytes that are there instead of waiting for all 28.
    ASSERT_EQ(PollRead(comm, buf, 28), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(comm.Read(buf, 28), 0);  // nothing more yet

    BufferPtr go = MakeBuffer("g");
    ASSERT_EQ(comm.BlockWrite(go.get()), 1);
    ASSERT_EQ(PollRead(comm, buf, 28), 18);
    EXPECT_EQ(std::string(buf, 18), "abcdefghijklmnopqr");

    ASSERT_EQ(comm.BlockWrite(go.get()), 1);
    // The second "g" lets the peer close, so the next read reports end of stream; 10 + 18 = 28
    // bytes were received in total.
    EXPECT_EQ(PollRead(comm, buf, 28), -2);
    EXPECT_TRUE(Contains(comm.GetLastErrorText(), "socket is closed or shutdown"));
    EXPECT_EQ(comm.GetRecvBytes(), 28);

    ASSERT_TRUE(comm.SetBlocking());
    EXPECT_TRUE(comm.IsBlockingRead());
}

// The error code and text are kept per thread for each object: a failure in one thread is not seen
// by another.
TEST(ACommTest, LastErrorIsKeptPerThread) {
    const int closed = FreeLoopbackPort();
    CAComm comm("ut");
    EXPECT_EQ(comm.GetLastErrorCode(), 1);
    EXPECT_EQ(comm.GetLastErrorText(), "");
    EXPECT_FALSE(comm.Open("127.0.0.1", closed, 1));
    ASSERT_EQ(comm.GetLastErrorCode(), -2001);
    const std::string mine = comm.GetLastErrorText();

    int other_before = 0, other_after = 0;
    std::string other_text_before = "x", other_text_after;
    std::thread other([&] {
        // A thread that has not failed on this object reads the initial code 1 and an empty text,
        // even though the main thread has failed.
        other_before = comm.GetLastErrorCode();  // never failed here
        other_text_before = comm.GetLastErrorText();
        comm.Open("no-such-host.invalid", 1, 1);
        other_after = comm.GetLastErrorCode();
        other_text_after = comm.GetLastErrorText();
        // Releases this thread's record on the object before the thread ends.
        comm.FreeThreadError();
    });
    other.join();
    EXPECT_EQ(other_before, 1);
    EXPECT_EQ(other_text_before, "");
    EXPECT_EQ(other_after, -2000);
    EXPECT_TRUE(Contains(other_text_after, "gethostbyname fail")) << other_text_after;
    EXPECT_EQ(comm.GetLastErrorCode(), -2001);  // untouched by the other thread
    EXPECT_EQ(comm.GetLastErrorText(), mine);
}

// A thread's last-error record goes with the thread: many short-lived
// threads that failed on one object leave nothing behind, while a thread
// that lives keeps its record.
TEST(ACommTest, ErrorRecordsOfEndedThreadsAreFreed) {
    const int closed = FreeLoopbackPort();
    CAComm comm("ut");
    EXPECT_FALSE(comm.Open("127.0.0.1", closed, 1));  // this thread keeps its record
    // Each of the 64 threads leaves a record and then ends; the count of 1 shows only the main
    // thread's record remains.
    for (int i = 0; i < 64; ++i) {
        std::thread([&] {
            EXPECT_FALSE(comm.Open("127.0.0.1", closed, 1));
            EXPECT_EQ(comm.GetLastErrorCode(), -2001);
        }).join();
    }
    EXPECT_EQ(comm.GetThreadErrorCount(), 1u);
    EXPECT_EQ(comm.GetLastErrorCode(), -2001);
    {
        // A thread that outlives the object it failed on ends cleanly.
        auto doomed = std::make_unique<CAComm>("doomed");
        // The thread destroys the object it failed on before it ends; the test passes if the
        // thread's exit completes after that.
        std::thread late([&] {
            EXPECT_FALSE(doomed->Open("127.0.0.1", closed, 1));
            doomed.reset();
        });
        late.join();
    }
}

// Handshakes of the blocked-read-and-write test: the reader's waits, and a
// send that found no room in the socket (it blocks in the kernel next).
std::atomic<int> g_read_waits{0};
std::atomic<bool> g_send_will_block{false};

// The hook is called with write set for send waits; only read waits are counted.
void CountReadWaits(const CAComm&, bool write) {
    if (!write) g_read_waits.fetch_add(1);
}

// A zero-timeout poll without POLLOUT means the socket has no send room, so the real send that
// follows blocks in the kernel.
ssize_t SendNotingBlock(int fd, const void* data, size_t length, int flags) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) g_send_will_block = true;
    return send(fd, data, length, flags);
}

TEST(ACommTest, CloseFromAnotherThreadEndsBlockedReadAndWrite) {
    // A peer that sends part of a header and then neither sends nor reads.
    // It must not drain the socket: the writer has to find it full.
    LoopbackPeer peer([](int fd, LoopbackPeer& p) {
        // 10 bytes is less than the 28 the reader asks for, so the reader takes them and waits
        // again.
        WriteAll(fd, Pattern(10));
        while (!p.Stopping().load()) {
            // With no events requested, poll still reports POLLHUP or POLLERR, so the peer notices
            // the client going away without reading anything.
            pollfd q{fd, 0, 0};
            if (poll(&q, 1, 50) > 0 && (q.revents & (POLLHUP | POLLERR)) != 0) return;
        }
    });
    CAComm comm("ut");
    ASSERT_TRUE(comm.Open("127.0.0.1", peer.Port(), 1));
    // Reset before the hooks go in, so counts from earlier runs cannot satisfy the wait.
    g_read_waits = 0;
    g_send_will_block = false;
    CAComm::SetWaitHook(&CountReadWaits);
    CAComm::SetSendFunction(&SendNotingBlock);

    std::atomic<int> read_result{1};
    std::thread reader([&] {
        char head[28];
        read_result = comm.Read(head, 28);
        comm.FreeThreadError();
    });
    std::atomic<int> writes{0};
    std::atomic<int> write_result{1};
    std::thread writer([&] {
        // Up to 200 sends of 1 MiB to a peer that never reads, which fills both sides' socket
        // buffers.
        BufferPtr chunk = MakeBuffer(Pattern(1 << 20));
        for (int i = 0; i < 200; ++i) {
            int r = comm.BlockWrite(chunk.get());
            if (r < 0) {
                write_result = r;
                break;
            }
            writes.fetch_add(1);
        }
        comm.FreeThreadError();
    });
    // The reader waits again once the 10 bytes are in (second wait); the
    // writer has filled the socket buffers once a send finds no room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s for the reader's second wait (the first came before the 10 bytes arrived)
    // and for a send that will block.
    while ((g_read_waits.load() < 2 || !g_send_will_block.load()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(g_read_waits.load(), 2);
    EXPECT_TRUE(g_send_will_block.load());
    // Close from the main thread has to wake both the reader and the writer, which each end with a
    // negative result.
    EXPECT_TRUE(comm.Close());
    reader.join();
    writer.join();
    // The hooks are removed only after both threads have joined, so no call is still using them.
    CAComm::SetWaitHook(nullptr);
    CAComm::SetSendFunction(nullptr);
    // Fewer than 200 writes shows the writer was stopped by Close and did not finish its loop.
    EXPECT_LT(writes.load(), 200);
    EXPECT_LT(read_result.load(), 0);
    EXPECT_LT(write_result.load(), 0);
    EXPECT_FALSE(comm.IsConnected());
}

// A cipher that refuses every packet.
class RefusingCipher : public CVCrypto {
public:
    RefusingCipher() : CVCrypto("no", "no") {}
    bool Encrypt(CIOBuffer*) override { return false; }
    bool Decrypt(CIOBuffer*) override { return false; }
    bool SetKey(const std::string&) override { return false; }
    bool GenerateKey() override { return false; }
};

// A packet with a 28-byte header whose bytes 2 to 5 hold the total length in native byte order: 28
// + 22 = 50, and BlockWrite returns that 50.
TEST(ACommTest, SendCipherEnciphersOutgoingPackets) {
    LoopbackPeer peer(Recorder());
    CAComm comm("ut");
    ASSERT_TRUE(comm.Open("127.0.0.1", peer.Port(), 1));
    std::string packet(28, '\0');
    packet += "body bytes of a packet";
    const uint32_t len = static_cast<uint32_t>(packet.size());
    std::memcpy(&packet[2], &len, 4);

    CCryptoStd cipher;
    ASSERT_TRUE(cipher.SetKey("k3y-8chr"));
    // True installs the cipher switched on; SetCryptoOn(false) keeps it installed but sends the
    // next packet plain.
    comm.SetCrypto(&cipher, true);
    EXPECT_TRUE(comm.IsCryptoOn());
    BufferPtr first = MakeBuffer(packet);
    ASSERT_EQ(comm.BlockWrite(first.get()), static_cast<int>(len));
    comm.SetCryptoOn(false);
    BufferPtr second = MakeBuffer(packet);
    ASSERT_EQ(comm.BlockWrite(second.get()), static_cast<int>(len));

    RefusingCipher refusing;
    comm.SetCrypto(&refusing, true);
    BufferPtr third = MakeBuffer(packet);
    // The refused packet gives -1 and is not sent, so the peer receives only two packets.
    EXPECT_EQ(comm.BlockWrite(third.get()), -1);  // never sent in clear
    EXPECT_TRUE(Contains(comm.GetLastErrorText(), "encrypt fail")) << comm.GetLastErrorText();

    // Two packets of 50 bytes each: 100 bytes.
    std::string got = WaitRecorded(peer, 2 * packet.size());
    comm.Close();
    EXPECT_FALSE(comm.IsCryptoOn());  // closing uninstalls the cipher
    ASSERT_EQ(got.size(), 2 * packet.size());
    std::string wire = got.substr(0, packet.size());
    // Only the body after the 28-byte header is compared, since the header carries the cipher
    // flag.
    EXPECT_NE(wire.substr(28), packet.substr(28));
    EXPECT_EQ(wire[15] & 0x01, 0x01);  // header says the body is enciphered
    BufferPtr check = MakeBuffer(wire);
    CCryptoStd decipher;
    ASSERT_TRUE(decipher.SetKey("k3y-8chr"));
    // Deciphering with the same key restores the exact packet, header included.
    ASSERT_TRUE(decipher.Decrypt(check.get()));
    EXPECT_EQ(std::string(check->GetData(), check->GetUsed()), packet);
    EXPECT_EQ(got.substr(packet.size()), packet);  // switched off: plain
}

}  // namespace
