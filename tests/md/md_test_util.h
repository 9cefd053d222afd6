// Helpers of the market-data and account tests: a byte-level writer of quote
// records (written from the record layout, independently of the decoder), a
// Logger on a temporary directory whose text file the tests read, and GBK to
// UTF-8 conversion for comparing texts.
#pragma once

#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/api_test_util.h"
#include "log/api_logger.h"

namespace mdtest {

// One quote record as the server would write it. Values are (bit, value);
// bit 0 takes 1 byte, the quantity bits 4 bytes, every other bit 8 bytes;
// bit 38 is the 8-byte phase text (a value for bit 38 writes it as well).
// They are written in increasing bit order; an explicit mask may announce
// values that are not written.
struct WireRecord {
    std::string exchange = "SH";
    std::string code = "600000";
    uint8_t version = 1;
    uint8_t flags = 0;
    uint64_t mask = 0;  // 0: the bits of values
    uint64_t mask2 = 0;
    std::vector<std::pair<int, int64_t>> values;
    std::string phase;         // bit 38 text, 8 bytes
    int length = -1;           // length field; -1: the real length (+ pad)
    size_t pad = 0;            // zero bytes appended after the values
    int exchange_length = -1;  // L1 field; -1: exchange.size()
    int code_length = -1;      // L2 field; -1: code.size()
};

inline void PutLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline int WireSize(int bit) {
    if (bit == 0) return 1;
    if (bit >= 12 && bit <= 31 && (bit - 12) % 4 >= 2) return 4;
    return 8;
}

inline std::string Encode(const WireRecord& r) {
    std::string body;
    body.push_back(static_cast<char>(r.version));
    body.push_back(static_cast<char>(r.exchange_length >= 0 ? r.exchange_length
                                                            : static_cast<int>(r.exchange.size())));
    body += r.exchange;
    body.push_back(
        static_cast<char>(r.code_length >= 0 ? r.code_length : static_cast<int>(r.code.size())));
    body += r.code;
    body.push_back(static_cast<char>(r.flags));
    uint64_t mask = r.mask;
    if (mask == 0) {
        for (const auto& v : r.values) mask |= uint64_t{1} << v.first;
        if (!r.phase.empty()) mask |= uint64_t{1} << 38;
    }
    PutLe(body, mask, 8);
    PutLe(body, r.mask2, 8);
    // Values go out in increasing bit order; bit 38 is the phase text.
    std::vector<std::pair<int, int64_t>> values = r.values;
    if (!r.phase.empty()) values.push_back({38, 0});
    std::stable_sort(values.begin(), values.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& v : values) {
        if (v.first == 38) {
            std::string p = r.phase;
            p.resize(8, '\0');
            body += p;
        } else {
            PutLe(body, static_cast<uint64_t>(v.second), WireSize(v.first));
        }
    }
    body.append(r.pad, '\0');
    std::string out;
    const size_t real = body.size() + 2;
    PutLe(out, r.length >= 0 ? static_cast<uint64_t>(r.length) : real, 2);
    return out + body;
}

// A Logger writing into a fresh temporary directory; Text() flushes and
// returns the text file of today.
class LogCapture {
public:
    LogCapture()
        : m_dir(apitest::MakeTempDir("md_log")),
          m_logger(std::make_shared<velmor::Logger>(m_dir)) {}
    ~LogCapture() {
        m_logger.reset();
        apitest::RemoveDir(m_dir);
    }
    const std::shared_ptr<velmor::Logger>& logger() const { return m_logger; }
    std::string Text() {
        m_logger->FlushPending();
        return apitest::ReadFile(apitest::TodaysLogPath(m_dir));
    }

private:
    std::string m_dir;
    std::shared_ptr<velmor::Logger> m_logger;
};

inline std::string Utf8FromGbk(const std::string& gbk) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    std::string in = gbk;
    std::string out(in.size() * 3 + 4, '\0');
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    const size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<not GBK>";
    out.resize(out.size() - ol);
    return out;
}

}  // namespace mdtest
