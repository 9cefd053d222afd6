// Handshakes of the three authentication variants against quote-fronts
// running in the same process, over loopback: connect + authenticate + the
// first request (a one-row quote-information query) + close, per second, for
// the RSA key exchange, the certificate exchange and TLS; then synchronous
// round trips per second on an authenticated connection of each variant
// (Blowfish, RC4, TLS) beside a bare TCP ping-pong of the same sizes in the
// same run. The certificates (2048-bit keys, a CA, a server and a client
// certificate) are made with the openssl command line in a temporary
// directory for the run and removed afterwards.
//
// A TLS connection's set-up also loads the system's default trusted
// certificates (the default verification paths) into its new context; that
// reading is part of every TLS handshake measured here.
//
// Command-line arguments are accepted and ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fixapi/fixapi.h"
#include "quote_front.h"
#include "qzcom/packet/gdata_base.h"
#include "support/ping_pong.h"

namespace {

constexpr int kHandshakes = 40;
constexpr int kWarmup = 500;
constexpr int kRoundTrips = 5000;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Run(const std::string& dir, const std::string& command) {
    const std::string line = "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

bool MakeCerts(const std::string& dir) {
    std::ofstream(dir + "/client.ext") << "nsComment=kelvaron\n";
    return Run(dir,
               "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
               "-subj /CN=BenchRoot -days 2 -addext basicConstraints=critical,CA:TRUE") &&
           Run(dir,
               "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
               "-subj /CN=quote-front") &&
           Run(dir,
               "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-days 2 -out server.pem") &&
           Run(dir,
               "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
               "-subj /CN=client") &&
           Run(dir,
               "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-days 2 -extfile client.ext -out client.pem") &&
           Run(dir,
               "openssl pkcs12 -export -inkey client.key -in client.pem -certfile ca.pem "
               "-passout pass:secret -out client.p12");
}

bool Query(HANDLE_CONN conn) {
    HANDLE_SESSION s = Fix_AllocateSession(conn);
    if (s == nullptr) return false;
    const bool ok = Fix_CreateReq(s, "QE0053") && Fix_SetLong(s, 1332, 0) &&
                    Fix_SetItem(s, 1185, "600000.SH") && Fix_SetItem(s, 9020, "1") && Fix_Run(s) &&
                    Fix_GetCode(s) == 0 && Fix_GetCount(s) == 1;
    Fix_ReleaseSession(s);
    return ok;
}

struct Variant {
    const char* name;
    const char* cipher;
    quotefront::FrontOptions options;
    // Fix_SetSslInfo arguments.
    std::string cert, password, protocol;
};

}  // namespace

int main() {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("handshake_bench_" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(dir);
    if (!MakeCerts(dir)) {
        std::fprintf(stderr, "openssl failed to make the certificates in %s\n", dir.c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }
    if (!Fix_Initialize()) {
        std::fprintf(stderr, "Fix_Initialize failed\n");
        return 1;
    }
    Fix_SetWriteLog(false);
    qzbaselib::GDataBase::SetValue("log.std.output", 0);

    Variant variants[3];
    variants[0].name = "rsa";
    variants[0].cipher = "blowfish";
    variants[1].name = "certificate";
    variants[1].cipher = "rc4";
    variants[1].options.server_cert = dir + "/server.pem";
    variants[1].options.server_key = dir + "/server.key";
    variants[1].options.cert_ca = dir + "/ca.pem";
    variants[1].cert = dir + "/client.p12";
    variants[1].password = "secret";
    variants[2].name = "tls";
    variants[2].cipher = "tls";
    variants[2].options.tls_cert = dir + "/server.pem";
    variants[2].options.tls_key = dir + "/server.key";
    variants[2].cert = dir + "/client.p12";
    variants[2].password = "secret";
    variants[2].protocol = "TLSv1";

    double round_trips[3] = {0, 0, 0};
    int rc = 0;
    std::printf("handshake benchmark: connect + authenticate + first request + close, %d each\n",
                kHandshakes);
    for (int v = 0; v < 3 && rc == 0; ++v) {
        Variant& var = variants[v];
        var.options.listen = {"127.0.0.1:0"};
        var.options.log_requests = false;
        var.options.log_stream_stats = false;
        quotefront::QuoteFront front(var.options);
        std::string err;
        if (!front.Start(&err)) {
            std::fprintf(stderr, "%s: quote-front failed to start: %s\n", var.name, err.c_str());
            rc = 1;
            break;
        }
        Fix_SetSslInfo(var.cert.c_str(), var.password.c_str(), "", var.protocol.c_str(), 0);
        const std::string addr = "127.0.0.1@" + std::to_string(front.Port()) + "/TCP";
        // Handshakes.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kHandshakes && rc == 0; ++i) {
            HANDLE_CONN conn = Fix_Connect(addr.c_str(), "", "", 5);

            if (conn == nullptr || !Query(conn)) {
                char text[512];
                int size = sizeof text;
                Fix_GetLastError(text, &size);
                std::fprintf(stderr, "%s: handshake %d failed: %s\n", var.name, i,
                             size > 0 ? text : "");
                rc = 1;
            }
            if (conn != nullptr) Fix_Close(conn);
        }

        const double hs = kHandshakes / Seconds(start);
        if (rc != 0) break;
        // Round trips on one authenticated connection.
        HANDLE_CONN conn = Fix_Connect(addr.c_str(), "", "", 5);
        if (conn == nullptr) {
            rc = 1;
            break;
        }
        for (int i = 0; i < kWarmup; ++i) Query(conn);
        start = std::chrono::steady_clock::now();
        int done = 0;
        for (; done < kRoundTrips && Query(conn); ++done) {
        }
        round_trips[v] = done / Seconds(start);
        Fix_Close(conn);
        front.Stop();
        std::printf("  %-12s %8.1f handshakes/s (%.2f ms each)\n", var.name, hs, 1000.0 / hs);
        if (done < kRoundTrips) {
            std::fprintf(stderr, "%s: round trip %d failed\n", var.name, done);
            rc = 1;
        }
    }
    Fix_Uninitialize();
    std::filesystem::remove_all(dir);
    if (rc != 0) return rc;
    // About the wire sizes of the query (~200 bytes) and its answer (~400).
    const double bare = velmor_bench::PingPong(200, 400, kRoundTrips, kWarmup);
    std::printf("synchronous round trips after authentication, %d each:\n", kRoundTrips);
    for (int v = 0; v < 3; ++v) {
        std::printf("  %-12s (%-8s) %9.0f round trips/s  (%.2f of bare TCP)\n", variants[v].name,
                    variants[v].cipher, round_trips[v], round_trips[v] / bare);
    }
    std::printf("  bare TCP ping-pong      %9.0f round trips/s\n", bare);
    return 0;
}
