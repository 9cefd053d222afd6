// md_sample: a market-data client on the public API. It connects, logs in,
// asks for the quotable instruments, subscribes by instrument list and/or by
// exchange, prints every quote as one line and ends with a summary.
//
//   md_sample FRONT --account ID [--password PWD | --password - | --password-file F]
//             [--kind stock|option|margin] [--ids SH600000,SZ000001] [--exchange SH]
//             [--option-ids ID,...] [--option-exchange SH] [--duration SECONDS]
//             [--print N] [--log-dir DIR]
//
// The password can come from standard input ("--password -"), a file, or the
// environment variable VELMOR_PASSWORD, so that it does not show in the
// process list. --help prints every option.
//
// FRONT is a URL such as tcp://127.0.0.1:9000 (tcp6://[::1]:9000 for IPv6).
// Without --ids and --exchange the sample subscribes SH600000 and
// SZ000001. It runs for --duration seconds (10 by default; 0: until
// Ctrl-C), prints at most --print quote lines (all by default) and always
// the summary: records, instruments, records per second. Exit code 0 when
// the front connected and the login succeeded, 1 otherwise, 2 for bad
// arguments.
#include <iconv.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelmorMdApi/velmor_md_api.h"

namespace {

// Set by the SIGINT and SIGTERM handler installed in main. The run loop polls it every 50 ms.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

// Serialises everything written to stdout by the callbacks and Summary. Quote also updates
// m_records and m_instruments under it, so Summary reads them under the same lock.
std::mutex g_print_mutex;

template <size_t N>
std::string Text(const char (&field)[N]) {
    // The length stops at the first NUL or at N, so fields without a terminator still work.
    return std::string(field, strnlen(field, N));
}

// The short names come in GBK; the terminal shows UTF-8.
std::string GbkToUtf8(const std::string& gbk) {
    // Any conversion error returns the original GBK bytes rather than a partial result.
    iconv_t cd = ::iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
    // The copy gives iconv the non-const char pointer it takes.
    std::string in = gbk;
    // Three output bytes per input byte plus four leave room for the UTF-8 of any GBK character.
    std::string out(in.size() * 3 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    size_t src_left = in.size();
    size_t dst_left = out.size();
    const size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    ::iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return gbk;
    out.resize(out.size() - dst_left);
    return out;
}

// Empty items are dropped, so "SH600000,,SZ000001," gives two ids and an empty text gives none.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// Receives the library's callbacks, prints them, and signals main through two flags. The flags are
// 0 while pending, 1 on success and -1 on failure. Main blocks in WaitConnected and WaitLogin,
// which return when the matching callback calls Signal or when the timeout passes.
class SampleSpi : public MERIQSECMdSpi {
public:
    explicit SampleSpi(long print_limit) : m_print_limit(print_limit) {}

    void OnFrontConnected() override {
        Print("connected\n");
        Signal(m_connected, 1);
    }
    void OnFrontDisconnected(int reason) override {
        Print("disconnected reason=%d\n", reason);
        // A disconnect counts as failure only before the first connect. After a connect,
        // m_connected stays 1.
        if (m_connected.load() == 0) Signal(m_connected, -1);
    }
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login("stock", r, e);
    }
    void OnRspSOPUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login("option", r, e);
    }
    void OnRspFASLUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login("margin", r, e);
    }
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* e) override {
        Answer("subscribed", r, e);
    }
    void OnRspSOPSubMarketData(MERIQSECSpecificInstrumentField* r,
                               MERIQSECRspInfoField* e) override {
        Answer("subscribed option", r, e);
    }
    void OnRspStockUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                   MERIQSECRspInfoField* e) override {
        Answer("unsubscribed", r, e);
    }
    void OnRspSOPUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* e) override {
        Answer("unsubscribed option", r, e);
    }
    void OnRspStockAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* e,
                                 bool last) override {
        Quot("stocks", r, e, last);
    }
    void OnRspSOPAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* e,
                               bool last) override {
        Quot("options", r, e, last);
    }
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        Quote(d->staticData, d->sharedData, "");
    }
    void OnSOPMarketData(MERIQSOPDepthMarketDataField* d) override {
        char strike[48];
        // The strike price is appended to the option's quote line.
        std::snprintf(strike, sizeof(strike), " strike=%.4f", d->specificData.execPrice);
        Quote(d->staticData, d->sharedData, strike);
    }

    // 1 connected, -1 failed; false when nothing came within ms.
    int WaitConnected(int ms) { return Wait(m_connected, ms); }
    // Returns 1 after a login answer, -1 after a refusal, and 0 when nothing came within ms.
    int WaitLogin(int ms) { return Wait(m_login, ms); }

    // The rate is records divided by the measured seconds, and 0 when no time passed. For example,
    // 1500 records in 10.0 s print 150.0.
    void Summary(double seconds) {
        std::lock_guard<std::mutex> g(g_print_mutex);
        std::printf("summary: records=%lld instruments=%zu seconds=%.1f records/s=%.1f\n",
                    m_records, m_instruments.size(), seconds,
                    seconds > 0 ? static_cast<double>(m_records) / seconds : 0.0);
        std::fflush(stdout);
    }

