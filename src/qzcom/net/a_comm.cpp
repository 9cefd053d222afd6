/*
 * Manages one stream connection: it opens IPv4 or IPv6 TCP sockets, connects directly or, for
 * IPv4, through a proxy, and can run over a TLS session and a body cipher. Writes and all changes
 * of state (open, close, TLS, cipher, proxy) are serialized by the recursive write lock. Readers
 * hold the socket lock shared, while opening and closing take it exclusively. m_generation is
 * bumped by every close, so a read begun before a close ends instead of reading a later
 * connection. Each TLS call goes through the session mutex, but waits for the socket happen
 * outside it, so a reader and a writer never block each other. Errors are kept per thread, keyed
 * by a thread serial, in a table that a thread-exit object cleans up.
 */
#include "a_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "../crypto/ssl_error.h"
#include "../crypto/v_crypto.h"
#include "../packet/gdata_base.h"
#include "../runtime/qz_exception.h"
#include "../runtime/qz_log.h"
#include "net_addr.h"
#include "socket_addr.h"

namespace qzbaselib {

namespace {

// Process-wide setting read by each OpenTcp after connecting; changing it affects only connections
// opened later.
std::atomic<bool> g_tcp_nodelay{true};
// Replaces send() for both plain writes and TLS socket writes; null means the system send.
std::atomic<CAComm::SendFunction> g_send{nullptr};
// Called before a read or TLS wait that may block. The acquire load in BeforeWait pairs with the
// release store in SetWaitHook.
std::atomic<CAComm::WaitHook> g_wait_hook{nullptr};

void BeforeWait(const CAComm& comm, bool write) {
    if (CAComm::WaitHook hook = g_wait_hook.load(std::memory_order_acquire)) hook(comm, write);
}

// Process-unique number of the calling thread (never reused, unlike thread
// ids), the key of the per-thread last-error records.
uint64_t ThreadSerial() {
    // Each thread takes the next value once, on its first call, and keeps it until it ends.
    static std::atomic<uint64_t> next{1};
    thread_local uint64_t serial = next.fetch_add(1);
    return serial;
}

// The error tables the calling thread holds a record in; the records are
// erased when the thread ends. Tables of objects already gone are skipped
// and pruned.
template <class Table>
class ThreadErrorTables {
public:
    // Runs when the thread ends, since the object is thread_local in NoteThreadErrorTable. It
    // erases this thread's record from every table whose owner still exists; lock() skips tables
    // already released.
    ~ThreadErrorTables() {
        for (auto& weak : m_tables) {
            if (auto table = weak.lock()) {
                std::lock_guard<std::mutex> guard(table->mutex);
                table->errors.erase(m_serial);
            }
        }
    }
    // Dead entries are pruned first, so the list does not grow with destroyed connections. A table
    // can be noted again after FreeThreadError removed the record, and erasing it twice at thread
    // end is harmless.
    void Note(const std::shared_ptr<Table>& table) {
        std::erase_if(m_tables, [](const std::weak_ptr<Table>& w) { return w.expired(); });
        m_tables.push_back(table);
    }

private:
    // Built on the same thread that called SetError, so this is the serial under which its records
    // were stored.
    const uint64_t m_serial = ThreadSerial();
    std::vector<std::weak_ptr<Table>> m_tables;
};

ssize_t DoSend(int fd, const void* data, size_t length, int flags) {
    CAComm::SendFunction fn = g_send.load(std::memory_order_relaxed);
    return fn ? fn(fd, data, length, flags) : send(fd, data, length, flags);
}

std::string AddrText(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

// connect, finishing a connect interrupted by a signal.
bool ConnectFd(int fd, const sockaddr* sa, socklen_t len, int* err) {
    // A blocking connect interrupted by a signal goes on in the background. The code then polls
    // for writability, retrying on EINTR, and reads SO_ERROR to learn whether it succeeded.
    if (connect(fd, sa, len) == 0) return true;
    if (errno != EINTR) {
        *err = errno;
        return false;
    }
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
    if (so_error != 0) {
        *err = so_error;
        return false;
    }
    return true;
}

// Only O_NONBLOCK changes; the other status flags are kept.
bool SetFdBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Waits (without any TLS lock) until fd is ready for what the TLS layer
// asked; timeout_ms -1 waits without limit.
void WaitSsl(int fd, int ssl_error, int timeout_ms) {
    // The poll result is ignored: an elapsed timeout is not an error, and the caller simply tries
    // the TLS call again. EINTR restarts the wait with the full timeout.
    short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    pollfd p{fd, events, 0};
    while (poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
    }
}

// The TLS layer writes through this socket BIO: BIO_s_socket() with a write
// that sends with MSG_NOSIGNAL (through the same send path as the plain
// writes), so a peer that has gone away gives EPIPE, never SIGPIPE, and no
// signal mask has to change around a TLS call.
int NoSigpipeWrite(BIO* bio, const char* data, int length) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    // Cleared so that BIO_sock_should_retry judges only the errno of this send, not an EAGAIN left
    // over from earlier.
    errno = 0;
    const ssize_t r = DoSend(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    BIO_clear_retry_flags(bio);
    // Marking a retryable failure makes SSL_write report want-write, which WriteSsl turns into a
    // wait.
    if (r <= 0 && BIO_sock_should_retry(static_cast<int>(r))) BIO_set_retry_write(bio);
    return static_cast<int>(r);
}

int NoSigpipePuts(BIO* bio, const char* text) {
    return NoSigpipeWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// Built once (static initialization runs once even across threads) and kept for the process.
// Reading, control, create and destroy come from the standard socket BIO, so only writing differs.
// Null when BIO_meth_new fails; NewSocketBio then returns null and the session keeps its own BIO.
BIO_METHOD* NoSigpipeSocketMethod() {
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket (MSG_NOSIGNAL)");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, &NoSigpipeWrite);
        BIO_meth_set_puts(m, &NoSigpipePuts);
        BIO_meth_set_read(m, BIO_meth_get_read(socket));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
        BIO_meth_set_create(m, BIO_meth_get_create(socket));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
        return m;
    }();
    return method;
}

// True when the session reads and writes one plain socket BIO on fd.
bool UsesPlainSocketBio(SSL* ssl, int fd) {
    // Any other BIO setup, such as separate read and write BIOs or a BIO on another descriptor, is
    // left alone by SetSsl.
    BIO* rbio = SSL_get_rbio(ssl);
    if (rbio == nullptr || rbio != SSL_get_wbio(ssl)) return false;
    if (BIO_method_type(rbio) != BIO_TYPE_SOCKET) return false;
    int bio_fd = -1;
    return BIO_get_fd(rbio, &bio_fd) >= 0 && bio_fd == fd;
}

// Serves both as the sleep between plain write retries and as the short poll timeout in TLS
// retries.
constexpr int kWriteRetrySleepMs = 2;
// Longest single wait of a TLS read or write for the socket; the call then
// tries the session again (another thread may have moved it on meanwhile).
constexpr int kSslWaitSliceMs = 200;
// Consecutive TLS writes that report a system-call class with nothing
// written are retried this many times before the write fails.
constexpr int kSslZeroWriteRetries = 50;

}  // namespace

CAComm::CAComm(std::string name) : m_name(std::move(name)) {
    m_allocator = GDataBase::GetAllocator("AComm", GDataBase::GetIOBufferUnit(), 1000);
}

// FreeThreadError removes only the destroying thread's record. Other threads' records go with the
// shared table, and their exit objects find it expired.
CAComm::~CAComm() {
    Close();
    FreeThreadError();
}

// One list per thread; the records it names are erased when that thread ends.
void CAComm::NoteThreadErrorTable(const std::shared_ptr<ErrorTable>& table) {
    thread_local ThreadErrorTables<ErrorTable> tables;
    tables.Note(table);
}

void CAComm::SetTcpNoDelay(bool on) { g_tcp_nodelay.store(on); }
bool CAComm::GetTcpNoDelay() { return g_tcp_nodelay.load(); }
void CAComm::SetSendFunction(SendFunction fn) { g_send.store(fn); }
void CAComm::SetWaitHook(WaitHook hook) { g_wait_hook.store(hook, std::memory_order_release); }

// --- last error ---

void CAComm::SetError(int code, int number, const std::string& message) {
    // A nonzero number becomes a four-digit tag: 3016 gives "[3016]" and 12 gives "[0012]". The
    // socket description is appended after the message.
    std::string text;
    if (number != 0) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "[%04d]", number);
        text = tag;
    }
    text += message;
    text += " socket:";
    text += GetSocketDesc();
    bool inserted;
    {
        std::lock_guard<std::mutex> guard(m_errors->mutex);
        auto [slot, fresh] = m_errors->errors.try_emplace(ThreadSerial());
        slot->second.code = code;
        slot->second.text = std::move(text);
        inserted = fresh;
    }
    // Noted only when this thread's record is new, and outside the table mutex.
    if (inserted) NoteThreadErrorTable(m_errors);
}

