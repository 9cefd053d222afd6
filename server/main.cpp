// quote-front: the quote front simulator as a program. Serves until SIGINT
// or SIGTERM, then removes every subscription (removal pushes), closes
// every connection and exits 0. SIGUSR1 removes every subscription,
// SIGUSR2 drops every connection; timed faults come from options.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "VelmorMdApi/velmor_md_version.h"
#include "quote_front.h"
#include "qzcom/packet/gdata_base.h"
#include "replay.h"

namespace {

// Printed by --help, after which main exits 0. The bad-option message points the user here.
const char kUsage[] =
    "usage: quote-front [options]\n"
    "\n"
    "A quote front simulator: answers the messaging client's RSA key exchange\n"
    "(Blowfish afterwards), certificate exchange (RC4 afterwards) and TLS login,\n"
    "heartbeats, login (QE0054), the quote-information\n"
    "query (QE0053) over a generated universe of SH/SZ stocks and options, and\n"
    "subscriptions, which it serves with a stream of pushed quote records.\n"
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
    "  --version              the version of the project this simulator belongs to\n"
    "\n"
    "streaming:\n"
    "  --pub-func CODE        publish function of subscriptions (default 100088)\n"
    "  --push-rate N          records per second per subscription (default 20, 0: none)\n"
    "  --records-per-push N   records per push, 1..64 (default 1; a push never holds\n"
    "                         more than 4096 bytes of records)\n"
    "  --flat-out N           every new subscription first gets N records as fast as\n"
    "                         the socket takes them (benchmarks)\n"
    "\n"
    "replay of a recording of velmor-record (CSV or JSON Lines):\n"
    "  --replay FILE          the universe is the recording's instruments (each as its\n"
    "                         first record); subscriptions get every later record of\n"
    "                         their instruments, in file order, at the recorded pace\n"
    "  --speed X              ... X times as fast (default 1)\n"
    "  --flat-out             (without a number, with --replay) as fast as the socket\n"
    "                         takes them\n"
    "  --compress-pushes      send pushes compressed\n"
    "  --max-backlog BYTES    outbound queue per connection (default 4194304)\n"
    "  --slow-consumer drop|close  a paced push that finds the queue full is dropped\n"
    "                         and counted (default), or the connection is closed\n"
    "  --no-stream-stats      no per-second pushes/s line in the log\n"
    "\n"
    "faults (seconds count from the start):\n"
    "  --refuse-subscriptions answer every subscription with a negative code\n"
    "  --subscribe-delay-ms N answer subscriptions N ms late (requests keep being answered)\n"
    "  --drop-every S         drop every connection every S seconds\n"
    "  --restart-every S      restart on the same ports every S seconds (no removal pushes)\n"
    "  --silent-at S          go silent at S: sockets stay open, nothing is answered\n"
    "                         (heartbeats included), no pushes\n"
    "  --silent-for S         ... for S seconds (default: until stopped)\n"
    "  --remove-at S          send the removal push of every subscription at S\n"
    "\n"
    "TLS (every listener speaks TLS; the client logs in with function 27):\n"
    "  --tls-cert FILE        server certificate (PEM, may hold the chain)\n"
    "  --tls-key FILE         its private key (PEM)\n"
    "  --tls-ca FILE          CA certificate(s) (PEM) for client certificates\n"
    "  --tls-verify-client    require a client certificate issued by --tls-ca\n"
    "\n"
    "certificate exchange (functions 25 and 26, RC4 afterwards):\n"
    "  --server-cert FILE     server certificate: PEM with --server-key, or a\n"
    "                         PKCS#12 file (.p12/.pfx) with --server-cert-password\n"
    "  --server-key FILE      private key of a PEM server certificate\n"
    "  --server-cert-password TEXT  password of a PKCS#12 server certificate\n"
    "  --cert-ca FILE         CA (PEM) that must have issued client certificates\n"
    "                         (default: any client certificate is taken)\n"
    "  --cert-clock-diff S    allowed clock difference sent to clients (default 60,\n"
    "                         0: the client does not check)\n"
    "  --cert-clock-offset S  test switch: seconds added to the server time sent\n"
    "  --cert-fault KIND      test switch: wrong-cert (broken server certificate\n"
    "                         signature), short-reply (3 fields in step 2),\n"
    "                         undecryptable, no-separator, unknown-cipher\n"
    "\n"
    "signals: SIGINT/SIGTERM stop cleanly (removal pushes first), SIGUSR1 removes\n"
    "every subscription, SIGUSR2 drops every connection.\n"
    "\n"
    "The log goes to ../log/<YYYYMMDD>/quotefront_<YYYYMMDD>.txt relative to the\n"
    "working directory and, unless --quiet, to the console.\n";

// Parses the whole of text as a finite double. It returns false on an empty string, on trailing
// characters ("1.5s"), on overflow (errno set by strtod) and on "inf" or "nan", which strtod
// accepts but isfinite rejects. out is written even on failure, so callers read it only after a
// true result.
bool ToDouble(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(out);
}

bool ToInt(const char* text, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

using Clock = std::chrono::steady_clock;

// Seconds since start as a double, so fractional fault times such as 2.5 compare directly.
double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for the stop signals and runs the timed faults; returns the exit
// code (0 after a stop signal, 1 when a restart fails).
int Serve(quotefront::QuoteFront& front, const sigset_t& signals, double drop_every,
          double restart_every, double silent_at, double silent_for, double remove_at) {
    // Every fault time is measured from this point, when serving begins.
    const Clock::time_point start = Clock::now();
    // Each schedule advances by a fixed step from its first due time, so it does not drift with
    // the wake-ups. With drop_every 3 the drops fall due at 3, 6 and 9 s, even if the first one
    // runs at 3.08 s.
    double next_drop = drop_every, next_restart = restart_every;
    bool silent = false, silence_done = false, removed = false;
    // The wait returns at the latest after 100 ms, which is the granularity of every timed fault.
    const timespec tick{0, 100 * 1000 * 1000};
    for (;;) {
        // Only signals in the blocked set are taken here. On timeout sigtimedwait returns -1,
        // which matches no signal below, so the loop just checks the timers.
        const int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
            std::printf("quote-front: %s received, stopping\n",
                        sig == SIGINT ? "SIGINT" : "SIGTERM");
            std::fflush(stdout);
            // Cleanup is left to main, which calls Stop after this returns.
            return 0;
        }
        // SIGUSR1 and SIGUSR2 act once per delivery and leave the timed schedules untouched.
        if (sig == SIGUSR1) front.RemoveAllSubscriptions();
        if (sig == SIGUSR2) front.DropAllConnections();
        const double now = Since(start);
        if (drop_every > 0 && now >= next_drop) {
            front.DropAllConnections();
            next_drop += drop_every;
        }
        if (restart_every > 0 && now >= next_restart) {
            std::string error;
            if (!front.Restart(&error)) {
                std::fprintf(stderr, "quote-front: restart failed: %s\n", error.c_str());
                // A failed restart ends serving with exit code 1; main still calls Stop.
                return 1;
            }
            next_restart += restart_every;
        }
        // silence_done keeps a finished silence from starting again, since now stays past
        // silent_at from then on. silent_at -1 turns silence off.
        if (silent_at >= 0 && !silent && !silence_done && now >= silent_at) {
            front.SetSilent(true);
            silent = true;
        }
        // silent_for 0 leaves the front silent until stopped. Example: silent_at 10 and silent_for
        // 5 go silent at the first wake-up at or after 10 s and answer again at the first wake-up
        // at or after 15 s.
        if (silent && silent_for > 0 && now >= silent_at + silent_for) {
            front.SetSilent(false);
            silent = false;
            silence_done = true;
        }
        // The removal fault fires only once; remove_at -1 turns it off.
        if (remove_at >= 0 && !removed && now >= remove_at) {
            front.RemoveAllSubscriptions();
            removed = true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    quotefront::FrontOptions options;
    options.listen.clear();
    // Program defaults, set before parsing so that --tick-ms and --push-rate override them and a
    // replay can zero them afterwards.
    options.tick_ms = 1000;
    options.push_rate = 20;
    bool quiet = false;
    bool refuse = false;
    // Fault timings for Serve: 0 turns the repeating faults off and leaves a silence unbounded,
    // while -1 turns the one-shot faults off.
    double drop_every = 0, restart_every = 0, silent_at = -1, silent_for = 0, remove_at = -1;
    // Scratch values for parsed numbers (with n below). Each branch reads them only after its own
    // conversion succeeded.
    double d = 0;
    std::string replay_file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument as this option's value. A missing value exits with code 2 at
        // once, without reaching the final error branch.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quote-front: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        long n = 0;
        // Each branch with a numeric value tests the name first, so value() is called only for the
        // matching option. A value that does not parse or is out of range makes the whole
        // condition false; no later name can match, so the chain ends in the final else. Example:
        // "--stocks abc" consumes "abc", fails ToInt and is reported as a bad option with exit
        // code 2.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("quote-front %s\n", VELMOR_MD_API_VERSION_STRING);
            return 0;
        } else if (arg == "--listen") {
            options.listen.emplace_back(value("--listen"));
        } else if (arg == "--account") {
            std::string account, password;
            if (!quotefront::ParseAccount(value("--account"), account, password)) {
                std::fprintf(stderr, "quote-front: --account expects ID:PASSWORD\n");
                return 2;
            }
            // A repeated ID keeps the last password given.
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
            // No range check here: the long is narrowed to uint32_t, so -1 becomes 4294967295.
            options.universe.seed = static_cast<uint32_t>(n);
        } else if (arg == "--stocks" && ToInt(value("--stocks"), n) && n >= 0 && n <= 50000) {
            options.universe.stocks_per_exchange = static_cast<int>(n);
        } else if (arg == "--options" && ToInt(value("--options"), n) && n >= 0 && n <= 2000) {
            options.universe.options_per_exchange = static_cast<int>(n);
        } else if (arg == "--tick-ms" && ToInt(value("--tick-ms"), n) && n >= 0 && n <= 3600000) {
            options.tick_ms = static_cast<int>(n);
        } else if (arg == "--pub-func") {
            options.pub_func = value("--pub-func");
            // value() would hand over an empty string without complaint, so it is refused here.
            if (options.pub_func.empty()) {
                std::fprintf(stderr, "quote-front: --pub-func needs a code\n");
                return 2;
            }
        } else if (arg == "--push-rate" && ToDouble(value("--push-rate"), d) && d >= 0 &&
                   d <= 1e7) {
            options.push_rate = d;
        } else if (arg == "--records-per-push" && ToInt(value("--records-per-push"), n) && n >= 1 &&
                   n <= 64) {
            options.records_per_push = static_cast<int>(n);
        } else if (arg == "--flat-out" && (i + 1 >= argc || !ToInt(argv[i + 1], n))) {
            // Without a number: the replay goes as fast as the socket takes it.
            options.replay_flat_out = true;
        } else if (arg == "--flat-out" && ToInt(value("--flat-out"), n) && n >= 0) {
            options.flat_out_records = n;
        } else if (arg == "--replay") {
            replay_file = value("--replay");
        } else if (arg == "--speed" && ToDouble(value("--speed"), d) && d > 0 && d <= 1e6) {
            options.replay_speed = d;
        } else if (arg == "--compress-pushes") {
            options.compress_pushes = true;
        } else if (arg == "--max-backlog" && ToInt(value("--max-backlog"), n) && n >= 4096 &&
                   n <= (1L << 30)) {
            // Accepted from 4096 bytes up to 1 GiB (1L << 30).
            options.max_backlog = static_cast<size_t>(n);
        } else if (arg == "--slow-consumer") {
            const std::string policy = value("--slow-consumer");
            if (policy == "drop") {
                options.slow_consumer = quotefront::SlowConsumer::kDropPushes;
            } else if (policy == "close") {
                options.slow_consumer = quotefront::SlowConsumer::kClose;
            } else {
                std::fprintf(stderr, "quote-front: --slow-consumer is drop or close\n");
                return 2;
            }
        } else if (arg == "--no-stream-stats") {
            options.log_stream_stats = false;
        } else if (arg == "--refuse-subscriptions") {
            refuse = true;
        } else if (arg == "--subscribe-delay-ms" && ToInt(value("--subscribe-delay-ms"), n) &&
                   n >= 0 && n <= 3600000) {
            options.subscribe_delay_ms = static_cast<int>(n);
        } else if (arg == "--drop-every" && ToDouble(value("--drop-every"), d) && d > 0) {
            drop_every = d;
        } else if (arg == "--restart-every" && ToDouble(value("--restart-every"), d) && d > 0) {
            restart_every = d;
        } else if (arg == "--silent-at" && ToDouble(value("--silent-at"), d) && d >= 0) {
            silent_at = d;
        } else if (arg == "--silent-for" && ToDouble(value("--silent-for"), d) && d > 0) {
            silent_for = d;
        } else if (arg == "--remove-at" && ToDouble(value("--remove-at"), d) && d >= 0) {
            remove_at = d;
        } else if (arg == "--tls-cert") {
            options.tls_cert = value("--tls-cert");
        } else if (arg == "--tls-key") {
            options.tls_key = value("--tls-key");
        } else if (arg == "--tls-ca") {
            options.tls_ca = value("--tls-ca");
        } else if (arg == "--tls-verify-client") {
            options.tls_verify_client = true;
        } else if (arg == "--server-cert") {
            options.server_cert = value("--server-cert");
        } else if (arg == "--server-key") {
            options.server_key = value("--server-key");
        } else if (arg == "--server-cert-password") {
            options.server_cert_password = value("--server-cert-password");
        } else if (arg == "--cert-ca") {
            options.cert_ca = value("--cert-ca");
        } else if (arg == "--cert-clock-diff" && ToInt(value("--cert-clock-diff"), n) && n >= 0 &&
                   n <= 86400 * 366) {
            options.cert_clock_diff = static_cast<int>(n);
        } else if (arg == "--cert-clock-offset" && ToInt(value("--cert-clock-offset"), n) &&
                   n >= -86400 * 366 && n <= 86400 * 366) {
            // Either sign is accepted, up to 366 days, so the server time sent can be moved into
            // the past or the future.
            options.cert_clock_offset = static_cast<int>(n);
        } else if (arg == "--cert-fault") {
            if (!quotefront::ParseCertFault(value("--cert-fault"), options.cert_fault)) {
                std::fprintf(stderr, "quote-front: unknown --cert-fault (see --help)\n");
                return 2;
            }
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
    // The bare --flat-out only affects a replay, so without --replay it is a usage error rather
    // than being silently ignored.
    if (options.replay_flat_out && replay_file.empty()) {
        std::fprintf(stderr, "quote-front: --flat-out without a number needs --replay\n");
        return 2;
    }
    // A recording that fails to load stops the program before anything listens.
    if (!replay_file.empty()) {
        auto recording = std::make_shared<quotefront::Recording>();
        std::string error;
        if (!quotefront::LoadRecording(replay_file, recording.get(), &error)) {
            std::fprintf(stderr, "quote-front: %s\n", error.c_str());
            return 2;
        }
        std::printf("quote-front: replaying %zu records of %zu instruments from %s\n",
                    recording->records.size(), recording->instruments.size(), replay_file.c_str());
        options.replay = std::move(recording);
        options.tick_ms = 0;  // the recording's prices, not generated steps
        // Paced pushes are also turned off, overriding any --tick-ms or --push-rate given.
        // Subscriptions are then fed from the recording at its own pace, or as fast as the socket
        // takes them with the bare --flat-out.
        options.push_rate = 0;
        // The recording's day is used only while trading_date is still 0, which a valid
        // --trading-date never leaves it.
        if (options.trading_date == 0 && options.replay->trading_day > 19000101)
            options.trading_date = options.replay->trading_day;
    }

    // Every thread inherits the blocked signals; main waits for them.
    sigset_t stop_signals;
    // The mask must be set before QuoteFront starts its threads. A thread created earlier would
    // keep these signals unblocked, and a SIGINT, SIGTERM, SIGUSR1 or SIGUSR2 delivered to it
    // would take the default action and end the process.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    qzbaselib::GDataBase::Init();
    // The quiet flag is applied through this setting; 0 keeps log lines off the console.
    qzbaselib::GDataBase::SetValue("log.std.output", quiet ? 0 : 1);
    int rc = 0;
    {
        quotefront::QuoteFront front(options);
        std::string error;
        if (!front.Start(&error)) {
            std::fprintf(stderr, "quote-front: %s\n", error.c_str());
            // Exit code 1 marks a start failure, as opposed to 2 for bad options.
            rc = 1;
        } else {
            // Ports are printed in --listen order. The port comes from the front, so a listener
            // asked for port 0 shows the port it got.
            for (size_t i = 0; i < options.listen.size(); ++i) {
                std::printf("quote-front listening on %s (port %d)\n", options.listen[i].c_str(),
                            front.Port(i));
            }
            // Flushed so that a process reading stdout through a pipe sees the listening lines
            // before serving starts.
            std::fflush(stdout);
            // The refusal switch is set on the running front rather than through options.
            if (refuse) front.SetRefuseSubscriptions(true);
            rc = Serve(front, stop_signals, drop_every, restart_every, silent_at, silent_for,
                       remove_at);
            // Stop runs whether Serve returned 0 or 1.
            front.Stop();
        }
    }
    qzbaselib::GDataBase::Exit();
    // 0 after a stop signal, 1 after a failed start or restart.
    return rc;
}
