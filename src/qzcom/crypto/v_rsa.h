// The abstract RSA engine of the authentication handshake. The order of the
// virtual functions is part of the engine interface and must not change:
// destructor, Init, ImportPub, ImportPriv, two unused import slots, Decrypt,
// Encrypt, two unused slots, ExportPub, ExportPriv, two unused slots,
// GetDesc, GetEngineName, SetEngineName, GetKeyTime.
//
// An engine belongs to one handshake on one thread.
#pragma once

#include <cstdint>
#include <string>

namespace qzbaselib {

class CVRsa {
public:
    virtual ~CVRsa() = default;
    // Makes a new key pair.
    virtual bool Init() = 0;
    // Imports a key in the encoded key format; false (and the previous key
    // stays) when the text or the key in it cannot be read.
    virtual bool ImportPub(const std::string& encoded) = 0;
    virtual bool ImportPriv(const std::string& encoded) = 0;
    // Unused import slots.
    virtual bool ImportPubEx(const std::string& text) = 0;
    virtual bool ImportPrivEx(const std::string& text) = 0;
    // Private-key decryption of a Base64 cipher text; appends the plain text.
    virtual bool Decrypt(const std::string& cipher, std::string& plain) = 0;
    // Public-key encryption of a text (with its terminating zero); the
    // Base64 cipher text replaces `cipher`.
    virtual bool Encrypt(const std::string& plain, std::string& cipher) = 0;
    // Unused slots.
    virtual std::string GetPubExtra() = 0;
    virtual bool CheckPub() = 0;
    // The key in the encoded key format with the given stamp; empty without
    // a key.
    virtual std::string ExportPub(int64_t stamp) = 0;
    virtual std::string ExportPriv(int64_t stamp) = 0;
    // Unused slots.
    virtual bool CheckPriv() = 0;
    virtual std::string GetPrivExtra() = 0;
    virtual std::string GetDesc() = 0;
    virtual std::string GetEngineName() = 0;
    virtual void SetEngineName(const std::string& name) = 0;
    // Stamp of the last key decoded or made (microseconds since 1970).
    virtual int64_t GetKeyTime() = 0;
};

}  // namespace qzbaselib
