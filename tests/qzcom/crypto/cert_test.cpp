// Certificate loading, date checks, kinds, signing and certificate RSA, on
// certificates and PKCS#12 files the openssl command-line tool makes for the
// run (nothing with an expiry date is kept in the tree).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qzcom/crypto/cert_check.h"
#include "qzcom/crypto/cert_load.h"
#include "qzcom/crypto/cert_rsa.h"
#include "qzcom/crypto/crypto_bf.h"
#include "qzcom/crypto/crypto_rc4.h"
#include "qzcom/crypto/crypto_test_util.h"
#include "qzcom/crypto/ssl_error.h"

namespace qzbaselib {
namespace {

using qztest::GbkToUtf8;

// UTC time text for `openssl ca -startdate/-enddate`.
std::string UtcText(time_t t) {
    // gmtime_r keeps the text in UTC whatever the host's time zone; the format is the
    // four-digit-year form with a trailing Z.
    struct tm tm_utc {};
    gmtime_r(&t, &tm_utc);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm_utc);
    return buf;
}

// Builds every certificate, key and PKCS#12 file once per suite in a directory named after the
// process ID, and removes the directory after the last test. The tests only read these files.
class CertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir =
            (std::filesystem::temp_directory_path() / ("cert_test_" + std::to_string(::getpid())))
                .string();
        std::filesystem::create_directories(s_dir);
        // A minimal setup for openssl ca. index.txt and serial must exist beforehand, and
        // unique_subject = no lets the same CN=client request be signed again and again.
        // copy_extensions = none leaves only the extensions given by -extfile.
        Write("ca.cnf",
              "[ca]\ndefault_ca = test\n[test]\ndir = .\ndatabase = index.txt\n"
              "new_certs_dir = .\nserial = serial\ndefault_md = sha256\npolicy = any\n"
              "unique_subject = no\ncopy_extensions = none\n[any]\ncommonName = supplied\n");
        Write("index.txt", "");
        Write("serial", "01\n");
        // Used by refusal tests as input in no certificate encoding.
        Write("garbage.bin", "this is neither DER nor PEM nor PKCS#12\n");
        // The CA carries basicConstraints CA:TRUE and a comment of 2, yet GetCertType reports it
        // as 0.
        Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=TestCA "
            "-days 3650 -addext basicConstraints=critical,CA:TRUE -addext nsComment=2");
        // Every certificate made by Sign certifies this one 1024-bit key, so c.key matches all of
        // them and signatures with it are 128 bytes.
        Run("openssl req -newkey rsa:1024 -nodes -keyout c.key -out c.csr -subj /CN=client");
        // An EC key for the refusals that need a non-RSA key.
        Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key");
        // Taken once, so both dates of the expired certificate count from the same moment.
        const time_t now = time(nullptr);
        Sign("kelvaron", "nsComment=kelvaron", "-days 365");
        Sign("kind1", "nsComment=1", "-days 365");
        Sign("kind3", "nsComment=3", "-days 365");
        Sign("kind7", "nsComment=7", "-days 365");
        Sign("plain", "", "-days 365");
        Sign("soon", "nsComment=3", "-days 10");
        // Valid from ten days ago until one day ago.
        Sign("expired", "nsComment=3",
             "-startdate " + UtcText(now - 10 * 86400) + " -enddate " + UtcText(now - 86400));
        // Starts in two-digit year 49, read as 2049 under the rule tested in
        // Asn1TimesAndTheTwoDigitYearRule.
        Sign("future", "nsComment=3", "-startdate 491231235959Z -enddate 20500101000000Z");
        // Starts in two-digit year 50, read as 1950, and must still be accepted.
        Sign("old", "nsComment=3", "-startdate 500101000000Z -enddate 20991231000000Z");
        // Certificates signed with SHA-1 and with SHA-512, which decide SignData's digest.
        Sign("sha1", "nsComment=3", "-days 365 -md sha1");
        Sign("sha512", "nsComment=3", "-days 365 -md sha512");
        Run("openssl x509 -in kelvaron.pem -outform DER -out kelvaron.der");
        // The same certificate and key with the CA attached, once in the default PKCS#12 encoding
        // and once in the -legacy one.
        Run("openssl pkcs12 -export -inkey c.key -in kelvaron.pem -certfile ca.pem "
            "-passout pass:secret -out modern.p12");
        Run("openssl pkcs12 -export -legacy -inkey c.key -in kelvaron.pem -certfile ca.pem "
            "-passout pass:secret -out legacy.p12");
        // No CA attached; only the expired dates matter here.
        Run("openssl pkcs12 -export -inkey c.key -in expired.pem -passout pass:secret "
            "-out expired.p12");
        // TLS contexts refuse keys below 2048 bits at the default security
        // level.
        Run("openssl req -newkey rsa:2048 -nodes -keyout tls.key -out tls.csr -subj /CN=tls");
        // Signed by the same CA; its 2048-bit key passes the TLS context's security level.
        Run("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in tls.csr -notext "
            "-out tls.pem -days 365");
        Run("openssl pkcs12 -export -legacy -inkey tls.key -in tls.pem -certfile ca.pem "
            "-passout pass:secret -out tls_legacy.p12");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_dir); }

    // Commands run inside s_dir, so relative names in them and in ca.cnf resolve, and their output
    // is discarded. ASSERT_EQ in this helper only returns from it, so set-up goes on after a
    // failed command.
    static void Run(const std::string& command) {
        const std::string line = "cd " + s_dir + " && " + command + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(line.c_str()), 0) << command;
    }
    static void Write(const std::string& name, const std::string& data) {
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the next command reads it.
        std::ofstream(Path(name), std::ios::binary) << data;
    }
    static std::string Read(const std::string& name) {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every call signs c.csr. A non-empty ext goes to a per-name extension file passed with
    // -extfile, and dates holds raw openssl ca options.
    static void Sign(const std::string& name, const std::string& ext, const std::string& dates) {
        std::string ext_arg;
        if (!ext.empty()) {
            Write(name + ".ext", ext + "\n");
            ext_arg = " -extfile " + name + ".ext";
        }
        Run("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in c.csr -notext "
            "-out " +
            name + ".pem " + dates + ext_arg);
    }
    static std::string Path(const std::string& name) { return s_dir + "/" + name; }

    // Reads a PEM certificate and returns nullptr when the file is missing; the caller frees the
    // result.
    static X509* Cert(const std::string& name) {
        FILE* f = std::fopen(Path(name).c_str(), "r");
        if (f == nullptr) return nullptr;
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        return cert;
    }
    static EVP_PKEY* Key(const std::string& name) {
        FILE* f = std::fopen(Path(name).c_str(), "r");
        if (f == nullptr) return nullptr;
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        return key;
    }
    // The not-after (or not-before) local day as "%Y%m%d", read with
    // OpenSSL's own time parser.
    static std::string LocalDay(X509* cert, bool after) {
        struct tm tm_utc {};
        ASN1_TIME_to_tm(after ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert), &tm_utc);
        // ASN1_TIME_to_tm fills UTC fields, so timegm turns them into a time_t, and localtime_r
        // gives the local day that the expected texts show.
        const time_t t = timegm(&tm_utc);
        struct tm tm_local {};
        localtime_r(&t, &tm_local);
        char buf[16];
        strftime(buf, sizeof buf, "%Y%m%d", &tm_local);
        return buf;
    }

    // Set in SetUpTestSuite and read by every helper.
    static std::string s_dir;
};
std::string CertTest::s_dir;

