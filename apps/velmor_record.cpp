// velmor-record: records the quotes of a quote front into a CSV or JSON Lines file.
//
//   velmor-record --front tcp://HOST:PORT --account A --password-file F
//                 [--kind stock|option|margin] [--ids SH600000,SZ000001 | --exchange SH]
//                 [--option-ids ID,... | --option-exchange SH]
//                 --format csv|jsonl --out FILE|- [--append | --force] [--duration S]
//                 [--log-dir DIR]
//
// --ids / --exchange name stocks (options with --kind option); --option-ids /
// --option-exchange add options to a stock or margin login, so one run records both kinds.
//
// The output file is opened only once the subscription has been answered, so a front that
// cannot be reached or a refused login leaves no file behind and an earlier recording intact.
// An existing file is never replaced unless asked: --append continues it (a CSV file that
// already has lines gets no second header row), --force replaces it; without either the run
// ends with exit code 2 before connecting.
//
// One line per delivered record: every field of the record and the time it was received
// (recvTime, seconds since 1970 UTC with microseconds). Prices and ratios have four fixed
// decimals. Texts are written in UTF-8 and, in CSV, always quoted; CSV starts with a header row
// whose columns are those of the kinds recorded plus "event". A lost connection and its return
// are written as marker lines (event "disconnected" / "reconnected", with recvTime only). The
// callbacks append complete lines to a buffer; the main thread writes the buffer out at least
// every 200 ms and once more at the end, so a stop (SIGINT, SIGTERM, the duration; 0 or none
// runs until stopped) keeps every line that was complete. A write that fails (a full disk) ends
// the run with a message. A progress line goes to standard error every second, a summary at
// the end.
//
// Exit codes: 0 done; 2 bad arguments; 3 the front cannot be reached; 4 login refused;
// 5 no requested instrument was subscribed; 6 the output cannot be written.
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VelmorMdApi/velmor_md_api.h"

namespace {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 2,
    kExitUnreachable = 3,
    kExitLoginRefused = 4,
    kExitSubscribeRefused = 5,
    kExitWriteFailed = 6,
};

const char kUsage[] =
    "usage: velmor-record --front tcp://HOST:PORT --account A --password-file F\n"
    "                     [--kind stock|option|margin] [--ids ID[,ID...] | --exchange EX]\n"
    "                     [--option-ids ID[,ID...] | --option-exchange EX]\n"
    "                     --format csv|jsonl --out FILE|- [--append | --force] [--duration S]\n"
    "                     [--log-dir DIR] | --help | --version\n"
    "Records every quote of the subscribed instruments, one line per record.\n"
    "An existing output file is continued with --append, replaced with --force, and\n"
    "otherwise left alone (exit code 2).\n";

template <size_t N>
std::string Text(const char (&a)[N]) {
    return std::string(a, strnlen(a, N));
}

