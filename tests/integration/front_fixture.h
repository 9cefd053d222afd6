// The fixture of the client-against-simulator tests: client globals with a
// comm log in a fresh directory, and a quote-front started in-process on a
// free loopback port (IPv4 and IPv6, same port).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixapi/fixapi.h"
#include "fixapi/gdata.h"
#include "quote_front.h"

namespace fixit {

// Sets up each client-against-simulator test: client globals, a comm log in a fresh temporary
// directory, and an in-process quote simulator on loopback. TearDown undoes these steps in
// reverse: it closes tracked connections, stops the simulator, releases the globals and removes
// the log directory. Tests adjust m_options, call StartFront, then build addresses with Addr.
// Connect and Close keep m_conns in step so TearDown closes only what is still open. The free
// helpers let tests wait on work done by other threads.
constexpr const char* kAccount = "1001";
constexpr const char* kPassword = "123456";
constexpr int kTradingDate = 20240315;

class FrontTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Fix_Initialize());
        char tmpl[] = "/tmp/fixapi_it_XXXXXX";
        m_log_dir = mkdtemp(tmpl);
        ASSERT_TRUE(Fix_SetLogPath(m_log_dir.c_str()));
    }
    // Starts the simulator (tests may set options first).
    void StartFront() {
        // Port 0 on both listeners lets the system choose a free port; m_port then holds whatever
        // Port() reports, which Addr substitutes.
        m_options.listen = {"127.0.0.1:0", "[::1]:0"};
        m_options.accounts = {{kAccount, kPassword}};
        m_options.trading_date = kTradingDate;
        // StartFront overwrites listen, accounts and trading_date, so tests may set only the other
        // options beforehand.
        m_front = std::make_unique<quotefront::QuoteFront>(m_options);
        std::string err;
        ASSERT_TRUE(m_front->Start(&err)) << err;
        m_port = m_front->Port();
    }
    void TearDown() override {
        for (HANDLE_CONN c : m_conns) Fix_Close(c);
        m_conns.clear();
        if (m_front) m_front->Stop();
        // A test that sets m_uninitialized after calling Fix_Uninitialize itself avoids a second
        // call here.
        if (!m_uninitialized) Fix_Uninitialize();
        std::error_code ec;
        std::filesystem::remove_all(m_log_dir, ec);
    }
    std::string Addr(const char* fmt) {
        char text[96];
        std::snprintf(text, sizeof text, fmt, m_port);
        return text;
    }
    HANDLE_CONN Connect(const std::string& addr) {
        HANDLE_CONN c = Fix_Connect(addr.c_str(), "", "", 5);
        // Only successful handles are tracked, so a failed connect leaves nothing for TearDown.
        if (c != nullptr) m_conns.push_back(c);
        return c;
    }
    void Close(HANDLE_CONN c) {
        // The handle leaves m_conns before Fix_Close so TearDown does not close it a second time.
        for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
            if (*it == c) {
                m_conns.erase(it);
                break;
            }
        }
        Fix_Close(c);
    }
    static std::string LastError() {
        char buf[256];
        // size goes in as the buffer capacity and comes back as the length written; zero or less
        // yields an empty string.
        int size = sizeof buf;
        Fix_GetLastError(buf, &size);
        return size > 0 ? std::string(buf) : std::string();
    }
    static std::string ErrMsg(HANDLE_SESSION s) {
        char buf[256];
        int size = sizeof buf;
        Fix_GetErrMsg(s, buf, &size);
        return size > 0 ? std::string(buf) : std::string();
    }
    static std::string Item(HANDLE_SESSION s, int tag, int row) {
        char buf[512];
        int size = sizeof buf;
        Fix_GetItem(s, tag, buf, &size, row);
        return size > 0 ? std::string(buf) : std::string();
    }
    // A login request ready to run.
    static HANDLE_SESSION LoginRequest(HANDLE_CONN c, const char* account, const char* password) {
        HANDLE_SESSION s = Fix_AllocateSession(c);
        Fix_CreateReq(s, "QE0054");
        Fix_SetItem(s, 3390, account);
        char encoded[512];
        // Fix_Encode rewrites the buffer in place with size as its capacity, so the password is
        // copied and capped at 511 characters with a terminator.
        std::strncpy(encoded, password, sizeof encoded - 1);
        encoded[sizeof encoded - 1] = '\0';
        int size = sizeof encoded;
        Fix_Encode(account, encoded, &size, 0);
        Fix_SetItem(s, 631, encoded);
        return s;
    }
    // A quote-information request for the given instruments ("600000.SH;...").
    static HANDLE_SESSION QueryRequest(HANDLE_CONN c, const std::string& list) {
        HANDLE_SESSION s = Fix_AllocateSession(c);
        Fix_CreateReq(s, "QE0053");
        Fix_SetLong(s, 1332, 0);
        Fix_SetItem(s, 1185, list.c_str());
        return s;
    }
    // Three stock codes of the universe as a list text, with the codes.
    std::string ThreeStocks(std::vector<std::string>* codes = nullptr) {
        quotefront::QueryFilter f;
        f.kind = quotefront::kKindStock;
        std::vector<quotefront::Instrument> all = m_front->GetUniverse().Select(f);
        std::string list;
        // Fewer than three stocks give a shorter list; codes are appended without clearing what
        // the caller passed.
        for (size_t i = 0; i < 3 && i < all.size(); ++i) {
            if (!list.empty()) list += ";";
            list += all[i].code + "." + all[i].exchange;
            if (codes != nullptr) codes->push_back(all[i].code);
        }
        return list;
    }
    std::string CommLogText() {
        fixapi::GData* g = fixapi::GData::Get();
        if (g == nullptr) return std::string();
        // Flushing first makes the file hold everything logged so far; without global data the
        // text is empty.
        g->comm_log.Flush();
        std::ifstream in(g->comm_log.GetPath());
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    quotefront::FrontOptions m_options;
    std::unique_ptr<quotefront::QuoteFront> m_front;
    int m_port = 0;
    std::vector<HANDLE_CONN> m_conns;
    std::string m_log_dir;
    bool m_uninitialized = false;
};

// Polls pred until it holds or ms pass (for counters the simulator updates
// after it has answered).
template <class Pred>
bool WaitFor(Pred pred, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // pred is tested before the deadline, so a predicate already true returns true even with ms 0;
    // otherwise it polls every 2 ms.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Threads and open descriptors of this process.
inline int64_t CountEntries(const char* dir) {
    int64_t n = 0;
    std::error_code ec;
    // An error opening or advancing the directory ends the count, returning the entries seen so
    // far, or 0.
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}
inline int64_t CountThreads() { return CountEntries("/proc/self/task"); }
inline int64_t CountFds() { return CountEntries("/proc/self/fd"); }

// Waits for reply callbacks from the receive thread.
struct ReplyWaiter {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    int64_t code = 0;
    int64_t count = 0;
    std::string text;
    // calls is cumulative, so n is the total since construction; callbacks must raise calls under
    // m and notify cv, and false means the time ran out.
    bool Wait(int n, int ms = 5000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls >= n; });
    }
};

}  // namespace fixit
