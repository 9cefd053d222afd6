// The API object against an in-process quote-front: Init and its results,
// the connection events, the callback dispatcher and its bad input, instance
// numbers, the log switches and Release.
#include "api/md_api_imp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api_globals.h"
#include "api_test_util.h"
#include "fixapi/fixapi.h"
#include "quote_front.h"

namespace {

using velmor::ApiGlobals;
using velmor::MERIQSECMdApiImp;

// Records which slot was called, with what, and on which thread.
class RecordingSpi : public MERIQSECMdSpi {
public:
    // One callback as recorded: the slot name, the disconnect reason or the info's errorID in
    // code, the response's request id, whether an info was passed, the last flag, and the thread
    // that ran it.
    struct Call {
        Call(const char* s = "") : slot(s) {}
        std::string slot;
        int code = 0;
        int request_id = 0;
        bool has_info = false;
        bool is_last = false;
        std::thread::id thread;
    };
    virtual ~RecordingSpi() = default;

    void OnFrontConnected() override { Add(Call("OnFrontConnected")); }
    void OnFrontDisconnected(int reason) override {
        Call c("OnFrontDisconnected");
        c.code = reason;
        Add(c);
    }
    // Every response slot records the response's requestID, or 0 when the response pointer is
    // null, through Rsp.
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspStockUserLogin", r ? r->requestID : 0, i));
    }
    void OnRspStockUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspStockUserLogout", r ? r->requestID : 0, i));
    }
    void OnRspSOPUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspSOPUserLogin", r ? r->requestID : 0, i));
    }
    void OnRspSOPUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspSOPUserLogout", r ? r->requestID : 0, i));
    }
    void OnRspFASLUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspFASLUserLogin", r ? r->requestID : 0, i));
    }
    void OnRspFASLUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspFASLUserLogout", r ? r->requestID : 0, i));
    }
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspStockSubMarketData", r ? r->requestID : 0, i));
    }
    void OnRspStockUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                   MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspStockUnSubMarketData", r ? r->requestID : 0, i));
    }
    void OnRspSOPSubMarketData(MERIQSECSpecificInstrumentField* r,
                               MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspSOPSubMarketData", r ? r->requestID : 0, i));
    }
    void OnRspSOPUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* i) override {
        Add(Rsp("OnRspSOPUnSubMarketData", r ? r->requestID : 0, i));
    }
    // The two query slots also keep the last flag, which the dispatch test compares per message.
    void OnRspStockAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* i,
                                 bool last) override {
        Call c = Rsp("OnRspStockAvailableQuot", r ? r->requestID : 0, i);
        c.is_last = last;
        Add(c);
    }
    void OnRspSOPAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* i,
                               bool last) override {
        Call c = Rsp("OnRspSOPAvailableQuot", r ? r->requestID : 0, i);
        c.is_last = last;
        Add(c);
    }

    // Waits until at least n calls arrived.
    bool WaitCalls(size_t n, int ms = 5000) {
        // wait_for with a predicate returns false on timeout instead of blocking, so tests ASSERT
        // on the result. The default wait is 5000 ms.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return m_calls.size() >= n; });
    }
    // Returns a copy taken under the lock, so the test can inspect calls while callbacks still
    // arrive on library threads.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }

protected:
    // code takes the info's errorID only when an info is given; otherwise it stays 0.
    static Call Rsp(const char* slot, int request_id, MERIQSECRspInfoField* info) {
        Call c(slot);
        c.request_id = request_id;
        c.has_info = info != nullptr;
        if (info != nullptr) c.code = info->errorID;
        return c;
    }
    // The thread id is taken on the thread running the callback. Tests compare it with their own
    // thread to tell direct calls from queued ones. notify_all wakes every WaitCalls waiter to
    // recheck its count.
    void Add(Call c) {
        c.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(c);
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Call> m_calls;
};

