// The payload velmor-gateway publishes for every delivered record, and its decoder.
//
// Two encodings of the same content (apps/gateway_format.md is the reference):
// - binary, version 1: "VQ", the version byte, the kind byte, the gateway's epoch, the
//   per-subject sequence and the receive time, then the record's texts (length byte + bytes,
//   GBK as the library delivers them) and numbers, little-endian;
// - JSON: one flat object with the field names of velmor-record's JSON Lines, texts in UTF-8,
//   plus "v", "kind", "epoch", "seq" and "recvTimeUs".
// Decode tells the two apart by the first byte ('{' is JSON). Header-only: the gateway, the
// example consumer, the Python module, the tests and the benchmark include it.
#ifndef VELMOR_GATEWAY_PAYLOAD_H_
#define VELMOR_GATEWAY_PAYLOAD_H_

#include <iconv.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "VelmorMdApi/velmor_md_api.h"

namespace velmor_gateway {

// Every binary payload carries this as its third byte, and Decode refuses any other value there.
// The JSON check compares "v" to the text "1" rather than to this constant.
constexpr uint8_t kPayloadVersion = 1;
// Subject appends "stock." or "option.", then the exchange, a dot and the code to this prefix, so
// exchange SH and code 600000 give velmor.md.stock.SH.600000.
constexpr char kSubjectPrefix[] = "velmor.md.";
constexpr char kStatusSubject[] = "velmor.status";

// One record with what the gateway adds to it.
struct QuoteMessage {
    // Chooses sop when true and stock when false. The accessors and both field walkers branch on
    // it, so it must be set before either walker runs; Decode sets it before filling any field.
    bool option = false;
    MERIQStockDepthMarketDataField stock = {};
    MERIQSOPDepthMarketDataField sop = {};
    uint64_t epoch = 0;   // the gateway run: its start, microseconds since 1970 UTC
    uint64_t seq = 0;     // per subject within one run, from 1
    int64_t recv_us = 0;  // when the gateway received the record, microseconds since 1970 UTC