// Deleters that let the tests free certificates and keys at scope end.
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

TEST_F(CertTest, KindsFromBasicConstraintsAndComment) {
    // A CA is 0 whatever its comment, and comments 1 and 3 give those numbers. The word comment
    // gives 4, while an unknown comment 7 or no comment gives 255.
    struct Case {
        const char* file;
        int kind;
    } cases[] = {{"ca.pem", 0},       {"kind1.pem", 1},   {"kind3.pem", 3},
                 {"kelvaron.pem", 4}, {"kind7.pem", 255}, {"plain.pem", 255}};
    for (const auto& c : cases) {
        CertPtr cert(Cert(c.file));
        ASSERT_NE(cert, nullptr) << c.file;
        EXPECT_EQ(GetCertType(cert.get()), c.kind) << c.file;
    }
    // A null certificate is kind 255 as well.
    EXPECT_EQ(GetCertType(nullptr), 255);
}

TEST_F(CertTest, Asn1TimesAndTheTwoDigitYearRule) {
    // text is raw ASN.1 time content, and generalized says whether it has a four-digit year. Years
    // 49 and 50 show the cut: 49 becomes 2049 and 50 becomes 1950. An offset is taken off the
    // local time, so 01:00 at +0100 is epoch 0.
    struct Case {
        const char* text;
        bool generalized;
        bool ok;
        long long seconds;
    } cases[] = {
        {"491231235959Z", false, true, 2524607999LL},  // 2049
        {"500101000000Z", false, true, -631152000LL},  // 1950
        {"700101000000Z", false, true, 0},
        {"700101010000+0100", false, true, 0},  // local 01:00 at UTC+1
        {"691231223000-0130", false, true, 0},  // local 22:30 at UTC-1:30
        {"20500101000000Z", true, true, 2524608000LL},
        {"4912312359Z", false, false, 0},    // no seconds
        {"491301000000Z", false, false, 0},  // month 13
        {"49123123595aZ", false, false, 0},
        {"491231235959", false, false, 0},  // no zone
        {"491231235959+01", false, false, 0},
        {"20500101000000Z", false, false, 0},  // generalized read as UTCTime
    };
    for (const auto& c : cases) {
        // A sentinel; after a refusal the output is not checked.
        time_t t = 12345;
        EXPECT_EQ(QzAsn1TimeToTime(c.text, std::strlen(c.text), c.generalized, &t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(static_cast<long long>(t), c.seconds) << c.text;
        }
    }
}

TEST_F(CertTest, DateCheckWarnsRefusesAndAcceptsOldYears) {
    struct Case {
        const char* file;
        bool valid;
        std::string text;  // UTF-8; empty: text untouched
    };
    CertPtr soon(Cert("soon.pem"));
    CertPtr expired(Cert("expired.pem"));
    CertPtr future(Cert("future.pem"));
    ASSERT_TRUE(soon && expired && future);
    // soon.pem expires in 10 days, so it stays valid but gets the under-45-days warning. expired
    // and future are refused, with their dates given as local days. old.pem, from 1950, and a
    // 365-day certificate pass and leave text alone.
    const Case cases[] = {
        {"soon.pem", true,
         "证书有效期不足45天,将在" + LocalDay(soon.get(), true) +
             "过期!请及时更换证书! filename:" + Path("soon.pem") + "."},
        {"expired.pem", false,
         "证书已经过期,证书有效期到" + LocalDay(expired.get(), true) +
             ". filename:" + Path("expired.pem") + "."},
        {"future.pem", false,
         "证书未到使用开始期,证书有效期从" + LocalDay(future.get(), false) + "到" +
             LocalDay(future.get(), true) + ". filename:" + Path("future.pem") + "."},
        {"old.pem", true, ""},
        {"kelvaron.pem", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CertPtr cert(Cert(c.file));
        ASSERT_NE(cert, nullptr);
        // Preset, so a check that writes nothing can be told apart from one that writes an empty
        // text.
        std::string text = "untouched";
        EXPECT_EQ(QzCheckCertDateTime(cert.get(), Path(c.file).c_str(), text), c.valid);
        // The messages are GBK and are converted before the comparison with the UTF-8
        // expectations.
        EXPECT_EQ(c.text.empty() ? text : GbkToUtf8(text), c.text.empty() ? "untouched" : c.text);
    }
}

TEST_F(CertTest, LoadsModernAndLegacyPkcs12) {
    // Both encodings must load with the same results.
    for (const char* file : {"modern.p12", "legacy.p12"}) {
        SCOPED_TRACE(file);
        EVP_PKEY* priv = nullptr;
        EVP_PKEY* pub = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* ca = nullptr;
        std::string text;
        // On success the caller owns priv, pub, cert and the CA stack.
        ASSERT_TRUE(LoadCertP12(Path(file).c_str(), "secret", &priv, &pub, &cert, &ca, text))
            << GbkToUtf8(text);
        EXPECT_EQ(GetCertType(cert), 4);
        EXPECT_EQ(X509_check_private_key(cert, priv), 1);
        EXPECT_EQ(EVP_PKEY_eq(pub, X509_get0_pubkey(cert)), 1);
        ASSERT_NE(ca, nullptr);
        ASSERT_EQ(sk_X509_num(ca), 1);
        EXPECT_EQ(GetCertType(sk_X509_value(ca, 0)), 0);
        // A second load appends to the CA list.
        X509* cert2 = nullptr;
        // A second load with nullptr for both keys appends its CA to the existing stack instead of
        // replacing it, giving 2 entries.
        ASSERT_TRUE(LoadCertP12(Path(file).c_str(), "secret", nullptr, nullptr, &cert2, &ca, text));
        EXPECT_EQ(sk_X509_num(ca), 2);
        X509_free(cert2);
        EVP_PKEY_free(priv);
        EVP_PKEY_free(pub);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
    }
}

// What needs OpenSSL's legacy provider (legacy PKCS#12 encodings, Blowfish,
// RC4) works, and the process's default library context is left as the host
// had it: no legacy provider, no EVP Blowfish.
TEST_F(CertTest, LegacyAlgorithmsWorkWithoutTouchingTheDefaultContext) {
    // If the host already loads the legacy provider, the default context cannot show whether the
    // library changed it.
    if (OSSL_PROVIDER_available(nullptr, "legacy") == 1) {
        GTEST_SKIP() << "the host's OpenSSL configuration loads the legacy provider itself";
    }
    // Fetching BF-CBC from the default context tells whether legacy algorithms are visible there.
    // The error queue is cleared so that a failed fetch leaves nothing for later error texts.
    auto default_has_blowfish = [] {
        EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
        EVP_CIPHER_free(bf);
        ERR_clear_error();
        return bf != nullptr;
    };
    ASSERT_FALSE(default_has_blowfish());

    EXPECT_TRUE(QzLoadCryptoProviders());  // the library's crypto start-up
    EVP_PKEY* priv = nullptr;
    X509* cert = nullptr;
    std::string text;
    // A legacy PKCS#12 file loads after the start-up call.
    EXPECT_TRUE(
        LoadCertP12(Path("legacy.p12").c_str(), "secret", &priv, nullptr, &cert, nullptr, text))
        << GbkToUtf8(text);
    EXPECT_EQ(X509_check_private_key(cert, priv), 1);
    EVP_PKEY_free(priv);
    X509_free(cert);
    {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
        // The legacy file also loads into a TLS context, and the key matches.
        EXPECT_TRUE(
            LoadCertP12ToCtx(ctx.get(), Path("tls_legacy.p12").c_str(), "secret", &cert, text))
            << GbkToUtf8(text);
        EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
        X509_free(cert);
    }
    CIOBuffer::Alloc pool("legacy_ctx_test", 256, 0);
    CCryptoBF bf;
    CCryptoRC4 rc4;
    // Blowfish and RC4 each generate a key and encrypt a 13-byte packet. The body must change and
    // then decrypt back to the same text.
    for (CVCrypto* cipher : std::initializer_list<CVCrypto*>{&bf, &rc4}) {
        SCOPED_TRACE(cipher->GetName());
        ASSERT_TRUE(cipher->GenerateKey());
        CIOBuffer* p = qztest::MakePacket(pool, "thirteen byte");
        ASSERT_TRUE(cipher->Encrypt(p));
        EXPECT_NE(qztest::Body(p).substr(0, 13), "thirteen byte");
        ASSERT_TRUE(cipher->Decrypt(p));
        EXPECT_EQ(qztest::Body(p), "thirteen byte");
        p->Release();
    }

    // After all these loads the default context still has no legacy provider and no Blowfish.
    EXPECT_NE(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
    EXPECT_FALSE(default_has_blowfish());
}

// Each refusal leaves every output pointer null. Its text starts with the prefix for the step that
// failed: missing file, unreadable PKCS#12, wrong or empty password, or expired certificate.
TEST_F(CertTest, Pkcs12RefusalsLeaveTheOutputsAlone) {
    struct Case {
        const char* file;
        const char* password;
        std::string prefix;  // UTF-8
    } cases[] = {
        {"missing.p12", "secret", "读取证书文件失败.(ssl_err:"},
        {"garbage.bin", "secret", "读取证书文件p12信息失败(ssl_err:"},
        {"modern.p12", "wrong", "读取证书文件失败.分析错误(ssl_err:"},
        {"legacy.p12", "", "读取证书文件失败.分析错误(ssl_err:"},
        {"expired.p12", "secret", "证书已经过期,证书有效期到"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EVP_PKEY* priv = nullptr;
        EVP_PKEY* pub = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* ca = nullptr;
        std::string text;
        EXPECT_FALSE(LoadCertP12(Path(c.file).c_str(), c.password, &priv, &pub, &cert, &ca, text));
        EXPECT_EQ(GbkToUtf8(text).rfind(c.prefix, 0), 0u) << GbkToUtf8(text);
        EXPECT_TRUE(priv == nullptr && pub == nullptr && cert == nullptr && ca == nullptr);
    }
    std::string text;
    // Null outputs are accepted, and the text still carries the file path in parentheses.
    EXPECT_FALSE(
        LoadCertP12(Path("missing.p12").c_str(), "x", nullptr, nullptr, nullptr, nullptr, text));
    EXPECT_NE(GbkToUtf8(text).find(")(" + Path("missing.p12") + ")"), std::string::npos);
}

TEST_F(CertTest, Pkcs12IntoTlsContext) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
    ASSERT_NE(ctx, nullptr);
    std::string text;
    X509* cert = nullptr;
    // Wrong password: the text ends with the path in parentheses.
    EXPECT_FALSE(LoadCertP12ToCtx(ctx.get(), Path("modern.p12").c_str(), "wrong", &cert, text));
    EXPECT_EQ(GbkToUtf8(text).rfind("读取证书文件失败.分析错误(ssl_err:", 0), 0u);
    EXPECT_TRUE(GbkToUtf8(text).ends_with(")(" + Path("modern.p12") + ")")) << GbkToUtf8(text);
    EXPECT_FALSE(LoadCertP12ToCtx(ctx.get(), Path("garbage.bin").c_str(), "x", &cert, text));
    EXPECT_EQ(GbkToUtf8(text).rfind("读取证书文件p12信息失败(ssl_err:", 0), 0u);
    // The expired certificate is refused here too.
    EXPECT_FALSE(LoadCertP12ToCtx(ctx.get(), Path("expired.p12").c_str(), "secret", &cert, text));
    // A 1024-bit key is below the context's security level.
    EXPECT_FALSE(LoadCertP12ToCtx(ctx.get(), Path("legacy.p12").c_str(), "secret", &cert, text));
    EXPECT_EQ(GbkToUtf8(text).rfind("读取证书文件失败.分析证书信息失败(ssl_err:", 0), 0u)
        << GbkToUtf8(text);
    // After four refusals cert is still null, the context holds no certificate and its store holds
    // no objects.
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(SSL_CTX_get0_certificate(ctx.get()), nullptr);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), 0);

    // On success cert is the context's certificate, which the caller frees, and the key matches
    // it. The attached CA is the one object in the store.
    ASSERT_TRUE(LoadCertP12ToCtx(ctx.get(), Path("tls_legacy.p12").c_str(), "secret", &cert, text))
        << GbkToUtf8(text);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx.get()), cert), 0);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), 1);
    X509_free(cert);
}