// Each test gets a temporary directory, a log directory inside it and a quote-front simulator with
// one account. The configuration path points at a file that does not exist, so every setting has
// its default.
class MdApiTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = apitest::MakeTempDir("mdapi");
        // No configuration file: every default.
        ApiGlobals::Instance().SetConfigPathOverride(m_dir + "absent/VelmorMdApi.ini");
        m_log_dir = m_dir + "log/";
        // The simulator needs the client's runtime started before it and
        // stopped after it; this reference keeps it across the objects.
        Fix_Initialize();
        quotefront::FrontOptions options;
        options.accounts = {{"1001", "123456"}};
        m_front = std::make_unique<quotefront::QuoteFront>(options);
        std::string err;
        // Start fills err with the reason it could not start, and ASSERT ends the test before any
        // API object uses it.
        ASSERT_TRUE(m_front->Start(&err)) << err;
        // The URL is built from the port the front reports after starting.
        m_url = "tcp://127.0.0.1:" + std::to_string(m_front->Port());
    }
    void TearDown() override {
        // API objects are released before the front stops and before Fix_Uninitialize, so their
        // connections and threads go while the runtime they use still exists.
        for (MERIQSECMdApiImp* api : m_apis) api->Release();
        m_apis.clear();
        if (m_front) m_front->Stop();
        Fix_Uninitialize();
        // Clearing the override keeps this test's configuration path from reaching later tests.
        ApiGlobals::Instance().SetConfigPathOverride("");
        apitest::RemoveDir(m_dir);
    }
    // Each object is recorded so TearDown releases any the test did not release itself. The
    // static_cast relies on CreateMERIQMdApi returning a MERIQSECMdApiImp.
    MERIQSECMdApiImp* Create(const char* log_dir) {
        auto* api = static_cast<MERIQSECMdApiImp*>(MERIQSECMdApi::CreateMERIQMdApi(log_dir));
        m_apis.push_back(api);
        return api;
    }
    MERIQSECMdApiImp* Create() { return Create(m_log_dir.c_str()); }
    // Callback objects live until TearDown has released every API object
    // (the application owns them for as long as its API objects live).
    template <class T = RecordingSpi>
    T& NewSpi() {
        // Stored as RecordingSpi so derived recorders share one vector. The static_cast back to T
        // is sound because a T was what was constructed.
        m_spis.push_back(std::make_unique<T>());
        return static_cast<T&>(*m_spis.back());
    }
    // The object leaves m_apis before Release, so TearDown does not release it a second time.
    void Release(MERIQSECMdApiImp* api) {
        for (auto it = m_apis.begin(); it != m_apis.end(); ++it) {
            if (*it == api) {
                m_apis.erase(it);
                break;
            }
        }
        api->Release();
    }
    std::string Log(const std::string& needle) { return apitest::WaitForLog(m_log_dir, needle); }
    static bool Contains(const std::string& text, const std::string& needle) {
        return text.find(needle) != std::string::npos;
    }

    std::string m_dir, m_log_dir, m_url;
    std::unique_ptr<quotefront::QuoteFront> m_front;
    std::vector<std::unique_ptr<RecordingSpi>> m_spis;
    std::vector<MERIQSECMdApiImp*> m_apis;
};

TEST_F(MdApiTest, InitConnectsQueuesOnFrontConnectedAndASecondInitDoesNotReconnect) {
    MERIQSECMdApiImp* api = Create();
    RecordingSpi& spi = NewSpi();
    ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
    ASSERT_TRUE(spi.WaitCalls(1));
    std::vector<RecordingSpi::Call> calls = spi.Calls();
    EXPECT_EQ(calls[0].slot, "OnFrontConnected");
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());  // on the callback worker
    const std::string port = std::to_string(m_front->Port());
    EXPECT_EQ(api->FormattedAddress(), "127.0.0.1@" + port + "/tcp");
    // The simulator counts the handshake after it has answered it.
    EXPECT_TRUE(apitest::WaitUntil([&] { return m_front->Stats().authenticated == 1; }));

    RecordingSpi& other = NewSpi();
    EXPECT_EQ(api->Init(m_url.c_str(), &other), 0);
    // Even a different address is not tried: an object that is already connected answers 0 at
    // once.
    EXPECT_EQ(api->Init("tcp://127.0.0.1:1", &spi), 0);
    // Init returns after its connection is made, so none was made; a marker
    // queued behind anything those calls queued shows they queued nothing.
    EXPECT_EQ(m_front->Stats().connections, 1);
    // ConnectMsg{true, 99} reaches OnFrontDisconnected with reason 99, which serves as the marker.
    api->PushAsyncMsg(velmor::ConnectMsg{true, 99});
    ASSERT_TRUE(spi.WaitCalls(2));
    calls = spi.Calls();
    // Exactly two calls, the first connect and the marker, show the two extra Init calls queued
    // nothing.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].code, 99);
    // The callback object passed to the second Init was never called.
    EXPECT_TRUE(other.Calls().empty());

    // The wait is for the last line Init writes, so the earlier init line is already in the text
    // read.
    const std::string text = Log("successfully.");
    EXPECT_TRUE(Contains(text, " INFO mdapi="));
    EXPECT_TRUE(Contains(
        text, "VelmorMdAPI init, SvrAddr:" + m_url + ", QzFmtAddr:127.0.0.1@" + port + "/tcp.\n"));
    EXPECT_TRUE(Contains(text, "VelmorMdApi: connect with quote server(127.0.0.1@" + port +
                                   "/tcp) successfully.\n"));
}

