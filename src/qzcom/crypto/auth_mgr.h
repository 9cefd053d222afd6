// The registry of body ciphers and RSA engines, by name.
//
// One process-wide registry exists: the base runtime's start-up creates it
// and its shut-down deletes it, and the first use creates it when it is
// missing. Its lists are filled at construction (later registrations take the
// lock) and may be read from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../runtime/qz_lock.h"
#include "v_crypto.h"
#include "v_rsa.h"

namespace qzbaselib {

class CVAuthMgr {
public:
    using CryptoFactory = std::unique_ptr<CVCrypto> (*)();
    using RsaFactory = std::unique_ptr<CVRsa> (*)();

    // Registers, in this order: ciphers "Std", "BF", "rc4"; RSA engine "Std".
    CVAuthMgr();
    virtual ~CVAuthMgr();
    CVAuthMgr(const CVAuthMgr&) = delete;
    CVAuthMgr& operator=(const CVAuthMgr&) = delete;

    // False when the name (compared exactly) is already registered, with the
    // last error "had load crypto. name:%s." / "had load rsa. name:%s!".
    bool RegisterCrypto(const std::string& name, CryptoFactory factory);
    bool RegisterRsa(const std::string& name, RsaFactory factory);
    // A new object of the first factory whose name equals `name` ignoring
    // case; null with the last error "not support crypto. name:%s" (or
    // "not support rsa. name:%s") when none matches. The caller owns it.
    std::unique_ptr<CVCrypto> CreateCrypto(const std::string& name);
    std::unique_ptr<CVRsa> CreateRsa(const std::string& name);
    std::string GetLastError();

    // Same as CreateCrypto, but the failure text goes to `error` instead of
    // the shared last error, so concurrent callers do not see each other's.
    std::unique_ptr<CVCrypto> CreateCrypto(const std::string& name, std::string* error);

    // The process-wide registry, created on first use. Valid until
    // DestroyInstance; creation and destruction run while no other thread
    // of the library uses it (start-up and shut-down of the base runtime).
    static CVAuthMgr* Instance();
    static void CreateInstance();
    static void DestroyInstance();
    static bool HasInstance();

private:
    CQzLock m_lock;
    std::vector<std::pair<std::string, CryptoFactory>> m_crypto;
    std::vector<std::pair<std::string, RsaFactory>> m_rsa;
    std::string m_last_error;
};

// A new cipher from the process-wide registry (created on first use); null
// with the registry's failure text in `error` when the name is unknown.
std::unique_ptr<CVCrypto> CreateCrypto(const std::string& name, std::string& error);

}  // namespace qzbaselib