int CAComm::GetLastErrorCode() const {
    std::lock_guard<std::mutex> guard(m_errors->mutex);
    auto it = m_errors->errors.find(ThreadSerial());
    // A thread with no record reads code 1 and an empty text.
    return it == m_errors->errors.end() ? 1 : it->second.code;
}

std::string CAComm::GetLastErrorText() const {
    std::lock_guard<std::mutex> guard(m_errors->mutex);
    auto it = m_errors->errors.find(ThreadSerial());
    return it == m_errors->errors.end() ? std::string() : it->second.text;
}

void CAComm::FreeThreadError() {
    std::lock_guard<std::mutex> guard(m_errors->mutex);
    m_errors->errors.erase(ThreadSerial());
}

// Counts the threads that currently hold a record.
size_t CAComm::GetThreadErrorCount() const {
    std::lock_guard<std::mutex> guard(m_errors->mutex);
    return m_errors->errors.size();
}

// --- description texts ---

void CAComm::UpdateDesc(const std::string& addr, int port) {
    int fd = m_socket.load();
    int local_port = 0;
    std::string local;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The local port stays 0, and the local text empty, while the socket is unbound or invalid.
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        local_port = SockAddrPort(reinterpret_cast<sockaddr*>(&ss));
        if (local_port != 0)
            local = AddrText(SockAddrText(reinterpret_cast<sockaddr*>(&ss)), local_port);
    }
    m_local_port.store(local_port);
    // "%s:%i<-%i#%i": remote address, remote port, local port, handle.
    std::string text = addr + ":" + std::to_string(port) + "<-" + std::to_string(local_port) + "#" +
                       std::to_string(fd);
    std::lock_guard<std::mutex> guard(m_desc_mutex);
    m_desc = std::move(text);
    m_local = local;
}