private:
    // Arguments are counted from 2 because the hidden this pointer is argument 1, so the compiler
    // checks the format against the variadic arguments.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::lock_guard<std::mutex> g(g_print_mutex);
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::fflush(stdout);
    }
    // The store happens under m_mutex, so a waiter cannot miss the notification between checking
    // the flag and going to sleep.
    void Signal(std::atomic<int>& flag, int value) {
        std::lock_guard<std::mutex> g(m_mutex);
        flag.store(value);
        m_cond.notify_all();
    }
    // The predicate absorbs spurious wakeups. The return value is the flag itself: 0 on timeout,
    // otherwise the value Signal stored.
    int Wait(std::atomic<int>& flag, int ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return flag.load() != 0; });
        return flag.load();
    }
    // A null r means refused. When e is also null, the line shows error 0 and an empty message.
    void Login(const char* kind, MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) {
        if (r != nullptr) {
            Print("login %s ok: account=%s session=%lld time=%s\n", kind,
                  Text(r->accountID).c_str(), static_cast<long long>(r->sessionID),
                  Text(r->loginTime).c_str());
            Signal(m_login, 1);
        } else {
            Print("login %s refused: %d %s\n", kind, e != nullptr ? e->errorID : 0,
                  e != nullptr ? GbkToUtf8(Text(e->errorMsg)).c_str() : "");
            Signal(m_login, -1);
        }
    }
    // Either pointer may be set, or both, and each one present prints its own line.
    void Answer(const char* what, MERIQSECSpecificInstrumentField* r, MERIQSECRspInfoField* e) {
        if (r != nullptr) {
            Print("%s %s%s\n", what, Text(r->exchangeID).c_str(), Text(r->securityID).c_str());
        }
        if (e != nullptr) {
            Print("%s error %d: %s\n", what, e->errorID, GbkToUtf8(Text(e->errorMsg)).c_str());
        }
    }
    // Rows are counted across calls until last, and only the first five are printed. The count is
    // reset on last, so the option query starts from zero after the stock query.
    void Quot(const char* what, MERIQRspQuotQryField* r, MERIQSECRspInfoField* e, bool last) {
        if (e != nullptr) {
            Print("query %s error %d: %s\n", what, e->errorID,
                  GbkToUtf8(Text(e->errorMsg)).c_str());
            return;
        }
        ++m_rows;
        if (m_rows <= 5 && r != nullptr) {
            Print("quotable %s: %s%s %s\n", what, Text(r->exchangeID).c_str(),
                  Text(r->securityID).c_str(), GbkToUtf8(Text(r->securityName)).c_str());
        }
        if (last) {
            Print("query %s: %ld instruments\n", what, m_rows);
            m_rows = 0;
        }
    }
    // Every record is counted and its id collected, even past the print limit. The id joins
    // exchange and code, for example SH and 600000 into SH600000.
    void Quote(const MERIQStaticDataField& st, const MERIQSharedDataField& sh, const char* extra) {
        const std::string id = Text(st.exchangeID) + Text(st.securityID);
        std::lock_guard<std::mutex> g(g_print_mutex);
        ++m_records;
        m_instruments.insert(id);
        // A limit of -1 prints everything. With a limit of 3, the fourth and later records are
        // counted but not printed.
        if (m_print_limit >= 0 && m_records > m_print_limit) return;
        std::printf("%s %-10s %-12s last=%.4f vol=%lld bid=%.4fx%lld ask=%.4fx%lld%s\n",
                    Text(sh.updateTime).c_str(), id.c_str(),
                    GbkToUtf8(Text(st.securityName)).c_str(), sh.latestPrice, sh.tradeQty,
                    sh.bidPrice1, sh.bidQty1, sh.askPrice1, sh.askQty1, extra);
        std::fflush(stdout);
    }

    // -1 means no limit, as set by Options::print.
    const long m_print_limit;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::atomic<int> m_connected{0};
    std::atomic<int> m_login{0};
    long m_rows = 0;  // on "async_msg_proc" only
    long long m_records = 0;
    // Distinct exchange-plus-code ids, so its size is the summary's instrument count.
    std::set<std::string> m_instruments;
};

