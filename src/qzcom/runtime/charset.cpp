// Charset conversion between "gbk", "utf-8" and "utf-16" (little-endian code
// units stored as bytes) with iconv.
#include "charset.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "qz_exception.h"

namespace qzbaselib {

namespace {

std::string Lower(const std::string& s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// iconv's name of one of our charset names; null for any other.
const char* IconvName(const std::string& lower) {
    if (lower == "gbk") return "GBK";
    if (lower == "utf-8") return "UTF-8";
    if (lower == "utf-16") return "UTF-16LE";
    return nullptr;
}

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (Valid()) iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// Converts the whole input or fails with errno's text: an invalid sequence
// (EILSEQ), a sequence cut off at the end of the input (EINVAL) or a
// character the target charset cannot express (EILSEQ) fails the whole call,
// so no text is ever returned with characters silently dropped.
int Convert(const char* to, const char* from, const std::string& input, std::string& output,
            std::string& error) {
    IconvHandle cd(to, from);
    if (!cd.Valid()) {
        error = SystemErrorText(errno);
        return -1;
    }
    std::string result(input.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(input.data());
    size_t in_left = input.size();
    size_t produced = 0;
    for (;;) {
        char* out = result.data() + produced;
        size_t out_left = result.size() - produced;
        // The three charsets are stateless: no shift state to flush at the end.
        const size_t rc = iconv(cd.Get(), &in, &in_left, &out, &out_left);
        produced = result.size() - out_left;
        if (rc != static_cast<size_t>(-1)) break;  // all input converted
        if (errno == E2BIG) {
            result.resize(result.size() * 2);
            continue;
        }
        error = SystemErrorText(errno);
        return -1;
    }
    if (produced > static_cast<size_t>(INT_MAX)) {
        error = SystemErrorText(EOVERFLOW);
        return -1;
    }
    result.resize(produced);
    output.swap(result);
    return static_cast<int>(output.size());
}

}  // namespace

int ConvertCharset(const std::string& input, std::string& output, const std::string& from,
                   const std::string& to, std::string& error) {
    const std::string lfrom = Lower(from);
    const std::string lto = Lower(to);
    if (lfrom == lto) {
        output = input;
        return static_cast<int>(output.size());
    }
    const char* ifrom = IconvName(lfrom);
    const char* ito = IconvName(lto);
    if (ifrom == nullptr || ito == nullptr) {
        error = "unsupport convert from " + from + " to " + to;
        return -1;
    }
    if (input.empty()) {
        output.clear();
        return 0;
    }
    if (lfrom == "utf-16" && input.size() % 2 != 0) {
        // Half a code unit cannot be read at all.
        error = SystemErrorText(EINVAL);
        return -1;
    }
    return Convert(ito, ifrom, input, output, error);
}

}  // namespace qzbaselib