std::string CAComm::GetSocketDesc() const {
    std::lock_guard<std::mutex> guard(m_desc_mutex);
    return m_desc;
}

std::string CAComm::GetRemoteDesc() const {
    std::lock_guard<std::mutex> guard(m_desc_mutex);
    return m_remote;
}

std::string CAComm::GetLocalDesc() const {
    std::lock_guard<std::mutex> guard(m_desc_mutex);
    return m_local;
}

std::string CAComm::GetLocalMac() const {
    std::lock_guard<std::mutex> guard(m_desc_mutex);
    return m_local_mac;
}

// --- open ---

void CAComm::SetProxy(int type, const std::string& host, int port, const std::string& user,
                      const std::string& password) {
    // Open runs under the same lock, so it never sees half-written proxy settings.
    std::lock_guard<std::recursive_mutex> guard(m_write_lock);
    m_proxy.type = type;
    m_proxy.host = host;
    m_proxy.port = port;
    m_proxy.user = user;
    m_proxy.password = password;
}

bool CAComm::FailOpen(int code, int number, const std::string& message) {
    SetError(code, number, message);
    CloseSocket();
    return false;
}

bool CAComm::Open(const std::string& host, int port, int type) {
    std::lock_guard<std::recursive_mutex> guard(m_write_lock);
    // Clears this thread's earlier error, so a successful open leaves no stale text.
    FreeThreadError();  // no record reads as code 1 and an empty text
    CloseSocket();
    m_type = type;
    {
        std::lock_guard<std::mutex> desc_guard(m_desc_mutex);
        m_remote = AddrText(host, port);
    }
    // Any type other than the two TCP types fails with EAFNOSUPPORT before a socket is made.
    if (type != kTypeTcp4 && type != kTypeTcp6) {
        // SPX over IPX does not exist on this system.
        int err = EAFNOSUPPORT;
        UpdateDesc(host, port);
        SetError(kACommOpenFail, 3013,
                 QzLog::Format({"{1} create spx socket fail. addr:{2}, errno:{3}, errmsg:{4}",
                                m_name, AddrText(host, port), err, SystemErrorText(err)}));
        return false;
    }
    return OpenTcp(host, port, type);
}

