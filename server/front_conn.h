// One client connection of the quote front. Three threads serve it:
//  - the reader (Run) reads packets, undoes the body cipher and answers each
//    request; answers go to the outbound queue, so a long stream never
//    delays the answer to a request or a heartbeat;
//  - the writer drains the outbound queue, many packets per send;
//  - the streamer (started by the first subscription) sends the data pushes
//    of the connection's subscriptions and the subscribe answers that a
//    test switch delays.
// The outbound queue is bounded (FrontOptions::max_backlog bytes): a push
// that finds it full is dropped and counted, or closes the connection,
// as FrontOptions::slow_consumer says; a flat-out stream waits for room
// instead. Answers are always queued.
//
// Every packet is enciphered (once the key exchange set a cipher) when it
// is queued, so the queue holds wire bytes in wire order.
//
// Threads: Shutdown, RemoveSubscriptions, CloseAfterFlush, Inject and the
// counts may be called from any thread; the destructor joins all three
// threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answer_writer.h"
#include "front_shared.h"
#include "front_tls.h"
#include "qzcom/crypto/v_crypto.h"

namespace qzbaselib {
class PacketIn;
}

namespace quotefront {

struct Subscription;

class FrontConn {
public:
    // Takes ownership of fd.
    FrontConn(QuoteFront::Shared& shared, int fd, std::string peer);
    // Shuts the socket down, joins the threads and closes the socket.
    ~FrontConn();
    FrontConn(const FrontConn&) = delete;
    FrontConn& operator=(const FrontConn&) = delete;

    void Start();
    // Ends the connection at once (queued bytes are dropped).
    void Shutdown();
    // Sends the server-removal push of every subscription and forgets them;
    // returns how many were removed.
    int RemoveSubscriptions();
    // Lets the writer send what is queued, then closes the connection.
    void CloseAfterFlush();
    bool Finished() const { return m_finished.load(); }
    const std::string& Peer() const { return m_peer; }
    size_t SubscriptionCount();
    std::vector<std::string> SubscriptionIds();
    // Serves the connection through a TLS tunnel (before Start); the tunnel
    // is started by Start and joined by the destructor.
    void AttachTunnel(std::unique_ptr<TlsTunnel> tunnel);
    // Queues a ready packet (test injection); false when closed.
    bool Inject(const std::string& packet) { return Enqueue(packet); }
    // From now on this connection reads and ignores every request and
    // pushes nothing, as with the silent switch, until it ends.
    void Silence() { m_silent.store(true); }

private:
    void Run();
    void WriteLoop();
    void StreamLoop();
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
    void OnSubscribe(const RequestInfo& req, qzbaselib::PacketIn& in);
    void OnUnsubscribe(const RequestInfo& req, qzbaselib::PacketIn& in);
    void OnRefuse(const RequestInfo& req, const std::string& text);
    // TLS login and certificate exchange (front_cert.cpp).
    void OnTlsLogin(const RequestInfo& req, qzbaselib::PacketIn& in);
    void OnCertStep1(const RequestInfo& req, qzbaselib::PacketIn& in);
    void OnCertStep2(const RequestInfo& req, qzbaselib::PacketIn& in);
    // A refused handshake step: 240=0 with the text in 241 (and 507/508).
    void RefuseAuth(const RequestInfo& req, const std::string& text);
    // Switches the body ciphers on after the answer that announced them.
    void InstallCiphers(std::unique_ptr<qzbaselib::CVCrypto> rx,
                        std::unique_ptr<qzbaselib::CVCrypto> tx);
    void Refuse(const RequestInfo& req, int64_t code, const std::string& text);

    // Queues an answer: compressed into one packet when the switch is on
    // (and it fits). False when the connection is closed.
    bool SendAnswer(const RequestInfo& req, const std::vector<std::string>& packets);
    // Queues wire bytes of whole packets, enciphering each while the cipher
    // is on. Never refused for room.
    bool Enqueue(const std::vector<std::string>& packets);
    bool Enqueue(const std::string& packet);
    // Queues one paced push, applying the slow-consumer policy when the
    // backlog is full. kDropped: not queued, counted by the caller.
    enum class PushResult { kQueued, kDropped, kClosed };
    PushResult QueuePush(const std::string& packet);
    // Waits until `bytes` more fit into the backlog (flat-out streams);
    // false when the connection closes meanwhile.
    bool WaitForRoom(size_t bytes);
    void CountPush(const std::string& push, int records);
    void SealLocked(const std::string& packet, std::string& out);
    void StartStreamer();
    void KickStreamer();
    // Streams due records of one subscription; lowers *next_wake_us to the
    // time it wants to run again.
    void Serve(Subscription& sub, int64_t now_us, int64_t* next_wake_us);
    // Serve for a replayed recording: the due records of the subscription's instruments.
    void ServeReplay(Subscription& sub, int64_t now_us, int64_t* next_wake_us);
    // Builds the next push of sub (up to n records).
    std::string NextPush(Subscription& sub, int n, int* records);
    void Close(const char* why);

    QuoteFront::Shared& m_shared;
    int m_fd;
    std::string m_peer;
    std::thread m_thread;
    std::thread m_writer;
    std::thread m_streamer;
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_silent{false};

    // TLS tunnel (TLS listeners only).
    std::unique_ptr<TlsTunnel> m_tunnel;
    bool m_tls = false;
    // Certificate exchange: the client certificate of step 1 (reader thread).
    X509* m_client_cert = nullptr;

    // Key exchange state (reader thread).
    bool m_key_sent = false;
    bool m_authenticated = false;
    std::string m_nonce;
    std::string m_token;
    std::unique_ptr<qzbaselib::CVCrypto> m_rx_cipher;  // deciphers requests; reader only
    std::string m_user;
    std::string m_account;  // logged-in account, empty before QE0054 succeeds
    // Builds every answer of this connection; reset after each packet.
    qzbaselib::PacketOut m_writer_packet{"QuoteFrontAnswer"};

    // Outbound queue.
    std::mutex m_out_lock;
    std::condition_variable m_out_cv;   // writer waits for bytes
    std::condition_variable m_room_cv;  // flat-out streams wait for room
    std::string m_pending;              // sealed bytes not yet taken by the writer
    size_t m_backlog = 0;               // pending plus the writer's batch in flight
    bool m_out_closing = false;         // writer: flush, then stop
    bool m_close_after_flush = false;
    std::unique_ptr<qzbaselib::CVCrypto> m_tx_cipher;  // under m_out_lock

    // Subscriptions.
    std::mutex m_subs_lock;
    std::map<std::string, std::shared_ptr<Subscription>> m_subs;
    std::mutex m_stream_lock;
    std::condition_variable m_stream_cv;
    bool m_stream_stop = false;
    bool m_stream_kick = false;
};

}  // namespace quotefront
