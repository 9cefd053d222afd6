/*
 * Serves one client socket of the quote front. The reader thread (Run) reads length-framed
 * requests through ReadRequest, deciphers and vets them, and Dispatch applies the test fault rule
 * before routing each request by function code to a handler. Handlers build answers with
 * AnswerWriter and pass them to SendAnswer or Enqueue, which seal each packet with the send cipher
 * under m_out_lock and append it to m_pending. WriteLoop swaps those bytes out and sends them.
 * m_backlog counts queued plus in-flight bytes, so QueuePush and WaitForRoom can bound pushes
 * while answers are refused only when closing. Close runs once and wakes every waiting thread.
 */
#include "front_conn.h"

#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "front_log.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_in.h"

namespace quotefront {

using qzbaselib::CIOBuffer;
using qzbaselib::kPacketHeadSize;
using qzbaselib::PacketIn;

namespace {

// The client collects a compressed answer in a buffer of this many bytes.
constexpr size_t kMaxCompressedBody = 20480;
// Request types of the publish function.
constexpr uint8_t kTypeSubscribe = 2;
constexpr uint8_t kTypeUnsubscribe = 9;
// Function codes of the key exchange and the heartbeat.
const char kFuncKeyRequest[] = "9";
const char kFuncKeyLogin[] = "16";
const char kFuncHeartbeat[] = "10";
// The certificate exchange and the TLS login.
const char kFuncCertStep1[] = "25";
const char kFuncCertStep2[] = "26";
const char kFuncTlsLogin[] = "27";

// Dispatch exempts these codes from the session-token check and serves them before the
// authentication gate.
bool IsHandshake(const std::string& func) {
    return func == kFuncKeyRequest || func == kFuncKeyLogin || func == kFuncCertStep1 ||
           func == kFuncCertStep2 || func == kFuncTlsLogin;
}

// Field 4 of the request head "version|operator|channel|token|...".
std::string HeadToken(const std::string& head) {
    // Skips three '|' separators. For "1|op|ch|tok|x", begin lands on 't' and the result is "tok".
    // With fewer than three separators the token is empty; without a fourth separator the rest of
    // the head is the token.
    size_t begin = 0;
    for (int field = 0; field < 3; ++field) {
        begin = head.find('|', begin);
        if (begin == std::string::npos) return std::string();
        ++begin;
    }
    const size_t end = head.find('|', begin);
    return head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Used only by the fault log line; "?" covers a value outside the listed cases.
const char* FaultName(Fault f) {
    switch (f) {
        case Fault::kNone:
            return "none";
        case Fault::kWithhold:
            return "withhold";
        case Fault::kDrop:
            return "drop";
        case Fault::kZeroLength:
            return "zero-length";
        case Fault::kOversizeLength:
            return "oversize-length";
        case Fault::kBadCompressed:
            return "bad-compressed";
        case Fault::kBadBody:
            return "bad-body";
        case Fault::kUnknownPacketId:
            return "unknown-packet-id";
        case Fault::kServerRequest:
            return "server-request";
    }
    return "?";
}

}  // namespace

FrontConn::FrontConn(QuoteFront::Shared& shared, int fd, std::string peer)
    : m_shared(shared), m_fd(fd), m_peer(std::move(peer)) {}

// Shutting the socket down first makes the reader's blocking recv return so m_thread can be
// joined. The streamer and writer are then told to stop and joined before the descriptor is
// closed, so no thread uses a closed or reused fd. X509_free accepts a null certificate.
FrontConn::~FrontConn() {
    Shutdown();
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard<std::mutex> guard(m_stream_lock);
        m_stream_stop = true;
    }
    m_stream_cv.notify_all();
    {
        std::lock_guard<std::mutex> guard(m_out_lock);
        m_out_closing = true;
    }
    m_out_cv.notify_all();
    m_room_cv.notify_all();
    if (m_streamer.joinable()) m_streamer.join();
    if (m_writer.joinable()) m_writer.join();
    if (m_fd >= 0) ::close(m_fd);
    m_tunnel.reset();
    X509_free(m_client_cert);
}

void FrontConn::AttachTunnel(std::unique_ptr<TlsTunnel> tunnel) {
    m_tunnel = std::move(tunnel);
    // m_tls is true exactly when a tunnel was supplied.
    m_tls = m_tunnel != nullptr;
}

// The writer starts before the reader so the first queued answer has a thread to drain it.
// m_finished becomes true only after Run returns, that is after its final Close.
void FrontConn::Start() {
    if (m_tunnel) m_tunnel->Start();
    m_writer = std::thread([this] { WriteLoop(); });
    m_thread = std::thread([this] {
        Run();
        m_finished.store(true);
    });
}

// Touches no queue state and writes no log. The shutdown makes the reader's recv return and later
// sends fail, and the writer then ends through its failure path.
void FrontConn::Shutdown() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    if (m_tunnel) m_tunnel->Stop();
}