bool CAComm::OpenTcp(const std::string& host, int port, int type) {
    // Only IPv4 uses the proxy; an IPv6 open connects directly even with a proxy set.
    const bool via_proxy = type == kTypeTcp4 && m_proxy.type != kProxyNone;
    const std::string& reach_host = via_proxy ? m_proxy.host : host;
    const int reach_port = via_proxy ? m_proxy.port : port;
    const std::string addr = AddrText(reach_host, reach_port);

    int fd =
        socket(type == kTypeTcp4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        int err = errno;
        UpdateDesc(reach_host, reach_port);
        SetError(kACommOpenFail, 3012,
                 QzLog::Format({"{1} create tcp socket fail. addr:{2}, errno:{3}, errmsg:{4}",
                                m_name, addr, err, SystemErrorText(err)}));
        return false;
    }
    {
        // Stored under the exclusive lock, so readers holding it shared see either no socket or
        // the whole new one.
        std::unique_lock<std::shared_mutex> sock_guard(m_sock_lock);
        m_socket.store(fd);
    }
    m_blocking_read.store(true);  // a new socket starts in blocking mode
    UpdateDesc(reach_host, reach_port);
    int one = 1;
    // A failure here is only logged, and only in debug mode; the open goes on.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 && QzLog::IsDebug()) {
        int err = errno;
        QZLOG(QZLOG_LOGD, 0, "{1} setsocketopt SO_REUSEADDR fail. addr:{2}, errno:{3}, errmsg:{4}",
              m_name, addr, err, SystemErrorText(err));
    }

    sockaddr_storage ss{};
    socklen_t ss_len = 0;
    // Checked only after the socket exists, so FailOpen closes it. For example, port 70000 fails
    // with 3016 and EINVAL.
    if (reach_port < 0 || reach_port > 65535) {
        return FailOpen(
            kACommConnectFail, 3016,
            QzLog::Format({"{1} connect server fail. {2}, errno:{3}", m_name, addr, EINVAL}));
    }
    if (type == kTypeTcp4) {
        in_addr ip{};
        int err = 0;
        std::string err_text;
        // Both failing outcomes return, so ip is used only after kFound.
        switch (LookupIpv4(reach_host, &ip, &err, &err_text)) {
            case Ipv4Lookup::kFound:
                break;
            case Ipv4Lookup::kNoRecord:
                return FailOpen(
                    kACommOpenFail, 3015,
                    QzLog::Format(
                        {"{1} gethostbyname fail. host is null. addr:{2}, errno:{3}, errmsg:{4}",
                         m_name, addr, err, err_text}));
            case Ipv4Lookup::kNoAddress:
                return FailOpen(
                    kACommOpenFail, 3014,
                    QzLog::Format({"{1} gethostbyname fail. addr:{2}, errno:{3}, errmsg:{4}",
                                   m_name, addr, err, err_text}));
        }
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(reach_port));
        sin->sin_addr = ip;
        ss_len = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(reach_port));
        // The IPv6 host must be a numeric address; no name lookup is done.
        if (inet_pton(AF_INET6, reach_host.c_str(), &sin6->sin6_addr) != 1) {
            return FailOpen(kACommOptionFail, 3016,
                            QzLog::Format({"{1} failed to convert ipv6 addr. {2}, errno:{3}",
                                           m_name, addr, EINVAL}));
        }
        ss_len = sizeof(sockaddr_in6);
    }

    int err = 0;
    // The socket is still blocking here, so this waits until the connect completes or fails.
    if (!ConnectFd(fd, reinterpret_cast<sockaddr*>(&ss), ss_len, &err)) {
        UpdateDesc(SockAddrText(reinterpret_cast<sockaddr*>(&ss)), reach_port);
        return FailOpen(
            kACommConnectFail, 3016,
            QzLog::Format({"{1} connect server fail. {2}, errno:{3}", m_name, addr, err}));
    }

    std::string mac = GetLocalMacBySocket(fd);
    {
        std::lock_guard<std::mutex> desc_guard(m_desc_mutex);
        m_local_mac = mac;
    }
    // Described again now that the local port exists, using the numeric remote address.
    UpdateDesc(SockAddrText(reinterpret_cast<sockaddr*>(&ss)), reach_port);

    if (via_proxy) {
        std::string fail_text;
        // The proxy is asked to reach the original host and port, within m_proxy_timeout_ms.
        if (!RunProxyHandshake(fd, m_proxy, host, port, m_proxy_timeout_ms, &fail_text, &err)) {
            return FailOpen(kACommConnectFail, 3017,
                            QzLog::Format({"{1} proxy connect server fail. {2}, errno:{3}", m_name,
                                           fail_text, err}));
        }
    }

    // When the setting is on and the option cannot be set, the whole open fails.
    if (g_tcp_nodelay.load() && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        err = errno;
        return FailOpen(
            kACommOptionFail, 3018,
            QzLog::Format({"{1} set socket linger option fail. addr:{2}, {3}, errno:{4}.", m_name,
                           addr, SystemErrorText(err), err}));
    }

    // Set only after every step has succeeded; Read, ReadSome and BlockWrite refuse to work until
    // then.
    m_connected.store(true);
    return true;
}

// --- close ---

void CAComm::WakeBlocked(bool both) {
    // Shutdown wakes threads blocked on the descriptor without closing it, so its number cannot be
    // reused under them. SHUT_RD wakes only readers; both directions also make a blocked send
    // fail.
    std::shared_lock<std::shared_mutex> sock_guard(m_sock_lock);
    int fd = m_socket.load();
    if (fd >= 0) shutdown(fd, both ? SHUT_RDWR : SHUT_RD);
}

