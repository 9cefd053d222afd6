/*
 * Keeps two name-to-factory lists, one for body ciphers and one for RSA engines, behind one lock,
 * and builds a new object by looking up a name case-insensitively and calling its factory. The
 * constructor fills the lists. A single process-wide instance sits behind a separate mutex that
 * covers only the pointer. Runtime hooks installed during static initialisation create and delete
 * that instance, and Instance also creates it on demand.
 */
#include "auth_mgr.h"

#include <strings.h>

#include <mutex>

#include "../runtime/g_runtime.h"
#include "crypto_bf.h"
#include "crypto_rc4.h"
#include "crypto_std.h"
#include "rsa_std.h"

namespace qzbaselib {

namespace {

// One instantiation per cipher type, so each is a plain function that matches CryptoFactory and
// carries no state.
template <typename T>
std::unique_ptr<CVCrypto> MakeCrypto() {
    return std::make_unique<T>();
}

std::unique_ptr<CVRsa> MakeRsaStd() { return std::make_unique<CRsaStd>(); }

bool EqualNoCase(const std::string& a, const std::string& b) {
    // Sizes are compared first, so the bounded compare covers the whole strings: "RC4" matches
    // "rc4", but "rc" does not.
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Guards only g_instance; the registry's lists and last error use its own m_lock.
std::mutex g_instance_mutex;
CVAuthMgr* g_instance = nullptr;

// The base runtime creates and deletes the registry with its own start-up
// and shut-down; these hooks are installed while the program loads, before
// any start-up can run.
const bool g_hooks_installed = [] {
    GRuntime::SetCryptoRegistryHooks(&CVAuthMgr::CreateInstance, &CVAuthMgr::DestroyInstance);
    return true;
}();

}  // namespace

CVAuthMgr::CVAuthMgr() {
    RegisterCrypto("Std", &MakeCrypto<CCryptoStd>);
    RegisterCrypto("BF", &MakeCrypto<CCryptoBF>);
    RegisterCrypto("rc4", &MakeCrypto<CCryptoRC4>);
    RegisterRsa("Std", &MakeRsaStd);
}

CVAuthMgr::~CVAuthMgr() = default;

// Duplicates are found with exact case, so "std" could be added next to "Std". Lookups take the
// first case-insensitive match, so they would keep returning "Std".
bool CVAuthMgr::RegisterCrypto(const std::string& name, CryptoFactory factory) {
    CQzAutoLock guard(&m_lock);
    for (const auto& entry : m_crypto) {
        if (entry.first == name) {
            m_last_error = "had load crypto. name:" + name + ".";
            return false;
        }
    }
    m_crypto.emplace_back(name, factory);
    return true;
}

bool CVAuthMgr::RegisterRsa(const std::string& name, RsaFactory factory) {
    CQzAutoLock guard(&m_lock);
    for (const auto& entry : m_rsa) {
        if (entry.first == name) {
            m_last_error = "had load rsa. name:" + name + "!";
            return false;
        }
    }
    m_rsa.emplace_back(name, factory);
    return true;
}

std::unique_ptr<CVCrypto> CVAuthMgr::CreateCrypto(const std::string& name, std::string* error) {
    CryptoFactory factory = nullptr;
    {
        CQzAutoLock guard(&m_lock);
        for (const auto& entry : m_crypto) {
            if (EqualNoCase(entry.first, name)) {
                factory = entry.second;
                break;
            }
        }
    }
    // The factory runs after the lock is released, so building a cipher never holds up other
    // registry calls.
    std::unique_ptr<CVCrypto> crypto = factory != nullptr ? factory() : nullptr;
    if (!crypto && error != nullptr) *error = "not support crypto. name:" + name;
    return crypto;
}

std::unique_ptr<CVCrypto> CVAuthMgr::CreateCrypto(const std::string& name) {
    std::string error;
    auto crypto = CreateCrypto(name, &error);
    if (!crypto) {
        CQzAutoLock guard(&m_lock);
        m_last_error = error;
    }
    return crypto;
}

std::unique_ptr<CVRsa> CVAuthMgr::CreateRsa(const std::string& name) {
    RsaFactory factory = nullptr;
    // Unlike CreateCrypto, this holds the lock across the factory call and the error write.
    CQzAutoLock guard(&m_lock);
    for (const auto& entry : m_rsa) {
        if (EqualNoCase(entry.first, name)) {
            factory = entry.second;
            break;
        }
    }
    std::unique_ptr<CVRsa> rsa = factory != nullptr ? factory() : nullptr;
    if (!rsa) m_last_error = "not support rsa. name:" + name;
    return rsa;
}

std::string CVAuthMgr::GetLastError() {
    CQzAutoLock guard(&m_lock);
    return m_last_error;
}

CVAuthMgr* CVAuthMgr::Instance() {
    std::lock_guard<std::mutex> guard(g_instance_mutex);
    // After DestroyInstance the pointer is null again, so the next call builds a fresh registry
    // with its default registrations.
    if (g_instance == nullptr) g_instance = new CVAuthMgr();
    return g_instance;
}

void CVAuthMgr::CreateInstance() { Instance(); }

void CVAuthMgr::DestroyInstance() {
    std::lock_guard<std::mutex> guard(g_instance_mutex);
    delete g_instance;
    g_instance = nullptr;
}

bool CVAuthMgr::HasInstance() {
    std::lock_guard<std::mutex> guard(g_instance_mutex);
    return g_instance != nullptr;
}

std::unique_ptr<CVCrypto> CreateCrypto(const std::string& name, std::string& error) {
    (void)g_hooks_installed;
    return CVAuthMgr::Instance()->CreateCrypto(name, &error);
}

}  // namespace qzbaselib
