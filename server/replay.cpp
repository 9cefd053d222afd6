/*
 * Reads a recorded session in one of two formats, chosen by whether the first non-empty line
 * starts with '{': JSON Lines, or CSV with a header whose first column is recvTime. Each line
 * becomes a map from field name to text, through SplitCsv or ParseJson. Lines with a non-empty
 * event field are skipped. ToInstrument turns each remaining row into an instrument and quote,
 * using RowReader, which keeps only the first error. LoadRecording keeps the first row of each
 * exchange plus code as the universe instrument. It encodes every later row for that key as a wire
 * record with its offset from the first row's receive time.
 */
#include "replay.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <unordered_map>

#include "qzcom/runtime/charset.h"

namespace quotefront {

namespace {

using Row = std::map<std::string, std::string>;

// One CSV line into its fields (quoted fields with "" for a quote); false for an open quote.
bool SplitCsv(const std::string& line, std::vector<std::string>* out) {
    // Starting with one empty field means an empty line gives one field and a trailing comma gives
    // an empty last field.
    out->assign(1, std::string());
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // For example, a,"b""c",d splits into a, b"c and d. A quote also opens a quoted run in
            // the middle of a field.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out->back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out->back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out->emplace_back();
        } else {
            out->back() += c;
        }
    }
    return !quoted;
}

// A flat JSON object of strings and numbers, as the recorder writes it.
bool ParseJson(const std::string& line, Row* row) {
    size_t i = 0;
    auto ws = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    };
    auto string_at = [&](std::string* out) {
        if (i >= line.size() || line[i] != '"') return false;
        ++i;
        out->clear();
        while (i < line.size() && line[i] != '"') {
            if (line[i] != '\\') {
                *out += line[i++];
                continue;
            }
            if (++i >= line.size()) return false;
            const char e = line[i++];
            if (e == 'u') {
                unsigned v = 0;
                if (i + 4 > line.size()) return false;
                auto r = std::from_chars(line.data() + i, line.data() + i + 4, v, 16);
                if (r.ptr != line.data() + i + 4 || v >= 0x80) return false;  // controls only
                *out += static_cast<char>(v);
                i += 4;
            } else if (e == 'n') {
                *out += '\n';
            } else if (e == 't') {
                *out += '\t';
            } else if (e == 'r') {
                *out += '\r';
            } else {
                *out += e;
            }
        }
        if (i >= line.size()) return false;
        ++i;
        return true;
    };
    ws();
    if (i >= line.size() || line[i++] != '{') return false;
    for (;;) {
        ws();
        std::string key, value;
        // Every member needs a quoted key, so an empty object {} is rejected. A repeated key
        // overwrites the earlier value.
        if (!string_at(&key)) return false;
        ws();
        if (i >= line.size() || line[i++] != ':') return false;
        ws();
        if (i < line.size() && line[i] == '"') {
            if (!string_at(&value)) return false;
        } else {
            // An unquoted value such as a number, true or null is kept as raw text up to the next
            // comma, brace or blank. A value that runs to the end of the line is rejected.
            const size_t end = line.find_first_of(",} \t", i);
            if (end == std::string::npos || end == i) return false;
            value = line.substr(i, end - i);
            i = end;
        }
        (*row)[key] = value;
        ws();
        if (i >= line.size()) return false;
        const char c = line[i++];
        if (c == '}') {
            ws();
            // Any text after the closing brace other than blanks makes the line invalid.
            return i == line.size();
        }
        if (c != ',') return false;
    }
}

// Reads typed fields from a row. On a missing or malformed field it records the first error and
// returns zero or empty, so a caller can read every field and check error() once at the end.
class RowReader {
public:
    explicit RowReader(const Row& row) : m_row(row) {}
    const std::string& error() const { return m_error; }

