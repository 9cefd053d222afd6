/*
 * Builds the filter texts that subscriptions send, and the records and error answers returned for
 * them. The conditions pair a tag-898 list or a tag-599 exchange with a filter by kind on tag 719.
 * QueryQuoteList turns ids written as exchange then code into that list; the record helpers zero
 * an answer and copy bounded texts into it.
 */
#include "md/sub_conditions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velmor {

namespace {

// "无效证券代码:%s"
constexpr const char* kInvalidStockText = "\xce\xde\xd0\xa7\xd6\xa4\xc8\xaf\xb4\xfa\xc2\xeb:%s";
// "无效合约代码:%s"
constexpr const char* kInvalidOptionText = "\xce\xde\xd0\xa7\xba\xcf\xd4\xbc\xb4\xfa\xc2\xeb:%s";
// "退订失败:%s"
constexpr const char* kUnsubscribeFailedText = "\xcd\xcb\xb6\xa9\xca\xa7\xb0\xdc:%s";

template <size_t N>
void CopyText(char (&dst)[N], const char* src, size_t src_len, size_t max_chars) {
    // The length is capped by the source length, by max_chars and by the array size less one, so
    // dst is always terminated; a length of zero leaves it empty.
    const size_t n = std::min(std::min(src_len, max_chars), N - 1);
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// printf of a template with one %s into at most 1023 characters.
std::string FormatOne(const char* format, const std::string& value) {
    char text[1024];
    // snprintf cuts a longer result and still terminates it.
    std::snprintf(text, sizeof(text), format, value.c_str());
    return text;
}

}  // namespace

const char* const kNothingSubscribedText =
    "\xce\xde\xd2\xd1\xb6\xa9\xd4\xc4\xb5\xc4\xd6\xa4\xc8\xaf\xb4\xfa\xc2\xeb";
const char* const kEverythingSubscribedText =
    "\xb5\xb1\xc7\xb0\xd2\xd1\xb6\xa9\xd4\xc4\xc8\xab\xb2\xbf\xd0\xd0\xc7\xe9\xa3\xac\xb2\xbb"
    "\xd4\xca\xd0\xed\xcd\xa8\xb9\xfd\xd0\xa1\xc5\xfa\xc1\xbf\xd0\xd0\xc7\xe9\xcd\xcb\xb6\xa9"
    "\xa1\xa3";
const char* const kExchangeNotSubscribedText =
    "\xb8\xc3\xbd\xbb\xd2\xd7\xcb\xf9\xce\xb4\xb6\xa9\xd4\xc4";

const char* EverythingMarker(InstrumentKind kind) {
    // EverythingInstrument copies this one-character marker.
    return kind == InstrumentKind::kOption ? "#" : "*";
}

bool IsEverythingMarker(InstrumentKind kind, const char* id) {
    return id != nullptr && std::strcmp(id, EverythingMarker(kind)) == 0;
}

const char* KindFilter(InstrumentKind kind) {
    // A 719 value from 1000000 through 9999999 matches neither kind.
    return kind == InstrumentKind::kOption ? "getlong(719) > 9999999" : "getlong(719) < 1000000";
}

std::string ListCondition(InstrumentKind kind, const std::string& list) {
    std::string cond;
    cond.reserve(list.size() + 64);
    // For stocks and the list "600000.SH" this gives getstring(898).in('600000.SH') &&
    // getlong(719) < 1000000.
    cond.append("getstring(898).in('").append(list).append("') && ").append(KindFilter(kind));
    return cond;
}

std::string ResubscribeListCondition(InstrumentKind kind, const std::string& list) {
    // An empty list stands for every instrument of the kind, so only the kind filter remains.
    return list.empty() ? std::string(KindFilter(kind)) : ListCondition(kind, list);
}

std::string ExchangeCondition(InstrumentKind kind, const char* exchange) {
    char text[128];
    // A null exchange gives an empty quoted value; the text is cut at 127 characters.
    std::snprintf(text, sizeof(text),
                  kind == InstrumentKind::kOption
                      ? "((getstring(599) == '%s') && (getlong(719) > 9999999))"
                      : "((getstring(599) == '%s') && (getlong(719) < 1000000))",
                  exchange != nullptr ? exchange : "");
    return text;
}

std::string RemainingListCondition(const std::string& list) {
    std::string cond;
    cond.reserve(list.size() + 64);
    // Unlike ListCondition, this adds no kind filter, and the text ends in a space.
    cond.append("getstring(898).in('").append(list).append("') ");
    return cond;
}

bool IsCleanId(const char* id) {
    if (id == nullptr) return true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id); *p != 0; ++p) {
        // A null id counts as clean. A control byte, DEL or a single quote rejects the id, since a
        // quote would close the quoted list in the conditions; bytes from 0x80 up pass.
        if (*p < 0x20 || *p == 0x7f || *p == '\'') return false;
    }
    return true;
}