// GBK to UTF-8; bytes that are not GBK become U+FFFD.
std::string GbkToUtf8(const std::string& in) {
    // One converter per thread (iconv keeps state), closed when the thread ends.
    struct Converter {
        iconv_t cd = iconv_open("UTF-8", "GBK");
        ~Converter() {
            if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        }
    };
    thread_local Converter conv;
    iconv_t cd = conv.cd;
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 3 + 8, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    while (src_left > 0) {
        if (iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;
        // EILSEQ or EINVAL: replace one byte and go on.
        if (dst_left < 3) break;
        std::memcpy(dst, "\xEF\xBF\xBD", 3);
        dst += 3;
        dst_left -= 3;
        ++src;
        --src_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(out.size() - dst_left);
    return out;
}

// Prices and ratios travel as ten-thousandths: four fixed decimals give back every value the
// front sent, never in exponent form.
std::string Num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

std::string Num(long long v) { return std::to_string(v); }

// One output column: its name and its text for a record (already UTF-8 for strings).
struct Value {
    const char* name;
    std::string text;
    bool is_string;
};

void AddStatic(const MERIQStaticDataField& s, std::vector<Value>* v) {
    v->push_back({"exchangeID", Text(s.exchangeID), true});
    v->push_back({"securityID", Text(s.securityID), true});
    v->push_back({"securityName", GbkToUtf8(Text(s.securityName)), true});
    v->push_back({"tradingDay", Num(static_cast<long long>(s.tradingDay)), false});
    v->push_back({"preClosePrice", Num(s.preClosePrice), false});
    v->push_back({"openPrice", Num(s.openPrice), false});
    v->push_back({"upperLimitPrice", Num(s.upperLimitPrice), false});
    v->push_back({"lowerLimitPrice", Num(s.lowerLimitPrice), false});
}

void AddShared(const MERIQSharedDataField& s, std::vector<Value>* v) {
    v->push_back({"latestPrice", Num(s.latestPrice), false});
    v->push_back({"turnover", Num(s.turnover), false});
    v->push_back({"highestPrice", Num(s.highestPrice), false});
    v->push_back({"lowestPrice", Num(s.lowestPrice), false});
    v->push_back({"tradeQty", Num(s.tradeQty), false});
    v->push_back({"updateTime", Text(s.updateTime), true});
    static const char* const kNames[5][4] = {
        {"bidPrice1", "bidQty1", "askPrice1", "askQty1"},
        {"bidPrice2", "bidQty2", "askPrice2", "askQty2"},
        {"bidPrice3", "bidQty3", "askPrice3", "askQty3"},
        {"bidPrice4", "bidQty4", "askPrice4", "askQty4"},
        {"bidPrice5", "bidQty5", "askPrice5", "askQty5"},
    };
    const double bid[5] = {s.bidPrice1, s.bidPrice2, s.bidPrice3, s.bidPrice4, s.bidPrice5};
    const long long bid_qty[5] = {s.bidQty1, s.bidQty2, s.bidQty3, s.bidQty4, s.bidQty5};
    const double ask[5] = {s.askPrice1, s.askPrice2, s.askPrice3, s.askPrice4, s.askPrice5};
    const long long ask_qty[5] = {s.askQty1, s.askQty2, s.askQty3, s.askQty4, s.askQty5};
    for (int i = 0; i < 5; ++i) {
        v->push_back({kNames[i][0], Num(bid[i]), false});
        v->push_back({kNames[i][1], Num(bid_qty[i]), false});
        v->push_back({kNames[i][2], Num(ask[i]), false});
        v->push_back({kNames[i][3], Num(ask_qty[i]), false});
    }
    v->push_back({"tradingPhaseCode", GbkToUtf8(Text(s.tradingPhaseCode)), true});
}

std::string RecvTime(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", t);
    return buf;
}

std::vector<Value> StockValues(const MERIQStockDepthMarketDataField& d, double recv) {
    std::vector<Value> v;
    v.push_back({"recvTime", RecvTime(recv), false});
    AddStatic(d.staticData, &v);
    AddShared(d.sharedData, &v);
    v.push_back({"peRatio1", Num(d.specificData.peRatio1), false});
    v.push_back({"peRatio2", Num(d.specificData.peRatio2), false});
    return v;
}

std::vector<Value> OptionValues(const MERIQSOPDepthMarketDataField& d, double recv) {
    std::vector<Value> v;
    v.push_back({"recvTime", RecvTime(recv), false});
    AddStatic(d.staticData, &v);
    AddShared(d.sharedData, &v);
    const MERIQSOPSpecificDataField& s = d.specificData;
    v.push_back({"contractID", GbkToUtf8(Text(s.contractID)), true});
    v.push_back({"execPrice", Num(s.execPrice), false});
    v.push_back({"preSettlementPrice", Num(s.preSettlementPrice), false});
    v.push_back({"settlementPrice", Num(s.settlementPrice), false});
    v.push_back({"openInterest", Num(s.openInterest), false});
    v.push_back({"auctionReferencePrice", Num(s.auctionReferencePrice), false});
    return v;
}

// Texts are always quoted, so that a reader that honours quoting keeps IDs such as "000001" as
// text.
std::string CsvField(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The CSV columns of a run: the fields common to both kinds, then those of each kind recorded,
// then "event" (empty for a record; "disconnected" / "reconnected" on the marker rows of a gap).
std::vector<std::string> CsvColumns(bool stocks, bool options) {
    std::vector<std::string> columns;
    const std::vector<Value> stock = StockValues(MERIQStockDepthMarketDataField(), 0);
    const std::vector<Value> option = OptionValues(MERIQSOPDepthMarketDataField(), 0);
    for (const Value& v : stocks ? stock : option) columns.push_back(v.name);
    if (stocks && options) {
        for (const Value& v : option) {
            if (std::find(columns.begin(), columns.end(), v.name) == columns.end())
                columns.push_back(v.name);
        }
    }
    columns.push_back("event");
    return columns;
}

std::string CsvHeader(const std::vector<std::string>& columns) {
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        line += columns[i];
    }
    return line + "\n";
}

// One CSV line in the order of columns; a column the values do not name stays empty.
std::string CsvLine(const std::vector<std::string>& columns, const std::vector<Value>& v) {
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        for (const Value& value : v) {
            if (columns[i] == value.name) {
                line += value.is_string ? CsvField(value.text) : value.text;
                break;
            }
        }
    }
    return line + "\n";
}

std::string JsonLine(const std::vector<Value>& v) {
    std::string line = "{";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) line += ',';
        line += JsonString(v[i].name);
        line += ':';
        line += v[i].is_string ? JsonString(v[i].text) : v[i].text;
    }
    return line + "}\n";
}

