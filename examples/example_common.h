// What every example shares: the command line (front, account, password, instruments),
// a callback object that waits for the login answer, and a clean stop on Ctrl-C.
#ifndef VELMOR_EXAMPLE_COMMON_H_
#define VELMOR_EXAMPLE_COMMON_H_

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VelmorMdApi/velmor_md_api.h"

namespace example {

// Command line: FRONT ACCOUNT [SECONDS [ID,ID,...]]; the password comes from the environment
// variable VELMOR_PASSWORD, so that it does not show in the process list.
struct Args {
    std::string front, account, password;
    double seconds = 10;
    std::vector<std::string> ids;
};

inline bool ParseArgs(int argc, char** argv, Args* a) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s FRONT ACCOUNT [SECONDS [ID,ID,...]]  (password in "
                     "VELMOR_PASSWORD)\n  e.g. %s tcp://127.0.0.1:9000 1001 10 SH600000,SZ000001\n",
                     argv[0], argv[0]);
        return false;
    }
    a->front = argv[1];
    a->account = argv[2];
    const char* pw = std::getenv("VELMOR_PASSWORD");
    a->password = pw != NULL ? pw : "";
    if (argc > 3) a->seconds = std::atof(argv[3]);
    std::string list = argc > 4 ? argv[4] : "SH600000,SZ000001";
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) a->ids.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return true;
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
    std::strncpy(field, text.c_str(), N - 1);
    field[N - 1] = '\0';
}

template <size_t N>
std::string Text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Waits for the login answer; subclasses add what they do with quotes. Callbacks arrive on
// library threads (see meriq_md_spi.h), so shared state is guarded.
class Spi : public MERIQSECMdSpi {
public:
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_login = r != NULL ? 1 : -1;
        if (e != NULL) m_error = e->errorID;
        m_cv.notify_all();
    }
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* r, MERIQSECRspInfoField* e) {
        if (e != NULL) {
            std::fprintf(stderr, "subscription refused: %s (%d)\n", VelmorMdErrorText(e->errorID),
                         e->errorID);
        } else if (r != NULL) {
            std::fprintf(stderr, "subscribed %s%s\n", Text(r->exchangeID).c_str(),
                         Text(r->securityID).c_str());
        }
    }
    // 1 logged in, -1 refused, 0 no answer in time.
    int WaitLogin(int ms) {
        std::unique_lock<std::mutex> lock(m_mu);
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_login != 0; });
        return m_login;
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_login = 0;
    int m_error = 0;
};

// Connects, logs in a stock account and subscribes the IDs; null (after a message) when a
// step fails. The caller calls Release.
inline MERIQSECMdApi* Start(const Args& a, Spi* spi) {
    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(NULL);  // NULL: no API log files
    if (api == NULL) return NULL;
    int rc = api->Init(a.front.c_str(), spi);
    if (rc != 0) {
        std::fprintf(stderr, "connect %s: %s (%d)\n", a.front.c_str(), VelmorMdErrorText(rc), rc);
        api->Release();
        return NULL;
    }
    MERIQSECReqUserLoginField login = MERIQSECReqUserLoginField();  // all zero
    login.requestID = 1;
    Put(login.accountID, a.account);
    Put(login.password, a.password);
    rc = api->ReqStockUserLogin(&login);
    if (rc != 0 || spi->WaitLogin(10000) != 1) {
        std::fprintf(stderr, "login: %s (%d)\n", VelmorMdErrorText(rc), rc);
        api->Release();
        return NULL;
    }
    std::vector<const char*> ids;
    for (size_t i = 0; i < a.ids.size(); ++i) ids.push_back(a.ids[i].c_str());
    rc = api->SubscribeStockMarketData(ids.data(), static_cast<int>(ids.size()), 2);
    if (rc != 0) {
        std::fprintf(stderr, "subscribe: %s (%d)\n", VelmorMdErrorText(rc), rc);
        api->Release();
        return NULL;
    }
    return api;
}

inline volatile sig_atomic_t& StopFlag() {
    static volatile sig_atomic_t stop = 0;
    return stop;
}
inline void OnStopSignal(int) { StopFlag() = 1; }

// Runs for the given seconds (0: until Ctrl-C) or until Ctrl-C.
inline void RunFor(double seconds) {
    signal(SIGINT, OnStopSignal);
    const std::chrono::steady_clock::time_point end =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    while (!StopFlag() && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace example

#endif  // VELMOR_EXAMPLE_COMMON_H_