    const std::string* Find(const char* name) {
        auto it = m_row.find(name);
        if (it != m_row.end()) return &it->second;
        if (m_error.empty()) m_error = std::string("no ") + name;
        return nullptr;
    }
    // A price in units of 1/10000.
    int64_t Price(const char* name) {
        const std::string* v = Find(name);
        if (v == nullptr) return 0;
        char* end = nullptr;
        const double d = std::strtod(v->c_str(), &end);
        // The bound of 9e14 keeps d * 10000 within int64, so llround cannot overflow.
        if (v->empty() || *end != '\0' || !std::isfinite(d) || std::fabs(d) > 9e14) {
            Bad(name, *v);
            return 0;
        }
        // For example, "10.5" becomes 105000.
        return std::llround(d * 10000.0);
    }
    int64_t Integer(const char* name, int64_t lo, int64_t hi) {
        const std::string* v = Find(name);
        if (v == nullptr) return 0;
        int64_t n = 0;
        auto r = std::from_chars(v->data(), v->data() + v->size(), n);
        if (r.ec != std::errc() || r.ptr != v->data() + v->size() || n < lo || n > hi) {
            Bad(name, *v);
            return 0;
        }
        return n;
    }
    // A text converted to GBK, at most max bytes, without the query's separators.
    std::string Gbk(const char* name, size_t max) {
        const std::string* v = Find(name);
        if (v == nullptr) return {};
        std::string out, error;
        if (!v->empty() && qzbaselib::ConvertCharset(*v, out, "utf-8", "gbk", error) < 0) {
            Bad(name, *v);
            return {};
        }
        // A value that is too long or contains a separator is flagged as bad but still returned;
        // the flagged error is what rejects the row.
        if (out.size() > max || out.find_first_of("|\r\n") != std::string::npos) Bad(name, *v);
        return out;
    }
    void Bad(const char* name, const std::string& value) {
        if (m_error.empty()) m_error = std::string("bad ") + name + " \"" + value + "\"";
    }

private:
    const Row& m_row;
    std::string m_error;
};

// A recorded row into an instrument with its quote; false with the reason.
bool ToInstrument(const Row& row, Instrument* inst, double* recv_time, std::string* error) {
    // An option row names its contract; in a recording of both kinds a stock row has the
    // column, empty, beside its P/E ratios.
    const auto contract = row.find("contractID");
    // A row is an option when contractID is present and either filled or accompanied by no
    // peRatio1 column.
    inst->kind = contract != row.end() && (!contract->second.empty() || !row.count("peRatio1"))
                     ? kKindOption
                     : kKindStock;
    const bool option = inst->kind == kKindOption;
    Quote& q = inst->quote;
    q = Quote();
    // recvTime is checked before the RowReader because the replay offsets depend on it, and its
    // failure is reported directly.
    if (const std::string* t = row.count("recvTime") ? &row.at("recvTime") : nullptr) {
        char* end = nullptr;
        *recv_time = std::strtod(t->c_str(), &end);
        if (t->empty() || *end != '\0' || !std::isfinite(*recv_time)) {
            *error = "bad recvTime \"" + *t + "\"";
            return false;
        }
    } else {
        *error = "no recvTime";
        return false;
    }
    RowReader rd(row);
    inst->exchange = rd.Gbk("exchangeID", 2);
    inst->code = rd.Gbk("securityID", 10);
    inst->name = rd.Gbk("securityName", 20);
    const int64_t day = rd.Integer("tradingDay", 0, 99991231);
    q.pre_close = rd.Price("preClosePrice");
    q.open = rd.Price("openPrice");
    q.upper_limit = rd.Price("upperLimitPrice");
    q.lower_limit = rd.Price("lowerLimitPrice");
    q.last = rd.Price("latestPrice");
    q.turnover = rd.Price("turnover");
    q.high = rd.Price("highestPrice");
    q.low = rd.Price("lowestPrice");
    q.volume = rd.Integer("tradeQty", INT64_MIN, INT64_MAX);
    for (int n = 0; n < 5; ++n) {
        const std::string k = std::to_string(n + 1);
        q.bid[n] = rd.Price(("bidPrice" + k).c_str());
        q.bid_qty[n] =
            static_cast<int32_t>(rd.Integer(("bidQty" + k).c_str(), INT32_MIN, INT32_MAX));
        q.ask[n] = rd.Price(("askPrice" + k).c_str());
        q.ask_qty[n] =
            static_cast<int32_t>(rd.Integer(("askQty" + k).c_str(), INT32_MIN, INT32_MAX));
    }
    const std::string phase = rd.Gbk("tradingPhaseCode", sizeof q.phase);
    std::memcpy(q.phase, phase.data(), phase.size());
    if (option) {
        inst->contract = rd.Gbk("contractID", 19);
        q.strike = rd.Price("execPrice");
        q.pre_settle = rd.Price("preSettlementPrice");
        q.settlement = rd.Price("settlementPrice");
        q.open_interest = rd.Integer("openInterest", INT64_MIN, INT64_MAX);
        q.ref_price = rd.Price("auctionReferencePrice");
    } else {
        q.pe_ratio1 = rd.Price("peRatio1");
        q.pe_ratio2 = rd.Price("peRatio2");
    }
    // "HH:MM:SS.mmm" of the trading day back into YYYYMMDDHHMMSSmmm.
    if (const std::string* t = rd.Find("updateTime")) {
        int hh = 0, mm = 0, ss = 0, ms = 0;
        char tail = 0;
        // Requiring exactly 12 characters, four conversions and the three separators rejects
        // trailing text and malformed times. For example, "09:30:00.120" with its trading day
        // becomes day * 1000000000 + 93000120.
        if (t->size() != 12 ||
            std::sscanf(t->c_str(), "%2d:%2d:%2d.%3d%c", &hh, &mm, &ss, &ms, &tail) != 4 ||
            (*t)[2] != ':' || (*t)[5] != ':' || (*t)[8] != '.') {
            rd.Bad("updateTime", *t);
        }
        q.update_time = day * 1000000000LL + hh * 10000000LL + mm * 100000LL + ss * 1000LL + ms;
    }
    // A missing exchange or code is reported only when no earlier field failed, under the name
    // securityID.
    if (rd.error().empty() && (inst->exchange.empty() || inst->code.empty()))
        rd.Bad("securityID", inst->exchange + inst->code);
    if (!rd.error().empty()) {
        *error = rd.error();
        return false;
    }
    return true;
}

}  // namespace

