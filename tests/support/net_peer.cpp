/*
 * Test support for network peers on the loopback interface. Small socket helpers read, write and
 * wait against a deadline. A LoopbackPeer listens on a free port and runs its handler on each
 * accepted connection, one at a time, on its own thread. A TempDir holds generated files and is
 * removed with its contents, and process helpers fork and exec commands with their output appended
 * to a log. TinyProxy, SocksProxy and TlsServer build on these: each writes its files into its
 * TempDir, picks a free port, starts the program as a ChildProcess and waits until the port
 * accepts connections. Their Start methods return an empty string on success, otherwise a message,
 * beginning with "skip:" where the environment cannot run the peer.
 */
#include "net_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace nettest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 once the deadline has passed, so the result can go straight to poll as a timeout,
// where 0 returns at once.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Binds a loopback socket to port (0: any); returns the fd or -1.
int BindLoopback(bool v6, int port) {
    // SOCK_CLOEXEC keeps the socket from being inherited by programs started through Spawn.
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // SO_REUSEADDR lets a port that was just released be bound again while an old connection on it
    // is still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        // Port 0 lets the kernel choose a free ephemeral port, which BoundPort reads back.
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int BoundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // 0 on failure, the same value FreeLoopbackPort returns when it cannot bind.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool IsRoot() { return geteuid() == 0; }

}  // namespace

// The socket is closed before returning, so the port is only likely to be free: another process
// may take it before the caller binds it.
int FreeLoopbackPort(bool v6) {
    int fd = BindLoopback(v6, 0);
    if (fd < 0) return 0;
    int port = BoundPort(fd);
    close(fd);
    return port;
}

bool WaitPortOpen(int port, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // A do-while makes at least one attempt, even with a timeout of 0.
    do {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Only IPv4 loopback is probed, so a server listening on ::1 alone is never seen as open.
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        // With 20 ms between attempts, a 5000 ms timeout allows about 250 tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (MsLeft(deadline) > 0);
    return false;
}

// The deadline covers the whole read, not each poll. The result is shorter than n when it passes,
// when the peer closes or when recv fails, so callers compare its size with n.
std::string ReadN(int fd, size_t n, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
        // Capping at the bytes still wanted leaves anything beyond n in the socket for the next
        // read.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Reads one byte at a time so nothing after the terminator is taken from the socket. With end
// "\r\n\r\n" it stops right after a header block; with an empty end it returns an empty string at
// once. On timeout or close, the partial text comes back without end.
std::string ReadUntil(int fd, const std::string& end, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    char c;
    while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
        if (recv(fd, &c, 1, 0) != 1) break;
        out.push_back(c);
    }
    return out;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t r = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A return of 0 also counts as failure, so the loop cannot spin without progress.
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

void EchoUntilClosed(int fd, const std::atomic<bool>& stop) {
    char buf[65536];
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms poll lets a set stop flag be seen within about that time even on an idle
        // connection.
        int rc = poll(&p, 1, 50);
        if (rc < 0) return;
        if (rc == 0) continue;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        if (!WriteAll(fd, std::string(buf, static_cast<size_t>(r)))) return;
    }
}

// Reads and discards input until the peer closes, an error occurs or stop is set.
void WaitClosed(int fd, const std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 50);
        if (rc < 0) return;
        if (rc == 0) continue;
        if (recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

// --- LoopbackPeer ---

LoopbackPeer::LoopbackPeer(Handler handler, bool v6) : m_handler(std::move(handler)) {
    m_listen = BindLoopback(v6, 0);
    // If bind or listen fails, no port is recorded and no accept thread starts.
    if (m_listen >= 0 && listen(m_listen, 16) == 0) {
        m_port = BoundPort(m_listen);
        m_thread = std::thread([this] { Loop(); });
    }
}

LoopbackPeer::~LoopbackPeer() { Stop(); }

void LoopbackPeer::Stop() {
    // The flag is set before the join so Loop leaves within one 50 ms poll. The listening socket
    // is closed only after the join, so Loop never polls a closed descriptor. A second call finds
    // nothing to join or close.
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) {
        close(m_listen);
        m_listen = -1;
    }
}

void LoopbackPeer::Loop() {
    while (!m_stop.load()) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        m_accepted.fetch_add(1);
        // The handler runs on the accept thread, so connections are served one after another;
        // further clients wait in the backlog of 16. The peer closes fd afterwards, so the handler
        // must not.
        m_handler(fd, *this);
        close(fd);
    }
}