bool CAComm::Close() {
    // A write blocked on a peer that does not read would hold the lock for
    // good: when the lock does not come free soon, shut the socket down under
    // the write so that it fails and lets go.
    auto since = std::chrono::steady_clock::now();
    // Tries every 1 ms and shuts the socket down again every 20 ms. For example, a write stuck 20
    // ms in send is shut down, returns an error and frees the lock.
    while (!m_write_lock.try_lock()) {
        if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(20)) {
            WakeBlocked(true);
            since = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // adopt_lock takes over the lock that try_lock got; CloseSocket locks it once more, which the
    // recursive mutex allows.
    std::lock_guard<std::recursive_mutex> guard(m_write_lock, std::adopt_lock);
    return CloseSocket();
}

bool CAComm::CloseSocket() {
    std::lock_guard<std::recursive_mutex> guard(m_write_lock);
    // OnClose runs first, while the socket and the session still exist.
    OnClose();
    m_recv_bytes.store(0);
    m_connected.store(false);
    // The cipher is only detached here, never deleted.
    m_crypto = nullptr;
    m_crypto_on.store(false);

    // Readers blocked in the kernel hold the socket lock shared; wake them.
    WakeBlocked(false);

    // Waits until readers leave their shared hold; the SHUT_RD above makes blocked recv calls
    // return, so this does not wait for data.
    std::unique_lock<std::shared_mutex> sock_guard(m_sock_lock);
    // For example, a read that began at generation 5 sees 6 after this close, and even after a
    // reopen it returns kACommReadClosed instead of reading the new connection.
    m_generation.fetch_add(1);
    int fd = m_socket.load();
    if (m_ssl != nullptr) {
        // Never block on a peer that does not read while saying goodbye (the
        // socket is non-blocking under TLS).
        SSL_shutdown(m_ssl);
        ERR_clear_error();
        SSL_free(m_ssl);
        m_ssl = nullptr;
        m_tls.store(false);
    }
    if (m_ssl_ctx != nullptr) {
        SSL_CTX_free(m_ssl_ctx);
        m_ssl_ctx = nullptr;
    }
    // Returns false when no socket was open, even though the TLS objects were freed.
    if (fd < 0) return false;
    // Linger on with a zero timeout makes close discard unsent data and send a reset.
    linger lg{1, 0};  // closing resets the connection
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    shutdown(fd, SHUT_RDWR);
    m_socket.store(-1);
    m_local_port.store(0);
    close(fd);
    return true;
}

// --- connection-layer services ---

void CAComm::SetSsl(SSL_CTX* ctx, SSL* ssl) {
    // Takes ownership of ctx and ssl, freeing the previous ones unless they are the same objects;
    // CloseSocket frees them. The write lock is taken before the socket lock, the same order
    // CloseSocket uses.
    std::lock_guard<std::recursive_mutex> guard(m_write_lock);
    std::unique_lock<std::shared_mutex> sock_guard(m_sock_lock);
    if (m_ssl != nullptr && m_ssl != ssl) SSL_free(m_ssl);
    if (m_ssl_ctx != nullptr && m_ssl_ctx != ctx) SSL_CTX_free(m_ssl_ctx);
    m_ssl_ctx = ctx;
    m_ssl = ssl;
    if (m_ssl != nullptr) {
        const int fd = m_socket.load();
        // Writes go through the send path that cannot raise SIGPIPE.
        if (fd >= 0 && UsesPlainSocketBio(m_ssl, fd)) {
            BIO* bio = NewSocketBio(fd);
            // The one BIO serves both directions; BIO_NOCLOSE leaves the descriptor to
            // CloseSocket.
            if (bio != nullptr) SSL_set_bio(m_ssl, bio, bio);
        }
        // The socket stays non-blocking under TLS: a read or write that needs
        // the socket gets want-read / want-write and waits for it outside the
        // session lock, so neither holds the session while it waits.
        if (fd >= 0) SetFdBlocking(fd, false);
        // A read must return after a non-data record instead of retrying
        // inside the session.
        SSL_clear_mode(m_ssl, SSL_MODE_AUTO_RETRY);
    }
    m_tls.store(m_ssl != nullptr);
}

BIO* CAComm::NewSocketBio(int fd) {
    BIO_METHOD* method = NoSigpipeSocketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio != nullptr) BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

bool CAComm::HasSsl() const { return m_tls.load(); }

// The pointer is only stored and cleared, so the caller keeps the cipher alive while it is set.
void CAComm::SetCrypto(CVCrypto* crypto, bool on) {
    std::lock_guard<std::recursive_mutex> guard(m_write_lock);
    m_crypto = crypto;
    // Enciphering can be on only while a cipher is present; SetCryptoOn keeps the same rule.
    m_crypto_on.store(on && crypto != nullptr);
}

void CAComm::SetCryptoOn(bool on) {
    std::lock_guard<std::recursive_mutex> guard(m_write_lock);
    m_crypto_on.store(on && m_crypto != nullptr);
}

// Blocking reads then go through ReadExact, or under TLS through ReadExactSsl, which waits with
// poll.
bool CAComm::SetBlocking() {
    std::shared_lock<std::shared_mutex> sock_guard(m_sock_lock);
    int fd = m_socket.load();
    if (fd < 0) return false;
    // Under TLS the socket itself stays non-blocking (see SetSsl); only the
    // read mode changes.
    if (!m_tls.load() && !SetFdBlocking(fd, true)) return false;
    m_blocking_read.store(true);
    return true;
}

// Switches every later Read and ReadSome to ReadPolling, which returns what is ready without
// waiting.
bool CAComm::SetNonBlocking() {
    std::shared_lock<std::shared_mutex> sock_guard(m_sock_lock);
    int fd = m_socket.load();
    if (fd < 0 || !SetFdBlocking(fd, false)) return false;
    m_blocking_read.store(false);
    return true;
}

// --- write ---

int CAComm::BlockWrite(CIOBuffer* buffer) {
    // Holding the write lock for the whole packet keeps packets of concurrent writers from
    // interleaving on the stream.
    std::lock_guard<std::recursive_mutex> guard(m_write_lock);
    if (!m_connected.load()) return kACommWriteClosed;
    const uint64_t max = GDataBase::GetMaxSize();
    uint64_t used = buffer != nullptr ? buffer->GetUsed() : 0;
    // (The write counts in int: anything larger is refused as too large too.)
    if (used == 0 || used >= max || used > static_cast<uint64_t>(INT32_MAX)) {
        SetError(kACommBadBuffer, 3002,
                 QzLog::Format({"{1} write packet fail. buffer size too large. addr:{2}, size:{3}, "
                                "max:{4}",
                                m_name, GetRemoteDesc(), used, max}));
        return kACommBadBuffer;
    }
    if (m_crypto != nullptr && m_crypto_on.load()) {
        // A packet the cipher refuses is not sent in clear.
        if (!m_crypto->Encrypt(buffer)) {
            SetError(kACommRecvSendFail, 0,
                     QzLog::Format({"{1} write packet fail. encrypt fail. addr:{2}, size:{3}",
                                    m_name, GetRemoteDesc(), used}));
            return kACommRecvSendFail;
        }
        // The cipher works in place and may change the length, so the size is read again. The
        // return value is the length actually sent.
        used = buffer->GetUsed();
    }
    const int length = static_cast<int>(used);
    // The handle and the TLS session change only under the write lock, which
    // this write holds: they stay valid until it returns.
    int rc = m_ssl != nullptr ? WriteSsl(buffer->GetData(), length)
                              : WritePlain(buffer->GetData(), length);
    return rc < 0 ? rc : length;
}

// Sends in pieces of at most kWritePiece. A zero return or EAGAIN sleeps 2 ms and retries without
// limit, so the loop ends only when everything is sent, on an error, or when the socket is gone. A
// shutdown from Close turns a stuck send into such an error.
int CAComm::WritePlain(const char* data, int length) {
    int total = 0;
    while (total < length) {
        int fd = m_socket.load();
        if (fd < 0) {
            SetError(kACommBadSocket, 3003,
                     QzLog::Format({"{1} write packet fail. socket invalid", m_name}));
            return kACommBadSocket;
        }
        const int piece = std::min(kWritePiece, length - total);
        ssize_t r = DoSend(fd, data + total, static_cast<size_t>(piece), MSG_NOSIGNAL);
        // errno is saved at once, before the sleep or logging can change it.
        int err = errno;
        if (r == 0 || (r < 0 && (err == EAGAIN || err == EWOULDBLOCK))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kWriteRetrySleepMs));
            continue;
        }
        if (r == -1 && err == EINTR) continue;
        if (r == -1) {
            SetError(kACommRecvSendFail, 3004,
                     QzLog::Format({"{1} write packet fail. send invalid. {2}, errno:{3}, "
                                    "had_snd_size:{4}, need_snd_size:{5}, snd_ret:{6}",
                                    m_name, SystemErrorText(err), err, total, length,
                                    static_cast<long long>(r)}));
            return kACommRecvSendFail;
        }
        if (r < 0) {
            SetError(kACommSendBadSize, 3006,
                     QzLog::Format({"{1} write packet fail. send return size invalid. ret:{2}",
                                    m_name, static_cast<long long>(r)}));
            return kACommSendBadSize;
        }
        // More than this piece would skip bytes of the stream.
        if (r > piece) {
            SetError(kACommSendTooMany, 3005,
                     QzLog::Format({"{1} write packet fail. send return size invalid. total:{2}, "
                                    "had_snd:{3}",
                                    m_name, length, static_cast<long long>(total + r)}));
            return kACommSendTooMany;
        }
        total += static_cast<int>(r);
    }
    return total;
}

