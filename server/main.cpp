// quote-front: the quote front simulator as a program. Serves until SIGINT
// or SIGTERM, then closes every connection and exits 0.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quote_front.h"
#include "qzcom/runtime/gdata_base.h"

namespace {

const char kUsage[] =
    "usage: quote-front [options]\n"
    "\n"
    "A quote front simulator: answers the messaging client's RSA key exchange\n"
    "(Blowfish afterwards), heartbeats, login (QE0054) and the quote-information\n"
    "query (QE0053) over a generated universe of SH/SZ stocks and options.\n"
    "\n"
    "options:\n"
    "  --listen HOST:PORT     address to serve; repeatable; IPv6 as [::1]:PORT.\n"
    "                         Default 127.0.0.1:9000. Port 0 picks a free port.\n"
    "  --account ID:PASSWORD  an account QE0054 accepts; repeatable\n"
    "  --accounts FILE        accounts file, one \"ID PASSWORD\" per line, # comments\n"
    "  --trading-date YYYYMMDD  date sent with a login (default today)\n"
    "  --seed N               universe seed (default 20240315)\n"
    "  --stocks N             stocks per exchange (default 40)\n"
    "  --options N            options per exchange (default 12)\n"
    "  --tick-ms N            prices take one step every N ms (default 1000, 0: still)\n"
    "  --compress             send every answer compressed (test switch)\n"
    "  --quiet                no log lines on the console (the log file stays)\n"
    "  --no-request-log       log connections and refusals only, not every request\n"
    "  --help                 this text\n"
    "\n"
    "The log goes to ../log/<YYYYMMDD>/quotefront_<YYYYMMDD>.txt relative to the\n"
    "working directory and, unless --quiet, to the console.\n";

bool ToInt(const char* text, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    quotefront::FrontOptions options;
    options.listen.clear();
    options.tick_ms = 1000;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quote-front: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--listen") {
            options.listen.emplace_back(value("--listen"));
        } else if (arg == "--account") {
            std::string account, password;
            if (!quotefront::ParseAccount(value("--account"), account, password)) {
                std::fprintf(stderr, "quote-front: --account expects ID:PASSWORD\n");
                return 2;
            }
            options.accounts[account] = password;
        } else if (arg == "--accounts") {
            std::string error;
            if (!quotefront::LoadAccounts(value("--accounts"), options.accounts, &error)) {
                std::fprintf(stderr, "quote-front: %s\n", error.c_str());
                return 2;
            }
        } else if (arg == "--trading-date" && ToInt(value("--trading-date"), n) && n > 19000101 &&
                   n < 99991231) {
            options.trading_date = static_cast<int>(n);
        } else if (arg == "--seed" && ToInt(value("--seed"), n)) {
            options.universe.seed = static_cast<uint32_t>(n);
        } else if (arg == "--stocks" && ToInt(value("--stocks"), n) && n >= 0 && n <= 2000) {
            options.universe.stocks_per_exchange = static_cast<int>(n);
        } else if (arg == "--options" && ToInt(value("--options"), n) && n >= 0 && n <= 2000) {
            options.universe.options_per_exchange = static_cast<int>(n);
        } else if (arg == "--tick-ms" && ToInt(value("--tick-ms"), n) && n >= 0 && n <= 3600000) {
            options.tick_ms = static_cast<int>(n);
        } else if (arg == "--compress") {
            options.compress_answers = true;
        } else if (arg == "--no-request-log") {
            options.log_requests = false;
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            std::fprintf(stderr, "quote-front: bad option or value: %s (see --help)\n",
                         arg.c_str());
            return 2;
        }
    }
    if (options.listen.empty()) options.listen.emplace_back("127.0.0.1:9000");

    // Every thread inherits the blocked signals; main waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    qzbaselib::GDataBase::Init();
    qzbaselib::GDataBase::SetValue("log.std.output", quiet ? 0 : 1);
    int rc = 0;
    {
        quotefront::QuoteFront front(options);
        std::string error;
        if (!front.Start(&error)) {
            std::fprintf(stderr, "quote-front: %s\n", error.c_str());
            rc = 1;
        } else {
            for (size_t i = 0; i < options.listen.size(); ++i) {
                std::printf("quote-front listening on %s (port %d)\n", options.listen[i].c_str(),
                            front.Port(i));
            }
            std::fflush(stdout);
            int sig = 0;
            sigwait(&stop_signals, &sig);
            std::printf("quote-front: %s received, stopping\n",
                        sig == SIGINT ? "SIGINT" : "SIGTERM");
            front.Stop();
        }
    }
    qzbaselib::GDataBase::Exit();
    return rc;
}