// The writer acts on this flag only when m_pending is empty, so everything queued before it is
// sent first.
void FrontConn::CloseAfterFlush() {
    {
        std::lock_guard<std::mutex> guard(m_out_lock);
        m_close_after_flush = true;
    }
    m_out_cv.notify_all();
}

void FrontConn::Close(const char* why) {
    // The exchange lets only the first caller log and shut down; later calls from the reader, the
    // writer or a push return at once.
    if (m_closed.exchange(true)) return;
    QFLOG(qzbaselib::QZLOG_INFO, "client connection closed. peer:{1}, reason:{2}.", m_peer, why);
    ::shutdown(m_fd, SHUT_RDWR);
    {
        // From here Enqueue and QueuePush refuse, and the predicates of WaitForRoom and of the
        // writer's wait become true.
        std::lock_guard<std::mutex> guard(m_out_lock);
        m_out_closing = true;
    }
    m_out_cv.notify_all();
    m_room_cv.notify_all();
    {
        std::lock_guard<std::mutex> guard(m_stream_lock);
        m_stream_stop = true;
    }
    m_stream_cv.notify_all();
}

void FrontConn::Run() {
    QFLOG(qzbaselib::QZLOG_INFO, "client connected. peer:{1}.", m_peer);
    PacketIn in("QuoteFrontRequest");
    // A stopping server closes the connection itself (after the removal
    // pushes of a clean stop), so the loop runs until the socket ends.
    while (!m_closed.load()) {
        bool req_ok = false;
        if (!ReadRequest(in, &req_ok)) break;
        // Silenced requests are still fully read and parsed, which keeps the framing in step, but
        // they get no answer.
        if (req_ok && (m_shared.silent.load() || m_silent.load())) {
            m_shared.counters.silent_requests++;
        } else if (req_ok) {
            Dispatch(in);
        }
        // Readies the same PacketIn for the next request.
        in.Reset();
    }
    Close(m_shared.stopping.load() ? "server stopping" : "connection ended");
}