TEST_F(MdApiTest, FailedInitReportsMinus17TwiceAndRefusesReinitialization) {
    const std::string port = std::to_string(m_front->Port());
    // Despite its name, this is the running front's own address. A -1 from the second Init
    // therefore comes from the object refusing re-initialization, not from the address.
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(m_front->Port());
    const struct {
        std::string address;
        const char* formatted;
    } cases[] = {
        {"127.0.0.1:" + port, "@/"},      // no scheme separator: empty host, port, scheme
        {"udp://127.0.0.1:" + port, ""},  // a scheme the client does not speak
        {"tcp://127.0.0.1:1", ""},        // nothing listens
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        MERIQSECMdApiImp* api = Create();
        RecordingSpi& spi = NewSpi();
        // All three kinds of failure give Init the same -17.
        EXPECT_EQ(api->Init(c.address.c_str(), &spi), -17);
        // An empty expected string in the table means the formatted address is not checked for
        // that row.
        if (c.formatted[0] != '\0') {
            EXPECT_EQ(api->FormattedAddress(), c.formatted);
        }

        // The failure is also reported to the application as OnFrontDisconnected, with -17 as the
        // reason.
        ASSERT_TRUE(spi.WaitCalls(1));
        std::vector<RecordingSpi::Call> calls = spi.Calls();
        EXPECT_EQ(calls[0].slot, "OnFrontDisconnected");
        EXPECT_EQ(calls[0].code, -17);

        RecordingSpi& second = NewSpi();
        // Once Init has failed, the object refuses every later Init with -1, even to a reachable
        // front. It logs the old and new callback addresses in lower-case hex.
        EXPECT_EQ(api->Init(refused.c_str(), &second), -1);
        char line[128];
        std::snprintf(line, sizeof line, "Re-initialization, last_mdspi:%llx pSpi:%llx.\n",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&spi)),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&second)));
        const std::string text = Log(line);
        EXPECT_TRUE(Contains(text, line));
        // A malformed address is told apart from a front that is down (an
        // ERROR line saying what is wrong with it).
        const std::string invalid = "VelmorMdAPI init, invalid front address '" + c.address + "': ";
        EXPECT_EQ(Contains(text, invalid), c.address.find("tcp://") != 0) << text;
        Release(api);
    }
    // No row reached the front: the failed attempts never connected it, and the refused ones did
    // not try.
    EXPECT_EQ(m_front->Stats().connections, 0);
}

// An IPv6 front written as users write it, with the tcp scheme.
TEST_F(MdApiTest, InitConnectsToAnIpv6FrontGivenAsTcpUrl) {
    quotefront::FrontOptions options;
    // Port 0 makes the system choose a free port, which Port() then reports.
    options.listen = {"[::1]:0"};
    options.accounts = {{"1001", "123456"}};
    quotefront::QuoteFront front(options);
    std::string err;
    ASSERT_TRUE(front.Start(&err)) << err;
    MERIQSECMdApiImp* api = Create();
    RecordingSpi& spi = NewSpi();
    const std::string port = std::to_string(front.Port());
    EXPECT_EQ(api->Init(("tcp://[::1]:" + port).c_str(), &spi), 0);
    // The brackets are dropped from the host and the scheme is formatted as tcp6.
    EXPECT_EQ(api->FormattedAddress(), "::1@" + port + "/tcp6");
    ASSERT_TRUE(spi.WaitCalls(1));
    EXPECT_EQ(spi.Calls()[0].slot, "OnFrontConnected");
    Release(api);
    front.Stop();
}

TEST_F(MdApiTest, NullArgumentsAreRefusedWithoutRegistering) {
    MERIQSECMdApiImp* api = Create();
    RecordingSpi& spi = NewSpi();
    EXPECT_EQ(api->Init(nullptr, &spi), -1);
    EXPECT_EQ(api->Init(m_url.c_str(), nullptr), -1);
    // The refusals of null arguments registered nothing, so this Init counts as the first. It
    // connects instead of answering -1 as a re-initialization would.
    EXPECT_EQ(api->Init(m_url.c_str(), &spi), 0);  // nothing was registered before
    ASSERT_TRUE(spi.WaitCalls(1));
    EXPECT_EQ(spi.Calls()[0].slot, "OnFrontConnected");
}

