// md_sample: connects an API object to a quote front and prints every
// callback it receives.
//
//   md_sample FRONT [--account ID --password PWD] [--exchange SH] [--seconds N]
//             [--log-dir DIR]
//
// FRONT is a URL such as tcp://127.0.0.1:9000 (tcp6://[::1]:9000 for IPv6).
// With an account the sample logs in, asks for the quotable instruments and
// subscribes the exchange; it prints each operation's return code, waits N
// seconds (5 by default) for callbacks and releases the object. Exit code 0
// when the front connected, 1 otherwise.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "VelmorMdApi/velmor_md_api.h"

namespace {

std::mutex g_print_mutex;

#define SAMPLE_PRINT(...)                                  \
    do {                                                   \
        std::lock_guard<std::mutex> guard_(g_print_mutex); \
        std::printf(__VA_ARGS__);                          \
        std::fflush(stdout);                               \
    } while (0)

void PrintInfo(const MERIQSECRspInfoField* info) {
    if (info != nullptr) {
        SAMPLE_PRINT("    error requestID=%d errorID=%d errorMsg=%s\n", info->requestID,
                     info->errorID, info->errorMsg);
    }
}

class SampleSpi : public MERIQSECMdSpi {
public:
    void OnFrontConnected() override {
        SAMPLE_PRINT("OnFrontConnected\n");
        Signal(1);
    }
    void OnFrontDisconnected(int reason) override {
        SAMPLE_PRINT("OnFrontDisconnected reason=%d\n", reason);
        Signal(-1);
    }
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* rsp, MERIQSECRspInfoField* info) override {
        if (rsp != nullptr) {
            SAMPLE_PRINT("OnRspStockUserLogin requestID=%d accountID=%s sessionID=%lld time=%s\n",
                         rsp->requestID, rsp->accountID, static_cast<long long>(rsp->sessionID),
                         rsp->loginTime);
        } else {
            SAMPLE_PRINT("OnRspStockUserLogin failed\n");
        }
        PrintInfo(info);
    }
    void OnRspStockUserLogout(MERIQSECRspUserLogoutField* rsp,
                              MERIQSECRspInfoField* info) override {
        SAMPLE_PRINT("OnRspStockUserLogout accountID=%s\n", rsp != nullptr ? rsp->accountID : "");
        PrintInfo(info);
    }
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* rsp,
                                 MERIQSECRspInfoField* info) override {
        if (rsp != nullptr) {
            SAMPLE_PRINT("OnRspStockSubMarketData requestID=%d securityID=%s exchangeID=%s\n",
                         rsp->requestID, rsp->securityID, rsp->exchangeID);
        }
        PrintInfo(info);
    }
    void OnRspStockAvailableQuot(MERIQRspQuotQryField* rsp, MERIQSECRspInfoField* info,
                                 bool isLast) override {
        ++m_quot_rows;
        if (rsp != nullptr && m_quot_rows <= 5) {
            SAMPLE_PRINT("OnRspStockAvailableQuot %s.%s isLast=%d\n", rsp->securityID,
                         rsp->exchangeID, isLast ? 1 : 0);
        }
        if (isLast) SAMPLE_PRINT("OnRspStockAvailableQuot rows=%d\n", m_quot_rows.load());
        PrintInfo(info);
    }
    void OnStockMarketData(MERIQStockDepthMarketDataField* md) override {
        if (++m_quotes <= 10) {
            const MERIQStaticDataField& s = md->staticData;
            const MERIQSharedDataField& d = md->sharedData;
            SAMPLE_PRINT("OnStockMarketData %s.%s latest=%.4f bid1=%.4f ask1=%.4f time=%s\n",
                         s.securityID, s.exchangeID, d.latestPrice, d.bidPrice1, d.askPrice1,
                         d.updateTime);
        }
    }

    // 1 connected, -1 failed; 0 when nothing came within ms.
    int WaitConnection(int ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_state != 0; });
        return m_state;
    }
    int Quotes() const { return m_quotes.load(); }

private:
    void Signal(int state) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_state == 0) m_state = state;
        m_cond.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_state = 0;
    std::atomic<int> m_quot_rows{0};
    std::atomic<int> m_quotes{0};
};

void CopyText(char* dst, size_t size, const std::string& src) {
    std::strncpy(dst, src.c_str(), size - 1);
    dst[size - 1] = '\0';
}

int Usage() {
    std::fprintf(stderr,
                 "usage: md_sample FRONT [--account ID --password PWD] [--exchange SH] "
                 "[--seconds N] [--log-dir DIR]\n"
                 "  FRONT: tcp://HOST:PORT or tcp6://[HOST]:PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) return Usage();
    const std::string front = argv[1];
    std::string account, password, exchange = "SH", log_dir = "MdApiLog";
    int seconds = 5;
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (opt == "--account") {
            account = value;
        } else if (opt == "--password") {
            password = value;
        } else if (opt == "--exchange") {
            exchange = value;
        } else if (opt == "--seconds") {
            seconds = std::atoi(value.c_str());
        } else if (opt == "--log-dir") {
            log_dir = value;
        } else {
            return Usage();
        }
    }

    SampleSpi spi;
    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(log_dir.c_str());
    const int init = api->Init(front.c_str(), &spi);
    SAMPLE_PRINT("Init(%s) = %d\n", front.c_str(), init);
    const int state = spi.WaitConnection(5000);
    if (init == 0 && state == 1 && !account.empty()) {
        MERIQSECReqUserLoginField login = MERIQSECReqUserLoginField();
        login.requestID = 1;
        CopyText(login.accountID, sizeof login.accountID, account);
        CopyText(login.password, sizeof login.password, password);
        SAMPLE_PRINT("ReqStockUserLogin = %d\n", api->ReqStockUserLogin(&login));

        MERIQReqQuotQryField query = MERIQReqQuotQryField();
        query.requestID = 2;
        CopyText(query.accountID, sizeof query.accountID, account);
        CopyText(query.exchangeID, sizeof query.exchangeID, exchange);
        SAMPLE_PRINT("ReqStockAvailableQuotQry = %d\n", api->ReqStockAvailableQuotQry(&query));

        char exchange_id[3];
        CopyText(exchange_id, sizeof exchange_id, exchange);
        SAMPLE_PRINT("SubscribeStockMarketDataByExchange(%s) = %d\n", exchange_id,
                     api->SubscribeStockMarketDataByExchange(exchange_id, 3));
    }
    if (state == 1) std::this_thread::sleep_for(std::chrono::seconds(seconds));
    SAMPLE_PRINT("market data records received: %d\n", spi.Quotes());
    api->Release();
    SAMPLE_PRINT("released\n");
    return state == 1 ? 0 : 1;
}
