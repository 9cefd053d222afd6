// QuoteFront: the quote front simulator as an object. It listens on one or
// more TCP addresses (IPv4 and IPv6), serves every client with threads of
// its own (reader, writer, streamer; see front_conn.h), and answers what the messaging client
// sends: the RSA key exchange (functions 9 and 16) with Blowfish both ways afterwards, the
// certificate exchange (functions 25 and 26) with RC4 afterwards, the TLS login (function 27) on
// TLS listeners (see front_tls.h), heartbeats (function 10), login (QE0054) against an account
// list, the quote-information query (QE0053) over a generated universe, subscriptions (the publish
// function, request types 2 and 9) with a stream of pushed quote records, and a negative code for
// any other function. Test switches compress answers, delay or withhold them, drop the connection
// or send malformed packets, silence the server, refuse or delay subscriptions, remove
// subscriptions and restart on the same port.
//
// Lifetime: Start once (Restart for a new start on the same ports), Stop
// (or destruction) ends every connection and joins every thread. All public
// members may be called from any thread, but not during Restart (which
// replaces the shared state).
//
// The answers are built with the base library's packet writer, whose
// buffers belong to the base runtime (GDataBase). Start starts the runtime
// when nobody has, and Stop then ends it again; in a process that also runs
// the messaging client, start the server after the client's initialisation
// and stop it before the client's last shut-down.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "universe.h"

namespace quotefront {

// What a fault rule does to a request it matches.
enum class Fault {
    kNone = 0,
    kWithhold,         // read the request, never answer it
    kDrop,             // close the connection instead of answering
    kZeroLength,       // send a header announcing len 0
    kOversizeLength,   // send a header announcing len 0xFFFFFFFF
    kBadCompressed,    // answer flagged compressed whose body is not zlib data
    kBadBody,          // answer whose body is not tag=value text
    kUnknownPacketId,  // answer carrying a packet id nobody asked for (and none for the request)
    kServerRequest,    // send a request packet to the client first, then answer normally
};

// A rule for the requests of one function code. "*" matches every function
// except the handshake (9, 16) and the heartbeat (10), which only rules
// naming them exactly match. delay_ms delays the answer (or the fault).
struct FaultRule {
    std::string func;
    Fault fault = Fault::kNone;
    int delay_ms = 0;
};

// Answer codes (tag 507) of subscription requests.
constexpr int64_t kCodeBadCondition =
    -2201;  // tag 220 is not a condition (text names the position)
constexpr int64_t kCodeSubscribeRefused = -2202;     // refuse switch on
constexpr int64_t kCodeUnknownSubscription = -2203;  // unsubscribe of an id not held here
constexpr int64_t kCodeBadSubscribeRequest =
    -2204;  // missing tag, wrong request type, route mismatch

// What happens to a rate-paced push that finds the connection's outbound
// backlog full.
enum class SlowConsumer { kDropPushes = 0, kClose };

// Test switches of the certificate exchange (functions 25 and 26).
enum class CertFault {
    kNone = 0,
    kWrongCert,      // step 1 carries the server certificate with a broken signature
    kShortReply,     // the step-2 reply has 3 fields instead of 7
    kUndecryptable,  // the step-1 reply is random bytes, not encrypted for the client
    kNoSeparator,    // the step-1 reply lacks ";" and the certificate
    kUnknownCipher,  // the step-2 reply names a cipher nobody knows
};
// "none", "wrong-cert", "short-reply", "undecryptable", "no-separator",
// "unknown-cipher"; false for anything else.
bool ParseCertFault(const std::string& text, CertFault& out);

struct Recording;  // replay.h

struct FrontOptions {
    // "HOST:PORT" or "[V6HOST]:PORT". A port of 0 binds a free port; later
    // listeners with port 0 reuse the port the first one got.
    std::vector<std::string> listen{"127.0.0.1:0"};
    // account -> password for QE0054.
    std::map<std::string, std::string> accounts;
    bool compress_answers = false;
    // Every tick_ms the universe's prices take one step (Universe::Advance);
    // 0 keeps them still, which tests rely on.
    int tick_ms = 0;
    int trading_date = 0;  // YYYYMMDD sent in tag 4211; 0 takes today's local date
    UniverseConfig universe;
    std::string server_version = "5.1.2.0";  // tag 209
    std::string charset = "gbk";             // tag 263
    // One log line per request (heartbeats excepted); load runs switch it
    // off. Connections, refusals and faults are always logged.
    bool log_requests = true;
    // Connections served at once; one more is accepted and closed at once
    // (each connection has a thread of its own).
    int max_connections = 512;
    // Longest request the server reads; a longer announcement closes the
    // connection.
    uint32_t max_request = 1 << 20;

