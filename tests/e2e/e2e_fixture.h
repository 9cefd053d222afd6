// End-to-end tests: an application's view of libVelmorMdApi.so against an
// in-process quote-front. The test program knows only the public headers;
// it loads a copy of the built shared library from a directory of its own,
// so that the configuration file beside that copy belongs to this process
// alone (the library reads "VelmorMdApi.ini" from its own directory when
// the first API object is created).
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VelmorMdApi/meriq_md_api.h"
#include "push_packet.h"
#include "quote_front.h"
#include "quote_walk.h"

namespace e2e {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The GBK bytes of a UTF-8 text: the answers' texts are GBK.
inline std::string Gbk(const std::string& utf8) {
    iconv_t cd = ::iconv_open("GBK", "UTF-8");
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    size_t src_left = in.size();
    size_t dst_left = out.size();
    ::iconv(cd, &src, &src_left, &dst, &dst_left);
    ::iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

inline std::string MakeTempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    return made != nullptr ? std::string(made) + "/" : std::string();
}

// The library copy of this process and its factory.
class Library {
public:
    static Library& Get() {
        static Library lib;
        return lib;
    }
    MERIQSECMdApi* Create(const char* log_dir) const { return m_create(log_dir); }
    // Replaces the configuration file beside the library (read when the
    // next first API object of the process is created).
    void WriteConfig(const std::string& text) const {
        std::ofstream(m_dir + "VelmorMdApi.ini", std::ios::binary | std::ios::trunc) << text;
    }
    bool Loaded() const { return m_create != nullptr; }
    // An exported function of the library; null when it is not exported.
    template <class F>
    F Symbol(const char* name) const {
        return m_handle != nullptr ? reinterpret_cast<F>(::dlsym(m_handle, name)) : nullptr;
    }
    const std::string& Error() const { return m_error; }

private:
    Library() {
        m_dir = MakeTempDir("velmor_e2e_lib");
        const std::string copy = m_dir + "libVelmorMdApi.so.1";
        std::error_code ec;
        std::filesystem::copy_file(VELMOR_MD_API_SO, copy, ec);
        if (ec) {
            m_error = "copy failed: " + ec.message();
            return;
        }
        void* handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        m_handle = handle;
        if (handle == nullptr) {
            m_error = ::dlerror();
            return;
        }
        // The library stays loaded until the process ends; its file is not
        // needed any more, its directory (with the configuration) is.
        std::filesystem::remove(copy, ec);
        m_create = reinterpret_cast<MERIQSECMdApi* (*)(const char*)>(
            ::dlsym(handle, "_ZN13MERIQSECMdApi16CreateMERIQMdApiEPKc"));
        if (m_create == nullptr) m_error = "factory not exported";
    }
    ~Library() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string m_dir;
    std::string m_error;
    MERIQSECMdApi* (*m_create)(const char*) = nullptr;
    void* m_handle = nullptr;
};

// Entries of a directory such as /proc/self/task (the process's threads) or
// /proc/self/fd (its descriptors); -1 when it cannot be read.
inline int CountEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

inline std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

template <size_t N>
std::string Text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The callback object: every callback becomes one event text, market data
// is kept as records with the name of the thread that delivered them.
class Recorder : public MERIQSECMdSpi {
public:
    // Tests derive from it and the fixture owns them as Recorder.
    virtual ~Recorder() = default;
    void OnFrontConnected() override { Add("connected"); }
    void OnFrontDisconnected(int reason) override { Add("disconnected:" + std::to_string(reason)); }
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login(0, r, e);
    }
    void OnRspSOPUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login(1, r, e);
    }
    void OnRspFASLUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login(2, r, e);
    }
    void OnRspStockUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField*) override {
        Logout(0, r);
    }
    void OnRspSOPUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField*) override {
        Logout(1, r);
    }
    void OnRspFASLUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField*) override {
        Logout(2, r);
    }
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* e) override {
        Sub("sub0", r, e);
    }
    void OnRspStockUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                   MERIQSECRspInfoField* e) override {
        Sub("unsub0", r, e);
    }
    void OnRspSOPSubMarketData(MERIQSECSpecificInstrumentField* r,
                               MERIQSECRspInfoField* e) override {
        Sub("sub1", r, e);
    }
    void OnRspSOPUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* e) override {
        Sub("unsub1", r, e);
    }
    void OnRspStockAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* e,
                                 bool last) override {
        Quot("quot0", r, e, last);
    }
    void OnRspSOPAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* e,
                               bool last) override {
        Quot("quot1", r, e, last);
    }
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        std::lock_guard<std::mutex> g(m_mutex);
        stock.push_back(*d);
        stock_threads.push_back(ThreadName());
        m_cond.notify_all();
    }
    void OnSOPMarketData(MERIQSOPDepthMarketDataField* d) override {
        std::lock_guard<std::mutex> g(m_mutex);
        sop.push_back(*d);
        sop_threads.push_back(ThreadName());
        m_cond.notify_all();
    }

    void Add(const std::string& e) {
        std::lock_guard<std::mutex> g(m_mutex);
        events.push_back(e);
        m_cond.notify_all();
    }
    // Waits until pred (called under the recorder's lock) holds.
    bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    bool WaitEvent(const std::string& e, int ms = 10000) {
        return WaitFor([&] { return Has(e); }, ms);
    }
    bool WaitStock(size_t n, int ms = 10000) {
        return WaitFor([&] { return stock.size() >= n; }, ms);
    }
    // Under the lock (inside WaitFor) or after the deliveries have ended.
    bool Has(const std::string& e) const {
        for (const std::string& x : events) {
            if (x == e) return true;
        }
        return false;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(m_mutex);
        return events;
    }
    std::vector<MERIQStockDepthMarketDataField> Stock() {
        std::lock_guard<std::mutex> g(m_mutex);
        return stock;
    }
    std::vector<std::string> StockThreads() {
        std::lock_guard<std::mutex> g(m_mutex);
        return stock_threads;
    }
    std::vector<MERIQSOPDepthMarketDataField> Sop() {
        std::lock_guard<std::mutex> g(m_mutex);
        return sop;
    }
    void ClearData() {
        std::lock_guard<std::mutex> g(m_mutex);
        stock.clear();
        stock_threads.clear();
        sop.clear();
        sop_threads.clear();
    }

    std::vector<std::string> events;
    std::vector<MERIQStockDepthMarketDataField> stock;
    std::vector<std::string> stock_threads;
    std::vector<MERIQSOPDepthMarketDataField> sop;
    std::vector<std::string> sop_threads;

