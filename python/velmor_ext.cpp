// Exceptions, error constants, version, datetimes and the batch conversion of the velmor module.
#include "velmor_ext.h"

#include <datetime.h>
#include <pybind11/eval.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "VelmorMdApi/velmor_md_errors.h"
#include "VelmorMdApi/velmor_md_version.h"

namespace py = pybind11;

namespace velmor_py {
namespace {

// The exception classes and the trading time zone, created at import and kept for the process.
PyObject* g_error = nullptr;
// The exception classes below are only set by RegisterExt; until it has run they are null, so
// Raise and the RaiseFor* helpers must not be reached before module initialisation.
PyObject* g_connect_error = nullptr;
PyObject* g_login_refused = nullptr;
PyObject* g_subscription_refused = nullptr;
PyObject* g_timeout = nullptr;
PyObject* g_connect_timeout = nullptr;
PyObject* g_tz = nullptr;
// Null until the first call of Dtype, which stores a strong reference here that is never released,
// so every later array shares one dtype object.
PyObject* g_dtype = nullptr;

// RegisterExt executes this source with py::exec in a namespace whose __name__ is "velmor".
// ConnectTimeout derives from both ConnectError and Timeout, so an except clause for either one
// catches a connect timeout.
const char kErrorsPy[] = R"(
class Error(Exception):
    """A request the library refused or did not answer.

    code: the library's error code (one of the ERR_* constants, or the errorID of the
    server's answer); text: the reason, the server's own text where it gave one (decoded
    from GBK). error_id and message are the same two values under their former names.
    """

    def __init__(self, code, text):
        super().__init__(code, text)
        self.code = code
        self.text = text

    @property
    def error_id(self):
        """The same as code (the name used before code existed)."""
        return self.code

    @property
    def message(self):
        """The same as text (the name used before text existed)."""
        return self.text