    // Streaming. The publish function: requests with it and request type 2
    // subscribe, with type 9 unsubscribe.
    std::string pub_func = "100088";
    // Records per second per subscription (0: no paced stream).
    double push_rate = 0;
    // Records per push at most (a push also never carries more than 4096
    // bytes of records).
    int records_per_push = 1;
    // When above 0, every new subscription first gets this many records as
    // fast as the socket takes them (then the paced stream, if any).
    int64_t flat_out_records = 0;
    // Replay of a recording (replay.h): the universe is the recording's instruments and every
    // subscription gets the recorded records of its instruments instead of the generated
    // stream, at their recorded pace divided by replay_speed, or as fast as the socket takes
    // them with replay_flat_out.
    std::shared_ptr<const Recording> replay;
    double replay_speed = 1.0;
    bool replay_flat_out = false;
    bool compress_pushes = false;
    // Bytes the outbound queue of a connection may hold.
    size_t max_backlog = 4 << 20;
    SlowConsumer slow_consumer = SlowConsumer::kDropPushes;
    // Subscribe answers wait this long (the reader keeps answering).
    int subscribe_delay_ms = 0;
    // One line per second with pushes/s, records/s and drops while streaming.
    bool log_stream_stats = true;

    // TLS: with a certificate and key (PEM) every listener speaks TLS and
    // the client logs in with function 27. With tls_ca and
    // tls_verify_client the client must present a certificate issued by it.
    std::string tls_cert, tls_key, tls_ca;
    bool tls_verify_client = false;
    // Longest a TLS handshake of a new connection may take.
    int tls_handshake_ms = 10000;
    // Certificate exchange (functions 25, 26): the server's certificate and
    // key (PEM files, or a PKCS#12 file in server_cert with
    // server_cert_password and no key), and the CA that must have issued
    // the client certificates (none: any client certificate is taken).
    std::string server_cert, server_key, server_cert_password, cert_ca;
    // Allowed clock difference sent in the step-1 reply (0: no check), and
    // seconds added to the server time it sends.
    int cert_clock_diff = 60;
    int cert_clock_offset = 0;
    CertFault cert_fault = CertFault::kNone;
};

struct FrontStats {
    int64_t connections = 0;         // accepted
    int64_t authenticated = 0;       // finished the key exchange
    int64_t requests = 0;            // requests read after framing
    int64_t encrypted_requests = 0;  // of those, arrived with enc bit 0x01
    int64_t heartbeats = 0;
    int64_t logins_ok = 0;
    int64_t logins_refused = 0;
    int64_t queries = 0;  // QE0053 answered
    // Of those, asked without real-time quotes (tag 9020 "0"): the rows
    // carry no quote records.
    int64_t queries_without_quotes = 0;
    int64_t bad_packets = 0;  // refused: framing, decryption, parsing
    // Requests after the key exchange whose head (tag 8, field 4) did not
    // carry the session token of tag 212; logged, still answered.
    int64_t token_mismatches = 0;
    int64_t subscriptions = 0;      // accepted
    int64_t subscribe_refused = 0;  // refused: condition, switch, request
    int64_t unsubscriptions = 0;    // accepted
    int64_t unsubscribe_refused = 0;
    int64_t pushes = 0;  // data pushes queued
    int64_t pushed_records = 0;
    int64_t compressed_pushes = 0;
    int64_t removal_pushes = 0;
    int64_t dropped_pushes = 0;   // slow consumer: pushes not queued
    int64_t dropped_records = 0;  // ... and the records they held
    int64_t slow_consumer_closes = 0;
    int64_t silent_requests = 0;  // read and ignored while silent
    int64_t drops = 0;            // connections dropped by the drop switch
};

class FrontConn;

class QuoteFront {
public:
    explicit QuoteFront(FrontOptions options);
    ~QuoteFront();
    QuoteFront(const QuoteFront&) = delete;
    QuoteFront& operator=(const QuoteFront&) = delete;