TEST_F(CertTest, LoadsCertificateFilesDerOrPem) {
    // LoadCertFile reads the certificate as PEM or as DER and returns its public key; the caller
    // frees both.
    for (const char* file : {"kelvaron.pem", "kelvaron.der"}) {
        X509* cert = nullptr;
        EVP_PKEY* pub = nullptr;
        std::string text;
        ASSERT_TRUE(LoadCertFile(Path(file).c_str(), &cert, &pub, text)) << file;
        EXPECT_EQ(GetCertType(cert), 4) << file;
        EXPECT_EQ(EVP_PKEY_eq(pub, X509_get0_pubkey(cert)), 1);
        X509_free(cert);
        EVP_PKEY_free(pub);
    }
    // Refusals for a missing file, unreadable content and an expired certificate; the outputs stay
    // null each time.
    struct Case {
        const char* file;
        std::string text;  // UTF-8 prefix
    } cases[] = {
        {"missing.pem", "读取证书key文件失败(ssl_err:"},
        {"garbage.bin", "读取证书信息失败!"},
        {"expired.pem", "证书已经过期"},
    };
    for (const auto& c : cases) {
        X509* cert = nullptr;
        EVP_PKEY* pub = nullptr;
        std::string text;
        EXPECT_FALSE(LoadCertFile(Path(c.file).c_str(), &cert, &pub, text)) << c.file;
        EXPECT_EQ(GbkToUtf8(text).rfind(c.text, 0), 0u) << GbkToUtf8(text);
        EXPECT_TRUE(cert == nullptr && pub == nullptr);
    }
}