bool LoadRecording(const std::string& path, Recording* out, std::string* error) {
    *out = Recording();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    std::vector<std::string> header;
    std::unordered_map<std::string, size_t> index;
    double first_time = 0;
    bool csv = false, first_line = true;
    size_t line_no = 0;
    // line_no also counts blank lines, so error messages point at the physical line in the file.
    while (std::getline(in, line)) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (first_line) {
            first_line = false;
            // A JSON first line is not a header, so it falls through and is read as a record.
            csv = line[0] != '{';
            if (csv) {
                if (!SplitCsv(line, &header) || header.empty() || header[0] != "recvTime") {
                    *error = path + ": neither JSON Lines nor a CSV header starting with recvTime";
                    return false;
                }
                continue;
            }
        }
        Row row;
        if (csv) {
            std::vector<std::string> fields;
            if (!SplitCsv(line, &fields) || fields.size() != header.size()) {
                *error = path + ":" + std::to_string(line_no) + ": " +
                         std::to_string(fields.size()) + " fields where the header has " +
                         std::to_string(header.size());
                return false;
            }
            for (size_t i = 0; i < fields.size(); ++i) row[header[i]] = fields[i];
        } else if (!ParseJson(line, &row)) {
            *error = path + ":" + std::to_string(line_no) + ": not a JSON object of the recorder";
            return false;
        }
        // The recorder's marker lines around a lost connection carry no record.
        if (const auto event = row.find("event"); event != row.end() && !event->second.empty())
            continue;
        Instrument inst;
        double t = 0;
        std::string why;
        if (!ToInstrument(row, &inst, &t, &why)) {
            *error = path + ":" + std::to_string(line_no) + ": " + why;
            return false;
        }
        // Only the first accepted row sets the time origin and the trading day; skipped event
        // lines do not.
        if (out->instruments.empty() && out->records.empty()) {
            first_time = t;
            out->trading_day = static_cast<int>(inst.quote.update_time / 1000000000LL);
        }
        const std::string key = inst.exchange + inst.code;
        auto it = index.find(key);
        if (it == index.end()) {
            index.emplace(key, out->instruments.size());
            out->instruments.push_back(std::move(inst));
            continue;
        }
        Instrument& known = out->instruments[it->second];
        // A key seen as both kinds is rejected, because the universe instrument fixes which fields
        // the record encoding carries.
        if (known.kind != inst.kind) {
            *error = path + ":" + std::to_string(line_no) + ": " + key +
                     " is a stock and an option in the same recording";
            return false;
        }
        // The names belong to the query's answer; the record carries the quote.
        inst.name = known.name;
        inst.contract = known.contract;
        ReplayRecord r;
        r.index = it->second;
        // For example, a first recvTime of 1000.25 and a later one of 1003.75 give an offset of
        // 3.5 seconds.
        r.offset_s = t - first_time;
        r.wire = EncodeQuoteRecord(inst);
        out->records.push_back(std::move(r));
    }
    // This is reached for a header-only CSV, or for a file whose every line is blank or an event
    // marker.
    if (out->instruments.empty()) {
        *error = path + ": no record to replay";
        return false;
    }
    return true;
}

}  // namespace quotefront