double NowSeconds() {
    using namespace std::chrono;
    return static_cast<double>(
               duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) *
           1e-6;
}

struct Options {
    std::string front;
    std::string account;
    std::string password_file;
    std::string kind = "stock";
    std::vector<std::string> ids;
    std::string exchange;
    std::vector<std::string> option_ids;  // options beside the stocks of a stock or margin login
    std::string option_exchange;
    std::string format;
    std::string out;
    double duration = 0;
    std::string log_dir;
    bool has_log_dir = false;
    bool append = false;
    bool force = false;
};

// Callbacks: answers for the main thread, quotes into the line buffer.
class Recorder : public MERIQSECMdSpi {
public:
    // columns: the CSV columns of the run; empty for JSON Lines.
    explicit Recorder(std::vector<std::string> columns) : m_columns(std::move(columns)) {}

    // Complete lines not yet written out.
    std::string TakeLines() {
        std::lock_guard<std::mutex> lock(m_mu);
        std::string out;
        out.swap(m_lines);
        return out;
    }
    size_t Buffered() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_lines.size();
    }
    long long records() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_records;
    }
    size_t instruments() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_instruments.size();
    }
    int reconnects() const { return m_connects.load() > 1 ? m_connects.load() - 1 : 0; }
    int losses() const { return m_losses.load(); }

    // Waits up to seconds for the answers of request rid; returns them.
    struct Answer {
        bool ok;
        int error_id;
        std::string text;  // UTF-8
        std::string id;
    };
    std::vector<Answer> WaitAnswers(int rid, double seconds, size_t want) {
        std::unique_lock<std::mutex> lock(m_mu);
        m_cv.wait_for(lock, std::chrono::microseconds(static_cast<long long>(seconds * 1e6)),
                      [&] { return m_answers[rid].size() >= want; });
        return m_answers[rid];
    }

    // A lost connection and its return are marked in the output, so that a reader sees where
    // records may be missing.
    void OnFrontConnected() override {
        if (++m_connects > 1) Marker("reconnected");
    }
    void OnFrontDisconnected(int reason) override {
        if (reason == 0) {
            ++m_losses;
            Marker("disconnected");
        }
    }
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login(r, e);
    }
    void OnRspSOPUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login(r, e);
    }
    void OnRspFASLUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) override {
        Login(r, e);
    }
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* e) override {
        Sub(r, e);
    }
    void OnRspSOPSubMarketData(MERIQSECSpecificInstrumentField* r,
                               MERIQSECRspInfoField* e) override {
        Sub(r, e);
    }
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        if (d == nullptr) return;
        Record(StockValues(*d, NowSeconds()));
    }
    void OnSOPMarketData(MERIQSOPDepthMarketDataField* d) override {
        if (d == nullptr) return;
        Record(OptionValues(*d, NowSeconds()));
    }