TEST_F(MdApiTest, InstanceNumbersCountUpAndPendingSlotsReturnMinusOne) {
    MERIQSECMdApiImp* a = Create();
    MERIQSECMdApiImp* b = Create(nullptr);
    // An empty directory logs into MdApiLog under the working directory.
    const std::filesystem::path cwd = std::filesystem::current_path();
    // The working directory is switched to the temporary one so that "MdApiLog" is created where
    // TearDown removes it. It is restored at once.
    std::filesystem::current_path(m_dir);
    MERIQSECMdApiImp* c = Create("");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(c->LogDir(), "MdApiLog/");
    EXPECT_TRUE(std::filesystem::is_directory(m_dir + "MdApiLog"));
    // A null log directory gives the object no logger.
    EXPECT_EQ(b->GetLogger(), nullptr);
    // Numbers follow creation order one by one. Objects made earlier in the process can push the
    // first one above 1, so only its lower bound is checked.
    EXPECT_EQ(b->InstanceNumber(), a->InstanceNumber() + 1);
    EXPECT_EQ(c->InstanceNumber(), a->InstanceNumber() + 2);
    EXPECT_GE(a->InstanceNumber(), 1);

    int dummy = 0;
    // Unsupported requests answer -1 whatever their argument, and this object was never
    // initialized.
    EXPECT_EQ(a->ReqNotSupported(nullptr), -1);
    EXPECT_EQ(a->ReqNotSupported(&dummy), -1);
    char ex[] = "SH";
    MERIQSECReqUserLoginField login = MERIQSECReqUserLoginField();
    EXPECT_EQ(a->SubscribeStockMarketDataByExchange(ex, 1), -1);
    EXPECT_EQ(a->ReqStockUserLogin(&login), -1);
}

