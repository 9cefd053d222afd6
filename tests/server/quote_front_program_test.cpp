// The quote-front program: its help text, option errors, serving, and a
// clean stop on SIGINT and SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"

// Passed to posix_spawn so the child starts with this test's own environment.
extern char** environ;

namespace {

#ifdef QUOTE_FRONT_EXE
// The build supplies the executable path through QUOTE_FRONT_EXE; without it kExe stays null and
// the fixture skips every test in this file.
const char* const kExe = QUOTE_FRONT_EXE;
#else
const char* const kExe = nullptr;
#endif

// A running quote-front whose stdout is read through a pipe.
struct Program {
    // Set by Spawn, and reset to -1 by Wait once the child is reaped, so the destructor never
    // signals or waits on a process that is already gone.
    pid_t pid = -1;
    // Read end of the stdout pipe, or -1 before Spawn; the destructor closes it.
    int out = -1;

    // Starts kExe with `args` after argv[0], with the child's stdout duplicated onto the pipe's
    // write end. Returns true only when posix_spawn succeeded. If pipe2 fails it returns before
    // touching pid or out.
    bool Spawn(const std::vector<std::string>& args) {
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on STDOUT_FILENO
        // survives the exec, because a dup2 target does not inherit the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // The const_casts are needed because posix_spawn takes char* const[]. The strings stay
        // alive through the call because `args` is held by reference.
        std::vector<char*> argv{const_cast<char*>(kExe)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno, so only rc is checked; pid
        // is filled in on success.
        const int rc = posix_spawn(&pid, kExe, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = fds[0];
        return rc == 0;
    }
    // Reads stdout until `needle` shows up (or the time is over).
    std::string ReadUntil(const std::string& needle, int timeout_ms = 10000) {
        // Everything read is returned, including any bytes past the needle in the same chunk, so a
        // later ReadUntil starts after them. On timeout the partial text comes back and callers
        // check it with find.
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            // Waiting in 100 ms slices lets the loop recheck the deadline even when the child
            // prints nothing.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out, buf, sizeof buf);
            // Zero means the child closed stdout (usually by exiting), so there is nothing more to
            // wait for.
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
    // The exit status, or -1 when the program is still running after the
    // time (it is then killed).
    int Wait(int timeout_ms = 5000) {
        // Polls waitpid with WNOHANG every 20 ms until the deadline.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // A normal exit reports its code; death by a signal reports 128 plus the signal
                // number, so a SIGKILL (9) shows as 137 and never equals the 0 the tests expect.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // pid stays set here, so the destructor is what kills the child.
        return -1;
    }
    // Runs even when an ASSERT leaves a test early, so no child keeps running or stays unreaped.
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

class QuoteFrontProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp marks the test skipped and its body never runs.
        if (kExe == nullptr) GTEST_SKIP() << "quote-front executable not known to this build";
    }
};

TEST_F(QuoteFrontProgram, HelpAndBadOptions) {
    {
        Program p;
        ASSERT_TRUE(p.Spawn({"--help"}));
        // Reading stops once this phrase appears or stdout closes. Each option below must appear
        // somewhere in what was read.
        const std::string text = p.ReadUntil("drops every connection.");
        EXPECT_NE(text.find("usage: quote-front"), std::string::npos) << text;
        for (const char* option : {"--listen HOST:PORT",
                                   "--pub-func",
                                   "--push-rate",
                                   "--records-per-push",
                                   "--flat-out",
                                   "--compress-pushes",
                                   "--max-backlog",
                                   "--slow-consumer",
                                   "--refuse-subscriptions",
                                   "--subscribe-delay-ms",
                                   "--drop-every",
                                   "--restart-every",
                                   "--silent-at",
                                   "--silent-for",
                                   "--remove-at",
                                   "SIGUSR1",
                                   "SIGUSR2",
                                   "--tls-cert FILE",
                                   "--tls-key FILE",
                                   "--tls-ca FILE",
                                   "--tls-verify-client",
                                   "--server-cert FILE",
                                   "--server-key FILE",
                                   "--server-cert-password",
                                   "--cert-ca FILE",
                                   "--cert-clock-diff",
                                   "--cert-clock-offset",
                                   "--cert-fault",
                                   "short-reply",
                                   "wrong-cert"}) {
            EXPECT_NE(text.find(option), std::string::npos) << option;
        }
        // Printing help is a successful run.
        EXPECT_EQ(p.Wait(), 0);
    }
    // Each of these must make the program exit on its own. Some are caught while options are
    // parsed, others only when Start runs.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--listen"},
        {"--account", "nocolon"},
        {"--stocks", "-1"},
        {"--listen", "localhost:1"},  // refused by Start: not a numeric address
        {"--records-per-push", "0"},
        {"--slow-consumer", "later"},
        {"--push-rate", "fast"},
        {"--drop-every", "0"},
        {"--cert-fault", "sometimes"},
        {"--tls-verify-client"},  // refused by Start: no TLS certificate
        {"--tls-cert", "/nonexistent/server.pem", "--tls-key", "/nonexistent/server.key"},
        {"--server-cert", "/nonexistent/server.pem"},
    };
    for (const auto& args : bad) {
        Program p;
        ASSERT_TRUE(p.Spawn(args));
        const int rc = p.Wait();
        // Either failure code is accepted, so the test does not pin which kind of failure gives
        // which code. A -1 (still running after 5 s) or a signal death fails.
        EXPECT_TRUE(rc == 1 || rc == 2) << args[0] << " rc " << rc;
    }
}

TEST_F(QuoteFrontProgram, ServesUntilSignalledThenStopsCleanly) {
    // Each signal gets a fresh process, so both are shown to stop a serving program.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Program p;
        // Port 0 lets the kernel pick the port, and the program prints the one it got.
        ASSERT_TRUE(p.Spawn({"--listen", "127.0.0.1:0", "--quiet", "--account", "1001:123456"}));
        // The listening line ends in "(port N)". Reading to ")\n" captures it, and stoi at six
        // characters past "(port " parses the digits and stops at ')'.
        const std::string text = p.ReadUntil(")\n");
        const size_t at = text.find("(port ");
        ASSERT_NE(at, std::string::npos) << text;
        const int port = std::stoi(text.substr(at + 6));

        fronttest::RawClient c;
        ASSERT_TRUE(c.Connect(port));
        std::string error;
        ASSERT_TRUE(c.Handshake(&error)) << error;
        std::vector<fronttest::Packet> answer;
        // A successful login shows the program is really serving before it is signalled.
        ASSERT_TRUE(c.Call("QE0054", fronttest::LoginItems("1001", "123456"), answer));
        EXPECT_EQ(answer.back().Item(507), "0");

        ASSERT_EQ(::kill(p.pid, sig), 0);
        EXPECT_EQ(p.Wait(), 0);
        // The client must see its connection closed within a second of the stop.
        EXPECT_TRUE(c.WaitClosed(1000));
        // Continues from where the previous read stopped, so only output written after the port
        // line is searched.
        EXPECT_NE(p.ReadUntil("stopping").find("received, stopping"), std::string::npos);
    }
}

TEST_F(QuoteFrontProgram, StreamsAndRemovesOnSignals) {
    Program p;
    // With --flat-out 6 and --records-per-push 2 a subscription yields six records in three
    // pushes, each compressed.
    ASSERT_TRUE(p.Spawn({"--listen", "127.0.0.1:0", "--quiet", "--push-rate", "0", "--flat-out",
                         "6", "--records-per-push", "2", "--compress-pushes"}));
    const std::string text = p.ReadUntil(")\n");
    const size_t at = text.find("(port ");
    ASSERT_NE(at, std::string::npos) << text;
    const int port = std::stoi(text.substr(at + 6));

    fronttest::RawClient c;
    ASSERT_TRUE(c.Connect(port));
    std::string error;
    ASSERT_TRUE(c.Handshake(&error)) << error;
    std::vector<fronttest::Packet> answer;
    // Subscribes through function 100088 with a filter in item 220. It returns item 384 of the
    // last answer packet, which pushes and removals must carry.
    auto subscribe = [&] {
        EXPECT_TRUE(c.Call("100088", {{220, "getlong(719) < 1000000"}}, answer, false, 2));
        return answer.back().Item(384);
    };
    const std::string first = subscribe();
    ASSERT_FALSE(first.empty());
    for (int i = 0; i < 3; ++i) {  // 6 records, 2 per push, compressed
        fronttest::Packet push;
        ASSERT_TRUE(c.ReadPush(push));
        // Bit 0x02 of the encoding byte must be set on every push because --compress-pushes was
        // given.
        EXPECT_EQ(push.enc & 0x02, 0x02);
        EXPECT_EQ(push.Item(384), first);
    }
    // The removal is a push with def 0x02 whose item 35 is "14", naming the subscription it ends
    // through item 384.
    ASSERT_EQ(::kill(p.pid, SIGUSR1), 0);  // removal of every subscription
    fronttest::Packet removal;
    ASSERT_TRUE(c.ReadPush(removal));
    EXPECT_EQ(removal.def, 0x02);
    EXPECT_EQ(removal.Item(35), "14");
    EXPECT_EQ(removal.Item(384), first);

    // The program keeps serving after the removal: a new subscription again streams three pushes.
    const std::string second = subscribe();
    for (int i = 0; i < 3; ++i) {
        fronttest::Packet push;
        ASSERT_TRUE(c.ReadPush(push));
    }
    // On SIGTERM the open subscription must be removed before the connection closes and the
    // program exits with 0.
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);  // clean stop: removal first
    ASSERT_TRUE(c.ReadPush(removal));
    EXPECT_EQ(removal.Item(35), "14");
    EXPECT_EQ(removal.Item(384), second);
    EXPECT_TRUE(c.WaitClosed(2000));
    EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
