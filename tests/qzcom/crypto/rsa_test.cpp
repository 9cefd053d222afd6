// The encoded key format and the "Std" RSA engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qzcom/crypto/rsa_key_codec.h"
#include "qzcom/crypto/rsa_std.h"
#include "qzcom/crypto/ssl_error.h"
#include "qzcom/crypto/v_crypto.h"
#include "qzcom/log_capture.h"
#include "qzcom/runtime/clock.h"
#include "qzcom/runtime/codec.h"

namespace qzbaselib {
namespace {

std::string Unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = Base64Decode(text.c_str(), text.size(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string Base64(const std::string& bytes) { return Base64Encode(bytes.data(), bytes.size()); }

template <typename T>
void PutLe(std::string& record, size_t offset, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        record[offset + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

struct Decoded {
    bool ok;
    std::string plain;
    int64_t stamp;
};

Decoded Decode(const std::string& text, size_t room = 4096) {
    std::vector<char> out(room + 1, '\x5A');
    size_t length = room;
    int64_t stamp = -7;
    const bool ok = AESDecodeRSAKey(text, out.data(), &length, &stamp);
    if (!ok) {
        // A refusal changes none of the outputs.
        EXPECT_EQ(length, room);
        EXPECT_EQ(stamp, -7);
        EXPECT_EQ(std::string(out.data(), out.size()), std::string(room + 1, '\x5A'));
        return {false, "", stamp};
    }
    return {true, std::string(out.data(), length), stamp};
}

TEST(RsaKeyCodec, RoundTripsBytesAndStamp) {
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 251u, 1000u}) {
        SCOPED_TRACE(n);
        std::string bytes(n, '\0');
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
        const int64_t stamp = 1700000000123456 + static_cast<int64_t>(n);
        const std::string text = AESEncodeRSAKey(bytes.data(), n, stamp);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);

        const std::string record = Unbase64(text);
        const size_t padded = (n / 16 + 1) * 16;
        ASSERT_EQ(record.size(), kRsaKeyHeadSize + padded);
        EXPECT_EQ(record.substr(0, 2), std::string(2, '\0'));
        uint32_t total = 0;
        std::memcpy(&total, record.data() + 2, 4);
        EXPECT_EQ(total, record.size());
        int32_t validity = -1;
        std::memcpy(&validity, record.data() + 14, 4);
        EXPECT_EQ(validity, 0);

        const Decoded d = Decode(text);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.plain, bytes);
        EXPECT_EQ(d.stamp, stamp);
    }
    // Each text has its own random key.
    EXPECT_NE(Unbase64(AESEncodeRSAKey("x", 1, 0)).substr(18, 16),
              Unbase64(AESEncodeRSAKey("x", 1, 0)).substr(18, 16));
}

TEST(RsaKeyCodec, RefusesBadTextsWithTheirMessages) {
    const std::string good = AESEncodeRSAKey("-----BEGIN KEY-----", 19, 42);
    const std::string record = Unbase64(good);
    const int64_t now = GetWallTimeUs();

    auto with_validity = [&](int32_t validity, int64_t stamp) {
        std::string r = record;
        PutLe(r, 6, stamp);
        PutLe(r, 14, validity);
        return Base64(r);
    };
    std::string thirty_four(34, '\0');
    PutLe(thirty_four, 2, uint32_t{34});
    std::string mismatch = record;
    PutLe(mismatch, 2, static_cast<uint32_t>(record.size() + 16));
    std::string part_block = record + "abc";
    PutLe(part_block, 2, static_cast<uint32_t>(part_block.size()));

    struct Case {
        const char* what;
        std::string text;
        const char* message;  // null: accepted
        size_t room = 4096;
    } cases[] = {
        {"not base64", "!!!! ****", "failed to decode rsa key. base64_decode fail. key:"},
        {"empty", "", "failed to decode rsa key. base64_decode fail. key:"},
        {"34 bytes", Base64(thirty_four), "failed to decode rsa key. data size invalid. key:"},
        {"truncated text", good.substr(0, good.size() - 8),
         "failed to decode rsa key. data size not match. head_size:"},
        {"length field lies", Base64(mismatch),
         "failed to decode rsa key. data size not match. head_size:"},
        {"cipher text not whole blocks", Base64(part_block),
         "failed to decode rsa key. data size invalid. key:"},
        {"expired", with_validity(60, now - 120 * 1000000LL),
         "failed to decode rsa key. key had expire. time:"},
        {"stamp from long ago", with_validity(1, INT64_MIN),
         "failed to decode rsa key. key had expire. time:"},
        {"no expiry", with_validity(0, now - 120 * 1000000LL), nullptr},
        {"negative validity", with_validity(-5, now - 120 * 1000000LL), nullptr},
        {"still valid", with_validity(60, now - 30 * 1000000LL), nullptr},
        {"out too small", good, "failed to decode rsa key. out buffer too small.", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetCryptoLastError("");
        const Decoded d = Decode(c.text, c.room);
        if (c.message == nullptr) {
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.plain, "-----BEGIN KEY-----");
        } else {
            EXPECT_FALSE(d.ok);
            EXPECT_EQ(GetCryptoLastError().rfind(c.message, 0), 0u) << GetCryptoLastError();
        }
    }
    Decode(Base64(thirty_four));
    EXPECT_NE(GetCryptoLastError().find(", len:34."), std::string::npos);
    Decode(with_validity(60, now - 120 * 1000000LL));
    EXPECT_NE(GetCryptoLastError().find(", timeout:60, key:"), std::string::npos);
}

// Key pairs take a while to make; the tests share two.
class RsaStdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_a = new CRsaStd();
        s_b = new CRsaStd();
        ASSERT_TRUE(s_a->Init());
        ASSERT_TRUE(s_b->Init());
    }
    static void TearDownTestSuite() {
        delete s_a;
        delete s_b;
    }
    static CRsaStd* s_a;
    static CRsaStd* s_b;
};
CRsaStd* RsaStdTest::s_a = nullptr;
CRsaStd* RsaStdTest::s_b = nullptr;