    // Binds every listen address and starts serving. False (with the reason
    // in *error) when an address is malformed, cannot be bound, or the key
    // pair cannot be made; nothing is left running then.
    bool Start(std::string* error = nullptr);
    // Idempotent. A clean shutdown: every subscription gets its
    // server-removal push, queued bytes are sent (for up to two seconds),
    // then every connection closes.
    void Stop();
    bool IsRunning() const { return m_running.load(); }

    // The bound port of listener i (0 before Start).
    int Port(size_t i = 0) const;

    FrontStats Stats() const;
    int ConnectionCount() const;

    // Test switches; they apply to requests read after the call.
    void SetCompressAnswers(bool on);
    void SetFault(const FaultRule& rule);  // replaces the rule of the same func
    void ClearFaults();
    // Closes every client connection now (the server keeps listening);
    // returns how many.
    int DropAllConnections();
    // Silent: the sockets stay open, requests (heartbeats included) are read
    // and ignored, no push is sent.
    void SetSilent(bool on);
    // The connections open now go silent as with SetSilent, each until it
    // ends; later connections are served. Returns how many.
    int SilenceConnections();
    // New subscriptions get kCodeSubscribeRefused.
    void SetRefuseSubscriptions(bool on);
    void SetSubscribeDelayMs(int ms);
    void SetCompressPushes(bool on);
    // Streaming settings; the rate and the records per push apply to live
    // subscriptions too, the flat-out count to new ones.
    void SetPushRate(double records_per_second);
    void SetRecordsPerPush(int n);
    void SetFlatOutRecords(int64_t n);
    // Sends the server-removal push of every subscription of every
    // connection and forgets them; returns how many.
    int RemoveAllSubscriptions();
    int SubscriptionCount() const;
    // The subscription ids held for clients, in no particular order.
    std::vector<std::string> SubscriptionIds() const;
    // Queues a ready packet (for example from BuildOddPush) on every
    // connection, enciphered like everything else; returns how many.
    int InjectPacket(const std::string& packet);
    // An abrupt restart: every connection is dropped (no removal pushes),
    // the listeners close and open again on the same ports, with the same
    // switches. Subscription ids keep counting up. The universe is made
    // anew (same seed, same records): references from GetUniverse end here.
    // False (with the reason) when a port cannot be bound again.
    bool Restart(std::string* error = nullptr);
    // Certificate exchange switches; they apply to exchanges that begin
    // after the call and survive a restart.
    void SetCertFault(CertFault fault);
    void SetCertClock(int offset_seconds, int allowed_difference);

    // What the streams send, for tests of every layer: the instruments a
    // condition selects (universe indices) and record k of a stream over
    // them (see quote_walk.h). False with the refusal text for a condition
    // that does not parse.
    bool SelectForCondition(const std::string& condition, std::vector<size_t>& out,
                            std::string* error = nullptr) const;
    Instrument StreamInstrument(const std::vector<size_t>& sel, uint64_t k) const;
    std::string StreamRecord(const std::vector<size_t>& sel, uint64_t k) const;

    Universe& GetUniverse();
    const FrontOptions& GetOptions() const { return m_options; }

    // Internal: shared state the connections read.
    struct Shared;

private:
    void AcceptLoop();
    void TickLoop();
    void StatsLoop();
    void ReapFinished(bool all);
    // Stop's work; clean sends removal pushes and lets queues drain first.
    void StopServing(bool clean);

    FrontOptions m_options;
    std::unique_ptr<Shared> m_shared;
    std::vector<int> m_listen_fds;
    std::vector<int> m_ports;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_running{false};
    // Subscription ids count up across restarts.
    std::atomic<uint64_t> m_next_sub_id{0};
    bool m_owns_runtime = false;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Parses "HOST:PORT" / "[HOST]:PORT"; false for anything else.
bool ParseListenAddress(const std::string& text, std::string& host, int& port);

// Reads an accounts file: one "ACCOUNT PASSWORD" or "ACCOUNT:PASSWORD" per
// line, blank lines and lines starting with "#" ignored. False (with the
// line number in *error) for a line that is neither.
bool LoadAccounts(const std::string& path, std::map<std::string, std::string>& out,
                  std::string* error);
// One "ACCOUNT:PASSWORD" option value.
bool ParseAccount(const std::string& text, std::string& account, std::string& password);

}  // namespace quotefront