TEST_F(MdApiTest, DispatchTableCallsEachSlotAndFreesThePayload) {
    MERIQSECMdApiImp* api = Create();
    RecordingSpi& spi = NewSpi();
    ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
    ASSERT_TRUE(spi.WaitCalls(1));

    using velmor::AsyncMsg;
    using velmor::InstrumentKind;
    using velmor::LoginKind;
    // Each builder wraps a typed message with an owned response that carries a request id in
    // AsyncMsg. This lets every row produce a fresh message when its maker runs.
    auto login = [](LoginKind kind, int id) {
        velmor::LoginMsg m;
        m.kind = kind;
        m.rsp = std::make_unique<MERIQSECRspUserLoginField>();
        m.rsp->requestID = id;
        return AsyncMsg(std::move(m));
    };
    auto logout = [](LoginKind kind, int id) {
        velmor::LogoutMsg m;
        m.kind = kind;
        m.rsp = std::make_unique<MERIQSECRspUserLogoutField>();
        m.rsp->requestID = id;
        return AsyncMsg(std::move(m));
    };
    auto quot = [](InstrumentKind kind, bool is_last, int id) {
        velmor::QuotQryMsg m;
        m.kind = kind;
        m.is_last = is_last;
        m.rsp = std::make_unique<MERIQRspQuotQryField>();
        m.rsp->requestID = id;
        std::strcpy(m.rsp->securityID, "600000");
        std::strcpy(m.rsp->exchangeID, "SH");
        return AsyncMsg(std::move(m));
    };
    auto sub = [](InstrumentKind kind, bool unsubscribe, int id) {
        velmor::SubMsg m;
        m.kind = kind;
        m.unsubscribe = unsubscribe;
        m.rsp = std::make_unique<MERIQSECSpecificInstrumentField>();
        m.rsp->requestID = id;
        std::strcpy(m.rsp->securityID, "600000");
        std::strcpy(m.rsp->exchangeID, "SH");
        return AsyncMsg(std::move(m));
    };
    // Error messages carry only an info with errorID -40 and no response. The recorder therefore
    // sees request id 0 and code -40.
    auto error = [](InstrumentKind kind, bool unsubscribe, int id) {
        velmor::SubMsg m;
        m.kind = kind;
        m.unsubscribe = unsubscribe;
        m.info = std::make_unique<MERIQSECRspInfoField>();
        m.info->requestID = id;
        m.info->errorID = -40;
        return AsyncMsg(std::move(m));
    };
    const InstrumentKind stock = InstrumentKind::kStock;
    const InstrumentKind option = InstrumentKind::kOption;
    const struct {
        std::function<AsyncMsg()> make;
        const char* slot;
        int request_id;
        bool is_last;
    } cases[] = {
        {[&] { return login(LoginKind::kStock, 11); }, "OnRspStockUserLogin", 11, false},
        {[&] { return login(LoginKind::kOption, 12); }, "OnRspSOPUserLogin", 12, false},
        {[&] { return login(LoginKind::kMargin, 13); }, "OnRspFASLUserLogin", 13, false},
        {[&] { return logout(LoginKind::kStock, 21); }, "OnRspStockUserLogout", 21, false},
        {[&] { return logout(LoginKind::kOption, 22); }, "OnRspSOPUserLogout", 22, false},
        {[&] { return logout(LoginKind::kMargin, 23); }, "OnRspFASLUserLogout", 23, false},
        {[&] { return quot(stock, false, 31); }, "OnRspStockAvailableQuot", 31, false},
        {[&] { return quot(stock, true, 32); }, "OnRspStockAvailableQuot", 32, true},
        {[&] { return quot(option, true, 33); }, "OnRspSOPAvailableQuot", 33, true},
        {[&] { return sub(stock, false, 51); }, "OnRspStockSubMarketData", 51, false},
        {[&] { return sub(option, false, 61); }, "OnRspSOPSubMarketData", 61, false},
        {[&] { return sub(stock, true, 71); }, "OnRspStockUnSubMarketData", 71, false},
        {[&] { return sub(option, true, 81); }, "OnRspSOPUnSubMarketData", 81, false},
        {[&] { return error(stock, true, 72); }, "OnRspStockUnSubMarketData", 0, false},
        {[] {
             return AsyncMsg(velmor::ConnectMsg{true, 0});
         },
         "OnFrontDisconnected", 0, false},
    };
    // The count starts at 1 for the OnFrontConnected that Init queued.
    size_t expected = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        api->PushAsyncMsg(c.make());
        // A marker after each message shows that the message called back
        // exactly once.
        api->PushAsyncMsg(velmor::ConnectMsg{});
        // Each row adds two calls: its own slot and the marker. After the first row there are 3
        // calls, and the slot under test sits at index expected - 2 = 1.
        expected += 2;
        ASSERT_TRUE(spi.WaitCalls(expected));
        std::vector<RecordingSpi::Call> calls = spi.Calls();
        ASSERT_EQ(calls.size(), expected);
        EXPECT_EQ(calls.back().slot, "OnFrontConnected");
        const RecordingSpi::Call& call = calls[expected - 2];
        EXPECT_EQ(call.slot, c.slot);
        // With an info the response pointer is null, so the request id stays 0 and the errorID is
        // checked instead.
        if (call.has_info) {
            EXPECT_EQ(call.code, -40);
        } else {
            EXPECT_EQ(call.request_id, c.request_id);
        }
        EXPECT_EQ(call.is_last, c.is_last);
    }
    // Query and subscribe messages are logged with their response fields. Fields left unset, such
    // as accountID and securityName, print empty.
    const std::string text = Log("HandleAsyncMsg:8 requestID:81");
    EXPECT_TRUE(Contains(text,
                         "HandleAsyncMsg:3 requestID:32 accountID: exchangeID:SH "
                         "securityID:600000 securityName:\n"));
    EXPECT_TRUE(Contains(text, "HandleAsyncMsg:5 requestID:51 securityID:600000 exchangeID:SH\n"));
}

// Records each connection callback before throwing, so the throw never hides whether the call
// happened. It throws a std::exception from the connect slot and a plain int from the disconnect
// slot.
class ThrowingSpi : public RecordingSpi {
public:
    void OnFrontConnected() override {
        RecordingSpi::OnFrontConnected();
        throw std::runtime_error("application fault");
    }
    void OnFrontDisconnected(int reason) override {
        RecordingSpi::OnFrontDisconnected(reason);
        throw 7;
    }
};