TEST_F(RsaStdTest, InitMakesAPairInTheEncodedFormat) {
    CRsaStd rsa;
    const int64_t before = GetWallTimeUs();
    ASSERT_TRUE(rsa.Init());
    EXPECT_TRUE(rsa.HasPub());
    EXPECT_TRUE(rsa.HasPriv());
    EXPECT_EQ(rsa.GetPubPem().rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(rsa.GetPrivPem().rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_GE(rsa.GetKeyTime(), before);
    EXPECT_LE(rsa.GetKeyTime(), GetWallTimeUs());
    // The kept texts are the encoded form of the PEM texts.
    EXPECT_EQ(Decode(rsa.GetPubKeyText()).plain, rsa.GetPubPem());
    EXPECT_EQ(Decode(rsa.GetPrivKeyText()).plain, rsa.GetPrivPem());
    EXPECT_EQ(rsa.GetEngineName(), "Std");
    EXPECT_EQ(rsa.GetDesc(), "");
}

TEST_F(RsaStdTest, EncryptsInHundredByteChunks) {
    struct Case {
        size_t text_len;
        size_t cipher_len;
    } cases[] = {{0, 128}, {99, 128}, {100, 256}, {150, 256}, {199, 256}, {200, 384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text_len);
        std::string text(c.text_len, 'q');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        std::string cipher;
        ASSERT_TRUE(s_a->Encrypt(text, cipher));
        EXPECT_EQ(Unbase64(cipher).size(), c.cipher_len);
        std::string plain = "kept:";
        ASSERT_TRUE(s_a->Decrypt(cipher, plain));
        EXPECT_EQ(plain, "kept:" + text);
    }
}

TEST_F(RsaStdTest, DecryptRefusesBadCipherTexts) {
    std::string plain = "unchanged";
    EXPECT_TRUE(s_a->Decrypt("", plain));
    EXPECT_EQ(plain, "unchanged");

    EXPECT_FALSE(s_a->Decrypt(Base64(std::string(200, '\x11')), plain));
    EXPECT_EQ(GetCryptoLastError(), "Failed to decrypt rsa. cipher_len:200.");

    // A block made with another key: the second block fails after the first
    // succeeded, and nothing is appended.
    std::string cipher_a;
    std::string cipher_b;
    ASSERT_TRUE(s_a->Encrypt("first", cipher_a));
    ASSERT_TRUE(s_b->Encrypt("second", cipher_b));
    const std::string mixed = Base64(Unbase64(cipher_a) + Unbase64(cipher_b));
    EXPECT_FALSE(s_a->Decrypt(mixed, plain));
    EXPECT_EQ(GetCryptoLastError().rfind("Failed to decrypt rsa. ret:-1, index:1, cipher:", 0), 0u)
        << GetCryptoLastError();
    EXPECT_EQ(plain, "unchanged");
}

TEST_F(RsaStdTest, ExportedKeysImportIntoAnotherEngine) {
    const int64_t stamp = 1234567890123456;
    CRsaStd other;
    ASSERT_TRUE(other.ImportPub(s_a->ExportPub(stamp)));
    EXPECT_EQ(other.GetPubPem(), s_a->GetPubPem());
    EXPECT_EQ(other.GetKeyTime(), stamp);
    EXPECT_FALSE(other.HasPriv());
    std::string cipher;
    ASSERT_TRUE(other.Encrypt("to the owner of the private key", cipher));
    std::string plain;
    ASSERT_TRUE(s_a->Decrypt(cipher, plain));
    EXPECT_EQ(plain, "to the owner of the private key");

    CRsaStd holder;
    ASSERT_TRUE(holder.ImportPriv(s_a->ExportPriv(stamp + 1)));
    EXPECT_EQ(holder.GetKeyTime(), stamp + 1);
    plain.clear();
    ASSERT_TRUE(holder.Decrypt(cipher, plain));
    EXPECT_EQ(plain, "to the owner of the private key");
}

TEST_F(RsaStdTest, EngineWithoutKeysRefuses) {
    CRsaStd empty;
    EXPECT_EQ(empty.ExportPub(1), "");
    EXPECT_EQ(empty.ExportPriv(1), "");
    std::string out = "x";
    EXPECT_FALSE(empty.Encrypt("text", out));
    EXPECT_EQ(GetCryptoLastError(), "Faield to encrypto with rsa. public key is null.");
    EXPECT_FALSE(empty.Decrypt(Base64(std::string(128, 'c')), out));
    EXPECT_EQ(GetCryptoLastError(), "Faield to encrypto with rsa. private key is null.");
    EXPECT_EQ(out, "x");
}

// A failed import is reported (log line and false) and keeps the key held
// before.
TEST_F(RsaStdTest, FailedImportKeepsThePreviousKey) {
    {
        CRsaStd fresh;
        qztest::ScopedBaseInit init;
        qztest::LogCapture log;
        EXPECT_FALSE(fresh.ImportPub("*** ??? !!! ***"));
        const std::string printed = log.Take();
        EXPECT_NE(printed.find("failed to decode rsa key. base64_decode fail"), std::string::npos)
            << printed;
        EXPECT_FALSE(fresh.HasPub());
        std::string cipher;
        EXPECT_FALSE(fresh.Encrypt("text", cipher));
        EXPECT_EQ(GetCryptoLastError(), "Faield to encrypto with rsa. public key is null.");
    }
    CRsaStd rsa;
    ASSERT_TRUE(rsa.ImportPub(s_a->ExportPub(5)));
    ASSERT_TRUE(rsa.ImportPriv(s_a->ExportPriv(5)));
    const std::string pub_pem = rsa.GetPubPem();
    const std::string pub_text = rsa.GetPubKeyText();
    const std::string not_pem = AESEncodeRSAKey("garbage, not PEM", 16, 9);
    EXPECT_FALSE(rsa.ImportPub(not_pem));
    EXPECT_EQ(GetCryptoLastError().rfind("failed to load rsa public key. ssl_err:", 0), 0u)
        << GetCryptoLastError();
    EXPECT_FALSE(rsa.ImportPriv(not_pem));
    EXPECT_EQ(GetCryptoLastError().rfind("failed to load rsa private key. ssl_err:", 0), 0u);
    EXPECT_FALSE(rsa.ImportPub(s_a->ExportPub(5).substr(0, 40)));
    EXPECT_EQ(rsa.GetPubPem(), pub_pem);
    EXPECT_EQ(rsa.GetPubKeyText(), pub_text);
    EXPECT_EQ(rsa.GetKeyTime(), 5);
    std::string cipher;
    std::string plain;
    ASSERT_TRUE(rsa.Encrypt("still works", cipher));
    ASSERT_TRUE(rsa.Decrypt(cipher, plain));
    EXPECT_EQ(plain, "still works");
    EXPECT_FALSE(rsa.ImportPubEx("x"));
    EXPECT_FALSE(rsa.ImportPrivEx("x"));
}

// The openssl command-line tool reads our PKCS#1 keys and cipher blocks and
// makes blocks we read.
TEST_F(RsaStdTest, InteroperatesWithTheOpensslTool) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("rsa_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const std::string& data) {
        std::ofstream(dir / name, std::ios::binary) << data;
    };
    auto read = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    write("priv.pem", s_a->GetPrivPem());
    write("pub.pem", s_a->GetPubPem());
    std::string cipher;
    ASSERT_TRUE(s_a->Encrypt("from the engine", cipher));
    write("c.bin", Unbase64(cipher));
    const std::string d = dir.string();
    ASSERT_EQ(std::system(("openssl pkeyutl -decrypt -inkey " + d +
                           "/priv.pem -pkeyopt "
                           "rsa_padding_mode:pkcs1 -in " +
                           d + "/c.bin -out " + d + "/p.bin")
                              .c_str()),
              0);
    EXPECT_EQ(read("p.bin"), std::string("from the engine") + '\0');

    write("m.txt", "from the tool");
    ASSERT_EQ(std::system(("openssl pkeyutl -encrypt -pubin -inkey " + d +
                           "/pub.pem -pkeyopt "
                           "rsa_padding_mode:pkcs1 -in " +
                           d + "/m.txt -out " + d + "/m.bin")
                              .c_str()),
              0);
    std::string plain;
    ASSERT_TRUE(s_a->Decrypt(Base64(read("m.bin")), plain));
    EXPECT_EQ(plain, "from the tool");
    std::filesystem::remove_all(dir);
}

// Slot of a virtual function in the Itanium C++ ABI, counting the destructor
// as one slot like the interface description does (the ABI gives it two).
template <typename F>
long Slot(F f) {
    static_assert(sizeof(F) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t raw[2];
    std::memcpy(raw, &f, sizeof raw);
    return static_cast<long>((raw[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*))) - 1;
}

TEST(EngineInterfaces, VirtualSlotsKeepTheirOrder) {
    const long rsa_slots[] = {
        Slot(&CVRsa::Init),          Slot(&CVRsa::ImportPub),    Slot(&CVRsa::ImportPriv),
        Slot(&CVRsa::ImportPubEx),   Slot(&CVRsa::ImportPrivEx), Slot(&CVRsa::Decrypt),
        Slot(&CVRsa::Encrypt),       Slot(&CVRsa::GetPubExtra),  Slot(&CVRsa::CheckPub),
        Slot(&CVRsa::ExportPub),     Slot(&CVRsa::ExportPriv),   Slot(&CVRsa::CheckPriv),
        Slot(&CVRsa::GetPrivExtra),  Slot(&CVRsa::GetDesc),      Slot(&CVRsa::GetEngineName),
        Slot(&CVRsa::SetEngineName), Slot(&CVRsa::GetKeyTime),
    };
    for (long i = 0; i < 17; ++i) EXPECT_EQ(rsa_slots[i], i + 1) << "CVRsa slot " << i + 1;
    EXPECT_EQ(Slot(&CVCrypto::Encrypt), 1);
    EXPECT_EQ(Slot(&CVCrypto::Decrypt), 2);
    EXPECT_EQ(Slot(&CVCrypto::SetKey), 3);
    EXPECT_EQ(Slot(&CVCrypto::GenerateKey), 4);
    EXPECT_EQ(Slot(&CCryptoInfo::Encrypt), 1);
    EXPECT_EQ(Slot(&CCryptoInfo::Decrypt), 2);
    EXPECT_EQ(Slot(&CCryptoInfo::GenerateKey), 3);
}

}  // namespace
}  // namespace qzbaselib
