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
//
// An entry keeps what a snapshot is made of: the key, flags, masks, value
// fields and the two names. Kind and receive stamps belong to a delivery,
// not to the instrument: a merged copy takes them from the merged record,
// a looked-up one has them in their initial state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
    size_t Length() const { return static_cast<uint8_t>(reinterpret_cast<const char*>(words)[0]); }
    const char* Text() const { return reinterpret_cast<const char*>(words) + 1; }
    bool operator==(const QuoteKey& o) const {
        return ((words[0] ^ o.words[0]) | (words[1] ^ o.words[1]) | (words[2] ^ o.words[2]) |
                (words[3] ^ o.words[3]) | (words[4] ^ o.words[4])) == 0;
    }
};
static_assert(sizeof(QuoteKey) >= 1 + kQuoteKeyMaxLength, "a key holds its longest text");

// A hash of all of a key's words, to be reduced by its high bits.
inline uint64_t QuoteKeyHash(const QuoteKey& k) {
    const uint64_t h = (k.words[0] * 0x9E3779B97F4A7C15ULL) ^ (k.words[1] * 0xC2B2AE3D27D4EB4FULL) ^
                       (k.words[2] * 0x165667B19E3779F9ULL) ^ (k.words[3] * 0xD6E8FEB86659FD93ULL) ^
                       (k.words[4] * 0xFF51AFD7ED558CCDULL);
    return (h ^ (h >> 32)) * 0x9E3779B97F4A7C15ULL;
}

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
    // One instrument. Exchange and code are the key's text, split after
    // exchange_length characters; names holds the short name's length (4
    // bytes), the short name and the contract ID, or nothing when both are
    // empty (a stock's short name fits in the string itself).
    struct Entry {
        QuoteKey key;
        uint64_t mask = 0;
        uint64_t mask2 = 0;
        uint8_t flags = 0;
        uint8_t exchange_length = 0;
        QuoteFields fields;
        std::string names;
    };
    // Entries live in blocks that never move; the index is an open-addressed
    // table of entry numbers + 1 (0 empty), a power of two in size, at most
    // three quarters full.
    static constexpr size_t kBlockEntries = 256;

    Entry* Find(const QuoteKey& key, uint64_t hash) const;
    Entry* Insert(const QuoteKey& key, uint64_t hash, size_t exchange_length);
    Entry& At(size_t n) const { return m_blocks[n / kBlockEntries][n % kBlockEntries]; }
    void Reindex(size_t slots);
    static void SetNames(Entry& entry, const std::string& short_name,
                         const std::string& contract_id);
    static size_t ShortNameLength(const Entry& entry);
    static void CopyOut(const Entry& entry, bmq_data_v3_t* out);

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Entry[]>> m_blocks;
    size_t m_count = 0;
    std::vector<uint32_t> m_index;
    int m_shift = 64;  // 64 - log2(m_index.size())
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