TEST_F(MdApiTest, ExceptionsOfTheApplicationAreCaughtOnEveryThreadAndLogged) {
    MERIQSECMdApiImp* api = Create();
    ThrowingSpi& spi = NewSpi<ThrowingSpi>();
    // On "async_msg_proc": the queued OnFrontConnected, then a queued
    // OnFrontDisconnected that throws something not derived from
    // std::exception.
    ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
    ASSERT_TRUE(spi.WaitCalls(1));
    // This disconnect runs on the worker and throws the int, a type not derived from
    // std::exception.
    api->PushAsyncMsg(velmor::ConnectMsg{true, 5});
    ASSERT_TRUE(spi.WaitCalls(2));
    // Direct path: on the calling thread, and on the connection's receive
    // thread when the server drops the connection.
    EXPECT_NO_THROW(EXPECT_TRUE(MERIQSECMdApiImp::OnConnectEvent(nullptr, 0, api)));
    // Dropping the connection makes the receive thread call OnFrontDisconnected, which throws
    // again.
    m_front->DropAllConnections();
    // Four calls: the queued connect, the queued disconnect with 5, the direct connect and the one
    // from the dropped connection.
    ASSERT_TRUE(spi.WaitCalls(4));
    // The worker goes on with the next message.
    api->PushAsyncMsg(velmor::ConnectMsg{true, 6});
    ASSERT_TRUE(spi.WaitCalls(5));
    const std::vector<RecordingSpi::Call> calls = spi.Calls();
    EXPECT_EQ(calls[1].code, 5);
    EXPECT_EQ(calls[2].slot, "OnFrontConnected");
    EXPECT_EQ(calls[3].slot, "OnFrontDisconnected");
    EXPECT_EQ(calls[4].code, 6);

    // The wait is for the receive thread's line. A throw not derived from std::exception is logged
    // with "what:unknown".
    const std::string text = Log("ev:1, what:unknown\n");
    EXPECT_TRUE(Contains(text, " ERROR mdapi="));
    for (const char* line :
         {"MERIQSECMdApiImp catch an exception from async_msg_proc worker call back, "
          "what:application fault\n",
          "MERIQSECMdApiImp catch an exception from async_msg_proc worker call back, "
          "what:unknown\n",
          "MERIQSECMdApiImp::OnConnectEvent catch an exception from the application, hconn:0, "
          "ev:0, what:application fault\n",
          "ev:1, what:unknown\n"}) {
        EXPECT_TRUE(Contains(text, line)) << line;
    }
}

// Releases its API object inside OnFrontDisconnected.
class ReleasingSpi : public RecordingSpi {
public:
    // Must be set before any disconnect can reach this object.
    MERIQSECMdApi* api = nullptr;
    void OnFrontDisconnected(int reason) override {
        RecordingSpi::OnFrontDisconnected(reason);
        api->Release();
    }
};

TEST_F(MdApiTest, ReleaseInsideACallbackCompletesOnEveryLibraryThread) {
    // Completion shows as the live count and the process's threads back
    // where they were: the object, its workers and the configuration went.
    ApiGlobals& globals = ApiGlobals::Instance();
    ASSERT_EQ(globals.LiveCount(), 0);
    // The count is taken after SetUp has started the front and the runtime, so only this test's
    // objects and workers can change it.
    const size_t threads_before = apitest::ThreadCount();
    const std::string ini = m_dir + "VelmorMdApi.ini";
    {
        std::ofstream out(ini);
        // AsyncCBThr=3 gives the objects created below three market-data threads, as the
        // MarketDataThreads check shows.
        out << "[VelmorMdApi]\nAsyncCBThr=3\n";
    }
    globals.SetConfigPathOverride(ini);

    // "async_msg_proc": the documented reaction to a failed Init.
    auto* api = static_cast<MERIQSECMdApiImp*>(MERIQSECMdApi::CreateMERIQMdApi(m_log_dir.c_str()));
    ASSERT_NE(api, nullptr);
    ReleasingSpi& spi = NewSpi<ReleasingSpi>();
    spi.api = api;
    // The failed Init queues OnFrontDisconnected, and that callback releases the object on the
    // worker it runs on.
    EXPECT_EQ(api->Init("tcp://127.0.0.1:1", &spi), -17);
    ASSERT_TRUE(spi.WaitCalls(1));
    EXPECT_EQ(spi.Calls()[0].code, -17);
    EXPECT_TRUE(apitest::WaitUntil([&] { return globals.LiveCount() == 0; }));
    EXPECT_TRUE(apitest::WaitUntil([&] { return apitest::ThreadCount() == threads_before; }))
        << apitest::ThreadCount() << " threads, " << threads_before << " before";

    // One of three "market_data_proc" threads: the application's code runs
    // there while a record is handled (here: the record's release).
    api = static_cast<MERIQSECMdApiImp*>(MERIQSECMdApi::CreateMERIQMdApi(m_log_dir.c_str()));
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(api->MarketDataThreads(), 3u);
    std::atomic<bool> released{false};
    // The deleter runs on whichever market-data thread drops the last reference: it deletes the
    // record, sets the flag and releases the object from that thread. api is captured by value
    // because the variable is reassigned further down.
    api->PushMarketData(std::shared_ptr<velmor::bmq_data_v3_t>(
        new velmor::bmq_data_v3_t(), [api, &released](velmor::bmq_data_v3_t* record) {
            delete record;
            released.store(true);
            api->Release();
        }));
    EXPECT_TRUE(apitest::WaitUntil([&] { return released.load(); }));
    EXPECT_TRUE(apitest::WaitUntil([&] { return globals.LiveCount() == 0; }));
    EXPECT_TRUE(apitest::WaitUntil([&] { return apitest::ThreadCount() == threads_before; }))
        << apitest::ThreadCount() << " threads, " << threads_before << " before";

    // A connection event, called the way the messaging client calls it: the
    // calling thread gets back at once and the object is finished elsewhere.
    api = static_cast<MERIQSECMdApiImp*>(MERIQSECMdApi::CreateMERIQMdApi(m_log_dir.c_str()));
    ASSERT_NE(api, nullptr);
    ReleasingSpi& direct = NewSpi<ReleasingSpi>();
    direct.api = api;
    ASSERT_EQ(api->Init(m_url.c_str(), &direct), 0);
    ASSERT_TRUE(direct.WaitCalls(1));
    // Event 1 runs OnFrontDisconnected on this thread, which releases the object. OnConnectEvent
    // still returns true to its caller.
    EXPECT_TRUE(MERIQSECMdApiImp::OnConnectEvent(nullptr, 1, api));
    EXPECT_EQ(direct.Calls().back().thread, std::this_thread::get_id());
    EXPECT_TRUE(apitest::WaitUntil([&] { return globals.LiveCount() == 0; }));
    // Finishing the object also closes its connection at the front.
    EXPECT_TRUE(apitest::WaitUntil([&] { return m_front->ConnectionCount() == 0; }));
    EXPECT_TRUE(apitest::WaitUntil([&] { return apitest::ThreadCount() == threads_before; }))
        << apitest::ThreadCount() << " threads, " << threads_before << " before";
}