TEST_F(CertTest, LoadsCertificatesFromMemory) {
    const std::string der = Read("kelvaron.der");
    const std::string pem = Read("kelvaron.pem");
    const std::string junk = Read("garbage.bin");
    // format is in/out. 0 lets the loader pick by content and report DER or PEM. 1 takes DER only
    // and 2 takes PEM only, each refusing the other. On failure, including the unknown 7, format
    // keeps the value given.
    struct Case {
        const std::string* data;
        int format_in;
        bool ok;
        int format_out;
    } cases[] = {
        {&der, 0, true, kCertFormatDer},
        {&pem, 0, true, kCertFormatPem},
        {&der, 1, true, kCertFormatDer},
        {&pem, 2, true, kCertFormatPem},
        {&pem, 1, false, 1},
        {&der, 2, false, 2},
        {&junk, 7, false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data->size() << " bytes, format " << c.format_in);
        X509* cert = nullptr;
        int format = c.format_in;
        std::string text;
        EXPECT_EQ(
            LoadCertMem(c.data->data(), static_cast<int>(c.data->size()), &format, &cert, text),
            c.ok);
        EXPECT_EQ(format, c.format_out);
        EXPECT_EQ(cert != nullptr, c.ok);
        if (!c.ok) {
            EXPECT_EQ(GbkToUtf8(text).rfind("证书信息转换失败.(ssl_err:", 0), 0u);
        }
        X509_free(cert);
    }
    X509* cert = nullptr;
    std::string text;
    // Null data is refused with its own text. A zero length is refused too and leaves cert null.
    EXPECT_FALSE(LoadCertMem(nullptr, 10, nullptr, &cert, text));
    EXPECT_EQ(GbkToUtf8(text).rfind("读取证书失败.ssl_err:", 0), 0u);
    EXPECT_FALSE(LoadCertMem(pem.data(), 0, nullptr, &cert, text));
    EXPECT_EQ(cert, nullptr);
}

