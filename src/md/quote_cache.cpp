#include "md/quote_cache.h"

#include <chrono>

#include "md/quote_decoder.h"

namespace velmor {

void QuoteCache::Merge(const bmq_data_v3_t& r, bmq_data_v3_t* out) {
    std::string key;
    key.reserve(r.exchange.size() + r.code.size());
    key.append(r.exchange).append(r.code);
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        m_entries.emplace(std::move(key), r);
        if (out != nullptr) *out = r;
        return;
    }
    bmq_data_v3_t& entry = it->second;
    entry.flags = r.flags;
    const uint64_t present = r.mask & kQuoteKnownMask;
    for (int bit = 0; bit < kQuoteValueFields; ++bit) {
        if ((present >> bit) & 1) CopyQuoteValue(entry, r, bit);
    }
    entry.mask |= present;
    if (out != nullptr) *out = entry;
}

void QuoteCache::UpdateQuoteInfo(const quote_info_t& q) {
    const std::string key = q.exchange + q.code;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        bmq_data_v3_t fresh;
        fresh.exchange = q.exchange;
        fresh.code = q.code;
        fresh.shortName = q.shortName;
        fresh.contractID = q.contractID;
        m_entries.emplace(key, std::move(fresh));
        return;
    }
    it->second.shortName = q.shortName;
    it->second.contractID = q.contractID;
}

bool QuoteCache::HasNamedEntry(const std::string& id) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_entries.find(id);
    return it != m_entries.end() && !it->second.shortName.empty();
}

bool QuoteCache::Lookup(const std::string& key, bmq_data_v3_t* out) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return false;
    if (out != nullptr) *out = it->second;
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