TEST_F(MdApiTest, TwoThreadsCallingInitAtOnceMakeOneConnection) {
    // Two threads call Init of one object at the same moment. Exactly one
    // tries to connect; the other is refused (-1) while that runs, or told
    // the object is connected (0) when it came afterwards. Against a port
    // nobody listens on a round is cheap (both attempts would fail with
    // -17), so many rounds widen the chance to meet at the same instant.
    const std::string refused = "tcp://127.0.0.1:1";
    const struct {
        const std::string* address;
        int rounds;
        int connects;  // the result of the one connecting Init
    } cases[] = {{&refused, 2000, -17}, {&m_url, 10, 0}};
    // A living object keeps the configuration loaded across the rounds.
    MERIQSECMdApiImp* keeper = Create();
    ASSERT_NE(keeper, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.address);
        const int64_t connections = m_front->Stats().connections;
        for (int round = 0; round < c.rounds; ++round) {
            MERIQSECMdApiImp* api = Create();
            RecordingSpi& a = NewSpi();
            RecordingSpi& b = NewSpi();
            std::atomic<int> ready{0};
            int result_a = 1;
            int result_b = 1;
            // Each thread spins until both have started, so the two Init calls begin as close
            // together as possible.
            auto run = [&](RecordingSpi* spi, int* result) {
                ++ready;
                while (ready.load() < 2) {
                }
                *result = api->Init(c.address->c_str(), spi);
            };
            std::thread ta(run, &a, &result_a);
            std::thread tb(run, &b, &result_b);
            ta.join();
            tb.join();
            // The result equal to c.connects is taken as the connecting Init's. When both are 0,
            // either order passes. When both are -17, the second check fails, because only one
            // attempt may run.
            const int first = result_a == c.connects ? result_a : result_b;
            const int second = result_a == c.connects ? result_b : result_a;
            ASSERT_EQ(first, c.connects) << "round " << round;
            ASSERT_TRUE(second == -1 || (c.connects == 0 && second == 0))
                << "round " << round << ": " << result_a << ", " << result_b;
            Release(api);
            // Closing on purpose is no connection loss.
            for (RecordingSpi* spi : {&a, &b}) {
                for (const RecordingSpi::Call& call : spi->Calls()) {
                    // Only the -17 of a failed connect may reach OnFrontDisconnected.
                    EXPECT_TRUE(call.slot != "OnFrontDisconnected" || call.code == -17)
                        << "round " << round << ": OnFrontDisconnected(" << call.code << ")";
                }
            }
            // The round's object is already released, so its callback objects can go. Without
            // this, 2000 rounds would keep 4000 of them.
            m_spis.clear();
        }
        if (c.connects == 0) {
            // Each connecting round added exactly one connection at the front.
            EXPECT_EQ(m_front->Stats().connections - connections, c.rounds);
        }
    }
    // No connection outlives its object.
    EXPECT_TRUE(apitest::WaitUntil([&] { return m_front->ConnectionCount() == 0; }))
        << m_front->ConnectionCount();
}

