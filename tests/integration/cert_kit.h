// Certificates for the TLS and certificate-exchange tests, made with the
// openssl command line on first use: a root CA, a server certificate it
// issued (for TLS and for the exchange; for 127.0.0.1, ::1 and localhost), a
// server certificate it issued for evil.example.com only, an expired server
// certificate, client certificates of kinds 3, 4 ("kelvaron") and 255 (no comment) in
// PKCS#12 files with the password "secret" (the kind-4 file also in the
// legacy encoding), and a second CA with a server certificate of its own for
// the same hosts (a peer the first CA does not trust). 2048-bit keys throughout.
//
// The files live in "tls_kit" under the test's working directory and are
// shared by the test processes of one build (made under a file lock, made
// again when older than a day), so nothing with an expiry date is kept in
// the sources.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace fixit {

class CertKit {
public:
    // The kit's directory; empty when a command failed (*error says which).
    static std::string Dir(std::string* error) {
        static std::string s_dir;
        static std::string s_error;
        static bool s_done = false;
        if (!s_done) {
            s_done = true;
            s_dir = Make(&s_error);
        }
        if (error != nullptr) *error = s_error;
        return s_dir;
    }

private:
    static std::string UtcText(time_t t) {
        struct tm tm_utc {};
        gmtime_r(&t, &tm_utc);
        char buf[32];
        strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm_utc);
        return buf;
    }

    static std::string Make(std::string* error) {
        namespace fs = std::filesystem;
        const std::string dir = (fs::current_path() / "tls_kit").string();
        std::error_code ec;
        fs::create_directories(dir, ec);
        const std::string lock_path = dir + ".lock";
        const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            *error = "cannot lock " + lock_path;
            if (lock >= 0) ::close(lock);
            return std::string();
        }
        // Named after the kit's contents: a kit of an earlier make is made again.
        const std::string done = dir + "/done.hosts2";
        bool fresh = false;
        {
            struct stat st;
            fresh = ::stat(done.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 86400;
        }
        std::string result = dir;
        if (!fresh && !Build(dir, error)) result.clear();
        ::flock(lock, LOCK_UN);
        ::close(lock);
        return result;
    }

    static bool Build(const std::string& dir, std::string* error) {
        auto write = [&](const std::string& name, const std::string& text) {
            std::ofstream(dir + "/" + name, std::ios::binary) << text;
        };
        auto run = [&](const std::string& command) {
            const std::string line = "cd '" + dir + "' && " + command + " >>openssl.log 2>&1";
            if (std::system(line.c_str()) == 0) return true;
            *error = "failed: " + command;
            return false;
        };
        std::remove((dir + "/done.hosts2").c_str());
        const char* cnf =
            "[ca]\ndefault_ca = test\n[test]\ndir = .\ndatabase = index.txt\n"
            "new_certs_dir = .\nserial = serial\ndefault_md = sha256\npolicy = any\n"
            "unique_subject = no\ncopy_extensions = none\n[any]\ncommonName = supplied\n";
        write("ca.cnf", cnf);
        write("index.txt", "");
        write("serial", "01\n");
        write("kind3.ext", "nsComment=3\n");
        write("server.ext", "nsComment=3\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n");
        write("evil.ext", "subjectAltName=DNS:evil.example.com\n");
        write("hosts.ext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n");
        write("kind4.ext", "nsComment=kelvaron\n");
        const time_t now = time(nullptr);
        auto issue = [&](const std::string& ca, const std::string& key, const std::string& name,
                         const std::string& cn, const std::string& extra) {
            return run("openssl req -newkey rsa:2048 -nodes -keyout " + key + " -out " + name +
                       ".csr -subj /CN=" + cn) &&
                   run("openssl ca -batch -config ca.cnf -cert " + ca + ".pem -keyfile " + ca +
                       ".key -in " + name + ".csr -notext -out " + name + ".pem " + extra);
        };
        const bool ok =
            run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                "-subj /CN=VelmorTestRoot -days 30 -addext basicConstraints=critical,CA:TRUE") &&
            run("openssl req -x509 -newkey rsa:2048 -nodes -keyout other_ca.key -out other_ca.pem "
                "-subj /CN=VelmorOtherRoot -days 30 -addext basicConstraints=critical,CA:TRUE") &&
            issue("ca", "server.key", "server", "quote-front", "-days 30 -extfile server.ext") &&
            issue("ca", "evil.key", "evil", "evil.example.com", "-days 30 -extfile evil.ext") &&
            issue(
                "ca", "expired.key", "expired", "quote-front",
                "-startdate " + UtcText(now - 10 * 86400) + " -enddate " + UtcText(now - 86400)) &&
            issue("other_ca", "other.key", "other", "quote-front", "-days 30 -extfile hosts.ext") &&
            issue("ca", "client.key", "kind3", "client3", "-days 30 -extfile kind3.ext") &&
            run("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in kind3.csr "
                "-notext -out kind4.pem -days 30 -extfile kind4.ext") &&
            run("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in kind3.csr "
                "-notext -out kind255.pem -days 30") &&
            run("openssl pkcs12 -export -inkey client.key -in kind3.pem -certfile ca.pem "
                "-passout pass:secret -out kind3.p12") &&
            run("openssl pkcs12 -export -legacy -inkey client.key -in kind4.pem -certfile ca.pem "
                "-passout pass:secret -out kind4_legacy.p12") &&
            run("openssl pkcs12 -export -inkey client.key -in kind4.pem -certfile ca.pem "
                "-passout pass:kelvaron -out default.pfx") &&
            run("openssl pkcs12 -export -inkey client.key -in kind255.pem -certfile ca.pem "
                "-passout pass:secret -out kind255.p12");
        if (ok) write("done.hosts2", "");
        return ok;
    }
};

}  // namespace fixit