// SignData hashes with the digest the certificate itself was signed with, SHA-256 or SHA-1 here.
TEST_F(CertTest, SignsWithTheCertificatesDigest) {
    KeyPtr key(Key("c.key"));
    ASSERT_NE(key, nullptr);
    const std::string data = "nonce1234567890|1700000000";
    struct Case {
        const char* file;
        int md_nid;
    } cases[] = {{"kelvaron.pem", NID_sha256}, {"sha1.pem", NID_sha1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CertPtr cert(Cert(c.file));
        std::string sig;
        std::string text;
        ASSERT_TRUE(
            SignData(cert.get(), key.get(), data.data(), static_cast<int>(data.size()), sig, text))
            << GbkToUtf8(text);
        // The client key is 1024 bits, so each signature is 128 bytes.
        EXPECT_EQ(sig.size(), 128u);
        // The data is hashed again here and verified against the certificate's public key.
        unsigned char digest[SHA256_DIGEST_LENGTH];
        unsigned int digest_len = c.md_nid == NID_sha1 ? SHA_DIGEST_LENGTH : SHA256_DIGEST_LENGTH;
        if (c.md_nid == NID_sha1) {
            SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        } else {
            SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        }
        std::unique_ptr<RSA, decltype(&RSA_free)> rsa(
            EVP_PKEY_get1_RSA(X509_get0_pubkey(cert.get())), &RSA_free);
        EXPECT_EQ(RSA_verify(c.md_nid, digest, digest_len,
                             reinterpret_cast<const unsigned char*>(sig.data()),
                             static_cast<unsigned int>(sig.size()), rsa.get()),
                  1);
    }

    // Refusals: a SHA-512 certificate, whose digest NID appears in the text, a null certificate,
    // an EC key, and null data with an English text.
    CertPtr sha512(Cert("sha512.pem"));
    KeyPtr ec(Key("ec.key"));
    CertPtr kelvaron(Cert("kelvaron.pem"));
    std::string sig = "untouched";
    std::string text;
    EXPECT_FALSE(SignData(sha512.get(), key.get(), data.data(), 4, sig, text));
    EXPECT_EQ(GbkToUtf8(text), "签名失败,算法不支持:" + std::to_string(NID_sha512));
    EXPECT_FALSE(SignData(nullptr, key.get(), data.data(), 4, sig, text));
    EXPECT_EQ(GbkToUtf8(text), "签名失败.证书未空");
    EXPECT_FALSE(SignData(kelvaron.get(), ec.get(), data.data(), 4, sig, text));
    EXPECT_EQ(GbkToUtf8(text), "签名失败,无法获取rsa私钥");
    EXPECT_FALSE(SignData(kelvaron.get(), key.get(), nullptr, 4, sig, text));
    EXPECT_EQ(text, "sign data invalid. len:4");
    // None of the refusals wrote to sig.
    EXPECT_EQ(sig, "untouched");
}

TEST_F(CertTest, EncryptsAndDecryptsInKeySizedBlocks) {
    KeyPtr key1024(Key("c.key"));
    KeyPtr key2048(Key("ca.key"));
    CertPtr cert1024(Cert("kelvaron.pem"));
    CertPtr cert2048(Cert("ca.pem"));
    // 300 random bytes fill more than one block for either key size.
    std::string data(300, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), 300);
    struct Case {
        EVP_PKEY* pub;
        EVP_PKEY* priv;
        size_t out_size;  // 1024: 110+110+80 in, three blocks; 2048: 210+90, two
    } cases[] = {{X509_get0_pubkey(cert1024.get()), key1024.get(), 384},
                 {X509_get0_pubkey(cert2048.get()), key2048.get(), 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out_size);
        std::string enc;
        std::string text;
        ASSERT_TRUE(CertEncrypt(c.pub, data.data(), 300, enc, text)) << GbkToUtf8(text);
        EXPECT_EQ(enc.size(), c.out_size);
        // out_len goes in as the room in out and comes back as the number of bytes written.
        std::vector<unsigned char> out(600);
        int out_len = static_cast<int>(out.size());
        ASSERT_TRUE(CertDecrypt(c.priv, enc.data(), static_cast<int>(enc.size()), out.data(),
                                &out_len, text))
            << GbkToUtf8(text);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(out_len)),
                  data);
    }
    // The 1024-bit blocks carry 110, 110 and 80 bytes.
    std::string enc;
    std::string text;
    ASSERT_TRUE(CertEncrypt(X509_get0_pubkey(cert1024.get()), data.data(), 300, enc, text));
    // Each 128-byte block deciphers on its own and gives back the chunk size the encryption used.
    for (size_t block = 0; block < 3; ++block) {
        std::vector<unsigned char> out(128);
        int n = 128;
        ASSERT_TRUE(
            CertDecrypt(key1024.get(), enc.data() + 128 * block, 128, out.data(), &n, text));
        EXPECT_EQ(n, block < 2 ? 110 : 80);
    }
}