// Retries short reads and EINTR. Returns false on orderly close (recv gives 0) or any other error,
// and the partial data is lost.
bool FrontConn::ReadExact(char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(m_fd, p, n, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

bool FrontConn::ReadRequest(PacketIn& in, bool* req_ok) {
    *req_ok = false;
    char head[kPacketHeadSize];
    if (!ReadExact(head, sizeof head)) return false;
    // The head's length includes the head. A length with no body, or above max_request, closes the
    // connection, because the stream cannot be framed again after a bad length.
    const uint32_t len = qzbaselib::HeadGetLen(head);
    if (len <= kPacketHeadSize || len > m_shared.options.max_request) {
        m_shared.counters.bad_packets++;
        QFLOG(qzbaselib::QZLOG_WARN, "bad request size, closing. peer:{1}, len:{2}, max:{3}.",
              m_peer, len, m_shared.options.max_request);
        Close("bad request size");
        return false;
    }
    // One extra byte holds the terminating NUL written at offset len.
    CIOBuffer* buf = m_shared.buffers->Allocate(static_cast<int64_t>(len) + 1);
    if (buf == nullptr) {
        Close("no receive buffer");
        return false;
    }
    std::memcpy(buf->GetData(), head, sizeof head);
    if (!ReadExact(buf->GetBody(), len - kPacketHeadSize)) {
        buf->Release();
        QFLOG(qzbaselib::QZLOG_INFO, "client left in the middle of a packet. peer:{1}, len:{2}.",
              m_peer, len);
        return false;
    }
    buf->SetUsed(len);
    buf->GetData()[len] = '\0';
    m_shared.counters.requests++;

    const uint8_t enc = qzbaselib::HeadGetEnc(buf->GetData());
    const char* refusal = nullptr;
    if (enc & qzbaselib::kEncCipher) {
        m_shared.counters.encrypted++;
        if (!m_rx_cipher) {
            refusal = "enciphered before the key exchange";
        } else if (!m_rx_cipher->Decrypt(buf)) {
            refusal = "cannot decipher";
        } else {
            // Re-terminates at the deciphered length.
            buf->GetData()[buf->GetUsed()] = '\0';
        }
    }
    const char* data = buf->GetData();
    // These checks read the deciphered head. Each refusal comes after a whole frame was read, so
    // it returns true with *req_ok false: the packet is dropped and the connection stays open.
    if (refusal == nullptr && (qzbaselib::HeadGetEnc(data) & qzbaselib::kEncCompressed)) {
        refusal = "compressed request";
    } else if (refusal == nullptr && (qzbaselib::HeadGetDef(data) & qzbaselib::kDefAns)) {
        refusal = "answer from a client";
    } else if (refusal == nullptr && (qzbaselib::HeadGetMark(data) & qzbaselib::kMarkStruct)) {
        refusal = "struct packet";
    }
    if (refusal == nullptr && !in.InitPacket(buf)) refusal = "unreadable body";
    buf->Release();
    if (refusal != nullptr) {
        m_shared.counters.bad_packets++;
        QFLOG(qzbaselib::QZLOG_WARN, "request dropped. peer:{1}, reason:{2}, len:{3}.", m_peer,
              refusal, len);
        return true;
    }
    *req_ok = true;
    return true;
}

void FrontConn::Dispatch(PacketIn& in) {
    const char* head = in.GetHead();
    RequestInfo req;
    req.pkid = qzbaselib::HeadGetPacketId(head);
    req.type = qzbaselib::HeadGetType(head);
    req.level = qzbaselib::HeadGetLevel(head);
    req.sysid = qzbaselib::HeadGetSysId(head);
    req.nodeid = qzbaselib::HeadGetNodeId(head);
    req.sys = (qzbaselib::HeadGetDef(head) & qzbaselib::kDefSys) != 0;
    req.head = std::string(in.GetItem(qzbaselib::FID_SYS_HEAD));
    req.func = std::string(in.GetFuncText());
    if (m_shared.options.log_requests && req.func != kFuncHeartbeat) {
        QFLOG(qzbaselib::QZLOG_INFO, "request. peer:{1}, func:{2}, pkid:{3}, enc:{4}.", m_peer,
              req.func, static_cast<unsigned long long>(req.pkid), m_rx_cipher ? "bf" : "none");
    }

    // A mismatch is only counted and logged; the request is still served.
    if (m_authenticated && !IsHandshake(req.func) && HeadToken(req.head) != m_token) {
        m_shared.counters.token_mismatches++;
        QFLOG(qzbaselib::QZLOG_WARN,
              "request without the session token. peer:{1}, func:{2}, head:{3}.", m_peer, req.func,
              req.head);
    }
    // The fault rule runs before routing, so it can replace or delay any answer, handshake steps
    // included.
    if (!ApplyFault(req)) return;

    if (req.func == kFuncKeyRequest) {
        OnKeyRequest(req, in);
    } else if (req.func == kFuncKeyLogin) {
        OnKeyLogin(req, in);
    } else if (req.func == kFuncTlsLogin) {
        OnTlsLogin(req, in);
    } else if (req.func == kFuncCertStep1) {
        OnCertStep1(req, in);
    } else if (req.func == kFuncCertStep2) {
        OnCertStep2(req, in);
    } else if (req.func == kFuncHeartbeat) {
        OnHeartbeat(req);
    } else if (!m_authenticated) {
        OnRefuse(req, "not authenticated");
    } else if (req.func == "QE0054") {
        OnLogin(req, in);
    } else if (req.func == "QE0053") {
        OnQuery(req, in);
    } else if (req.func == m_shared.options.pub_func) {
        if (req.type == kTypeSubscribe) {
            OnSubscribe(req, in);
        } else if (req.type == kTypeUnsubscribe) {
            OnUnsubscribe(req, in);
        } else {
            m_shared.counters.subscribe_refused++;
            Refuse(req, kCodeBadSubscribeRequest,
                   "request type " + std::to_string(req.type) + " is neither 2 nor 9");
        }
    } else {
        OnRefuse(req, "unsupported function:" + req.func);
    }
}

// The delay comes first. If SleepMs returns false the request gets no answer. A false return tells
// Dispatch to skip the handler.
bool FrontConn::ApplyFault(RequestInfo& req) {
    const FaultRule rule = m_shared.RuleFor(req.func);
    if (rule.fault == Fault::kNone && rule.delay_ms <= 0) return true;
    QFLOG(qzbaselib::QZLOG_INFO, "test switch applied. peer:{1}, func:{2}, fault:{3}, delay:{4}ms.",
          m_peer, req.func, FaultName(rule.fault), rule.delay_ms);
    if (rule.delay_ms > 0 && !m_shared.SleepMs(rule.delay_ms)) return false;

    switch (rule.fault) {
        case Fault::kNone:
            return true;
        case Fault::kWithhold:
            return false;
        case Fault::kDrop:
            Close("test switch: drop");
            return false;
        case Fault::kZeroLength:
            // A head whose length field is 0, with no body.
            Enqueue(AnswerHead(req, qzbaselib::kDefAns | qzbaselib::kDefEnd, 0, 0));
            return false;
        case Fault::kOversizeLength:
            // A head claiming 0xFFFFFFFF bytes, with no body behind it.
            Enqueue(AnswerHead(req, qzbaselib::kDefAns | qzbaselib::kDefEnd, 0, 0xFFFFFFFFu));
            return false;
        case Fault::kBadCompressed: {
            const std::string body = "this body is not zlib data";
            Enqueue(AnswerHead(req, qzbaselib::kDefAns | qzbaselib::kDefEnd,
                               qzbaselib::kEncCompressed,
                               static_cast<uint32_t>(kPacketHeadSize + body.size())) +
                    body);
            return false;
        }
        case Fault::kBadBody: {
            const std::string body = "garbage without any tag";
            Enqueue(AnswerHead(req, qzbaselib::kDefAns | qzbaselib::kDefEnd, 0,
                               static_cast<uint32_t>(kPacketHeadSize + body.size())) +
                    body);
            return false;
        }
        case Fault::kUnknownPacketId:
            // Returns true, so the normal handler answers with the shifted id; for example pkid 7
            // becomes 1000007.
            req.pkid += 1000000;  // the answer goes out under an id nobody waits for
            return true;
        case Fault::kServerRequest: {
            // Sends a QF0001 packet built from the request's head, then returns true so the normal
            // answer follows it. Only the first built packet is queued.
            RequestInfo push = req;
            push.func = "QF0001";
            AnswerWriter w(push, m_writer_packet);
            std::vector<std::string> packets;
            w.Begin(false).SetItem(58, "request from the quote front");
            if (w.Finish(false, packets)) {
                // Turn the answer into a request: clear every def bit.
                qzbaselib::HeadSetDef(packets[0].data(), 0);
                Enqueue(packets[0]);
            }
            return true;
        }
    }
    return true;
}

void FrontConn::OnRefuse(const RequestInfo& req, const std::string& text) {
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    // Code -1 with the refusal text.
    w.CodeAnswer(-1, text, packets);
    SendAnswer(req, packets);
}

void FrontConn::OnHeartbeat(const RequestInfo& req) {
    m_shared.counters.heartbeats++;
    AnswerWriter w(req, m_writer_packet);
    std::vector<std::string> packets;
    // Code 0, "ok".
    w.CodeAnswer(0, "ok", packets);
    SendAnswer(req, packets);
}

bool FrontConn::SendAnswer(const RequestInfo& req, const std::vector<std::string>& packets) {
    // Empty packets mean the answer could not be built; it is logged and nothing is queued.
    if (packets.empty()) {
        QFLOG(qzbaselib::QZLOG_ERROR, "answer could not be built. peer:{1}, func:{2}.", m_peer,
              req.func);
        return false;
    }
    // Compression applies only to non-system requests while the switch is on. An answer that does
    // not fit in kMaxCompressedBody is sent as the plain packets.
    if (m_shared.compress.load() && !req.sys) {
        std::string zipped;
        if (CompressAnswer(req, packets, kMaxCompressedBody, zipped)) return Enqueue(zipped);
        QFLOG(qzbaselib::QZLOG_INFO,
              "answer too large to send compressed, sent plain. peer:{1}, func:{2}, "
              "packets:{3}.",
              m_peer, req.func, static_cast<unsigned long long>(packets.size()));
    }
    return Enqueue(packets);
}

// Called with m_out_lock held, which also guards m_tx_cipher. Sealing at queue time means a newly
// installed cipher applies exactly from the next queued packet. Without a cipher, or without a
// buffer, the packet is appended unchanged.
void FrontConn::SealLocked(const std::string& packet, std::string& out) {
    if (!m_tx_cipher) {
        out += packet;
        return;
    }
    // Room for the cipher's padding and length trailer.
    CIOBuffer* buf = m_shared.buffers->Allocate(static_cast<int64_t>(packet.size()) + 16);
    if (buf == nullptr) {
        out += packet;
        return;
    }
    std::memcpy(buf->GetData(), packet.data(), packet.size());
    buf->SetUsed(packet.size());
    if (!m_tx_cipher->Encrypt(buf)) {
        QFLOG(qzbaselib::QZLOG_WARN, "packet could not be enciphered, sent plain. peer:{1}.",
              m_peer);
    }
    out.append(buf->GetData(), buf->GetUsed());
    buf->Release();
}

bool FrontConn::Enqueue(const std::string& packet) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_out_lock);
        if (m_out_closing || m_closed.load()) return false;
        const size_t before = m_pending.size();
        wake = before == 0;  // the writer only waits on an empty queue
        SealLocked(packet, m_pending);
        // Grows by the sealed size, which can exceed the packet size by the cipher's padding.
        m_backlog += m_pending.size() - before;
    }
    if (wake) m_out_cv.notify_one();
    return true;
}

