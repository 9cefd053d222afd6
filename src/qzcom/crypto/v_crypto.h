// Body ciphers of the wire protocol.
//
// A cipher works in place on a packet IO buffer: the body is everything after
// the 28-byte header, the header itself is never enciphered; encryption sets
// header enc bit 0x01 and decryption clears it. A refused buffer (false) is
// left exactly as it was.
//
// CVCrypto holds its key. One object serves both directions of a connection:
// the writer (under the transport's write lock) and the receive thread may
// call Encrypt and Decrypt at the same time, because both only read the key
// schedule and keep no state between calls. SetKey and GenerateKey must not
// run concurrently with them.
#pragma once

#include <string>
#include <vector>

namespace qzbaselib {

class CIOBuffer;

class CVCrypto {
public:
    virtual ~CVCrypto() = default;
    virtual bool Encrypt(CIOBuffer* buffer) = 0;
    virtual bool Decrypt(CIOBuffer* buffer) = 0;
    // False for a key the cipher cannot use; the previous key stays.
    virtual bool SetKey(const std::string& key) = 0;
    // Makes a random key from the random text alphabet and sets it.
    virtual bool GenerateKey() = 0;

    const std::string& GetKey() const { return m_key; }
    const std::string& GetName() const { return m_name; }
    // GBK text.
    const std::string& GetDesc() const { return m_desc; }

protected:
    CVCrypto(std::string name, std::string desc)
        : m_name(std::move(name)), m_desc(std::move(desc)) {}

    std::string m_key;
    std::string m_name;
    std::string m_desc;
};

// A stateless cipher descriptor: the key comes with every call. Safe to call
// from any number of threads at once.
class CCryptoInfo {
public:
    virtual ~CCryptoInfo() = default;
    virtual bool Encrypt(CIOBuffer* buffer, const std::string& key) = 0;
    virtual bool Decrypt(CIOBuffer* buffer, const std::string& key) = 0;
    // A new random key text (empty when no random bytes could be had).
    virtual std::string GenerateKey() = 0;

    const std::string& GetName() const { return m_name; }
    const std::string& GetDesc() const { return m_desc; }
    const std::vector<int>& GetKeyLengths() const { return m_key_lengths; }

protected:
    CCryptoInfo(std::string name, std::string desc, std::vector<int> key_lengths)
        : m_name(std::move(name)), m_desc(std::move(desc)), m_key_lengths(std::move(key_lengths)) {}

    std::string m_name;
    std::string m_desc;
    std::vector<int> m_key_lengths;
};

}  // namespace qzbaselib