    def __str__(self):
        return "[%d] %s" % (self.code, self.text)


class ConnectError(Error):
    """connect() failed: nobody answered at the address (ERR_CONNECT_FAILED) or the address
    was refused."""


class LoginRefused(Error):
    """The front refused the login (ERR_LOGIN_REFUSED); text is the front's reason."""


class SubscriptionRefused(Error):
    """A subscription or unsubscription was refused: ERR_SUBSCRIBE_REFUSED,
    ERR_INVALID_INSTRUMENT (text names the ID) or ERR_UNSUBSCRIBE_REFUSED."""


class Timeout(Error):
    """A request was not answered within its timeout (named so as not to shadow the builtin
    TimeoutError)."""


class ConnectTimeout(ConnectError, Timeout):
    """connect() did not complete within its timeout."""
)";

// Every code of velmor_md_errors.h, under its name without the VELMOR_MD_ prefix.
struct Code {
    const char* name;
    int value;
};
// RegisterExt sets each entry as a module attribute, for example velmor.ERR_NOT_SENT == -20; the
// order of the entries has no effect.
const Code kCodes[] = {
    {"OK", VELMOR_MD_OK},
    {"ERR_FAILED", VELMOR_MD_ERR_FAILED},
    {"ERR_CONNECT_FAILED", VELMOR_MD_ERR_CONNECT_FAILED},
    {"ERR_NOT_SENT", VELMOR_MD_ERR_NOT_SENT},
    {"ERR_LOGIN_REFUSED", VELMOR_MD_ERR_LOGIN_REFUSED},
    {"ERR_SUBSCRIBE_REFUSED", VELMOR_MD_ERR_SUBSCRIBE_REFUSED},
    {"ERR_INVALID_INSTRUMENT", VELMOR_MD_ERR_INVALID_INSTRUMENT},
    {"ERR_UNSUBSCRIBE_REFUSED", VELMOR_MD_ERR_UNSUBSCRIBE_REFUSED},
};

// Builds the instance by calling the class with (code, text), the arguments Error.__init__ takes,
// then makes it the pending Python error and throws error_already_set so pybind11 hands that exact
// object to the Python caller. Needs the GIL.
[[noreturn]] void Raise(PyObject* type, int code, const py::str& text) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(code, text);
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

// Reads exactly n characters and fails on any non-digit, including a sign or blank; *out is left
// untouched on failure. With n at most 3 here the value cannot overflow.
bool Digits(const char* p, int n, int* out) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

// Splits the trading day and "HH:MM:SS[.mmm]" into their parts; false when either is malformed.
struct Stamp {
    int y, mo, d, h, mi, s, ms;
};
// Example: day 20240229 with "09:30:00.500" gives 2024-02-29 09:30:00 and ms 500, because 2024 is
// a leap year; day 20230229 fails the month-length check, and "24:00:00" fails the final range
// check.
bool ParseStamp(int day, const char* text, size_t n, Stamp* t) {
    t->y = day / 10000;
    t->mo = day / 100 % 100;
    t->d = day % 100;
    if (t->y < 1900 || t->y > 9999 || t->mo < 1 || t->mo > 12 || t->d < 1) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (t->y % 4 == 0 && t->y % 100 != 0) || t->y % 400 == 0;
    if (t->d > kDays[t->mo - 1] + (t->mo == 2 && leap ? 1 : 0)) return false;
    // Bounded by n because the fixed field may fill its whole width with no terminating NUL; the
    // length check runs first, so the reads of text[2] and text[5] are in range.
    size_t len = strnlen(text, n);
    if (len != 8 && len != 12) return false;
    if (text[2] != ':' || text[5] != ':') return false;
    if (!Digits(text, 2, &t->h) || !Digits(text + 3, 2, &t->mi) || !Digits(text + 6, 2, &t->s)) {
        return false;
    }
    t->ms = 0;
    if (len == 12 && (text[8] != '.' || !Digits(text + 9, 3, &t->ms))) return false;
    return t->h < 24 && t->mi < 60 && t->s < 60;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
    // Counts years from March so that a leap day falls at the end of its year. Traced for
    // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468
    // is 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// ---- the structured array ----

enum Col {
    // The order of the enumerators is the order of the dtype fields and therefore of the bytes in
    // a row; each price level takes five consecutive slots, so kBidQty1 = kBidPrice1 + 5 leaves
    // room for bid_price1 to bid_price5.
    kKind,
    kInstrumentId,
    kExchange,
    kSecurityId,
    kName,
    kTradingDay,
    kUpdateTime,
    kLast,
    kVolume,
    kTurnover,
    kHigh,
    kLow,
    kOpen,
    kPreClose,
    kUpperLimit,
    kLowerLimit,
    kBidPrice1,
    kBidQty1 = kBidPrice1 + 5,
    kAskPrice1 = kBidQty1 + 5,
    kAskQty1 = kAskPrice1 + 5,
    kTradingPhase = kAskQty1 + 5,
    kPeRatio1,
    kPeRatio2,
    kContractId,
    kStrike,
    kPreSettlement,
    kSettlement,
    kOpenInterest,
    kAuctionReferencePrice,
    kRecvTime,
    kCols
};

struct Column {
    std::string name;
    std::string format;  // NumPy type string
    // Width in bytes; a text column of n characters takes 4*n bytes because NumPy stores "<U"
    // strings as 4-byte code points.
    size_t size;
    size_t offset;
};

// Offsets and sizes of the columns, for the writers of rows (filled with Columns()).
size_t g_off[kCols];
// PutText and PutAscii divide these sizes by 4 to get the character capacity of a text column.
size_t g_size[kCols];

// The table is built on the first call only (C++11 initialisation of a function-local static) and
// never freed. g_off and g_size are valid only after this has run, and ItemSize and Dtype both
// call it before any row is written.
std::vector<Column>& Columns() {
    static std::vector<Column>* cols = [] {
        auto* c = new std::vector<Column>(kCols);
        auto set = [&](int i, const std::string& name, const std::string& format, size_t size) {
            (*c)[i] = Column{name, format, size, 0};
        };
        // For example, text(kName, "name", 20) gives the format "<U20" and a size of 80 bytes.
        auto text = [&](int i, const char* name, size_t chars) {
            set(i, name, "<U" + std::to_string(chars), chars * 4);
        };
        text(kKind, "kind", 6);
        text(kInstrumentId, "instrument_id", 12);
        text(kExchange, "exchange", 2);
        text(kSecurityId, "security_id", 10);
        text(kName, "name", 20);
        set(kTradingDay, "trading_day", "<i4", 4);
        set(kUpdateTime, "update_time", "<M8[ms]", 8);
        // Indexed as i - kLast, so this list must stay in the enumerator order from kLast to
        // kLowerLimit; volume is the only integer column in the range.
        const char* prices[] = {"last", "volume",    "turnover",    "high",       "low",
                                "open", "pre_close", "upper_limit", "lower_limit"};
        for (int i = kLast; i <= kLowerLimit; ++i) {
            set(i, prices[i - kLast], i == kVolume ? "<i8" : "<f8", 8);
        }
        for (int l = 0; l < 5; ++l) {
            std::string n = std::to_string(l + 1);
            set(kBidPrice1 + l, "bid_price" + n, "<f8", 8);
            set(kBidQty1 + l, "bid_qty" + n, "<i8", 8);
            set(kAskPrice1 + l, "ask_price" + n, "<f8", 8);
            set(kAskQty1 + l, "ask_qty" + n, "<i8", 8);
        }
        text(kTradingPhase, "trading_phase", 8);
        set(kPeRatio1, "pe_ratio1", "<f8", 8);
        set(kPeRatio2, "pe_ratio2", "<f8", 8);
        text(kContractId, "contract_id", 19);
        set(kStrike, "strike", "<f8", 8);
        set(kPreSettlement, "pre_settlement", "<f8", 8);
        set(kSettlement, "settlement", "<f8", 8);
        set(kOpenInterest, "open_interest", "<i8", 8);
        set(kAuctionReferencePrice, "auction_reference_price", "<f8", 8);
        set(kRecvTime, "recv_time", "<f8", 8);
        // Columns are packed back to back without alignment padding. A dtype built from a list of
        // (name, format) pairs is packed the same way, and Dtype checks that the two layouts
        // agree.
        size_t at = 0;
        for (int i = 0; i < kCols; ++i) {
            Column& col = (*c)[i];
            col.offset = at;
            at += col.size;
            g_off[i] = col.offset;
            g_size[i] = col.size;
        }
        return c;
    }();
    return *cols;
}

// The byte size of one row: the offset of the last column plus its width.
size_t ItemSize() {
    const Column& last = Columns().back();
    return last.offset + last.size;
}

// The dtype, built once and checked against the offsets this file writes at.
py::object Dtype() {
    // Returns the cached dtype after the first call, so the layout checks below run only once.
    if (g_dtype != nullptr) return py::reinterpret_borrow<py::object>(g_dtype);
    py::module_ np = py::module_::import("numpy");
    py::list columns;
    for (const Column& c : Columns()) columns.append(py::make_tuple(c.name, c.format));
    py::object dt = np.attr("dtype")(columns);
    // Any difference between NumPy's layout and the offsets in g_off would make the row writers
    // write into the wrong fields, so the import fails here instead.
    if (dt.attr("itemsize").cast<size_t>() != ItemSize()) {
        throw std::runtime_error("velmor: the quote dtype has an unexpected layout");
    }
    py::dict fields = dt.attr("fields");
    for (const Column& c : Columns()) {
        // dtype.fields maps each name to a (dtype, offset) tuple, so index 1 is the byte offset
        // NumPy uses.
        if (fields[py::str(c.name)][py::int_(1)].cast<size_t>() != c.offset) {
            throw std::runtime_error("velmor: the quote dtype has an unexpected layout");
        }
    }
    // inc_ref gives the global its own reference, which keeps the dtype alive beyond the local
    // object dt.
    g_dtype = dt.inc_ref().ptr();
    return dt;
}

// memcpy because the packed offsets need not be aligned. The number of bytes written is sizeof(T),
// so callers name int32_t or int64_t where the column width differs from the width of the source
// field.
template <class T>
void Put(char* row, int col, T v) {
    std::memcpy(row + g_off[col], &v, sizeof v);
}

// Code points of a GBK text, stripped. Names, phases and contract codes repeat with every
// update of an instrument: each distinct text is decoded once into a direct-mapped table
// (a colliding text is decoded again, never mistaken). The reference is valid until the next
// call.
const std::u32string& Decoded(const char* p, size_t n) {
    // raw keeps the bytes of the cached text for an exact comparison; len fits an unsigned char
    // because it is at most 32.
    struct Slot {
        bool used = false;
        unsigned char len = 0;
        char raw[32];
        std::u32string text;
    };
    // A power of two, so h & (kSlots - 1) picks a slot from the low bits of the hash.
    constexpr size_t kSlots = 4096;
    // One table for the process; a returned reference points into it, so a later call that lands
    // in the same slot replaces the text that reference reads.
    static Slot* table = new Slot[kSlots];
    // Only the first 32 bytes, up to a NUL, take part in hashing, caching and decoding.
    size_t len = strnlen(p, std::min<size_t>(n, sizeof table->raw));
    // A 32-bit FNV-1a hash of the bytes, with the standard offset basis and prime.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
    Slot& slot = table[h & (kSlots - 1)];
    // A hit requires the same length and the same bytes, so two texts that share a slot are never
    // confused; the newer one is decoded again and evicts the older.
    if (slot.used && slot.len == len && std::memcmp(slot.raw, p, len) == 0) return slot.text;
    std::u32string out;
    bool ascii = true;
    for (size_t i = 0; i < len; ++i) ascii = ascii && static_cast<unsigned char>(p[i]) < 0x80;
    // Fast path: pure ASCII bytes become code points one for one after blanks, tabs, CR and LF are
    // trimmed at both ends; an all-blank text leaves out empty because b is npos.
    if (ascii) {
        std::string key(p, len);
        size_t b = key.find_first_not_of(" \t\r\n");
        size_t e = key.find_last_not_of(" \t\r\n");
        if (b != std::string::npos) {
            for (size_t i = b; i <= e; ++i) out.push_back(static_cast<unsigned char>(key[i]));
        }
    } else {
        // Decoded with GBK's "replace" handler, so invalid bytes become U+FFFD rather than
        // raising. Needs the GIL.
        py::str s = StrippedGbk(p, len);
        Py_ssize_t chars = PyUnicode_GetLength(s.ptr());
        for (Py_ssize_t i = 0; i < chars; ++i) out.push_back(PyUnicode_ReadChar(s.ptr(), i));
    }
    slot.used = true;
    slot.len = static_cast<unsigned char>(len);
    std::memcpy(slot.raw, p, len);
    slot.text = std::move(out);
    return slot.text;
}

// Truncates to the column width; for example a 25-character name keeps its first 20 characters. A
// shorter text leaves the zero padding of numpy.zeros, which NumPy reads as the end of the string.
void PutText(char* row, int col, const std::u32string& s) {
    size_t n = std::min(g_size[col] / 4, s.size());
    std::memcpy(row + g_off[col], s.data(), n * 4);  // the rest stays zero
}

// IDs and exchange codes are ASCII; anything else goes through the decoder.
void PutAscii(char* row, int col, const char* p, size_t n) {
    // A blank or any byte of 0x80 or above sends the whole field through Decoded, which strips it
    // and decodes GBK; otherwise each byte is widened to a 4-byte code point, up to the column
    // capacity.
    size_t chars = g_size[col] / 4;
    size_t len = strnlen(p, n);
    for (size_t i = 0; i < len; ++i) {
        if (static_cast<unsigned char>(p[i]) >= 0x80 || p[i] == ' ') {
            PutText(row, col, Decoded(p, n));
            return;
        }
    }
    for (size_t i = 0; i < len && i < chars; ++i) {
        char32_t ch = static_cast<unsigned char>(p[i]);
        std::memcpy(row + g_off[col] + i * 4, &ch, 4);
    }
}

// Passes the array size N as the bound, so a field that fills its array with no NUL is not read
// past its end.
template <size_t N>
void PutAscii(char* row, int col, const char (&a)[N]) {
    PutAscii(row, col, a, N);
}

}  // namespace

// Codes without their own class, such as ERR_FAILED (-1) and ERR_NOT_SENT (-20), or an errorID
// from the server, raise the base Error.
[[noreturn]] void RaiseForCode(int code, const py::str& text) {
    PyObject* type = g_error;
    if (code == VELMOR_MD_ERR_CONNECT_FAILED) {
        type = g_connect_error;
    } else if (code == VELMOR_MD_ERR_LOGIN_REFUSED) {
        type = g_login_refused;
    } else if (code == VELMOR_MD_ERR_SUBSCRIBE_REFUSED ||
               code == VELMOR_MD_ERR_INVALID_INSTRUMENT ||
               code == VELMOR_MD_ERR_UNSUBSCRIBE_REFUSED) {
        type = g_subscription_refused;
    }
    Raise(type, code, text);
}

[[noreturn]] void RaiseConnect(int code, const std::string& text) {
    Raise(g_connect_error, code, py::str(text));
}

// For example, RaiseTimeout(code, text, true) raises ConnectTimeout, which an except ConnectError
// clause also catches.
[[noreturn]] void RaiseTimeout(int code, const std::string& text, bool connecting) {
    Raise(connecting ? g_connect_timeout : g_timeout, code, py::str(text));
}

// Example: 20240105 with "09:30:01.250" gives datetime(2024, 1, 5, 9, 30, 1, 250000) in UTC+08:00.
// Uses PyDateTimeAPI and g_tz, so RegisterExt must have run.
py::object UpdateDateTime(int trading_day, const char* text, size_t n) {
    Stamp t;
    if (!ParseStamp(trading_day, text, n, &t)) return py::none();
    PyObject* dt = PyDateTimeAPI->DateTime_FromDateAndTime(
        t.y, t.mo, t.d, t.h, t.mi, t.s, t.ms * 1000, g_tz, PyDateTimeAPI->DateTimeType);
    if (dt == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(dt);
}

// strnlen stops at the first NUL or at n; decoding never raises for bad bytes because of
// "replace", and strip() then removes Unicode whitespace at both ends.
py::str StrippedGbk(const char* p, size_t n) {
    PyObject* u = PyUnicode_Decode(p, static_cast<Py_ssize_t>(strnlen(p, n)), "gbk", "replace");
    if (u == nullptr) throw py::error_already_set();
    py::str s = py::reinterpret_steal<py::str>(u);
    return s.attr("strip")();
}

py::object NewArray(size_t n) {
    // numpy.zeros: the texts' padding is zero, and fresh pages come zeroed already.
    return py::module_::import("numpy").attr("zeros")(n, Dtype());
}

// Checks the row size and the row range before writing, because every write below goes through raw
// pointers into the array buffer.
void FillRows(py::object& array, size_t first, const RecView* recs, size_t count) {
    py::array arr = py::reinterpret_borrow<py::array>(array);
    const size_t item = ItemSize();
    if (arr.itemsize() != static_cast<py::ssize_t>(item) ||
        first + count > static_cast<size_t>(arr.shape(0))) {
        throw std::logic_error("velmor: rows beyond the array");
    }
    char* base = static_cast<char*>(arr.mutable_data()) + first * item;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    static const std::u32string kStock = U"stock", kOption = U"option";
    for (size_t i = 0; i < count; ++i) {
        const RecView& r = recs[i];
        char* row = base + i * item;
        const MERIQStaticDataField& st = *r.st;
        const MERIQSharedDataField& sh = *r.sh;
        PutText(row, kKind, r.option ? kOption : kStock);
        PutAscii(row, kExchange, st.exchangeID);
        PutAscii(row, kSecurityId, st.securityID);
        {
            // The exchange ID followed directly by the security ID with no separator, for example
            // "SH" and "600000" give "SH600000". The buffer is the sum of both field sizes and
            // zero-filled, so the pair always fits.
            char id[sizeof st.exchangeID + sizeof st.securityID] = {};
            size_t x = strnlen(st.exchangeID, sizeof st.exchangeID);
            std::memcpy(id, st.exchangeID, x);
            std::memcpy(id + x, st.securityID, strnlen(st.securityID, sizeof st.securityID));
            PutAscii(row, kInstrumentId, id);
        }
        PutText(row, kName, Decoded(st.securityName, sizeof st.securityName));
        Put<int32_t>(row, kTradingDay, st.tradingDay);
        Stamp t;
        // INT64_MIN is NumPy's NaT for datetime64, which is what a malformed date or time leaves
        // in the row.
        int64_t ms = std::numeric_limits<int64_t>::min();  // NaT
        if (ParseStamp(st.tradingDay, sh.updateTime, sizeof sh.updateTime, &t)) {
            // The wall-clock time is in UTC+8, so 8 hours are taken off to get milliseconds since
            // the epoch in UTC, as datetime64[ms] expects. For 1970-01-02 08:00:00.000 this gives
            // ((1*24+8-8)*60+0)*60000 = 86,400,000.
            ms = ((DaysFromCivil(t.y, t.mo, t.d) * 24 + t.h - 8) * 60 + t.mi) * 60000LL +
                 t.s * 1000LL + t.ms;
        }
        Put<int64_t>(row, kUpdateTime, ms);
        Put(row, kLast, sh.latestPrice);
        Put<int64_t>(row, kVolume, sh.tradeQty);
        Put(row, kTurnover, sh.turnover);
        Put(row, kHigh, sh.highestPrice);
        Put(row, kLow, sh.lowestPrice);
        Put(row, kOpen, st.openPrice);
        Put(row, kPreClose, st.preClosePrice);
        Put(row, kUpperLimit, st.upperLimitPrice);
        Put(row, kLowerLimit, st.lowerLimitPrice);
        // The numbered fields are gathered into arrays so that the loop can write level l to the
        // column kBidPrice1 + l and the other three families.
        const double bp[5] = {sh.bidPrice1, sh.bidPrice2, sh.bidPrice3, sh.bidPrice4, sh.bidPrice5};
        const long long bq[5] = {sh.bidQty1, sh.bidQty2, sh.bidQty3, sh.bidQty4, sh.bidQty5};
        const double ap[5] = {sh.askPrice1, sh.askPrice2, sh.askPrice3, sh.askPrice4, sh.askPrice5};
        const long long aq[5] = {sh.askQty1, sh.askQty2, sh.askQty3, sh.askQty4, sh.askQty5};
        for (int l = 0; l < 5; ++l) {
            Put(row, kBidPrice1 + l, bp[l]);
            Put<int64_t>(row, kBidQty1 + l, bq[l]);
            Put(row, kAskPrice1 + l, ap[l]);
            Put<int64_t>(row, kAskQty1 + l, aq[l]);
        }
        PutText(row, kTradingPhase, Decoded(sh.tradingPhaseCode, sizeof sh.tradingPhaseCode));
        // Only options have strike, settlement, open interest and an auction reference price, and
        // only stocks have P/E ratios; the columns that do not apply to the record are set to NaN.
        if (r.option) {
            const MERIQSOPSpecificDataField& s = *r.sop;
            Put(row, kPeRatio1, nan);
            Put(row, kPeRatio2, nan);
            PutText(row, kContractId, Decoded(s.contractID, sizeof s.contractID));
            Put(row, kStrike, s.execPrice);
            Put(row, kPreSettlement, s.preSettlementPrice);
            Put(row, kSettlement, s.settlementPrice);
            Put<int64_t>(row, kOpenInterest, s.openInterest);
            Put(row, kAuctionReferencePrice, s.auctionReferencePrice);
        } else {
            Put(row, kPeRatio1, r.stock->peRatio1);
            Put(row, kPeRatio2, r.stock->peRatio2);
            for (int c : {kStrike, kPreSettlement, kSettlement, kAuctionReferencePrice}) {
                Put(row, c, nan);
            }
            // contract_id stays empty and open_interest 0
        }
        Put(row, kRecvTime, r.recv_time);
    }
}

void RegisterExt(py::module_& m) {
    // This has to run before UpdateDateTime dereferences PyDateTimeAPI.
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    py::module_ datetime = py::module_::import("datetime");
    py::object tz =
        datetime.attr("timezone")(datetime.attr("timedelta")(py::arg("hours") = 8), "UTC+08:00");
    // Held for the life of the process so UpdateDateTime can pass it without a Python lookup.
    g_tz = tz.inc_ref().ptr();
    m.attr("TRADING_TZ") = tz;

    // Without __builtins__ the executed class statements could not see Exception or super; with
    // __name__ set to "velmor", the classes report that module as theirs.
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["__name__"] = "velmor";
    py::exec(kErrorsPy, ns);
    // Each class becomes a module attribute, and the global also gets its own reference, so
    // raising keeps working even if Python code rebinds the attribute.
    auto keep = [&](const char* name) {
        py::object type = ns[name];
        m.attr(name) = type;
        return type.inc_ref().ptr();
    };
    g_error = keep("Error");
    g_connect_error = keep("ConnectError");
    g_login_refused = keep("LoginRefused");
    g_subscription_refused = keep("SubscriptionRefused");
    g_timeout = keep("Timeout");
    g_connect_timeout = keep("ConnectTimeout");

    for (const Code& c : kCodes) m.attr(c.name) = c.value;
    m.def(
        "error_text", [](int code) { return std::string(VelmorMdErrorText(code)); },
        py::arg("code"),
        "A short English text for one of the library's error codes (ERR_* constants); \"unknown "
        "error code\" for any other value.");
    m.def(
        "library_version", [] { return std::string(VelmorMdApiVersion()); },
        "The version of the loaded VelmorMdApi library (\"MAJOR.MINOR.PATCH\").");
    m.attr("HEADER_VERSION") = VELMOR_MD_API_VERSION_STRING;
    // The same (name, format) pairs that Dtype uses, so numpy.dtype(QUOTE_DTYPE_FIELDS) in Python
    // produces the layout FillRows writes.
    py::list names;
    for (const Column& c : Columns()) names.append(py::make_tuple(c.name, c.format));
    m.attr("QUOTE_DTYPE_FIELDS") = names;
}

}  // namespace velmor_py
