/*
 * Keeps one snapshot per instrument in a hash table of fixed-block keys. Entries sit in blocks of
 * 256 that never move, reached through an open-addressed index of entry numbers. Merge and
 * UpdateQuoteInfo find or insert an entry under the mutex and write into it. CopyOut rebuilds a
 * record's texts and values from an entry. onQuoteRecord chains a pooled record, Merge and the
 * delivery stamps into the record handed to consumers.
 */
#include "md/quote_cache.h"

#include <bit>
#include <chrono>
#include <cstring>

#include "md/quote_decoder.h"

namespace velmor {

namespace {

// Makes s hold text, writing only when it differs: a pooled record that
// held the same instrument last keeps its texts untouched.
void AssignText(std::string& s, const char* text, size_t n) {
    if (s.size() != n || (n > 0 && std::memcmp(s.data(), text, n) != 0)) s.assign(text, n);
}

}  // namespace

bool QuoteKey::Assign(std::string_view exchange, std::string_view code) {
    *this = QuoteKey();
    const size_t n = exchange.size() + code.size();
    if (n > kQuoteKeyMaxLength) return false;
    char* const text = reinterpret_cast<char*>(words);
    text[0] = static_cast<char>(n);
    if (!exchange.empty()) std::memcpy(text + 1, exchange.data(), exchange.size());
    if (!code.empty()) std::memcpy(text + 1 + exchange.size(), code.data(), code.size());
    return true;
}

QuoteCache::Entry* QuoteCache::Find(const QuoteKey& key, uint64_t hash) const {
    if (m_index.empty()) return nullptr;
    const size_t last = m_index.size() - 1;
    // The search ends because the index is at most three quarters full, so an empty slot (0) is
    // always reached.
    for (size_t i = static_cast<size_t>(hash >> m_shift);; i = (i + 1) & last) {
        const uint32_t n = m_index[i];
        if (n == 0) return nullptr;
        Entry& e = At(n - 1);
        if (e.key == key) return &e;
    }
}

void QuoteCache::Reindex(size_t slots) {
    m_index.assign(slots, 0);
    // countr_zero of a power of two is its log2: 64 slots give shift 58, so hash >> 58 falls in
    // 0..63.
    m_shift = 64 - std::countr_zero(slots);
    const size_t last = slots - 1;
    for (size_t n = 0; n < m_count; ++n) {
        size_t i = static_cast<size_t>(QuoteKeyHash(At(n).key) >> m_shift);
        while (m_index[i] != 0) i = (i + 1) & last;
        m_index[i] = static_cast<uint32_t>(n + 1);
    }
}

QuoteCache::Entry* QuoteCache::Insert(const QuoteKey& key, uint64_t hash, size_t exchange_length) {
    // The index grows before the new entry is counted. The first insert makes 64 slots. The 49th
    // entry doubles the table, since (48 + 1) * 4 = 196 > 192.
    if ((m_count + 1) * 4 > m_index.size() * 3) Reindex(m_index.empty() ? 64 : m_index.size() * 2);
    // A block is added each time the count reaches a multiple of kBlockEntries, so At(m_count)
    // below exists.
    if (m_count % kBlockEntries == 0) m_blocks.push_back(std::make_unique<Entry[]>(kBlockEntries));
    Entry& e = At(m_count);
    e.key = key;
    e.exchange_length = static_cast<uint8_t>(exchange_length);
    ++m_count;
    const size_t last = m_index.size() - 1;
    size_t i = static_cast<size_t>(hash >> m_shift);
    while (m_index[i] != 0) i = (i + 1) & last;
    // m_count, already incremented, is the entry's number + 1, which keeps 0 meaning an empty
    // slot.
    m_index[i] = static_cast<uint32_t>(m_count);
    return &e;
}

void QuoteCache::SetNames(Entry& entry, const std::string& short_name,
                          const std::string& contract_id) {
    if (short_name.empty() && contract_id.empty()) {
        entry.names.clear();
        return;
    }
    // Short name "ABC" with contract ID "10000001" gives 4 + 3 + 8 = 15 bytes, the first 4 holding
    // 3.
    const uint32_t n = static_cast<uint32_t>(short_name.size());
    entry.names.resize(sizeof n + short_name.size() + contract_id.size());
    char* p = entry.names.data();
    std::memcpy(p, &n, sizeof n);
    if (n > 0) std::memcpy(p + sizeof n, short_name.data(), short_name.size());
    if (!contract_id.empty()) {
        std::memcpy(p + sizeof n + short_name.size(), contract_id.data(), contract_id.size());
    }
}

size_t QuoteCache::ShortNameLength(const Entry& entry) {
    uint32_t n = 0;
    if (!entry.names.empty()) std::memcpy(&n, entry.names.data(), sizeof n);
    return n;
}

void QuoteCache::CopyOut(const Entry& entry, bmq_data_v3_t* out) {
    CopyQuoteFields(out->Fields(), entry.fields);
    out->flags = entry.flags;
    out->mask = entry.mask;
    out->mask2 = entry.mask2;
    const char* text = entry.key.Text();
    AssignText(out->exchange, text, entry.exchange_length);
    AssignText(out->code, text + entry.exchange_length, entry.key.Length() - entry.exchange_length);
    const size_t n = ShortNameLength(entry);
    // For the 15-byte example, all is 11 and n is 3, so the contract ID is the 8 characters after
    // the short name. An entry with no names gives 0 for both.
    const size_t all = entry.names.empty() ? 0 : entry.names.size() - sizeof(uint32_t);
    const char* names = entry.names.data() + (entry.names.empty() ? 0 : sizeof(uint32_t));
    AssignText(out->shortName, names, n);
    AssignText(out->contractID, names + n, all - n);
}

void QuoteCache::Merge(const bmq_data_v3_t& r, bmq_data_v3_t* out) {
    QuoteKey key;
    if (!key.Assign(r.exchange, r.code)) {
        // Longer than any decoded record's texts: nothing to merge with or
        // keep, the record is its own snapshot.
        if (out != nullptr) *out = r;
        return;
    }
    const uint64_t hash = QuoteKeyHash(key);
    // These three are set outside the mutex and CopyOut writes every other member. Together they
    // fill all of out, so a pooled record need not be cleared.
    if (out != nullptr) {
        out->kind = r.kind;
        out->recvTime = r.recvTime;
        out->recvMonoNs = r.recvMonoNs;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry* entry = Find(key, hash);
    if (entry == nullptr) {
        entry = Insert(key, hash, r.exchange.size());
        CopyQuoteFields(entry->fields, r.Fields());
        entry->mask = r.mask;
        entry->mask2 = r.mask2;
        SetNames(*entry, r.shortName, r.contractID);
    } else {
        // Only bits of kQuoteKnownMask are added to an existing entry's mask, while a new entry
        // takes r.mask as it is.
        MergeQuoteValues(entry->fields, r, r.mask);
        entry->mask |= r.mask & kQuoteKnownMask;
    }
    entry->flags = r.flags;
    if (out != nullptr) CopyOut(*entry, out);
}

void QuoteCache::UpdateQuoteInfo(const quote_info_t& q) {
    QuoteKey key;
    if (!key.Assign(q.exchange, q.code)) return;
    const uint64_t hash = QuoteKeyHash(key);
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry* entry = Find(key, hash);
    if (entry == nullptr) entry = Insert(key, hash, q.exchange.size());
    // A new entry made here keeps zero values and masks until a record is merged into it.
    SetNames(*entry, q.shortName, q.contractID);
}

bool QuoteCache::HasNamedEntry(const std::string& id) const {
    QuoteKey key;
    if (!key.Assign(std::string_view(), id)) return false;
    const uint64_t hash = QuoteKeyHash(key);
    std::lock_guard<std::mutex> guard(m_mutex);
    const Entry* entry = Find(key, hash);
    // An entry whose records carried no short name does not count until a quote-information row
    // gives it one.
    return entry != nullptr && ShortNameLength(*entry) > 0;
}

bool QuoteCache::Lookup(const std::string& key_text, bmq_data_v3_t* out) const {
    QuoteKey key;
    if (!key.Assign(std::string_view(), key_text)) return false;
    const uint64_t hash = QuoteKeyHash(key);
    std::lock_guard<std::mutex> guard(m_mutex);
    const Entry* entry = Find(key, hash);
    if (entry == nullptr) return false;
    if (out != nullptr) {
        out->kind = InstrumentKind::kNone;
        out->recvTime = 0;
        out->recvMonoNs = 0;
        CopyOut(*entry, out);
    }
    return true;
}

size_t QuoteCache::Size() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_count;
}

int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double QuoteReceiveTimeNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Whole microseconds become seconds: 2500003 µs gives 2.500003.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return static_cast<double>(micros) * 1e-6;
}

std::shared_ptr<bmq_data_v3_t> onQuoteRecord(QuoteCache& cache, QuoteRecordPool& pool,
                                             InstrumentKind kind, const bmq_data_v3_t& r,
                                             bool stamp_receive_time) {
    // The merge copies a whole record into it: no need to clear it first.
    std::shared_ptr<bmq_data_v3_t> record = pool.GetForOverwrite();
    cache.Merge(r, record.get());
    // The stamp and then kind overwrite what Merge copied from r, so the caller's kind always
    // wins.
    if (stamp_receive_time) record->recvTime = QuoteReceiveTimeNow();
    record->kind = kind;
    return record;
}

}  // namespace velmor
