// "Std": the RSA engine of the key exchange. Makes 1024-bit key pairs,
// imports and exports keys in the encoded key format (rsa_key_codec.h), and
// encrypts texts in 100-byte chunks with PKCS#1 v1.5 padding, Base64-encoded.
//
// Every failure is written at ERROR to the base library log (its text is also
// the thread's GetCryptoLastError) and leaves the keys as they were.
#pragma once

#include <openssl/rsa.h>

#include "v_rsa.h"

namespace qzbaselib {

class CRsaStd : public CVRsa {
public:
    static constexpr int kBits = 1024;
    static constexpr size_t kChunk = 100;  // plain bytes per encrypted block

    CRsaStd();
    ~CRsaStd() override;
    CRsaStd(const CRsaStd&) = delete;
    CRsaStd& operator=(const CRsaStd&) = delete;

    bool Init() override;
    bool ImportPub(const std::string& encoded) override;
    bool ImportPriv(const std::string& encoded) override;
    bool ImportPubEx(const std::string&) override { return false; }
    bool ImportPrivEx(const std::string&) override { return false; }
    // Fails without a private key or when the decoded length is not a
    // multiple of the key size; the plain text of each block is appended up
    // to its first zero byte, and nothing is appended on failure.
    bool Decrypt(const std::string& cipher, std::string& plain) override;
    bool Encrypt(const std::string& plain, std::string& cipher) override;
    std::string GetPubExtra() override { return std::string(); }
    bool CheckPub() override { return true; }
    std::string ExportPub(int64_t stamp) override;
    std::string ExportPriv(int64_t stamp) override;
    bool CheckPriv() override { return true; }
    std::string GetPrivExtra() override { return std::string(); }
    std::string GetDesc() override { return m_desc; }
    std::string GetEngineName() override { return m_name; }
    void SetEngineName(const std::string& name) override { m_name = name; }
    int64_t GetKeyTime() override { return m_key_time; }

    // The encoded texts last imported and the plain PEM texts.
    const std::string& GetPubKeyText() const { return m_pub_text; }
    const std::string& GetPrivKeyText() const { return m_priv_text; }
    const std::string& GetPubPem() const { return m_pub_pem; }
    const std::string& GetPrivPem() const { return m_priv_pem; }
    bool HasPub() const { return m_pub != nullptr; }
    bool HasPriv() const { return m_priv != nullptr; }

private:
    // Decodes an encoded text into PEM; false when it cannot be decoded.
    bool DecodeKey(const std::string& encoded, std::string* pem, int64_t* stamp);

    std::string m_pub_text;
    std::string m_priv_text;
    std::string m_desc;
    std::string m_name = "Std";
    int64_t m_key_time = 0;
    std::string m_priv_pem;
    std::string m_pub_pem;
    RSA* m_pub = nullptr;
    RSA* m_priv = nullptr;
};

}  // namespace qzbaselib
