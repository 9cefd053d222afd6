// QuoteCache: the per-instrument snapshot of every instrument seen, keyed by
// exchange followed directly by code (SH600000). Pushed records are merged
// field by field, quote-information rows bring the names. Entries are never
// removed. Any thread; every member takes the cache mutex only around the
// lookup and the copy in or out (the key is made before) and calls nothing
// outside the cache while holding it (callers may hold a kind's subscription
// mutex, never the reverse).
//
// A key holds at most kQuoteKeyMaxLength characters: the longest exchange
// and code a record can carry. A quote-information row with a longer text
// makes no entry, and a longer text looked up matches none.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "md/bmq_data.h"
#include "md/md_layer.h"
#include "md/quote_decoder.h"
#include "md/quote_info.h"
#include "md/quote_record_pool.h"

namespace velmor {

constexpr size_t kQuoteKeyMaxLength = kQuoteMaxExchangeLength + kQuoteMaxCodeLength;

// Exchange followed by code in a fixed block: byte 0 the length, then the
// characters, zero padded, so that equality and hashing are word compares
// and a key is built without allocating.
struct QuoteKey {
    uint64_t words[5] = {};

    // False (key left empty) when the text is longer than kQuoteKeyMaxLength.
    bool Assign(std::string_view exchange, std::string_view code);
    size_t Length() const { return static_cast<uint8_t>(words[0]); }
    const char* Text() const { return reinterpret_cast<const char*>(words) + 1; }
    bool operator==(const QuoteKey& o) const {
        return ((words[0] ^ o.words[0]) | (words[1] ^ o.words[1]) | (words[2] ^ o.words[2]) |
                (words[3] ^ o.words[3]) | (words[4] ^ o.words[4])) == 0;
    }
};
static_assert(sizeof(QuoteKey) >= 1 + kQuoteKeyMaxLength, "a key holds its longest text");

struct QuoteKeyHash {
    size_t operator()(const QuoteKey& k) const {
        uint64_t h = 0;
        for (uint64_t w : k.words) {
            h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
            h ^= h >> 29;
        }
        return static_cast<size_t>(h);
    }
};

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
    // One instrument: its values and names; exchange and code are the key's
    // text, split after exchange_length characters.
    struct Entry {
        uint8_t exchange_length = 0;
        QuoteValues values;
        std::string shortName;
        std::string contractID;
    };
    using Map = std::unordered_map<QuoteKey, Entry, QuoteKeyHash>;

    static void CopyOut(const QuoteKey& key, const Entry& entry, bmq_data_v3_t* out);

    mutable std::mutex m_mutex;
    Map m_entries;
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
