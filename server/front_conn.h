// One client connection of the quote front: its own thread reads packets,
// undoes the body cipher, and answers each request before reading the next.
//
// Threads: Run is the connection's thread and the only one that reads,
// writes or closes the socket; Shutdown may be called from any thread and
// only shuts the socket down, which ends the thread's blocking read.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answer_writer.h"
#include "front_shared.h"
#include "qzcom/crypto/v_crypto.h"

namespace qzbaselib {
class PacketIn;
}

namespace quotefront {

class FrontConn {
public:
    // Takes ownership of fd.
    FrontConn(QuoteFront::Shared& shared, int fd, std::string peer);
    // Shuts the socket down, joins the thread and closes the socket.
    ~FrontConn();
    FrontConn(const FrontConn&) = delete;
    FrontConn& operator=(const FrontConn&) = delete;

    void Start();
    void Shutdown();
    bool Finished() const { return m_finished.load(); }
    const std::string& Peer() const { return m_peer; }

private:
    void Run();
    bool ReadExact(char* p, size_t n);
    // Reads, deciphers and parses one request; false when the connection
    // must end. A packet that is refused but leaves the stream in step
    // gives true with *req_ok false.
    bool ReadRequest(qzbaselib::PacketIn& in, bool* req_ok);
    void Dispatch(qzbaselib::PacketIn& in);
    // Applies the fault rule of the request; false when it replaced the
    // answer (or ended the connection).
    bool ApplyFault(RequestInfo& req);

    // Handlers: each produces the answer packets of one request.
    void OnKeyRequest(const RequestInfo& req, qzbaselib::PacketIn& in);
    void OnKeyLogin(const RequestInfo& req, qzbaselib::PacketIn& in);
    void OnHeartbeat(const RequestInfo& req);
    void OnLogin(const RequestInfo& req, qzbaselib::PacketIn& in);
    void OnQuery(const RequestInfo& req, qzbaselib::PacketIn& in);
    void OnRefuse(const RequestInfo& req, const std::string& text);

    // Sends an answer: compressed into one packet when the switch is on
    // (and it fits), enciphered while the cipher is on, in one write.
    bool SendAnswer(const RequestInfo& req, const std::vector<std::string>& packets);
    // Enciphers (while the cipher is on) and appends one packet to out.
    void Seal(const std::string& packet, std::string& out);
    bool WriteAll(const std::string& bytes);
    void Close(const char* why);

    QuoteFront::Shared& m_shared;
    int m_fd;
    std::string m_peer;
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
    bool m_closed = false;

    // Key exchange state.
    bool m_key_sent = false;
    bool m_authenticated = false;
    std::string m_nonce;
    std::string m_token;
    std::unique_ptr<qzbaselib::CVCrypto> m_cipher;  // on once set
    std::string m_user;
    std::string m_account;  // logged-in account, empty before QE0054 succeeds
    // Builds every answer of this connection; reset after each packet.
    qzbaselib::PacketOut m_writer{"QuoteFrontAnswer"};
};

}  // namespace quotefront