    MERIQStaticDataField& Static() { return option ? sop.staticData : stock.staticData; }
    const MERIQStaticDataField& Static() const {
        return option ? sop.staticData : stock.staticData;
    }
    MERIQSharedDataField& Shared() { return option ? sop.sharedData : stock.sharedData; }
    const MERIQSharedDataField& Shared() const {
        return option ? sop.sharedData : stock.sharedData;
    }
};

namespace detail {

// The length stops at the first NUL, or at N when the array is full without a terminator, so the
// view never reads past the array.
template <size_t N>
inline std::string_view Text(const char (&a)[N]) {
    return std::string_view(a, strnlen(a, N));
}

// A subject token may hold letters, digits, '_' and '-' only (no '.', '*', '>', spaces).
inline bool TokenOk(std::string_view t) {
    // An empty exchange or code also fails, so Subject never builds a subject with an empty token.
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Converts between the iconv encodings named by to and from. If iconv_open fails, the input comes
// back unchanged. A byte that does not convert is replaced with '?' and the conversion goes on, so
// the result may be shorter than a full conversion but is never empty for non-empty input.
inline std::string Convert(std::string_view in, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
    // The output buffer allows four bytes per input byte plus eight, and is trimmed to what was
    // written at the end.
    std::string out(in.size() * 4 + 8, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    while (src_left > 0) {
        // Any return other than -1 means all remaining input converted. On -1, src and src_left
        // point at the byte that failed.
        if (iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
        // A full output buffer, or fewer than three free bytes, ends the loop and keeps the text
        // converted so far.
        if (errno == E2BIG || dst_left < 3) break;
        // A byte that does not convert becomes '?' and the rest goes on.
        *dst++ = '?';
        --dst_left;
        ++src;
        --src_left;
        // Resets the converter's shift state before resuming at the byte after the skipped one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    // out.size() minus the bytes still free is the number of bytes iconv and the '?' replacements
    // wrote.
    out.resize(out.size() - dst_left);
    return out;
}

// Appends the scalar's in-memory bytes unchanged. Reader::Get reads them back with the same
// memcpy, so both ends agree on a host with the same byte order.
template <typename T>
inline void Put(std::string* out, T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the hosts we build for are little-endian
    static_assert(sizeof(T) <= 8, "scalar");
    out->append(reinterpret_cast<const char*>(b), sizeof(T));
}

inline void PutText(std::string* out, std::string_view t) {
    // The length byte is the size cut to eight bits. EncodeBinary trims each text to its max (24
    // at most) before calling this, so its lengths fit.
    out->push_back(static_cast<char>(static_cast<uint8_t>(t.size())));
    out->append(t.data(), t.size());
}

// A cursor over the bytes of a binary payload. ok is never set back to true once a read runs
// short, so one check after all reads catches any shortfall. A failed Get returns a
// value-initialised T and leaves p and left where they were.
struct Reader {
    const unsigned char* p;
    size_t left;
    bool ok = true;

    template <typename T>
    T Get() {
        T v{};
        if (left < sizeof(T)) {
            ok = false;
            return v;
        }
        std::memcpy(&v, p, sizeof(T));
        p += sizeof(T);
        left -= sizeof(T);
        return v;
    }
};

// Addresses of one depth level's four members, so the five levels can be walked by index instead
// of by name.
struct Level {
    double* bid;
    long long* bid_qty;
    double* ask;
    long long* ask_qty;
};

// Fills l[0] to l[4] with the members of levels 1 to 5 of s. The pointers are valid only while s
// lives.
inline void Levels(MERIQSharedDataField& s, Level (&l)[5]) {
    l[0] = {&s.bidPrice1, &s.bidQty1, &s.askPrice1, &s.askQty1};
    l[1] = {&s.bidPrice2, &s.bidQty2, &s.askPrice2, &s.askQty2};
    l[2] = {&s.bidPrice3, &s.bidQty3, &s.askPrice3, &s.askQty3};
    l[3] = {&s.bidPrice4, &s.bidQty4, &s.askPrice4, &s.askQty4};
    l[4] = {&s.bidPrice5, &s.bidQty5, &s.askPrice5, &s.askQty5};
}

// The numeric fields of a record in payload order: name, pointer to a double or an integer.
struct NumField {
    // Exactly one of d, q and i is non-null. The encoder and decoder test them in that order and
    // write or read 8, 8 or 4 bytes for each.
    const char* name;
    double* d;
    long long* q;
    int* i;
};

// Calls f once per numeric field, in the order the binary payload stores them. The order is:
// tradingDay, four static prices, four shared prices, tradeQty, then each depth level as bid
// price, bid quantity, ask price, ask quantity. Five option fields or two stock fields come last.
// That is 35 numbers for an option and 32 for a stock. Reordering or inserting entries changes the
// binary layout that EncodeBinary writes and Decode reads.
template <typename F>
inline void ForEachNumber(QuoteMessage& m, F&& f) {
    MERIQStaticDataField& st = m.Static();
    MERIQSharedDataField& sh = m.Shared();
    f(NumField{"tradingDay", nullptr, nullptr, &st.tradingDay});
    f(NumField{"preClosePrice", &st.preClosePrice, nullptr, nullptr});
    f(NumField{"openPrice", &st.openPrice, nullptr, nullptr});
    f(NumField{"upperLimitPrice", &st.upperLimitPrice, nullptr, nullptr});
    f(NumField{"lowerLimitPrice", &st.lowerLimitPrice, nullptr, nullptr});
    f(NumField{"latestPrice", &sh.latestPrice, nullptr, nullptr});
    f(NumField{"turnover", &sh.turnover, nullptr, nullptr});
    f(NumField{"highestPrice", &sh.highestPrice, nullptr, nullptr});
    f(NumField{"lowestPrice", &sh.lowestPrice, nullptr, nullptr});
    f(NumField{"tradeQty", nullptr, &sh.tradeQty, nullptr});
    // Indexed by level, then by bid price, bid quantity, ask price and ask quantity, matching the
    // member order of Level.
    static const char* const kNames[5][4] = {
        {"bidPrice1", "bidQty1", "askPrice1", "askQty1"},
        {"bidPrice2", "bidQty2", "askPrice2", "askQty2"},
        {"bidPrice3", "bidQty3", "askPrice3", "askQty3"},
        {"bidPrice4", "bidQty4", "askPrice4", "askQty4"},
        {"bidPrice5", "bidQty5", "askPrice5", "askQty5"},
    };
    Level l[5];
    Levels(sh, l);
    for (int n = 0; n < 5; ++n) {
        f(NumField{kNames[n][0], l[n].bid, nullptr, nullptr});
        f(NumField{kNames[n][1], nullptr, l[n].bid_qty, nullptr});
        f(NumField{kNames[n][2], l[n].ask, nullptr, nullptr});
        f(NumField{kNames[n][3], nullptr, l[n].ask_qty, nullptr});
    }
    if (m.option) {
        MERIQSOPSpecificDataField& o = m.sop.specificData;
        f(NumField{"execPrice", &o.execPrice, nullptr, nullptr});
        f(NumField{"preSettlementPrice", &o.preSettlementPrice, nullptr, nullptr});
        f(NumField{"settlementPrice", &o.settlementPrice, nullptr, nullptr});
        f(NumField{"openInterest", nullptr, &o.openInterest, nullptr});
        f(NumField{"auctionReferencePrice", &o.auctionReferencePrice, nullptr, nullptr});
    } else {
        f(NumField{"peRatio1", &m.stock.specificData.peRatio1, nullptr, nullptr});
        f(NumField{"peRatio2", &m.stock.specificData.peRatio2, nullptr, nullptr});
    }
}

// The text fields in payload order: name, array, longest length, GBK (converted in JSON).
struct TextField {
    const char* name;
    char* data;
    size_t size;
    // max is the longest text either encoding carries for the field, which can be below the array
    // size. Decode rejects longer texts.
    size_t max;
    bool gbk;
};

// Calls f per text field in payload order: exchangeID, securityID, securityName, updateTime and
// tradingPhaseCode, then contractID only for options. The same walk drives encoding, decoding and
// JSON lookup by name, so all three see the same set of texts for a given kind.
template <typename F>
inline void ForEachText(QuoteMessage& m, F&& f) {
    MERIQStaticDataField& st = m.Static();
    MERIQSharedDataField& sh = m.Shared();
    f(TextField{"exchangeID", st.exchangeID, sizeof st.exchangeID, 2, false});
    f(TextField{"securityID", st.securityID, sizeof st.securityID, 10, false});
    f(TextField{"securityName", st.securityName, sizeof st.securityName, 20, true});
    f(TextField{"updateTime", sh.updateTime, sizeof sh.updateTime, 16, false});
    f(TextField{"tradingPhaseCode", sh.tradingPhaseCode, sizeof sh.tradingPhaseCode, 16, true});
    if (m.option) {
        MERIQSOPSpecificDataField& o = m.sop.specificData;
        f(TextField{"contractID", o.contractID, sizeof o.contractID, 24, true});
    }
}

inline std::string JsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A flat JSON object of strings and numbers: calls f(key, value, is_string) per member.
template <typename F>
inline bool ParseFlatJson(std::string_view in, F&& f, std::string* error) {
    size_t i = 0;
    auto ws = [&] {
        while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r'))
            ++i;
    };
    // Reads one quoted string starting at in[i] and undoes its escapes. It leaves i just past the
    // closing quote. It returns false on a missing opening or closing quote, an unknown escape or
    // input that ends early.
    auto str = [&](std::string* out) -> bool {
        if (i >= in.size() || in[i] != '"') return false;
        ++i;
        while (i < in.size() && in[i] != '"') {
            char c = in[i++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (i >= in.size()) return false;
            char e = in[i++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out->push_back(e);
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'u': {
                    if (i + 4 > in.size()) return false;
                    unsigned v = 0;
                    // The escape needs exactly four hex digits. Fewer digits or a non-hex
                    // character fails the string.
                    auto r = std::from_chars(in.data() + i, in.data() + i + 4, v, 16);
                    if (r.ptr != in.data() + i + 4) return false;
                    i += 4;
                    // Our encoder escapes control characters only; others as UTF-8 (BMP).
                    if (v < 0x80) {
                        out->push_back(static_cast<char>(v));
                    } else if (v < 0x800) {
                        out->push_back(static_cast<char>(0xC0 | (v >> 6)));
                        out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
                    } else {
                        out->push_back(static_cast<char>(0xE0 | (v >> 12)));
                        out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
                        out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
                    }
                    break;
                }
                default:
                    return false;
            }
        }
        if (i >= in.size()) return false;
        ++i;
        return true;
    };
    ws();
    if (i >= in.size() || in[i] != '{') {
        *error = "JSON payload is not an object";
        return false;
    }
    ++i;
    ws();
    // An empty object succeeds without calling f.
    if (i < in.size() && in[i] == '}') return true;
    for (;;) {
        ws();
        std::string key;
        if (!str(&key)) {
            *error = "JSON payload: bad member name";
            return false;
        }
        ws();
        if (i >= in.size() || in[i] != ':') {
            *error = "JSON payload: ':' expected after \"" + key + "\"";
            return false;
        }
        ++i;
        ws();
        std::string value;
        // A value that starts with a quote is a string. Anything else is taken as the raw
        // characters up to the next ',', '}' or space, such as 12.5, -3 or null.
        bool is_string = i < in.size() && in[i] == '"';
        if (is_string) {
            if (!str(&value)) {
                *error = "JSON payload: bad text of \"" + key + "\"";
                return false;
            }
        } else {
            while (i < in.size() && in[i] != ',' && in[i] != '}' && in[i] != ' ') value += in[i++];
            if (value.empty()) {
                *error = "JSON payload: no value for \"" + key + "\"";
                return false;
            }
        }
        // f has already written the reason into error when it returns false.
        if (!f(key, value, is_string, error)) return false;
        ws();
        if (i < in.size() && in[i] == ',') {
            ++i;
            continue;
        }
        if (i < in.size() && in[i] == '}') {
            ++i;
            ws();
            // Only whitespace may follow the closing brace. Anything else fails the whole payload
            // even after every member was accepted.
            if (i != in.size()) {
                *error = "JSON payload: bytes after the object";
                return false;
            }
            return true;
        }
        *error = "JSON payload: ',' or '}' expected";
        return false;
    }
}

}  // namespace detail

// velmor.md.<stock|option>.<exchange>.<code>; false when the exchange or code cannot be a
// subject token (such a record is not published, and counted).
inline bool Subject(const QuoteMessage& m, std::string* out) {
    const std::string_view ex = detail::Text(m.Static().exchangeID);
    const std::string_view code = detail::Text(m.Static().securityID);
    // Both tokens are checked before out is touched, so a false return leaves *out as it was.
    if (!detail::TokenOk(ex) || !detail::TokenOk(code)) return false;
    out->assign(kSubjectPrefix);
    out->append(m.option ? "option." : "stock.");
    out->append(ex);
    out->push_back('.');
    out->append(code);
    return true;
}

// Writes a 28-byte header: "VQ", version, kind, epoch, seq and receive time. Then comes each text
// as a length byte followed by its bytes, with no terminator, and then the numbers in
// ForEachNumber order. *out is cleared first, so it holds exactly one payload afterwards.
inline void EncodeBinary(const QuoteMessage& in, std::string* out) {
    QuoteMessage& m = const_cast<QuoteMessage&>(in);  // the walkers only read here
    out->clear();
    out->reserve(340);
    out->append("VQ", 2);
    out->push_back(static_cast<char>(kPayloadVersion));
    // The kind byte is 1 for an option and 0 for a stock. Decode refuses any value above 1.
    out->push_back(static_cast<char>(m.option ? 1 : 0));
    detail::Put<uint64_t>(out, m.epoch);
    detail::Put<uint64_t>(out, m.seq);
    detail::Put<int64_t>(out, m.recv_us);
    detail::ForEachText(m, [&](const detail::TextField& t) {
        // Each text is cut first at its NUL or array end, then at max. For example, securityID
        // never puts more than 10 bytes on the wire, whatever the array holds.
        detail::PutText(out, std::string_view(t.data, strnlen(t.data, t.size)).substr(0, t.max));
    });
    detail::ForEachNumber(m, [&](const detail::NumField& f) {
        if (f.d != nullptr) detail::Put<double>(out, *f.d);
        if (f.q != nullptr) detail::Put<int64_t>(out, *f.q);
        if (f.i != nullptr) detail::Put<int32_t>(out, *f.i);
    });
}

// Writes the header members first, then the texts, then the numbers, in walker order. Decode looks
// members up by name, so the order it relies on is only that of the walkers, not of the object.
inline void EncodeJson(const QuoteMessage& in, std::string* out) {
    QuoteMessage& m = const_cast<QuoteMessage&>(in);
    out->clear();
    out->reserve(900);
    *out += "{\"v\":1,\"kind\":";
    *out += m.option ? "\"option\"" : "\"stock\"";
    *out += ",\"epoch\":" + std::to_string(m.epoch) + ",\"seq\":" + std::to_string(m.seq) +
            ",\"recvTimeUs\":" + std::to_string(m.recv_us);
    detail::ForEachText(m, [&](const detail::TextField& t) {
        std::string_view raw(t.data, strnlen(t.data, t.size));
        *out += ",\"";
        *out += t.name;
        *out += "\":";
        *out += detail::JsonString(t.gbk ? detail::Convert(raw, "UTF-8", "GBK") : std::string(raw));
    });
    char buf[40];
    detail::ForEachNumber(m, [&](const detail::NumField& f) {
        char* end = buf;
        if (f.d != nullptr) {
            // Shortest text that reads back as the same double; non-finite values as null.
            end = std::isfinite(*f.d) ? std::to_chars(buf, buf + sizeof buf, *f.d).ptr
                                      : std::strcpy(buf, "null") + 4;
        } else if (f.q != nullptr) {
            // Integers are written in plain decimal with no exponent, which the decoder's
            // from_chars reads back exactly.
            end = std::to_chars(buf, buf + sizeof buf, *f.q).ptr;
        } else {
            end = std::to_chars(buf, buf + sizeof buf, *f.i).ptr;
        }
        *out += ",\"";
        *out += f.name;
        *out += "\":";
        // Appends only the characters to_chars or strcpy produced, from buf up to end.
        out->append(buf, end);
    });
    *out += "}";
}

// Binary or JSON payload into *out; false with the reason for anything that is not a payload
// this version understands.
inline bool Decode(const void* data, size_t size, QuoteMessage* out, std::string* error) {
    *out = QuoteMessage();
    const char* c = static_cast<const char*>(data);
    // A '{' as the very first byte selects JSON, so leading whitespace is not accepted. Anything
    // else, including empty input, goes to the binary checks below.
    if (size > 0 && c[0] == '{') {
        std::string_view in(c, size);
        // First pass: the kind decides the record's layout.
        bool have_kind = false, have_version = false;
        std::string dummy_error;
        // The result and message of this pass are ignored. It only looks for "v" and "kind", and
        // the second pass reports any syntax error in the body.
        detail::ParseFlatJson(
            in,
            [&](const std::string& k, const std::string& v, bool is_string, std::string*) {
                if (k == "kind" && is_string) {
                    // Must be known before the second pass, because the walkers there pick option
                    // or stock fields from it.
                    out->option = v == "option";
                    have_kind = v == "option" || v == "stock";
                }
                // The value is compared as text, so 1 and "1" both pass while 1.0 does not.
                if (k == "v") have_version = v == "1";
                return true;
            },
            &dummy_error);
        if (!have_version) {
            *error = "JSON payload without \"v\":1";
            return false;
        }
        if (!have_kind) {
            *error = "JSON payload without \"kind\" stock or option";
            return false;
        }
        return detail::ParseFlatJson(
            in,
            [&](const std::string& k, const std::string& v, bool is_string, std::string* err) {
                // Parses v into *dst and rejects quoted values. For doubles, null gives NaN,
                // matching the encoder's output for non-finite values. Otherwise strtod must
                // consume the whole text. Integers use from_chars, which fails on overflow, on a
                // minus sign for unsigned fields such as seq, and on trailing characters.
                auto number = [&](auto* dst) {
                    using T = std::remove_pointer_t<decltype(dst)>;
                    if (is_string) return false;
                    if constexpr (std::is_same_v<T, double>) {
                        if (v == "null") {
                            *dst = std::nan("");
                            return true;
                        }
                        char* end = nullptr;
                        *dst = std::strtod(v.c_str(), &end);
                        return end == v.c_str() + v.size();
                    } else {
                        auto r = std::from_chars(v.data(), v.data() + v.size(), *dst);
                        return r.ec == std::errc() && r.ptr == v.data() + v.size();
                    }
                };
                bool ok = true, known = false;
                // The comma operator marks the key as known and then records whether its value
                // parsed.
                if (k == "epoch") known = true, ok = number(&out->epoch);
                if (k == "seq") known = true, ok = number(&out->seq);
                if (k == "recvTimeUs") known = true, ok = number(&out->recv_us);
                if (k == "v" || k == "kind") known = true;
                // Header keys are already known and skip this lookup. Otherwise the first text
                // field with this name takes the value, and known stops the rest of the walk.
                detail::ForEachText(*out, [&](const detail::TextField& t) {
                    if (known || k != t.name) return;
                    known = true;
                    // The length is checked after converting back to GBK, because that is what the
                    // array stores. A text of exactly the array size is stored without a
                    // terminator, which strnlen-based readers handle.
                    const std::string text = t.gbk ? detail::Convert(v, "GBK", "UTF-8") : v;
                    ok = is_string && text.size() <= t.max && text.size() <= t.size;
                    if (ok) std::memcpy(t.data, text.data(), text.size());
                });
                detail::ForEachNumber(*out, [&](const detail::NumField& f) {
                    if (known || k != f.name) return;
                    known = true;
                    // Picks the parser for whichever pointer the field carries: double, then long
                    // long, then int.
                    ok = f.d ? number(f.d) : f.q ? number(f.q) : number(f.i);
                });
                // Members this version does not know are skipped (later additions).
                if (!ok) *err = "JSON payload: bad value of \"" + k + "\"";
                return ok;
            },
            error);
    }
    // 28 bytes is the fixed header, so anything shorter cannot be a binary payload.
    if (size < 28 || c[0] != 'V' || c[1] != 'Q') {
        *error = "not a quote payload (no \"VQ\" and not JSON)";
        return false;
    }
    const uint8_t version = static_cast<uint8_t>(c[2]);
    if (version != kPayloadVersion) {
        *error = "quote payload version " + std::to_string(version) + " is not known here";
        return false;
    }
    const uint8_t kind = static_cast<uint8_t>(c[3]);
    if (kind > 1) {
        *error = "quote payload kind " + std::to_string(kind) + " is neither stock nor option";
        return false;
    }
    out->option = kind == 1;
    // Reading starts after the four fixed bytes "VQ", version and kind.
    detail::Reader r{reinterpret_cast<const unsigned char*>(c) + 4, size - 4};
    out->epoch = r.Get<uint64_t>();
    out->seq = r.Get<uint64_t>();
    out->recv_us = r.Get<int64_t>();
    // After the first failure the remaining texts are left as the reset made them, empty.
    detail::ForEachText(*out, [&](const detail::TextField& t) {
        if (!r.ok) return;
        std::memset(t.data, 0, t.size);
        const uint8_t n = r.Get<uint8_t>();
        if (!r.ok) return;
        // A length above the field's max or array size, or beyond the remaining bytes, fails the
        // payload. For example, an exchangeID length byte of 3 is refused because its max is 2.
        if (n > t.max || n > t.size || n > r.left) {
            r.ok = false;
            return;
        }
        std::memcpy(t.data, r.p, n);
        r.p += n;
        r.left -= n;
    });
    // Numbers are still read after a text failure, but the check below then rejects the payload.
    detail::ForEachNumber(*out, [&](const detail::NumField& f) {
        if (f.d != nullptr) *f.d = r.Get<double>();
        if (f.q != nullptr) *f.q = r.Get<int64_t>();
        if (f.i != nullptr) *f.i = r.Get<int32_t>();
    });
    // The single check catches a short header, a text that is too long or cut off, and missing
    // numbers.
    if (!r.ok) {
        *error = "quote payload is cut short or a text is too long";
        return false;
    }
    // Bytes after the known fields belong to later additions of this version: ignored.
    return true;
}

}  // namespace velmor_gateway

#endif  // VELMOR_GATEWAY_PAYLOAD_H_
