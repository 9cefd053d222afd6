// CAComm: the base library's stream connection. Opens a TCP connection over
// IPv4 (host names looked up) or IPv6 (numeric), optionally through an HTTP
// CONNECT, SOCKS4 or SOCKS5 proxy; writes whole IO buffers; reads exact byte
// counts (blocking mode) or what is there (non-blocking mode); keeps the last
// error per calling thread.
//
// Once the connection layer has put a TLS session on the socket (SetSsl),
// reads and writes go through that session.
//
// Threads and locks:
// - Open, Close/CloseSocket and BlockWrite share the write lock, so a write
//   never runs against a half-closed socket.
// - The receive thread reads without the write lock. Every read holds the
//   socket lock shared for each system call; closing wakes blocked readers
//   (shutdown) and then takes it exclusively before the TLS session is freed
//   and the handle closed. Handle and session change only under the write
//   lock as well, so a write sees them stable. A read or write racing a close
//   therefore ends with an error code and never touches a freed TLS session
//   or a recycled handle. Close wakes a write blocked in the kernel before it
//   waits for the write lock.
// - TLS reads and writes are serialised on the TLS session lock. Under TLS
//   the socket is non-blocking: a read waiting for (the rest of) a record
//   and a write waiting for room both wait outside that lock, so neither
//   holds up the other, even with a peer that stops reading.
// - Nothing written can raise SIGPIPE: plain sends and the TLS session's
//   socket BIO send with MSG_NOSIGNAL.
// - Last errors are kept per thread: GetLastErrorCode/Text return what the
//   calling thread stored last.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "../packet/io_buffer.h"
#include "../runtime/qz_lock.h"
#include "proxy_handshake.h"
#include "qz_socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace qzbaselib {

class CVCrypto;

// Result codes of CAComm (negative) and their meaning.
enum ACommCode {
    kACommRecvSendFail = -1,    // receive or send failed
    kACommPeerClosed = -2,      // peer closed the connection during a read
    kACommSendTooMany = -3,     // send reported more bytes than asked
    kACommSendBadSize = -4,     // send returned an invalid size
    kACommBadBuffer = -5,       // buffer empty or too large to write
    kACommBadSocket = -9,       // socket invalid
    kACommReadClosed = -10,     // read while not connected
    kACommWriteClosed = -11,    // write while not connected, or TLS session closed
    kACommTlsSysFail = -12,     // TLS write failed in a system call
    kACommTlsProtoFail = -13,   // TLS write failed with a protocol error
    kACommOpenFail = -2000,     // socket creation or host lookup failed
    kACommConnectFail = -2001,  // connect or proxy handshake failed
    kACommOptionFail = -2002,   // socket option or address conversion failed
};

class CAComm : public CQzSocket {
public:
    // Address types of Open.
    static constexpr int kTypeTcp4 = 1;
    static constexpr int kTypeTcp6 = 2;

    static constexpr int kWritePiece = 512;  // bytes per send call
    static constexpr int kProxyReplyTimeoutMs = 10000;

    explicit CAComm(std::string name);
    ~CAComm() override;

    // Connects to host:port (type 1: IPv4, names looked up, through the proxy
    // when one is set; type 2: numeric IPv6, no proxy). Any earlier socket is
    // closed first, so an object can be reopened any number of times. On
    // failure the socket is closed again and the calling thread's last error
    // holds the code and text.
    bool Open(const std::string& host, int port, int type);

    // Type 0 none, 4 SOCKS4, 5 SOCKS5, 80 HTTP CONNECT.
    void SetProxy(int type, const std::string& host, int port, const std::string& user,
                  const std::string& password);

    // Writes the buffer's used bytes (enciphered first when the send cipher is
    // on). Returns the count written or a negative code.
    int BlockWrite(CIOBuffer* buffer);

    // Reads into dst: exactly length bytes in blocking mode, what is there in
    // non-blocking mode. Returns the count or a negative code (-10 when not
    // connected). Called by one reader thread at a time.
    int Read(void* dst, int length);
    // Reads what one receive gives, at least one byte and at most length, in
    // blocking mode (what is there, possibly nothing, in non-blocking mode),
    // for callers that read ahead into a buffer of their own. Codes and
    // error texts are those of Read; `had` is the count the caller already
    // holds of the data it is after, reported as had_recv_size on failure.
    int ReadSome(void* dst, int length, int had = 0);
    // Changes whenever the socket is closed: bytes read ahead under one
    // value belong to a socket that is gone once it has changed.
    uint64_t GetGeneration() const { return m_generation.load(); }

    // Switch the socket (and the read path) to blocking / non-blocking mode.
    bool SetBlocking();
    bool SetNonBlocking();
    bool IsBlockingRead() const { return m_blocking_read.load(); }

    // Closes under the write lock; wakes a write blocked in the kernel first.
    bool Close();
    // The close itself (see the class comment); true when a socket was closed.
    bool CloseSocket();