TEST_F(MdApiTest, ConnectionEventsReachTheApplicationDirectly) {
    MERIQSECMdApiImp* api = Create();
    RecordingSpi& spi = NewSpi();
    ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
    ASSERT_TRUE(spi.WaitCalls(1));

    // Null data returns false and is logged as FATAL, with no callback.
    EXPECT_FALSE(MERIQSECMdApiImp::OnConnectEvent(nullptr, 1, nullptr));
    // Event 7 is unknown: it returns true and logs a WARN without calling the application.
    EXPECT_TRUE(MERIQSECMdApiImp::OnConnectEvent(nullptr, 7, api));
    EXPECT_TRUE(MERIQSECMdApiImp::OnConnectEvent(nullptr, 0, api));
    std::vector<RecordingSpi::Call> calls = spi.Calls();
    // Only two calls so far: Init's queued connect and the direct event 0, which ran on this
    // thread.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].slot, "OnFrontConnected");
    EXPECT_EQ(calls[1].thread, std::this_thread::get_id());  // not through the queue
    const std::string text = Log("OnConnectEvent, hconn:0, ev:0");
    EXPECT_TRUE(Contains(text, "FATAL mdapi=0 thrid="));
    EXPECT_TRUE(Contains(text, "OnConnectEvent: data is NULL, hconn:0, ev:1\n"));
    EXPECT_TRUE(Contains(text, " WARN mdapi="));
    EXPECT_TRUE(Contains(text, "OnConnectEvent unknown event, hconn:0, ev:7\n"));

    // The server drops the connection: the client reports it lost.
    m_front->DropAllConnections();
    ASSERT_TRUE(spi.WaitCalls(3));
    calls = spi.Calls();
    EXPECT_EQ(calls[2].slot, "OnFrontDisconnected");
    // A connection the server drops is reported with reason 0, on the receive thread.
    EXPECT_EQ(calls[2].code, 0);
    EXPECT_NE(calls[2].thread, std::this_thread::get_id());
}

TEST_F(MdApiTest, LogLevelAndRawSwitchAreSharedPerDirectory) {
    MERIQSECMdApiImp* a = Create();
    MERIQSECMdApiImp* b = Create();
    MERIQSECMdApiImp* quiet = Create(nullptr);
    // Two objects with the same log directory share one Logger, so a setting made through one is
    // seen by the other.
    ASSERT_EQ(a->GetLogger(), b->GetLogger());
    EXPECT_EQ(quiet->GetLogger(), nullptr);
    quiet->SetLogLevel(3);  // no logger: no effect, no crash
    quiet->SetLogRawData(0);

    a->SetLogLevel(2);
    EXPECT_EQ(b->GetLogger()->GetLevel(), 2);
    // This WARN goes through b's logger, yet it is dropped by the level 2 that a set.
    velmor::ApiLog(b->GetLogger(), b, velmor::kLogWarn, "warn after level two");
    velmor::ApiLog(b->GetLogger(), b, velmor::kLogError, "error after level two");
    const std::string text = Log("error after level two");
    EXPECT_TRUE(Contains(text, " ERROR mdapi="));
    EXPECT_FALSE(Contains(text, "warn after level two"));

    b->SetLogRawData(0x100);  // used as a byte
    EXPECT_EQ(a->GetLogger()->GetRawData(), 0);
    b->SetLogRawData(3);
    EXPECT_EQ(a->GetLogger()->GetRawData(), 3);
}

TEST_F(MdApiTest, LogDirectoryIsCreatedWithItsParents) {
    const std::string nested = m_dir + "deep/er/logs";
    MERIQSECMdApiImp* api = Create(nested.c_str());
    // A trailing slash is appended to the directory given.
    EXPECT_EQ(api->LogDir(), nested + "/");
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    RecordingSpi& spi = NewSpi();
    ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
    // The connect line is written into the nested directory, so the created path is the one the
    // logger uses.
    EXPECT_TRUE(Contains(apitest::WaitForLog(nested + "/", "successfully."), "successfully."));
}

}  // namespace
