// State the quote front shares with its connections: options, universe,
// the server key pair, switches and counters. Owned by QuoteFront; every
// connection holds a pointer to it for its whole life.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "front_tls.h"
#include "quote_front.h"
#include "qzcom/crypto/rsa_std.h"
#include "qzcom/packet/io_buffer.h"
#include "universe.h"

namespace quotefront {

struct QuoteFront::Shared {
    explicit Shared(const FrontOptions& options);

    const FrontOptions& options;
    Universe universe;
    int trading_date = 0;

    // The key pair every connection's key exchange uses; made once by
    // Start. Only Decrypt (thread-safe on a loaded key) is used afterwards.
    qzbaselib::CRsaStd rsa;
    std::string public_key_text;  // encoded form sent in tag 242
    std::mutex rsa_lock;          // RSA objects are not documented thread-safe
    // TLS context and certificate exchange material; made by Start.
    std::unique_ptr<FrontSecurity> security;

    // Receive buffers of the connections; owned here so that they do not
    // depend on the base runtime's allocators.
    std::unique_ptr<qzbaselib::CIOBuffer::Allocator> buffers;

    // Switches.
    std::atomic<bool> compress{false};
    std::atomic<bool> silent{false};
    std::atomic<bool> refuse_subscriptions{false};
    std::atomic<int> subscribe_delay_ms{0};
    std::atomic<bool> compress_pushes{false};
    std::atomic<double> push_rate{0};
    std::atomic<int> records_per_push{1};
    std::atomic<int64_t> flat_out_records{0};
    std::atomic<uint64_t>* next_sub_id = nullptr;  // the front's counter
    std::mutex rules_lock;
    std::map<std::string, FaultRule> rules;
    std::atomic<bool> has_rules{false};  // lets the request path skip the lock
    // The rule matching func ("*" for every function but 9, 16 and 10).
    FaultRule RuleFor(const std::string& func);

    // Stop request and the wake-up of delayed answers.
    std::atomic<bool> stopping{false};
    std::mutex stop_lock;
    std::condition_variable stop_cv;
    // Sleeps up to ms; false when the server stops meanwhile.
    bool SleepMs(int ms);

    struct Counters {
        std::atomic<int64_t> connections{0}, authenticated{0}, requests{0}, encrypted{0},
            heartbeats{0}, logins_ok{0}, logins_refused{0}, queries{0}, queries_without_quotes{0},
            bad_packets{0}, token_mismatches{0}, subscriptions{0}, subscribe_refused{0},
            unsubscriptions{0}, unsubscribe_refused{0}, pushes{0}, pushed_records{0},
            compressed_pushes{0}, removal_pushes{0}, dropped_pushes{0}, dropped_records{0},
            slow_consumer_closes{0}, silent_requests{0}, drops{0};
    } counters;
};

}  // namespace quotefront
