// QuoteCache: the per-instrument snapshot of every instrument seen, keyed by
// exchange followed directly by code (SH600000). Pushed records are merged
// field by field, quote-information rows bring the names. Entries are never
// removed. Any thread; every member takes the cache mutex for its whole
// work and calls nothing outside the cache while holding it (callers may
// hold a kind's subscription mutex, never the reverse).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "md/bmq_data.h"
#include "md/md_layer.h"
#include "md/quote_info.h"
#include "md/quote_record_pool.h"

namespace velmor {

class QuoteCache {
public:
    QuoteCache() = default;
    QuoteCache(const QuoteCache&) = delete;
    QuoteCache& operator=(const QuoteCache&) = delete;

    // Merges r into the entry of its instrument (a new entry is a copy of r)
    // and copies the merged snapshot into out, all under the cache mutex, so
    // out is a consistent snapshot. Merge: the entry's flags become r's; each
    // value whose bit is set in r.mask is copied and its bit set in the
    // entry's mask; the others keep the entry's values.
    void Merge(const bmq_data_v3_t& r, bmq_data_v3_t* out);

    // A quote-information row: a new entry holds the four texts only;
    // an existing one gets q's short name and contract ID.
    void UpdateQuoteInfo(const quote_info_t& q);

    // True when the cache has an entry under exactly id whose short name is
    // not empty (an instrument the application may subscribe).
    bool HasNamedEntry(const std::string& id) const;

    // Copies the entry of key into out; false when there is none.
    bool Lookup(const std::string& key, bmq_data_v3_t* out) const;
    size_t Size() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, bmq_data_v3_t> m_entries;
};

// The per-record step of every decoded record (push items and snapshot
// items): takes a record from pool, merges r into cache and fills the pooled
// record with the merged snapshot; with stamp_receive_time recvTime becomes
// the system clock in seconds since 1970 (microsecond resolution); kind is
// set last. The caller queues the record to "market_data_proc" or delivers it
// at once; the record goes back to the pool with its last reference.
std::shared_ptr<bmq_data_v3_t> onQuoteRecord(QuoteCache& cache, QuoteRecordPool& pool,
                                             InstrumentKind kind, const bmq_data_v3_t& r,
                                             bool stamp_receive_time);

// The system clock as seconds since 1970 UTC with microseconds.
// The monotonic clock in nanoseconds (receipt to callback latency).
int64_t MonotonicNs();
double QuoteReceiveTimeNow();

}  // namespace velmor
