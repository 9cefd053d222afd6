/*
 * Holds the module's texts as UTF-8 literals, in the same order as the GbkText enumerators. The
 * first GetGbkText call converts the whole table to GBK. Every later call returns a reference into
 * that static table, so the order of kUtf8 must track the enum.
 */
#include "gbk_text.h"

#include <array>

#include "../runtime/charset.h"

namespace qzbaselib {

namespace {

// Indexed by GbkText; the readable UTF-8 originals.
constexpr std::array<const char*, static_cast<size_t>(GbkText::kCount)> kUtf8 = {
    "通用加密算法",
    "证书未到使用开始期,证书有效期从%s到%s. filename:%s.",
    "证书已经过期,证书有效期到%s. filename:%s.",
    "证书有效期不足45天,将在%s过期!请及时更换证书! filename:%s.",
    "读取证书文件失败.(%s)(%s)",
    "读取证书文件p12信息失败(%s)",
    "读取证书文件失败.分析错误(%s)",
    "读取证书文件失.分析证书信息失败(%s)",
    "分析证书信息失败(%s)(%s)",
    "读取证书文件p12信息失败(%s)(%s)",
    "读取证书文件失败.分析错误(%s)(%s)",
    "读取证书文件失败.分析证书信息失败(%s)(%s)",
    "读取证书文件失败.证书与私钥不匹配(%s)(%s)",
    "读取证书key文件失败(%s)(%s)",
    "读取证书信息失败!",
    "读取证书失败.%s",
    "证书信息转换失败.(%s)",
    "签名失败.证书未空",
    "签名失败,证书算法信息为空",
    "签名失败,无法获取摘要算法",
    "签名失败,无法获取摘要算法详细的id",
    "签名失败,无法获取rsa私钥",
    "签名失败,算法不支持:",
    "sha1签名失败",
    "sha256签名失败",
    "加密数据失败.无法读取RSA信息.%s",
    "公钥加密数据失败.%s",
    "加密数据失败(无法读取RSA信息), %s",
    "加密数据失败(rsa key len invalid), key_len:%i",
    "加密数据失败(data len invalid), len:%i",
    "私钥解密数据失败.长度不足.len:%i, all:%i.",
    "私钥解密数据失败.%s",
};

// On any conversion failure the UTF-8 text is kept, so a message is never
// lost, only shown in the wrong code page.
std::string ToGbk(const char* utf8) {
    const std::string in(utf8);
    std::string out;
    std::string error;
    // Only a negative return from ConvertCharset counts as failure; any other result returns the
    // converted bytes.
    if (ConvertCharset(in, out, "utf-8", "gbk", error) < 0) return in;
    return out;
}

const std::array<std::string, kUtf8.size()>& Table() {
    // A function-local static is initialised once even with concurrent first callers, so each text
    // is converted exactly once.
    static const std::array<std::string, kUtf8.size()> table = [] {
        std::array<std::string, kUtf8.size()> t;
        for (size_t i = 0; i < kUtf8.size(); ++i) t[i] = ToGbk(kUtf8[i]);
        return t;
    }();
    return table;
}

}  // namespace

const std::string& GetGbkText(GbkText id) {
    const auto index = static_cast<size_t>(id);
    static const std::string empty;
    // An id outside the table, such as kCount, gets a reference to an empty string rather than
    // reading past the array.
    return index < kUtf8.size() ? Table()[index] : empty;
}

}  // namespace qzbaselib
