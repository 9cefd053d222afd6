#include "md/quote_cache.h"

#include <chrono>
#include <cstring>

#include "md/quote_decoder.h"

namespace velmor {

namespace {

// Makes s hold text, writing only when it differs: a pooled record that
// held the same instrument last keeps its texts untouched.
void AssignText(std::string& s, const char* text, size_t n) {
    if (s.size() != n || std::memcmp(s.data(), text, n) != 0) s.assign(text, n);
}

bool KeyOfText(const std::string& text, QuoteKey* key) {
    return key->Assign(std::string_view(), text);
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

void QuoteCache::CopyOut(const QuoteKey& key, const Entry& entry, bmq_data_v3_t* out) {
    out->Values() = entry.values;
    const char* text = key.Text();
    AssignText(out->exchange, text, entry.exchange_length);
    AssignText(out->code, text + entry.exchange_length, key.Length() - entry.exchange_length);
    AssignText(out->shortName, entry.shortName.data(), entry.shortName.size());
    AssignText(out->contractID, entry.contractID.data(), entry.contractID.size());
}

void QuoteCache::Merge(const bmq_data_v3_t& r, bmq_data_v3_t* out) {
    QuoteKey key;
    if (!key.Assign(r.exchange, r.code)) {
        // Longer than any decoded record's texts: nothing to merge with or
        // keep, the record is its own snapshot.
        if (out != nullptr) *out = r;
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    auto [it, fresh] = m_entries.try_emplace(key);
    Entry& entry = it->second;
    if (fresh) {
        entry.exchange_length = static_cast<uint8_t>(r.exchange.size());
        entry.values = r.Values();
        entry.shortName = r.shortName;
        entry.contractID = r.contractID;
    } else {
        entry.values.flags = r.flags;
        MergeQuoteValues(entry.values, r, r.mask);
        entry.values.mask |= r.mask & kQuoteKnownMask;
    }
    if (out != nullptr) CopyOut(it->first, entry, out);
}

void QuoteCache::UpdateQuoteInfo(const quote_info_t& q) {
    QuoteKey key;
    if (!key.Assign(q.exchange, q.code)) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto [it, fresh] = m_entries.try_emplace(key);
    if (fresh) it->second.exchange_length = static_cast<uint8_t>(q.exchange.size());
    it->second.shortName = q.shortName;
    it->second.contractID = q.contractID;
}

bool QuoteCache::HasNamedEntry(const std::string& id) const {
    QuoteKey key;
    if (!KeyOfText(id, &key)) return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_entries.find(key);
    return it != m_entries.end() && !it->second.shortName.empty();
}

bool QuoteCache::Lookup(const std::string& key_text, bmq_data_v3_t* out) const {
    QuoteKey key;
    if (!KeyOfText(key_text, &key)) return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return false;
    if (out != nullptr) CopyOut(it->first, it->second, out);
    return true;
}

size_t QuoteCache::Size() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries.size();
}

int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double QuoteReceiveTimeNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return static_cast<double>(micros) * 1e-6;
}

std::shared_ptr<bmq_data_v3_t> onQuoteRecord(QuoteCache& cache, QuoteRecordPool& pool,
                                             InstrumentKind kind, const bmq_data_v3_t& r,
                                             bool stamp_receive_time) {
    // The merge copies a whole record into it: no need to clear it first.
    std::shared_ptr<bmq_data_v3_t> record = pool.GetForOverwrite();
    cache.Merge(r, record.get());
    if (stamp_receive_time) record->recvTime = QuoteReceiveTimeNow();
    record->kind = kind;
    return record;
}

}  // namespace velmor