std::string Printable(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        // A null text gives an empty string.
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

std::string QueryQuoteList(InstrumentKind kind, char* const ids[], int count, bool* everything) {
    if (everything != nullptr) *everything = false;
    std::string list;
    if (ids == nullptr) return list;
    for (int i = 0; i < count; ++i) {
        const char* id = ids[i];
        // Null and empty ids are skipped before the marker check, so the marker counts only as the
        // array's very first entry.
        if (id == nullptr || id[0] == '\0') continue;
        if (i == 0 && IsEverythingMarker(kind, id)) {
            if (everything != nullptr) *everything = true;
            return std::string();
        }
        const size_t len = std::strlen(id);
        // An id of two characters or fewer has no code; it is skipped, like an unclean id.
        if (len <= 2 || !IsCleanId(id)) continue;
        if (!list.empty()) list.push_back(';');
        // "SH600000" becomes "600000.SH": the code after the first two characters, a dot, then
        // those two; entries are joined by ';'.
        list.append(id + 2, len - 2).push_back('.');
        list.append(id, 2);
    }
    return list;
}

void SpecificInstrument(int request_id, const std::string& id,
                        MERIQSECSpecificInstrumentField* out) {
    MERIQSECSpecificInstrumentField& r = *out;
    std::memset(static_cast<void*>(&r), 0, sizeof(r));
    r.requestID = request_id;
    // For "SH600000" the exchange gets "SH" and the security "600000", cut at 10 characters; a
    // shorter id leaves the security empty.
    CopyText(r.exchangeID, id.data(), id.size(), 2);
    if (id.size() > 2) CopyText(r.securityID, id.data() + 2, id.size() - 2, 10);
}

void EverythingInstrument(InstrumentKind kind, int request_id,
                          MERIQSECSpecificInstrumentField* out) {
    MERIQSECSpecificInstrumentField& r = *out;
    std::memset(static_cast<void*>(&r), 0, sizeof(r));
    r.requestID = request_id;
    // The exchange stays zeroed; the security holds only the marker.
    CopyText(r.securityID, EverythingMarker(kind), 1, 10);
}

void ExchangeInstrument(int request_id, const char* exchange,
                        MERIQSECSpecificInstrumentField* out) {
    MERIQSECSpecificInstrumentField& r = *out;
    std::memset(static_cast<void*>(&r), 0, sizeof(r));
    r.requestID = request_id;
    // strnlen reads at most two bytes of the exchange.
    if (exchange != nullptr) CopyText(r.exchangeID, exchange, strnlen(exchange, 2), 2);
}

void SubError(int request_id, int error_id, const std::string& text, MERIQSECRspInfoField* out) {
    MERIQSECRspInfoField& info = *out;
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    info.requestID = request_id;
    info.errorID = error_id;
    // The message is cut at 1023 characters.
    CopyText(info.errorMsg, text.data(), text.size(), 1023);
}

std::string InvalidIdText(InstrumentKind kind, const std::string& id) {
    // The template depends on the kind; the id goes in as given, and the result is cut at 1023
    // characters.
    return FormatOne(kind == InstrumentKind::kOption ? kInvalidOptionText : kInvalidStockText, id);
}

std::string UnsubscribeFailedText(const std::string& error) {
    return FormatOne(kUnsubscribeFailedText, error);
}

}  // namespace velmor