const char kUsage[] =
    "usage: md_sample FRONT --account ID [--password PWD | --password - | --password-file F]\n"
    "                 [--kind stock|option|margin] [--ids SH600000,SZ000001] [--exchange SH]\n"
    "                 [--option-ids ID,...] [--option-exchange SH] [--duration SECONDS]\n"
    "                 [--print N] [--log-dir DIR]\n";

const char kHelp[] =
    "\n"
    "Connects to a quote front, logs in, asks for the quotable stocks and options, subscribes\n"
    "and prints every quote as one line, then a summary.\n"
    "\n"
    "  FRONT                  front address, e.g. tcp://127.0.0.1:9000 (tcp6://[::1]:9000)\n"
    "  --account ID           account to log in (required)\n"
    "  --password PWD         password (visible to other users in the process list)\n"
    "  --password -           read the password from the first line of standard input\n"
    "  --password-file F      read the password from the first line of file F\n"
    "                         without any of these: the environment variable VELMOR_PASSWORD\n"
    "  --kind K               stock (default), option or margin account\n"
    "  --ids LIST             stocks to subscribe, comma separated (default SH600000,SZ000001\n"
    "                         when nothing else is subscribed)\n"
    "  --exchange EX          subscribe every stock of exchange EX (SH or SZ)\n"
    "  --option-ids LIST      options to subscribe, comma separated\n"
    "  --option-exchange EX   subscribe every option of exchange EX\n"
    "  --duration SECONDS     run time (default 10; 0: until Ctrl-C)\n"
    "  --print N              print at most N quote lines (default: all)\n"
    "  --log-dir DIR          API log directory (default MdApiLog/)\n"
    "  --help                 this text\n"
    "  --version              the program's and the library's version\n"
    "\n"
    "Exit code 0 when the front connected and the login succeeded, 1 when not, 2 for bad\n"
    "arguments.\n";

// Returns 2, the exit code for bad arguments.
int Usage(const std::string& error) {
    std::fprintf(stderr, "md_sample: %s\n%s", error.c_str(), kUsage);
    return 2;
}

// duration 0 runs until a signal, and print -1 prints every quote. has_password records that a
// password option was given, so VELMOR_PASSWORD is then ignored.
struct Options {
    std::string front, account, password, kind = "stock", exchange, option_exchange;
    std::string password_source;  // "", "-" (standard input) or a file name
    bool has_password = false;
    std::string log_dir = "MdApiLog/";
    std::vector<std::string> ids, option_ids;
    double duration = 10;
    long print = -1;
};

// The whole text must be a number of at least 0, so "10s", "" and "-1" are refused.
bool ParseNumber(const std::string& text, double* out) {
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0' && *out >= 0;
}

