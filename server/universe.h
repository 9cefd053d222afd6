// The simulator's instrument universe: stocks and options of the two
// exchanges, generated deterministically from a seed, each with a current
// quote that Advance() moves in small random steps.
//
// Stocks carry their real code ranges (SH 600000-605999 and 688000-688999,
// SZ 000001-003999 and 300001-301999) and GBK short names; options carry
// 8-digit contract numbers above 10000000, a contract code such as
// "510050C2506M02500" and a GBK name such as "50ETF购6月2500". The first
// stock of SH is always 600000 and the first of SZ 000001.
//
// Thread-safe: queries take a shared lock, Advance an exclusive one.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quotefront {

enum InstrumentKind { kKindStock = 0, kKindOption = 1 };

// Current quote; prices and amounts in units of 1/10000.
struct Quote {
    uint32_t suspended = 0;
    int64_t pre_settle = 0;
    int64_t pre_close = 0;
    int64_t open = 0;
    int64_t last = 0;
    int64_t volume = 0;
    int64_t turnover = 0;
    int64_t upper_limit = 0;
    int64_t lower_limit = 0;
    int64_t high = 0;
    int64_t low = 0;
    int64_t open_interest = 0;
    int64_t bid[5] = {};
    int64_t ask[5] = {};
    int32_t bid_qty[5] = {};
    int32_t ask_qty[5] = {};
    int64_t ref_price = 0;
    int64_t strike = 0;
    int64_t update_time = 0;  // YYYYMMDDHHMMSSmmm
    char phase[8] = {};
    // Sent only when not zero (the generated universe leaves them zero; a replayed
    // recording carries them).
    int64_t settlement = 0;
    int64_t pe_ratio1 = 0;
    int64_t pe_ratio2 = 0;
};

struct Instrument {
    std::string exchange;  // "SH" or "SZ"
    std::string code;
    std::string name;      // GBK
    std::string contract;  // option contract code; empty for stocks
    int kind = kKindStock;
    Quote quote;
};

struct UniverseConfig {
    uint32_t seed = 20240315;
    int stocks_per_exchange = 40;
    int options_per_exchange = 12;
    int trading_date = 20240315;  // YYYYMMDD, stamped into every update time
};

// What a quote-information query selects; empty members select everything.
struct QueryFilter {
    int kind = -1;         // -1 any
    std::string exchange;  // exact, e.g. "SH"
    // (code, exchange) pairs; used when has_list is true.
    std::vector<std::pair<std::string, std::string>> list;
    bool has_list = false;
};

// Parses a list text "600000.SH;000001.SZ" (entries without "." are skipped).
std::vector<std::pair<std::string, std::string>> ParseCodeList(const std::string& text);

// The binary quote record of one instrument: u16 length, version 1,
// exchange and code with their length bytes, flags (bit 2 for options), the
// 64-bit field mask, a zero second mask, then the present fields in mask bit
// order, little-endian.
std::string EncodeQuoteRecord(const Instrument& inst);

class Universe {
public:
    explicit Universe(const UniverseConfig& config);
    // A universe of the given instruments, in that order, instead of generated ones (a
    // replayed recording); null generates as above.
    Universe(const UniverseConfig& config, const std::vector<Instrument>* items);
    Universe(const Universe&) = delete;
    Universe& operator=(const Universe&) = delete;

    // Copies of the selected instruments, in universe order.
    std::vector<Instrument> Select(const QueryFilter& filter) const;
    // Copy of the instrument "SH600000" style key; false when absent.
    bool Find(const std::string& exchange, const std::string& code, Instrument& out) const;
    size_t Size() const;
    // The instrument at universe index i as generated, before any Advance
    // (the start of every push stream); i below Size(). Never changes after
    // construction, so it needs no lock.
    const Instrument& BaseAt(size_t i) const { return m_base[i]; }
    uint32_t Seed() const { return m_config.seed; }
    // Moves every price one random step (within the limits) and advances
    // the update time; deterministic for a given seed and step count.
    void Advance();

private:
    void Build();
    void AddStocks(const std::string& exchange, int count);
    void AddOptions(const std::string& exchange, int count);
    uint32_t Next();  // the generator's next raw value

    UniverseConfig m_config;
    uint64_t m_rng_state;
    mutable std::shared_mutex m_lock;
    std::vector<Instrument> m_items;
    std::vector<Instrument> m_base;                   // m_items as built
    std::unordered_map<std::string, size_t> m_index;  // exchange + code
    std::vector<std::string> m_gbk_prefix;
    std::vector<std::string> m_gbk_suffix;
};

}  // namespace quotefront
