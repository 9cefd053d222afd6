// Test peers on loopback: an in-process TCP server that runs a handler per
// accepted connection, small blocking IO helpers, and external peer
// processes (tinyproxy, sockd, openssl s_server) started on free loopback
// ports with generated configuration and stopped by PID.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// A free TCP port on the loopback address (v4 or v6) at the time of the call.
int FreeLoopbackPort(bool v6 = false);
// True once something accepts connections on 127.0.0.1:port.
bool WaitPortOpen(int port, int timeout_ms);

// Blocking IO with a deadline; they return what they managed.
std::string ReadN(int fd, size_t n, int timeout_ms = 5000);
std::string ReadUntil(int fd, const std::string& end, int timeout_ms = 5000);
bool WriteAll(int fd, const std::string& bytes);
// Echoes until the other side closes or stop becomes true.
void EchoUntilClosed(int fd, const std::atomic<bool>& stop);
// Waits until the other side closes or stop becomes true.
void WaitClosed(int fd, const std::atomic<bool>& stop);

// In-process loopback server. The handler runs on the server thread, one
// connection at a time; the connection is closed when it returns. Handlers
// that wait must watch Stopping().
class LoopbackPeer {
public:
    using Handler = std::function<void(int fd, LoopbackPeer& peer)>;
    explicit LoopbackPeer(Handler handler, bool v6 = false);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int Port() const { return m_port; }
    const std::atomic<bool>& Stopping() const { return m_stop; }
    int Accepted() const { return m_accepted.load(); }
    // Bytes the handler chose to record (thread-safe).
    void Record(const std::string& bytes);
    std::string Recorded();
    void Stop();

    // An echo server.
    static Handler Echo();

private:
    void Loop();

    Handler m_handler;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::mutex m_mutex;
    std::string m_recorded;
    std::thread m_thread;
};

// A directory under /tmp removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    bool Write(const std::string& name, const std::string& text) const;

private:
    std::string m_path;
};

// Runs argv to completion (output to log); true on exit status 0.
bool RunCommand(const std::vector<std::string>& argv, const std::string& log);

// A child process in its own process group, stopped by its PID.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::string& log);
    void Stop();
    pid_t Pid() const { return m_pid; }
    bool Running();

private:
    pid_t m_pid = -1;
};

// tinyproxy on a free loopback port; with a user, Basic authentication.
class TinyProxy {
public:
    // Empty result on success, else why it could not run.
    std::string Start(const std::string& user = "", const std::string& password = "");
    int Port() const { return m_port; }

private:
    TempDir m_dir;
    ChildProcess m_proc;
    int m_port = 0;
};

// sockd (dante) on a free loopback port for SOCKS4 and SOCKS5. With a user,
// SOCKS5 requires user name / password; the account exists only inside a
// private mount namespace of the proxy (its own passwd and shadow files), so
// that mode needs root and unshare.
class SocksProxy {
public:
    // Empty on success; a text starting "skip: " when this environment
    // cannot give the user name / password mode; else why it failed.
    std::string Start(const std::string& user = "", const std::string& password = "");
    int Port() const { return m_port; }

private:
    TempDir m_dir;
    ChildProcess m_proc;
    int m_port = 0;
};

// openssl s_server on a free loopback port with a certificate made for the
// run; in -rev mode it answers each line with the line reversed.
class TlsServer {
public:
    std::string Start();
    int Port() const { return m_port; }

private:
    TempDir m_dir;
    ChildProcess m_proc;
    int m_port = 0;
};

}  // namespace nettest