private:
    void Login(int kind, MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) {
        std::string t = "login" + std::to_string(kind);
        if (r != nullptr) t += ":ok:" + Text(r->accountID) + ":" + std::to_string(r->requestID);
        if (e != nullptr) t += ":err:" + std::to_string(e->errorID) + ":" + Text(e->errorMsg);
        Add(t);
    }
    void Logout(int kind, MERIQSECRspUserLogoutField* r) {
        Add("logout" + std::to_string(kind) + ":" + (r != nullptr ? Text(r->accountID) : "null"));
    }
    void Sub(const char* what, MERIQSECSpecificInstrumentField* r, MERIQSECRspInfoField* e) {
        std::string t = what;
        if (r != nullptr) t += ":" + Text(r->exchangeID) + ":" + Text(r->securityID);
        if (e != nullptr) t += ":err:" + std::to_string(e->errorID) + ":" + Text(e->errorMsg);
        Add(t);
    }
    void Quot(const char* what, MERIQRspQuotQryField* r, MERIQSECRspInfoField* e, bool last) {
        std::string t = what;
        if (r != nullptr) {
            t += ":" + std::to_string(r->requestID) + ":" + Text(r->exchangeID) +
                 Text(r->securityID) + ":" + (last ? "last" : "more");
        }
        if (e != nullptr) t += ":err:" + std::to_string(e->errorID) + ":" + Text(e->errorMsg);
        Add(t);
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// The fixture: a quote-front with one account, a configuration file, and
// API objects released at the end.
class E2ETest : public testing::Test {
protected:
    static constexpr const char* kAccount = "1001";
    static constexpr const char* kPassword = "S3cret-pw";

    void SetUp() override {
        ASSERT_TRUE(Library::Get().Loaded()) << Library::Get().Error();
        m_dir = MakeTempDir("velmor_e2e");
        m_log_dir = m_dir + "log/";
        Library::Get().WriteConfig(Config());
    }
    void TearDown() override {
        for (MERIQSECMdApi* api : m_apis) api->Release();
        m_apis.clear();
        if (m_front) m_front->Stop();
        // VELMOR_TEST_KEEP_DIR keeps the test's directory (its logs) for a
        // look after a failure; the path is printed.
        if (std::getenv("VELMOR_TEST_KEEP_DIR") != nullptr) {
            std::printf("kept: %s\n", m_dir.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // The configuration text of this test (default: every default).
    virtual std::string Config() { return ""; }
    virtual void Adjust(quotefront::FrontOptions&) {}

    void StartFront() {
        quotefront::FrontOptions options;
        options.accounts = {{kAccount, kPassword}};
        options.log_stream_stats = false;
        options.universe.stocks_per_exchange = 3;
        options.universe.options_per_exchange = 2;
        Adjust(options);
        m_front = std::make_unique<quotefront::QuoteFront>(options);
        std::string err;
        ASSERT_TRUE(m_front->Start(&err)) << err;
        m_url = "tcp://127.0.0.1:" + std::to_string(m_front->Port());
    }
    // Callback objects live until TearDown has released every API object.
    template <class Spi = Recorder, class... Args>
    Spi& NewSpi(Args&&... args) {
        auto spi = std::make_unique<Spi>(std::forward<Args>(args)...);
        Spi& ref = *spi;
        m_spis.push_back(std::move(spi));
        return ref;
    }
    MERIQSECMdApi* Create() {
        MERIQSECMdApi* api = Library::Get().Create(m_log_dir.c_str());
        if (api != nullptr) m_apis.push_back(api);
        return api;
    }
    void Release(MERIQSECMdApi* api) {
        for (auto it = m_apis.begin(); it != m_apis.end(); ++it) {
            if (*it == api) {
                m_apis.erase(it);
                break;
            }
        }
        api->Release();
    }
    // A connected object (OnFrontConnected seen).
    MERIQSECMdApi* Connect(Recorder& spi) {
        MERIQSECMdApi* api = Create();
        EXPECT_NE(api, nullptr);
        if (api == nullptr) return nullptr;
        EXPECT_EQ(api->Init(m_url.c_str(), &spi), 0);
        EXPECT_TRUE(spi.WaitEvent("connected"));
        return api;
    }
    // Copies text into a request field, cut to leave room for the end.
    template <size_t N>
    static void Put(char (&field)[N], const char* text) {
        const size_t n = std::min(std::strlen(text), N - 1);
        std::memcpy(field, text, n);
        field[n] = '\0';
    }
    static void LoginReq(MERIQSECReqUserLoginField* r, const char* account, const char* password,
                         int request_id = 1) {
        std::memset(static_cast<void*>(r), 0, sizeof(*r));
        r->requestID = request_id;
        Put(r->accountID, account);
        Put(r->password, password);
    }
    static void LogoutReq(MERIQSECReqUserLogoutField* r, const char* account, int request_id = 2) {
        std::memset(static_cast<void*>(r), 0, sizeof(*r));
        r->requestID = request_id;
        Put(r->accountID, account);
    }
    static void QueryReq(MERIQReqQuotQryField* r, int request_id, const char* exchange) {
        std::memset(static_cast<void*>(r), 0, sizeof(*r));
        r->requestID = request_id;
        Put(r->accountID, kAccount);
        Put(r->exchangeID, exchange);
    }
    // Everything queued for "async_msg_proc" before this call has been
    // delivered once it returns: a query of its own goes through the same
    // queue after them.
    void Barrier(MERIQSECMdApi* api, Recorder& spi) {
        static int next = 9000;
        const int id = ++next;
        MERIQReqQuotQryField q;
        QueryReq(&q, id, "SH");
        ASSERT_EQ(api->ReqStockAvailableQuotQry(&q), 0);
        const std::string prefix = "quot0:" + std::to_string(id) + ":";
        ASSERT_TRUE(spi.WaitFor([&] {
            for (const std::string& e : spi.events) {
                if (e.rfind(prefix, 0) == 0 && e.size() > 5 && e.substr(e.size() - 4) == "last") {
                    return true;
                }
            }
            return false;
        }));
    }
    // Today's API log file.
    std::string LogPath() const {
        const time_t now = ::time(nullptr);
        tm local{};
        ::localtime_r(&now, &local);
        char date[64];
        std::snprintf(date, sizeof(date), "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday);
        return m_log_dir + "MERIQSECMdApi_" + date + ".txt";
    }
    // Polls the API log (written by the library's flush thread) until it
    // holds needle; returns the text read last.
    std::string WaitLog(const std::string& needle, int ms = 5000) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            text = ReadFile(LogPath());
            if (text.find(needle) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }
    // Polls a condition of the simulator until it holds or ms pass.
    template <class Pred>
    static bool WaitUntil(Pred pred, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    static bool Contains(const std::string& text, const std::string& needle) {
        return text.find(needle) != std::string::npos;
    }

    std::string m_dir, m_log_dir, m_url;
    std::unique_ptr<quotefront::QuoteFront> m_front;
    std::vector<std::unique_ptr<Recorder>> m_spis;
    std::vector<MERIQSECMdApi*> m_apis;
};

}  // namespace e2e