// Handlers on the accept thread append here while the test thread reads, so both sides take the
// mutex; Recorded returns a copy.
void LoopbackPeer::Record(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_recorded += bytes;
}

std::string LoopbackPeer::Recorded() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_recorded;
}

LoopbackPeer::Handler LoopbackPeer::Echo() {
    return [](int fd, LoopbackPeer& peer) { EchoUntilClosed(fd, peer.Stopping()); };
}

// --- TempDir ---

TempDir::TempDir() {
    char tmpl[] = "/tmp/velmor-net-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure m_path stays empty, which every Start
    // method checks first.
    if (mkdtemp(tmpl) != nullptr) m_path = tmpl;
}

TempDir::~TempDir() {
    if (!m_path.empty()) {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(m_path, ec);
    }
}

bool TempDir::Write(const std::string& name, const std::string& text) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out << text;
    // True only if the file opened and the whole text was written.
    return static_cast<bool>(out);
}

// --- processes ---

namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, bool own_group) {
    std::vector<char*> args;
    // The pointers are taken before fork; they stay valid because argv outlives execvp in the
    // child.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    // The parent gets the child's pid, or -1 if fork failed; the child never returns from here.
    if (pid != 0) return pid;
    // Its own process group lets ChildProcess::Stop signal the child and anything it forks through
    // kill(-pid).
    if (own_group) setpgid(0, 0);
    // A test process that dies (a crash, a sanitizer abort) takes its peers
    // with it instead of leaving them running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the child has been reparented and exits instead
    // of running on.
    if (getppid() == 1) _exit(127);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
        close(out);
    }
    // stdin comes from /dev/null so no program waits on the test's terminal.
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) {
        dup2(in, 0);
        close(in);
    }
    execvp(args[0], args.data());
    // 127 marks a failed exec, which RunCommand reports as failure.
    _exit(127);
}

}  // namespace

bool RunCommand(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = Spawn(argv, log, false);
    if (pid < 0) return false;
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A signal death or non-zero exit status counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log) {
    Stop();
    m_pid = Spawn(argv, log, true);
    return m_pid > 0;
}