// Reads the first line of a file (or of standard input for "-") without its line end.
bool ReadFirstLine(const std::string& source, std::string* line) {
    // Standard input is read but not closed.
    std::FILE* f = source == "-" ? stdin : std::fopen(source.c_str(), "r");
    if (f == nullptr) return false;
    // fgets keeps at most 255 characters, so a longer first line is cut there.
    char buf[256] = {};
    const bool ok = std::fgets(buf, sizeof(buf), f) != nullptr;
    if (f != stdin) std::fclose(f);
    if (!ok) return false;
    *line = buf;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return true;
}

// False with *error set for arguments that do not make a run.
bool Parse(int argc, char** argv, Options& o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // The first argument without a leading "--" is the front, and any second one is an error.
        if (opt.rfind("--", 0) != 0) {
            if (!o.front.empty()) {
                *error = "unexpected argument " + opt;
                return false;
            }
            o.front = opt;
            continue;
        }
        // Every option takes a value, so an option given last with nothing after it is refused.
        if (i + 1 >= argc) {
            *error = opt + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        double number = 0;
        if (opt == "--account") {
            o.account = value;
        } else if (opt == "--password") {
            // Only a literal password is kept here. Standard input or a file is read after the
            // loop, and what it gives replaces any literal.
            if (value == "-") {
                o.password_source = value;
            } else {
                o.password = value;
            }
            o.has_password = true;
        } else if (opt == "--password-file") {
            o.password_source = value;
            o.has_password = true;
        } else if (opt == "--kind") {
            if (value != "stock" && value != "option" && value != "margin") {
                *error = "--kind must be stock, option or margin";
                return false;
            }
            o.kind = value;
        } else if (opt == "--ids") {
            o.ids = Split(value);
        } else if (opt == "--exchange") {
            o.exchange = value;
        } else if (opt == "--option-ids") {
            o.option_ids = Split(value);
        } else if (opt == "--option-exchange") {
            o.option_exchange = value;
        } else if (opt == "--duration") {
            if (!ParseNumber(value, &o.duration)) {
                *error = "--duration needs a number of seconds (0: until Ctrl-C)";
                return false;
            }
        } else if (opt == "--print") {
            // The value must be a whole number, so 2.5 is refused because it differs from its
            // truncation to 2.
            if (!ParseNumber(value, &number) || number != static_cast<long>(number)) {
                *error = "--print needs a whole number";
                return false;
            }
            o.print = static_cast<long>(number);
        } else if (opt == "--log-dir") {
            o.log_dir = value;
        } else {
            *error = "unknown option " + opt;
            return false;
        }
    }
    if (o.front.empty()) {
        *error = "the front address is required";
        return false;
    }
    if (o.account.empty()) {
        *error = "--account is required";
        return false;
    }
    // The source is read once, after all arguments, and an empty line still counts as a password
    // read.
    if (!o.password_source.empty() && !ReadFirstLine(o.password_source, &o.password)) {
        *error = "cannot read the password from " +
                 (o.password_source == "-" ? std::string("standard input") : o.password_source);
        return false;
    }
    // The environment variable is consulted only when no password option was given at all.
    if (!o.has_password) {
        const char* env = std::getenv("VELMOR_PASSWORD");
        if (env != nullptr) o.password = env;
    }
    // The default ids apply only when neither ids nor an exchange was asked for, for stocks or
    // options.
    if (o.ids.empty() && o.exchange.empty() && o.option_ids.empty() && o.option_exchange.empty()) {
        o.ids = {"SH600000", "SZ000001"};
    }
    return true;
}

// Copies at most N-1 bytes and always terminates. For example, N of 16 keeps the first 15
// characters.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Returns 0 without a request when ids is empty, otherwise the API's return code. ids is taken by
// non-const reference because the API takes char pointers into the strings, which stay valid
// during the call.
int Subscribe(MERIQSECMdApi* api, std::vector<std::string>& ids, bool option, int request_id) {
    if (ids.empty()) return 0;
    std::vector<char*> ptrs;
    for (std::string& id : ids) ptrs.push_back(&id[0]);
    const int n = static_cast<int>(ptrs.size());
    return option ? api->SubscribeSOPMarketData(ptrs.data(), n, request_id)
                  : api->SubscribeStockMarketData(ptrs.data(), n, request_id);
}

}  // namespace