// Each SSL_write runs under the session mutex with the error queue emptied before and after, so no
// stale or leftover error is misread. zero_writes resets on any progress.
int CAComm::WriteSsl(const char* data, int length) {
    int total = 0;
    int zero_writes = 0;
    while (total < length) {
        int fd = m_socket.load();
        // The socket and session change only under the write lock, which BlockWrite holds here.
        if (m_ssl == nullptr || fd < 0) return kACommWriteClosed;
        int r;
        int cls;
        {
            std::lock_guard<std::mutex> ssl_guard(m_ssl_mutex);
            ERR_clear_error();
            r = SSL_write(m_ssl, data + total, length - total);
            cls = SSL_get_error(m_ssl, r);
            ERR_clear_error();
        }
        // Waits happen here, outside the session lock: a reader goes on
        // while this write waits for room in a peer that does not read.
        switch (cls) {
            case SSL_ERROR_NONE:
                total += r;
                zero_writes = 0;
                break;
            case SSL_ERROR_WANT_WRITE:
                BeforeWait(*this, true);
                WaitSsl(fd, cls, kSslWaitSliceMs);
                break;
            case SSL_ERROR_WANT_READ:  // the reader may take the bytes first
            case SSL_ERROR_WANT_X509_LOOKUP:
                WaitSsl(fd, cls, kWriteRetrySleepMs);
                break;
            case SSL_ERROR_SYSCALL:
                // A system-call error that returned nonzero fails at once. Zero-byte results are
                // retried: the 51st in a row fails, after at least about 100 ms of 2 ms waits.
                if (r != 0) return kACommTlsSysFail;
                if (++zero_writes > kSslZeroWriteRetries) return kACommTlsSysFail;
                WaitSsl(fd, SSL_ERROR_WANT_WRITE, kWriteRetrySleepMs);
                break;
            case SSL_ERROR_SSL:
                return kACommTlsProtoFail;
            case SSL_ERROR_ZERO_RETURN:
                return kACommWriteClosed;
            // Any other class is retried, and counts the bytes if some were written.
            default:
                if (r > 0) total += r;
                break;
        }
    }
    return total;
}