private:
    void Add(int rid, Answer a) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_answers[rid].push_back(std::move(a));
        }
        m_cv.notify_all();
    }
    void Login(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* e) {
        if (r != nullptr) Add(r->requestID, {true, 0, "", ""});
        if (r == nullptr && e != nullptr) {
            Add(e->requestID, {false, e->errorID, GbkToUtf8(Text(e->errorMsg)), ""});
        }
    }
    void Sub(MERIQSECSpecificInstrumentField* r, MERIQSECRspInfoField* e) {
        if (r != nullptr)
            Add(r->requestID, {true, 0, "", Text(r->exchangeID) + Text(r->securityID)});
        if (r == nullptr && e != nullptr) {
            Add(e->requestID, {false, e->errorID, GbkToUtf8(Text(e->errorMsg)), ""});
        }
    }
    void Marker(const char* event) {
        const std::vector<Value> v = {{"recvTime", RecvTime(NowSeconds()), false},
                                      {"event", event, true}};
        std::string line = m_columns.empty() ? JsonLine(v) : CsvLine(m_columns, v);
        std::lock_guard<std::mutex> lock(m_mu);
        m_lines += line;
    }
    void Record(const std::vector<Value>& v) {
        std::string line = m_columns.empty() ? JsonLine(v) : CsvLine(m_columns, v);
        std::lock_guard<std::mutex> lock(m_mu);
        m_lines += line;
        ++m_records;
        m_instruments.insert(v[1].text + v[2].text);
    }

    const std::vector<std::string> m_columns;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::string m_lines;
    long long m_records = 0;
    std::unordered_set<std::string> m_instruments;
    std::unordered_map<int, std::vector<Answer>> m_answers;
    std::atomic<int> m_connects{0};
    std::atomic<int> m_losses{0};
};

