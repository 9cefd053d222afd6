// The crypto module's texts for the application: descriptions and
// certificate messages. They are kept here in UTF-8 and handed out in GBK,
// the code page the application reads; each is converted once, on first use.
#pragma once

#include <cstdio>
#include <string>

namespace qzbaselib {

enum class GbkText {
    kStdCipherDesc,    // 通用加密算法
    kCertNotYetValid,  // 证书未到使用开始期,证书有效期从%s到%s. filename:%s.
    kCertExpired,      // 证书已经过期,证书有效期到%s. filename:%s.
    kCertExpiresSoon,  // 证书有效期不足45天,将在%s过期!请及时更换证书! filename:%s.
    kP12OpenFail,      // 读取证书文件失败.(%s)(%s)
    kP12ReadFail,      // 读取证书文件p12信息失败(%s)
    kP12ParseFail,     // 读取证书文件失败.分析错误(%s)
    kP12KeyMismatch,    // 读取证书文件失.分析证书信息失败(%s)
    kCertNoPubKey,      // 分析证书信息失败(%s)(%s)
    kCtxP12ReadFail,    // 读取证书文件p12信息失败(%s)(%s)
    kCtxP12ParseFail,   // 读取证书文件失败.分析错误(%s)(%s)
    kCtxCertInfoFail,   // 读取证书文件失败.分析证书信息失败(%s)(%s)
    kCtxKeyMismatch,    // 读取证书文件失败.证书与私钥不匹配(%s)(%s)
    kCertFileOpenFail,  // 读取证书key文件失败(%s)(%s)
    kCertFileReadFail,  // 读取证书信息失败!
    kCertMemOpenFail,   // 读取证书失败.%s
    kCertMemReadFail,   // 证书信息转换失败.(%s)
    kSignNoCert,        // 签名失败.证书未空
    kSignNoAlg,         // 签名失败,证书算法信息为空
    kSignNoAlgId,       // 签名失败,无法获取摘要算法
    kSignNoDigest,      // 签名失败,无法获取摘要算法详细的id
    kSignNoRsa,         // 签名失败,无法获取rsa私钥
    kSignUnsupported,   // 签名失败,算法不支持:
    kSignSha1Fail,      // sha1签名失败
    kSignSha256Fail,    // sha256签名失败
    kEncNoRsa,          // 加密数据失败.无法读取RSA信息.%s
    kEncFail,           // 公钥加密数据失败.%s
    kDecNoRsa,          // 加密数据失败(无法读取RSA信息), %s
    kDecKeyLen,         // 加密数据失败(rsa key len invalid), key_len:%i
    kDecDataLen,        // 加密数据失败(data len invalid), len:%i
    kDecNoRoom,         // 私钥解密数据失败.长度不足.len:%i, all:%i.
    kDecFail,           // 私钥解密数据失败.%s
    kCount
};

// The GBK bytes of a text. The reference stays valid for the process.
const std::string& GetGbkText(GbkText id);

// printf-style formatting of a GBK template (at least one argument). GBK
// never uses the byte of '%' inside a character, so the templates format like
// plain ASCII.
template <typename... Args>
std::string FormatGbk(GbkText id, Args... args) {
    const char* format = GetGbkText(id).c_str();
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0) return std::string();
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace qzbaselib