// --- read ---

int CAComm::Read(void* dst, int length) {
    if (!m_connected.load()) return kACommReadClosed;
    if (length <= 0) return 0;
    if (dst == nullptr) return kACommRecvSendFail;
    // Taken once at the start: a close during the read changes the generation, and the read then
    // ends with kACommReadClosed.
    const uint64_t generation = m_generation.load();
    char* out = static_cast<char*>(dst);
    if (!m_blocking_read.load()) return ReadPolling(out, length, generation);
    return m_tls.load() ? ReadExactSsl(out, length, generation)
                        : ReadExact(out, length, generation);
}

// Returns after the first piece of data. had only goes into error texts, as the bytes the caller
// already read.
int CAComm::ReadSome(void* dst, int length, int had) {
    if (!m_connected.load()) return kACommReadClosed;
    if (length <= 0) return 0;
    if (dst == nullptr) return kACommRecvSendFail;
    const uint64_t generation = m_generation.load();
    char* out = static_cast<char*>(dst);
    if (!m_blocking_read.load()) return ReadPolling(out, length, generation);
    return m_tls.load() ? ReadExactSsl(out, length, generation, true, had)
                        : ReadExact(out, length, generation, true, had);
}

int CAComm::PeerClosed(int had) {
    SetError(kACommPeerClosed, 3001,
             QzLog::Format({"{1} recv packet fail. socket is closed or shutdown. errno:{2}, "
                            "had_recv_size:{3}",
                            m_name, 0, had}));
    return kACommPeerClosed;
}

// The shared socket lock is held across the blocking recv. This is why CloseSocket wakes readers
// with SHUT_RD before it takes the lock exclusively.
int CAComm::ReadExact(char* dst, int length, uint64_t generation, bool some, int had) {
    int got = 0;
    while (got < length) {
        ssize_t r;
        int err;
        {
            std::shared_lock<std::shared_mutex> sock_guard(m_sock_lock);
            int fd = m_socket.load();
            if (fd < 0 || m_generation.load() != generation) return kACommReadClosed;
            BeforeWait(*this, false);
            r = recv(fd, dst + got, static_cast<size_t>(length - got), 0);
            err = errno;
        }
        if (r > 0) {
            got += static_cast<int>(r);
            m_recv_bytes.fetch_add(r);
            if (some) break;
            continue;
        }
        // A zero return means the peer closed; the count reported includes had.
        if (r == 0) return PeerClosed(had + got);
        if (err == EINTR) continue;
        SetError(kACommRecvSendFail, 3000,
                 QzLog::Format({"{1} recv packet fail. {2}, errno:{3}, had_recv_size:{4}", m_name,
                                SystemErrorText(err), err, had + got}));
        return kACommRecvSendFail;
    }
    return got;
}