int main(int argc, char** argv) {
    // --help, -h and --version are found anywhere among the arguments before parsing, so they work
    // without a front or account.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s%s", kUsage, kHelp);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("md_sample %s (library %s)\n", VELMOR_MD_API_VERSION_STRING,
                        VelmorMdApiVersion());
            return 0;
        }
    }
    Options o;
    std::string error;
    if (!Parse(argc, argv, o, &error)) return Usage(error);
    // The handlers are installed before connecting, so Ctrl-C during the run ends the wait loop
    // and still leads to logout and the summary.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(o.log_dir.c_str());
    if (api == nullptr) {
        std::fprintf(stderr, "CreateMERIQMdApi failed\n");
        return 1;
    }
    SampleSpi spi(o.print);
    // Stays 1 unless the login succeeds.
    int exit_code = 1;
    const int init = api->Init(o.front.c_str(), &spi);
    // The front must call back within 10 seconds. Otherwise the API is released and the run ends
    // with 1.
    if (init != 0 || spi.WaitConnected(10000) != 1) {
        std::fprintf(stderr, "Init %s failed: %d\n", o.front.c_str(), init);
        api->Release();
        return 1;
    }

    MERIQSECReqUserLoginField login;
    std::memset(static_cast<void*>(&login), 0, sizeof(login));
    login.requestID = 1;
    Put(login.accountID, o.account);
    Put(login.password, o.password);
    login.compressFlag = 1;
    // The login request follows --kind, and stock is the fallback for any other value.
    int rc = o.kind == "option"   ? api->ReqSOPUserLogin(&login)
             : o.kind == "margin" ? api->ReqFASLUserLogin(&login)
                                  : api->ReqStockUserLogin(&login);
    if (rc != 0 || spi.WaitLogin(10000) != 1) {
        std::fprintf(stderr, "login failed: %d\n", rc);
    } else {
        exit_code = 0;
        // Both the stock and the option quotable lists are requested whatever the kind, and the
        // answers arrive in Quot. Request ids 2 and 3 distinguish them.
        MERIQReqQuotQryField query;
        std::memset(static_cast<void*>(&query), 0, sizeof(query));
        query.requestID = 2;
        Put(query.accountID, o.account);
        api->ReqStockAvailableQuotQry(&query);
        query.requestID = 3;
        api->ReqSOPAvailableQuotQry(&query);

        // Timing starts before subscribing, so duration and the summary rate include the
        // subscription replies.
        const auto start = std::chrono::steady_clock::now();
        if (Subscribe(api, o.ids, false, 4) != 0) std::fprintf(stderr, "subscribe failed\n");
        if (Subscribe(api, o.option_ids, true, 5) != 0) {
            std::fprintf(stderr, "option subscribe failed\n");
        }
        if (!o.exchange.empty() &&
            api->SubscribeStockMarketDataByExchange(&o.exchange[0], 6) != 0) {
            std::fprintf(stderr, "exchange subscribe failed\n");
        }
        if (!o.option_exchange.empty() &&
            api->SubscribeSOPMarketDataByExchange(&o.option_exchange[0], 7) != 0) {
            std::fprintf(stderr, "option exchange subscribe failed\n");
        }
        // Polls every 50 ms. With duration 0, only a signal ends the loop.
        while (!g_stop.load()) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (o.duration > 0 && elapsed >= o.duration) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // One logout request is sent for both stock and option sessions, whichever kind logged in.
        MERIQSECReqUserLogoutField logout;
        std::memset(static_cast<void*>(&logout), 0, sizeof(logout));
        logout.requestID = 8;
        Put(logout.accountID, o.account);
        api->ReqStockUserLogout(&logout);
        api->ReqSOPUserLogout(&logout);
        // The summary is printed only after a successful login. A refused login ends with 1 and no
        // summary.
        spi.Summary(seconds);
    }
    // Reached after both a failed and a successful login, so the API is released once on each path
    // after connecting.
    api->Release();
    return exit_code;
}