// All packets are sealed under one lock hold, so no push can fall between packets of the same
// answer.
bool FrontConn::Enqueue(const std::vector<std::string>& packets) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_out_lock);
        if (m_out_closing || m_closed.load()) return false;
        const size_t before = m_pending.size();
        wake = before == 0;
        for (const std::string& p : packets) SealLocked(p, m_pending);
        m_backlog += m_pending.size() - before;
    }
    if (wake) m_out_cv.notify_one();
    return true;
}

// An empty backlog always admits the chunk; otherwise a chunk larger than max_backlog would wait
// forever. With max 65536 and bytes 100000, it waits until the writer has drained everything.
bool FrontConn::WaitForRoom(size_t bytes) {
    std::unique_lock<std::mutex> guard(m_out_lock);
    const size_t max = m_shared.options.max_backlog;
    m_room_cv.wait(guard, [&] {
        return m_out_closing || m_closed.load() || m_backlog == 0 || m_backlog + bytes <= max;
    });
    return !m_out_closing && !m_closed.load();
}

FrontConn::PushResult FrontConn::QueuePush(const std::string& packet) {
    std::unique_lock<std::mutex> guard(m_out_lock);
    const size_t max = m_shared.options.max_backlog;
    // Same rule as WaitForRoom. With max 1000 and backlog 900, a 200-byte push is full, while with
    // backlog 0 any size is queued.
    auto full = [&] { return m_backlog > 0 && m_backlog + packet.size() > max; };
    if (m_out_closing || m_closed.load()) return PushResult::kClosed;
    if (full()) {
        if (m_shared.options.slow_consumer == SlowConsumer::kClose) {
            const size_t backlog = m_backlog;
            // Unlocks before Close, which takes m_out_lock itself; keeping the lock would deadlock
            // on the non-recursive mutex.
            guard.unlock();
            m_shared.counters.slow_consumer_closes++;
            QFLOG(qzbaselib::QZLOG_WARN, "slow consumer, closing. peer:{1}, backlog:{2}, max:{3}.",
                  m_peer, static_cast<unsigned long long>(backlog),
                  static_cast<unsigned long long>(max));
            Close("slow consumer");
            return PushResult::kClosed;
        }
        return PushResult::kDropped;
    }
    const size_t before = m_pending.size();
    SealLocked(packet, m_pending);
    m_backlog += m_pending.size() - before;
    guard.unlock();
    // Notifies only on the empty-to-non-empty change, because the writer waits only on an empty
    // queue.
    if (before == 0) m_out_cv.notify_one();
    return PushResult::kQueued;
}