// The session mutex covers only the SSL_read. The socket lock, declared inside the loop, is let go
// at the end of each pass, and a shutdown from a closer makes the poll in WaitSsl return early.
int CAComm::ReadExactSsl(char* dst, int length, uint64_t generation, bool some, int had) {
    int got = 0;
    while (got < length) {
        std::shared_lock<std::shared_mutex> sock_guard(m_sock_lock);
        int fd = m_socket.load();
        if (fd < 0 || m_ssl == nullptr || m_generation.load() != generation) {
            return kACommReadClosed;
        }
        int r;
        int cls;
        int err;
        std::string ssl_text;
        {
            std::lock_guard<std::mutex> ssl_guard(m_ssl_mutex);
            ERR_clear_error();
            r = SSL_read(m_ssl, dst + got, length - got);
            err = errno;
            cls = SSL_get_error(m_ssl, r);
            // Taken inside the session lock, before the queue is emptied, because GetSslErrorText
            // reads the calling thread's queue.
            if (cls == SSL_ERROR_SSL || cls == SSL_ERROR_SYSCALL) ssl_text = GetSslErrorText();
            ERR_clear_error();
        }
        // The socket is non-blocking: a record not yet complete gives
        // want-read, and the wait for the rest happens here, outside the
        // session lock, so a write on the same connection goes on.
        switch (cls) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                BeforeWait(*this, cls == SSL_ERROR_WANT_WRITE);
                WaitSsl(fd, cls, kSslWaitSliceMs);
                continue;
            case SSL_ERROR_WANT_X509_LOOKUP:
                WaitSsl(fd, SSL_ERROR_WANT_READ, kWriteRetrySleepMs);
                continue;
            case SSL_ERROR_SSL:
            case SSL_ERROR_SYSCALL:
            case SSL_ERROR_ZERO_RETURN: {
                // The socket lock is let go before logging, so a waiting closer does not wait for
                // the log.
                sock_guard.unlock();
                int code = cls == SSL_ERROR_SYSCALL ? err : 0;
                std::string what = cls == SSL_ERROR_ZERO_RETURN ? "ssl session closed" : ssl_text;
                if (cls == SSL_ERROR_SYSCALL && code != 0) {
                    what += ' ';
                    what += SystemErrorText(code);
                }
                SetError(kACommRecvSendFail, 3000,
                         QzLog::Format({"{1} recv packet fail. {2}, errno:{3}, had_recv_size:{4}",
                                        m_name, what, code, had + got}));
                return kACommRecvSendFail;
            }
            // Covers SSL_ERROR_NONE: data is added, and a ReadSome call returns after the first
            // piece.
            default:  // no error, and the classes above the zero return
                if (r > 0) {
                    got += r;
                    m_recv_bytes.fetch_add(r);
                    if (some) return got;
                }
                break;
        }
    }
    return got;
}

// Never waits: poll uses a zero timeout, and the bytes gathered so far are returned (possibly 0)
// once nothing more is ready. m_read_lock serializes polling readers. Failures only set
// m_poll_errno, except a peer close, which goes through PeerClosed.
int CAComm::ReadPolling(char* dst, int length, uint64_t generation) {
    CQzAutoLock read_guard(&m_read_lock);
    int got = 0;
    while (got < length) {
        std::shared_lock<std::shared_mutex> sock_guard(m_sock_lock);
        int fd = m_socket.load();
        if (fd < 0 || m_generation.load() != generation) return kACommReadClosed;
        bool pending = false;
        if (m_ssl != nullptr) {
            std::lock_guard<std::mutex> ssl_guard(m_ssl_mutex);
            // TLS may already hold decrypted bytes taken off the socket, which poll cannot see, so
            // the session is asked first.
            pending = SSL_has_pending(m_ssl) == 1;
        }
        if (!pending) {
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, 0);
            if (rc < 0) {
                if (errno == EINTR) continue;
                m_poll_errno.store(errno);
                return kACommRecvSendFail;
            }
            if (rc == 0) return got;
        }
        if (m_ssl != nullptr) {
            int r;
            int cls;
            int err;
            {
                std::lock_guard<std::mutex> ssl_guard(m_ssl_mutex);
                ERR_clear_error();
                r = SSL_read(m_ssl, dst + got, length - got);
                err = errno;
                cls = SSL_get_error(m_ssl, r);
                ERR_clear_error();
            }
            // The session needs more from the socket, and polling mode does not wait for it.
            if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE ||
                cls == SSL_ERROR_WANT_X509_LOOKUP) {
                return got;
            }
            if (cls == SSL_ERROR_ZERO_RETURN) {
                sock_guard.unlock();
                return PeerClosed(got);
            }
            if (cls == SSL_ERROR_SSL || cls == SSL_ERROR_SYSCALL) {
                m_poll_errno.store(cls == SSL_ERROR_SYSCALL ? err : 0);
                return kACommRecvSendFail;
            }
            if (r > 0) {
                got += r;
                m_recv_bytes.fetch_add(r);
            }
            continue;
        }
        // MSG_DONTWAIT keeps this recv from blocking whatever mode the descriptor is in.
        ssize_t r = recv(fd, dst + got, static_cast<size_t>(length - got), MSG_DONTWAIT);
        int err = errno;
        sock_guard.unlock();
        if (r > 0) {
            got += static_cast<int>(r);
            m_recv_bytes.fetch_add(r);
            continue;
        }
        if (r == 0) return PeerClosed(got);
        if (err == EAGAIN || err == EWOULDBLOCK) return got;
        if (err == EINTR) continue;
        m_poll_errno.store(err);
        return kACommRecvSendFail;
    }
    return got;
}

}  // namespace qzbaselib