TEST_F(CertTest, CertificateRsaRefusals) {
    KeyPtr key(Key("c.key"));
    KeyPtr ec(Key("ec.key"));
    CertPtr cert(Cert("kelvaron.pem"));
    std::string data(300, 'd');
    std::string enc;
    std::string text;
    // A valid 384-byte cipher text for the no-room and non-RSA cases.
    ASSERT_TRUE(CertEncrypt(X509_get0_pubkey(cert.get()), data.data(), 300, enc, text));

    // Every refusal must leave out and room exactly as they were.
    std::vector<unsigned char> out(600, 0xEE);
    const std::vector<unsigned char> untouched = out;
    // 200 bytes and empty input are refused by length. Room 200 is too small for 300 bytes, and
    // nothing is written even though the first block would fit. 128 bytes not made with this key
    // fail in RSA, and an EC key cannot be read as RSA.
    struct Case {
        const char* what;
        EVP_PKEY* key;
        std::string in;
        int room;
        std::string text;  // UTF-8 prefix
    } cases[] = {
        {"200 bytes", key.get(), std::string(200, 'x'), 600,
         "加密数据失败(data len invalid), len:200"},
        {"empty", key.get(), "", 600, "加密数据失败(data len invalid), len:0"},
        {"no room", key.get(), enc, 200, "私钥解密数据失败.长度不足.len:90, all:200."},
        {"not a block of this key", key.get(), std::string(128, 'x'), 600,
         "私钥解密数据失败.ssl_err:"},
        {"not an RSA key", ec.get(), enc, 600, "加密数据失败(无法读取RSA信息), ssl_err:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int room = c.room;
        EXPECT_FALSE(CertDecrypt(c.key, c.in.data(), static_cast<int>(c.in.size()), out.data(),
                                 &room, text));
        EXPECT_EQ(GbkToUtf8(text).rfind(c.text, 0), 0u) << GbkToUtf8(text);
        EXPECT_EQ(room, c.room);
        EXPECT_EQ(out, untouched);
    }
    // CertEncrypt refuses an EC key. Null data with length 5 is refused with an English text and
    // leaves enc at its earlier 384 bytes.
    EXPECT_FALSE(CertEncrypt(ec.get(), data.data(), 300, enc, text));
    EXPECT_EQ(GbkToUtf8(text).rfind("加密数据失败.无法读取RSA信息.ssl_err:", 0), 0u);
    EXPECT_FALSE(CertEncrypt(X509_get0_pubkey(cert.get()), nullptr, 5, enc, text));
    EXPECT_EQ(text, "encrypt data invalid. len:5");
    EXPECT_EQ(enc.size(), 384u);
}

TEST(SslErrorText, NamesTheOldestErrorOnce) {
    // With an empty queue the text has code 0 and empty parentheses.
    ERR_clear_error();
    EXPECT_EQ(GetSslErrorText(), "ssl_err:0,()");
    // A length of -1 makes the BIO take the string's strlen; the failed read queues at least one
    // error.
    BIO* bio = BIO_new_mem_buf("not a certificate", -1);
    EXPECT_EQ(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
    BIO_free(bio);
    const std::string text = GetSslErrorText();
    // The text holds a nonzero code, a reason without parentheses and a name in parentheses.
    EXPECT_TRUE(
        std::regex_match(text, std::regex(R"(ssl_err:[1-9][0-9]*,[^()]+\([A-Za-z0-9_]+\))")))
        << text;
    // Reading the text also clears the queue, so a second call returns the empty form.
    EXPECT_EQ(GetSslErrorText(), "ssl_err:0,()");
}

}  // namespace
}  // namespace qzbaselib