    // Connection-layer services.
    // Takes ownership of a TLS context and a session already set up on this
    // socket; both are freed by CloseSocket.
    // A session that reads and writes a plain socket BIO of this socket gets
    // the BIO of NewSocketBio instead; the socket is switched to
    // non-blocking and stays so while the session exists.
    void SetSsl(SSL_CTX* ctx, SSL* ssl);
    // A socket BIO on fd (not closing it) whose writes cannot raise SIGPIPE
    // (send with MSG_NOSIGNAL through the same send path as plain writes),
    // for sessions set up before SetSsl. Null when OpenSSL refuses.
    static BIO* NewSocketBio(int fd);
    bool HasSsl() const;
    // Installs (not owned) or removes the send cipher; the flag switches it.
    void SetCrypto(CVCrypto* crypto, bool on);
    void SetCryptoOn(bool on);
    bool IsCryptoOn() const { return m_crypto_on.load(); }

    // Last error stored by the calling thread for this object: code 1 and an
    // empty text when none.
    int GetLastErrorCode() const;
    std::string GetLastErrorText() const;
    // Frees the calling thread's last-error record at once (it is freed
    // anyway when the thread ends).
    void FreeThreadError();
    // Number of threads holding a last-error record for this object.
    size_t GetThreadErrorCount() const;

    // CQzSocket.
    std::string GetSocketDesc() const override;
    std::string GetRemoteDesc() const override;
    std::string GetLocalDesc() const override;
    void CloseConn() override { Close(); }

    const std::string& GetName() const { return m_name; }
    int GetSocket() const { return m_socket.load(); }
    bool IsConnected() const { return m_connected.load(); }
    int GetLocalPort() const { return m_local_port.load(); }
    std::string GetLocalMac() const;
    int64_t GetRecvBytes() const { return m_recv_bytes.load(); }
    int GetAddrType() const { return m_type.load(); }
    // errno of the last failed receive of the polling read.
    int GetPollErrno() const { return m_poll_errno.load(); }
    CIOBuffer::Allocator* GetAllocator() const { return m_allocator; }

    // Process-wide: set TCP_NODELAY on every new connection (on by default).
    static void SetTcpNoDelay(bool on);
    static bool GetTcpNoDelay();

    // Test hooks: the proxy reply timeout of this object, and the function
    // the plain write path sends with (null restores send).
    void SetProxyReplyTimeout(int ms) { m_proxy_timeout_ms = ms; }
    using SendFunction = ssize_t (*)(int fd, const void* data, size_t length, int flags);
    static void SetSendFunction(SendFunction fn);
    // Test hook: called on the waiting thread right before a read waits for
    // its socket (a blocking receive, or a TLS read waiting for a record) and
    // before a TLS write waits for room (write true). Null removes it.
    using WaitHook = void (*)(const CAComm& comm, bool write);
    static void SetWaitHook(WaitHook hook);

private:
    bool OpenTcp(const std::string& host, int port, int type);
    bool FailOpen(int code, int number, const std::string& message);
    void SetError(int code, int number, const std::string& message);
    void UpdateDesc(const std::string& addr, int port);
    void WakeBlocked(bool both);

    int WritePlain(const char* data, int length);
    int WriteSsl(const char* data, int length);
    // With `some`, return after the first bytes instead of filling length;
    // `had` is added to the count reported in error texts.
    int ReadExact(char* dst, int length, uint64_t generation, bool some = false, int had = 0);
    int ReadExactSsl(char* dst, int length, uint64_t generation, bool some = false, int had = 0);
    int ReadPolling(char* dst, int length, uint64_t generation);
    int PeerClosed(int had);

    struct LastError {
        int code = 1;
        std::string text;
    };

    const std::string m_name;
    std::atomic<int> m_socket{-1};
    std::atomic<int> m_type{0};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_blocking_read{true};
    std::atomic<int> m_local_port{0};
    std::atomic<int64_t> m_recv_bytes{0};
    std::atomic<int> m_poll_errno{0};
    // Counts closes; a read that sees it change stops (the handle it started
    // on is gone, even if a new socket got the same number).
    std::atomic<uint64_t> m_generation{0};

    // Texts of the socket (under m_desc_mutex).
    mutable std::mutex m_desc_mutex;
    std::string m_desc;
    std::string m_remote;
    std::string m_local;
    std::string m_local_mac;

    ProxySettings m_proxy;
    int m_proxy_timeout_ms = kProxyReplyTimeoutMs;

    // Changed only under the write lock and the socket lock (exclusive).
    SSL_CTX* m_ssl_ctx = nullptr;
    SSL* m_ssl = nullptr;
    std::atomic<bool> m_tls{false};  // m_ssl is set
    std::mutex m_ssl_mutex;

    CVCrypto* m_crypto = nullptr;
    std::atomic<bool> m_crypto_on{false};

    // Close takes it with try_lock so that it can wake a write blocked in the
    // kernel while it waits.
    std::recursive_mutex m_write_lock;
    CQzLock m_read_lock;
    // Shared by every read and write system call; exclusive to free the TLS
    // session and to close the handle.
    mutable std::shared_mutex m_sock_lock;

    // Last errors by thread. Each thread that stores one also notes the table
    // (weakly) in a list of its own and erases its record when it ends, so
    // short-lived threads leave nothing behind; the table outlives the object
    // only while such a thread is erasing from it.
    struct ErrorTable {
        std::mutex mutex;
        std::unordered_map<uint64_t, LastError> errors;
    };
    std::shared_ptr<ErrorTable> m_errors = std::make_shared<ErrorTable>();
    static void NoteThreadErrorTable(const std::shared_ptr<ErrorTable>& table);

    CIOBuffer::Allocator* m_allocator = nullptr;
};

}  // namespace qzbaselib