// Writes all of data to fd; false with errno set when the system refuses.
bool WriteAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<std::string> SplitList(const std::string& v) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        if (comma > start) out.push_back(v.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

bool ParseArgs(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        }
        if (a == "--version") {
            std::printf("velmor-record %s (library %s)\n", VELMOR_MD_API_VERSION_STRING,
                        VelmorMdApiVersion());
            std::exit(kExitOk);
        }
        if (a == "--append" || a == "--force") {
            (a == "--append" ? o->append : o->force) = true;
            continue;
        }
        if (i + 1 >= argc) {
            *error = a.rfind("--", 0) == 0 ? a + " needs a value" : "unexpected argument " + a;
            return false;
        }
        std::string v = argv[++i];
        if (a == "--front") {
            o->front = v;
        } else if (a == "--account") {
            o->account = v;
        } else if (a == "--password-file") {
            o->password_file = v;
        } else if (a == "--kind") {
            o->kind = v;
        } else if (a == "--ids") {
            for (const std::string& id : SplitList(v)) o->ids.push_back(id);
        } else if (a == "--exchange") {
            o->exchange = v;
        } else if (a == "--option-ids") {
            for (const std::string& id : SplitList(v)) o->option_ids.push_back(id);
        } else if (a == "--option-exchange") {
            o->option_exchange = v;
        } else if (a == "--format") {
            o->format = v;
        } else if (a == "--out") {
            o->out = v;
        } else if (a == "--duration") {
            char* end = nullptr;
            o->duration = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || o->duration < 0) {
                *error = "--duration needs a number of seconds (0: until stopped)";
                return false;
            }
        } else if (a == "--log-dir") {
            o->log_dir = v;
            o->has_log_dir = true;
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    if (o->front.empty() || o->account.empty() || o->password_file.empty() || o->format.empty() ||
        o->out.empty()) {
        *error = "--front, --account, --password-file, --format and --out are required";
        return false;
    }
    if (o->kind != "stock" && o->kind != "option" && o->kind != "margin") {
        *error = "--kind must be stock, option or margin";
        return false;
    }
    if (!o->ids.empty() && !o->exchange.empty()) {
        *error = "give either --ids or --exchange";
        return false;
    }
    if (!o->option_ids.empty() && !o->option_exchange.empty()) {
        *error = "give either --option-ids or --option-exchange";
        return false;
    }
    if (o->kind == "option" && (!o->option_ids.empty() || !o->option_exchange.empty())) {
        *error = "with --kind option, --ids and --exchange name the options";
        return false;
    }
    if (o->ids.empty() && o->exchange.empty() && o->option_ids.empty() &&
        o->option_exchange.empty()) {
        *error = "give --ids or --exchange (or --option-ids / --option-exchange)";
        return false;
    }
    if (o->format != "csv" && o->format != "jsonl") {
        *error = "--format must be csv or jsonl";
        return false;
    }
    if (o->account.size() > 20) {
        *error = "--account is longer than 20 characters";
        return false;
    }
    if ((!o->exchange.empty() && o->exchange.size() != 2) ||
        (!o->option_exchange.empty() && o->option_exchange.size() != 2)) {
        *error = "--exchange must be two letters, such as SH";
        return false;
    }
    if (o->append && o->force) {
        *error = "give either --append or --force";
        return false;
    }
    return true;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the output file as the options say: --force replaces it, --append continues it,
// otherwise it must not exist yet (devices and pipes such as /dev/null are written as they
// are). *has_lines tells whether the file already holds something (no second CSV header).
// -1 with *error set when it cannot be opened.
int OpenOutput(const Options& o, bool* has_lines, std::string* error) {
    int flags = O_WRONLY | O_CLOEXEC;
    if (o.force) {
        flags |= O_CREAT | O_TRUNC;
    } else if (o.append) {
        flags |= O_CREAT | O_APPEND;
    } else {
        struct stat st;
        const bool special = stat(o.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        if (!special) flags |= O_CREAT | O_EXCL;
    }
    const int fd = open(o.out.c_str(), flags, 0644);
    if (fd < 0) {
        *error = errno == EEXIST ? o.out +
                                       " exists: give --append to continue it or --force to "
                                       "replace it"
                                 : "cannot open " + o.out + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    *has_lines = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    return fd;
}

int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "velmor-record: %s\n", message.c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseArgs(argc, argv, &o, &error)) {
        std::fprintf(stderr, "velmor-record: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    std::string password;
    {
        std::ifstream in(o.password_file);
        if (!in) return Fail(kExitUsage, "cannot read the password file " + o.password_file);
        std::getline(in, password);
        while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
            password.pop_back();
        }
        if (password.size() > 18)
            return Fail(kExitUsage, "the password is longer than 18 characters");
    }
    // Checked before connecting so that a run that would be refused anyway costs nothing;
    // the open itself (after the subscription) refuses a file that appeared meanwhile.
    if (o.out != "-" && !o.append && !o.force && IsRegularFile(o.out)) {
        return Fail(kExitUsage,
                    o.out + " exists: give --append to continue it or --force to replace it");
    }
    int fd = o.out == "-" ? 1 : -1;

    // SIGINT and SIGTERM are taken by sigtimedwait below; SIGPIPE turns into EPIPE on the
    // output. Blocked before the library starts its threads, which inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t blocked = stop_signals;
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    const bool option = o.kind == "option";
    const bool records_options = option || !o.option_ids.empty() || !o.option_exchange.empty();
    const bool records_stocks = !option && (!o.ids.empty() || !o.exchange.empty());
    const std::vector<std::string> columns = o.format == "csv"
                                                 ? CsvColumns(records_stocks, records_options)
                                                 : std::vector<std::string>();
    Recorder rec(columns);
    MERIQSECMdApi* api =
        MERIQSECMdApi::CreateMERIQMdApi(o.has_log_dir ? o.log_dir.c_str() : nullptr);
    if (api == nullptr) return Fail(1, "the API object could not be created");
    auto finish = [&](int code) {
        api->Release();
        if (fd > 1) close(fd);
        return code;
    };

    int rc = api->Init(o.front.c_str(), &rec);
    if (rc != 0) {
        Fail(kExitUnreachable,
             "cannot reach the quote front at " + o.front + " (code " + std::to_string(rc) + ")");
        return finish(kExitUnreachable);
    }

    MERIQSECReqUserLoginField login = {};
    login.requestID = 1;
    std::memcpy(login.accountID, o.account.data(), o.account.size());
    std::memcpy(login.password, password.data(), password.size());
    if (o.kind == "stock") {
        rc = api->ReqStockUserLogin(&login);
    } else if (option) {
        rc = api->ReqSOPUserLogin(&login);
    } else {
        rc = api->ReqFASLUserLogin(&login);
    }
    if (rc == -20) {
        Fail(kExitUnreachable, "lost the quote front at " + o.front + " before the login");
        return finish(kExitUnreachable);
    }
    if (rc != 0) {
        auto answers = rec.WaitAnswers(1, 5.0, 1);
        std::string text = answers.empty() ? "no reason given" : answers[0].text;
        Fail(kExitLoginRefused, "login refused for account " + o.account + ": " + text + " (code " +
                                    std::to_string(rc) + ")");
        return finish(kExitLoginRefused);
    }

    // The subscriptions of the run: stocks (or, with an option login, options) by --ids or
    // --exchange, and options by --option-ids or --option-exchange.
    struct Request {
        bool option;
        std::vector<std::string> ids;
        std::string exchange;
        int rid;
    };
    std::vector<Request> requests;
    if (!o.ids.empty() || !o.exchange.empty()) requests.push_back({option, o.ids, o.exchange, 2});
    if (!o.option_ids.empty() || !o.option_exchange.empty())
        requests.push_back({true, o.option_ids, o.option_exchange, 3});
    int subscribed = 0;
    std::string refusal = "refused";
    for (Request& r : requests) {
        if (!r.exchange.empty()) {
            std::vector<char> x(r.exchange.begin(), r.exchange.end());
            x.push_back('\0');
            rc = r.option ? api->SubscribeSOPMarketDataByExchange(x.data(), r.rid)
                          : api->SubscribeStockMarketDataByExchange(x.data(), r.rid);
        } else {
            std::vector<char*> argv_ids;
            for (std::string& id : r.ids) argv_ids.push_back(id.data());
            int n = static_cast<int>(argv_ids.size());
            rc = r.option ? api->SubscribeSOPMarketData(argv_ids.data(), n, r.rid)
                          : api->SubscribeStockMarketData(argv_ids.data(), n, r.rid);
        }
        // Instruments the front does not know are answered one by one; the others go on.
        const size_t want = rc != 0 ? 1 : r.exchange.empty() ? r.ids.size() : 1;
        for (const auto& a : rec.WaitAnswers(r.rid, rc != 0 ? 2.0 : 1.0, want)) {
            if (a.ok) {
                ++subscribed;
            } else {
                refusal = a.text + " (code " + std::to_string(a.error_id) + ")";
                std::fprintf(stderr, "velmor-record: %s\n", refusal.c_str());
            }
        }
    }
    if (subscribed == 0) {
        Fail(kExitSubscribeRefused, "no requested instrument was subscribed: " + refusal);
        return finish(kExitSubscribeRefused);
    }

    // Only now, with the subscription standing, is the output touched. Records that arrived
    // meanwhile wait in the recorder's buffer.
    const std::string out_name = o.out == "-" ? "standard output" : o.out;
    bool has_lines = false;
    if (fd < 0) {
        std::string open_error;
        fd = OpenOutput(o, &has_lines, &open_error);
        if (fd < 0) {
            Fail(kExitWriteFailed, open_error);
            return finish(kExitWriteFailed);
        }
    }
    // CSV starts with the header row, even when no record arrives.
    if (o.format == "csv" && !has_lines && !WriteAll(fd, CsvHeader(columns))) {
        Fail(kExitWriteFailed, "cannot write " + out_name + ": " + std::strerror(errno));
        return finish(kExitWriteFailed);
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point last_progress = start;
    long long last_records = 0;
    const char* stop_reason = "duration reached";
    int exit_code = kExitOk;
    std::string write_error;
    auto flush = [&]() {
        std::string data = rec.TakeLines();
        if (data.empty() || !write_error.empty()) return;
        if (!WriteAll(fd, data)) {
            write_error = "cannot write " + out_name + ": " + std::strerror(errno);
        }
    };
    for (;;) {
        timespec wait = {0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&stop_signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) {
            stop_reason = sig == SIGINT ? "SIGINT" : "SIGTERM";
            break;
        }
        flush();
        if (!write_error.empty()) {
            stop_reason = "write failed";
            exit_code = kExitWriteFailed;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now - last_progress >= std::chrono::seconds(1)) {
            long long n = rec.records();
            double secs = std::chrono::duration<double>(now - last_progress).count();
            std::fprintf(stderr,
                         "velmor-record: records %lld  %.1f records/s  instruments %zu  "
                         "reconnects %d\n",
                         n, static_cast<double>(n - last_records) / secs, rec.instruments(),
                         rec.reconnects());
            last_records = n;
            last_progress = now;
        }
        if (o.duration > 0 && std::chrono::duration<double>(now - start).count() >= o.duration) {
            break;
        }
    }

    // No callback runs after Release: what is buffered then is everything.
    api->Release();
    flush();
    if (fd > 1 && close(fd) != 0 && write_error.empty()) {
        write_error = "cannot write " + o.out + ": " + std::strerror(errno);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    long long n = rec.records();
    std::fprintf(stderr,
                 "velmor-record: stopped (%s): %lld records of %zu instruments in %.1f s "
                 "(%.1f records/s), %d reconnects\n",
                 stop_reason, n, rec.instruments(), secs, secs > 0 ? n / secs : 0.0,
                 rec.reconnects());
    if (!write_error.empty()) {
        std::fprintf(stderr, "velmor-record: %s\n", write_error.c_str());
        return kExitWriteFailed;
    }
    return exit_code;
}