void FrontConn::WriteLoop() {
    std::string batch;
    for (;;) {
        bool close_now = false;
        {
            std::unique_lock<std::mutex> guard(m_out_lock);
            m_out_cv.wait(
                guard, [&] { return !m_pending.empty() || m_out_closing || m_close_after_flush; });
            // Pending bytes are always sent before closing or close-after-flush takes effect.
            if (m_pending.empty()) {
                if (m_out_closing) break;
                close_now = m_close_after_flush;
            }
            // The swap takes all pending bytes and leaves m_pending empty, since batch was
            // cleared, so producers keep appending while send runs without the lock.
            batch.swap(m_pending);
        }
        if (close_now) {
            Close("closed after flush");
            break;
        }
        const char* p = batch.data();
        size_t n = batch.size();
        bool failed = false;
        while (n > 0) {
            // MSG_NOSIGNAL turns a peer-closed socket into an error return instead of SIGPIPE.
            const ssize_t w = ::send(m_fd, p, n, MSG_NOSIGNAL);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            failed = true;
            break;
        }
        {
            std::lock_guard<std::mutex> guard(m_out_lock);
            // Lowered only after the whole batch is sent or has failed, so in-flight bytes count
            // against max_backlog until then.
            m_backlog -= batch.size();
        }
        // Wakes pushes and streams waiting in WaitForRoom.
        m_room_cv.notify_all();
        batch.clear();
        if (failed) {
            Close("write failed");
            break;
        }
    }
}

}  // namespace quotefront