bool ChildProcess::Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    // WNOHANG reaps an exited child without blocking; m_pid is then cleared so Stop has nothing to
    // do.
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void ChildProcess::Stop() {
    if (m_pid <= 0) return;
    // The child leads its own process group (it may have forked helpers).
    kill(-m_pid, SIGTERM);
    // Signalling the pid as well reaches a child whose setpgid has not run yet.
    kill(m_pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    // Polls every 10 ms for up to 3 s, then sends SIGKILL and waits blocking, so the child is
    // reaped before m_pid is cleared.
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (MsLeft(deadline) == 0) {
            kill(-m_pid, SIGKILL);
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

// --- tinyproxy ---

std::string TinyProxy::Start(const std::string& user, const std::string& password) {
    if (m_dir.Path().empty()) return "no temporary directory";
    m_port = FreeLoopbackPort();
    std::string conf = "Port " + std::to_string(m_port) +
                       "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                       "DisableViaHeader Yes\nLogLevel Info\n";
    // Basic authentication is configured only when a user name is given.
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    m_dir.Write("tinyproxy.conf", conf);
    if (!m_proc.Start({"tinyproxy", "-d", "-c", m_dir.File("tinyproxy.conf")},
                      m_dir.File("tinyproxy.log"))) {
        return "cannot fork tinyproxy";
    }
    // Readiness is judged only by the port accepting connections. If tinyproxy is missing, the
    // child exits with 127 and nothing listens.
    if (!WaitPortOpen(m_port, 5000)) return "tinyproxy did not start (is it installed?)";
    return "";
}

// --- sockd ---

std::string SocksProxy::Start(const std::string& user, const std::string& password) {
    if (m_dir.Path().empty()) return "no temporary directory";
    const bool with_user = !user.empty();
    if (with_user && !IsRoot()) {
        return "skip: sockd with user name/password needs root for its private account files";
    }
    // Trying unshare with true first reports a missing mount namespace as a skip rather than as a
    // failed start.
    if (with_user && !RunCommand({"unshare", "-m", "--propagation", "private", "true"},
                                 m_dir.File("probe.log"))) {
        return "skip: sockd with user name/password needs a private mount namespace "
               "(unshare -m failed here)";
    }
    m_port = FreeLoopbackPort();
    std::string conf = "logoutput: " + m_dir.File("sockd.log") +
                       "\ninternal: 127.0.0.1 port = " + std::to_string(m_port) +
                       "\nexternal: 127.0.0.1\nclientmethod: none\n";
    conf += with_user ? "socksmethod: username\n" : "socksmethod: none\n";
    // The privileged and unprivileged users are named only when running as root.
    if (IsRoot()) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    conf +=
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    m_dir.Write("sockd.conf", conf);

    std::vector<std::string> argv;
    if (with_user) {
        // Copies of the account files with one extra account, seen only by
        // the proxy through bind mounts in its own mount namespace.
        std::string hash_file = m_dir.File("hash");
        if (!RunCommand({"sh", "-c", "openssl passwd -6 '" + password + "' > " + hash_file},
                        m_dir.File("cmd.log"))) {
            return "openssl passwd failed";
        }
        std::ifstream hin(hash_file);
        std::string hash;
        std::getline(hin, hash);
        std::ifstream pin("/etc/passwd"), sin("/etc/shadow");
        std::string passwd((std::istreambuf_iterator<char>(pin)), std::istreambuf_iterator<char>());
        std::string shadow((std::istreambuf_iterator<char>(sin)), std::istreambuf_iterator<char>());
        // The account is added to copies of passwd and shadow. Those copies are bind-mounted over
        // /etc only inside the proxy's private mount namespace, so the host's files stay as they
        // were.
        passwd += user + ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n";
        shadow += user + ":" + hash + ":19000:0:99999:7:::\n";
        m_dir.Write("passwd", passwd);
        m_dir.Write("shadow", shadow);
        chmod(m_dir.File("shadow").c_str(), 0600);
        argv = {"unshare",
                "-m",
                "--propagation",
                "private",
                "sh",
                "-c",
                "mount --bind '" + m_dir.File("passwd") + "' /etc/passwd && mount --bind '" +
                    m_dir.File("shadow") + "' /etc/shadow && exec danted -f '" +
                    m_dir.File("sockd.conf") + "' -N 1"};
    } else {
        argv = {"danted", "-f", m_dir.File("sockd.conf"), "-N", "1"};
    }
    if (!m_proc.Start(argv, m_dir.File("sockd.out"))) return "cannot fork sockd";
    // The proxy's captured output is returned so the failing test shows why it did not start.
    if (!WaitPortOpen(m_port, 5000)) {
        std::ifstream err(m_dir.File("sockd.out"));
        std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        return "sockd did not start: " + text;
    }
    return "";
}

// --- openssl s_server ---

std::string TlsServer::Start() {
    if (m_dir.Path().empty()) return "no temporary directory";
    std::string key = m_dir.File("key.pem"), cert = m_dir.File("cert.pem");
    // Creates a self-signed P-256 certificate for CN localhost, valid for one day. -nodes leaves
    // the key unencrypted so s_server starts without a passphrase prompt.
    if (!RunCommand(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"},
            m_dir.File("req.log"))) {
        return "openssl req failed";
    }
    m_port = FreeLoopbackPort();
    // -rev makes the server answer each line with its text reversed, so a client can check that
    // data went through TLS in both directions.
    if (!m_proc.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port),
                       "-cert", cert, "-key", key, "-rev", "-quiet"},
                      m_dir.File("s_server.log"))) {
        return "cannot fork openssl";
    }
    if (!WaitPortOpen(m_port, 5000)) return "openssl s_server did not start";
    return "";
}

}  // namespace nettest
