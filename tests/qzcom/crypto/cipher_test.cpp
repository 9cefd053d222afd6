// Body ciphers "Std", "BF" and "rc4" on packet IO buffers, and the registry
// that creates them by name.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "qzcom/crypto/aes_cbc.h"
#include "qzcom/crypto/auth_mgr.h"
#include "qzcom/crypto/crypto_bf.h"
#include "qzcom/crypto/crypto_rc4.h"
#include "qzcom/crypto/crypto_std.h"
#include "qzcom/crypto/crypto_test_util.h"
#include "qzcom/crypto/ssl_error.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/random.h"

namespace qzbaselib {
namespace {

using qztest::Body;
using qztest::FromHex;
using qztest::HeadWithoutEncLen;
using qztest::MakePacket;
using qztest::ToHex;
using qztest::Whole;

// Fixture shared by the cipher tests: each test takes packets from one buffer pool and gets them
// back as owning handles, so a failed ASSERT that leaves the test early still returns every
// buffer.
class CipherTest : public ::testing::Test {
protected:
    // Buffers of the pool are made to measure plus the room MakePacket adds.
    CIOBuffer::Alloc m_pool{"crypto_test", 1, 0};

    // Buffers go back through Release rather than delete, so the unique_ptr hands them back to the
    // pool they came from.
    struct Deleter {
        void operator()(CIOBuffer* b) const { b->Release(); }
    };
    using Packet = std::unique_ptr<CIOBuffer, Deleter>;
    // Wraps the buffer built by MakePacket (header plus body) in an owning handle; the tests below
    // treat the header as 28 bytes, e.g. a 9-byte body gives a packet length of 37.
    Packet NewPacket(const std::string& body) { return Packet(MakePacket(m_pool, body)); }
    // A packet whose buffer has exactly `room` free bytes after the body.
    Packet NewPacketWithRoom(const std::string& body, uint64_t room) {
        // The destination is sized to header, body and the asked room; MakePacket then builds the
        // packet in its own pool buffer, its used bytes are copied across and that source buffer
        // is released at once, so only p stays owned.
        Packet p(m_pool.AllocateInSize(kPacketHeadSize + body.size() + room));
        CIOBuffer* src = MakePacket(m_pool, body);
        p->AddData(src->GetData(), src->GetUsed());
        src->Release();
        return p;
    }
};

// Little-endian 4-byte form of n, low byte first: Le32(13) is the bytes 0d 00 00 00, the shape of
// the length trailer that Blowfish appends after its cipher blocks.
std::string Le32(uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
}

// Published vectors, run through the packet ciphers (and the AES routine the
// key formats use). A one-block Blowfish body with a zero vector is the ECB
// vector (Eric Young's set); the chained case feeds the first cipher block
// back so that the second block must equal it again.
TEST_F(CipherTest, KnownAnswerVectors) {
    // For BF the cipher_hex holds only the cipher blocks; the length trailer is added at
    // comparison time. In the chained case the first block 00..00 XOR vector 11..11 gives
    // 1111111111111111, which enciphers under key 0123456789abcdef to 61f9c3802281b096; the second
    // plain block 70e8d2913390a187 XOR that result is again 1111111111111111, so the second cipher
    // block repeats it. For rc4 the plain text is 32 zero bytes, so the cipher text is the raw key
    // stream.
    struct Case {
        const char* algo;
        std::string key_hex;  // BF: key then vector; rc4: key; aes: key
        std::string iv_hex;   // aes only
        std::string plain_hex;
        std::string cipher_hex;
    } cases[] = {
        {"BF",
         "0000000000000000"
         "0000000000000000",
         "", "0000000000000000", "4ef997456198dd78"},
        {"BF",
         "ffffffffffffffff"
         "0000000000000000",
         "", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"BF",
         "3000000000000000"
         "0000000000000000",
         "", "1000000000000001", "7d856f9a613063f2"},
        {"BF",
         "1111111111111111"
         "0000000000000000",
         "", "1111111111111111", "2466dd878b963c9d"},
        {"BF",
         "0123456789abcdef"
         "0000000000000000",
         "", "1111111111111111", "61f9c3802281b096"},
        {"BF",
         "1111111111111111"
         "0000000000000000",
         "", "0123456789abcdef", "7d0cc630afda1ec7"},
        {"BF",
         "fedcba9876543210"
         "0000000000000000",
         "", "0123456789abcdef", "0aceab0fc6a0a28d"},
        {"BF",
         "0123456789abcdef"
         "1111111111111111",
         "",
         "0000000000000000"
         "70e8d2913390a187",
         "61f9c3802281b096"
         "61f9c3802281b096"},
        // RFC 6229, 128-bit keys, key stream bytes 0..31.
        {"rc4", "0102030405060708090a0b0c0d0e0f10", "", std::string(64, '0'),
         "9ac7cc9a609d1ef7b2932899cde41b97"
         "5248c4959014126a6e8a84f11d1a9e1c"},
        {"rc4", "ebb46227c6cc8b37641910833222772a", "", std::string(64, '0'),
         "720c94b63edf44e131d950ca211a5a30"
         "c366fdeacf9ca80436be7c358424d20b"},
        // NIST SP 800-38A F.2.1 / F.2.2; the routine adds one padding block.
        {"aes", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    };
    // SCOPED_TRACE labels any failure with the algorithm and key, since several cases share an
    // algorithm.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algo) + " " + c.key_hex);
        const std::string key = FromHex(c.key_hex);
        const std::string plain = FromHex(c.plain_hex);
        const std::string algo = c.algo;
        // The aes case bypasses the packet ciphers and calls the CBC routine directly, with
        // OpenSSL key schedules built from the 16-byte key.
        if (algo == "aes") {
            AES_KEY enc_key;
            AES_KEY dec_key;
            // AES_set_encrypt_key returns 0 on success; the decrypt schedule is built from the
            // same 128-bit key.
            ASSERT_EQ(AES_set_encrypt_key(reinterpret_cast<const unsigned char*>(key.data()), 128,
                                          &enc_key),
                      0);
            AES_set_decrypt_key(reinterpret_cast<const unsigned char*>(key.data()), 128, &dec_key);
            std::string iv = FromHex(c.iv_hex);
            // Room for one extra block: with PKCS#5 padding a 32-byte input, already a whole
            // number of blocks, grows by a full 16-byte padding block to 48.
            std::string out(plain.size() + 16, '\0');
            long out_len = 0;
            AES_cbc_encrypt_pkcs5padding(reinterpret_cast<const unsigned char*>(plain.data()),
                                         reinterpret_cast<unsigned char*>(out.data()),
                                         static_cast<long>(plain.size()), &enc_key,
                                         reinterpret_cast<unsigned char*>(iv.data()), 1, &out_len);
            // Only the first plain.size() bytes are compared with the published vector; the
            // trailing padding block is not part of it.
            ASSERT_EQ(out_len, static_cast<long>(plain.size() + 16));
            EXPECT_EQ(ToHex(out.substr(0, plain.size())), c.cipher_hex);
            // Decryption must start from the same vector that encryption used; reloading it from
            // hex keeps that true whatever the first call left in iv.
            iv = FromHex(c.iv_hex);
            std::string back(out.size(), '\0');
            // With the mode flag 0 the routine decrypts and rewrites out_len to the length left
            // after padding is removed, so the prefix compared below should be the 32 plain bytes.
            AES_cbc_encrypt_pkcs5padding(reinterpret_cast<const unsigned char*>(out.data()),
                                         reinterpret_cast<unsigned char*>(back.data()), out_len,
                                         &dec_key, reinterpret_cast<unsigned char*>(iv.data()), 0,
                                         &out_len);
            EXPECT_EQ(back.substr(0, static_cast<size_t>(out_len)), plain);
            continue;
        }
        // Only BF and rc4 cases reach this point, because the aes branch ends in continue.
        std::unique_ptr<CVCrypto> cipher;
        if (algo == "BF") cipher = std::make_unique<CCryptoBF>();
        if (algo == "rc4") cipher = std::make_unique<CCryptoRC4>();
        ASSERT_TRUE(cipher->SetKey(key));
        auto p = NewPacket(plain);
        ASSERT_TRUE(cipher->Encrypt(p.get()));
        // Blowfish appends the plain length as a little-endian trailer after the cipher blocks; an
        // 8-byte plain adds hex 08000000. RC4 keeps the body length and adds nothing.
        const std::string trailer = algo == "BF" ? Le32(static_cast<uint32_t>(plain.size())) : "";
        EXPECT_EQ(ToHex(Body(p.get())), c.cipher_hex + ToHex(trailer));
        // Decryption works in place on the same packet and must give back the exact plain bytes.
        ASSERT_TRUE(cipher->Decrypt(p.get()));
        EXPECT_EQ(Body(p.get()), plain);
    }
}

// The packet ciphers against OpenSSL's EVP ciphers on random bodies of many
// lengths: Blowfish-CBC with the key's first 8 bytes and its last 8 as the
// vector, zero-completed, plus the length trailer; RC4 with all 16 bytes.
TEST_F(CipherTest, MatchesEvpOnRandomBodies) {
    ASSERT_TRUE(QzLoadCryptoProviders()) << "the legacy provider is needed for EVP Blowfish";
    QzCryptoScope library_context;  // EVP Blowfish and RC4 come from the library's context
    CCryptoBF bf;
    CCryptoRC4 rc4;
    // The Info form takes the key on each call instead of holding one; below it must produce the
    // same packet bytes as the stateful cipher given the same key.
    CCryptoInfo_BF bf_info;
    ASSERT_TRUE(bf.GenerateKey());
    ASSERT_TRUE(rc4.GenerateKey());
    // The 16-byte generated key is split for EVP: kb is the 8-byte Blowfish key and kb + 8 the CBC
    // vector.
    const std::string& bf_key = bf.GetKey();
    const auto* kb = reinterpret_cast<const unsigned char*>(bf_key.data());

    // Lengths straddle the 8-byte block size (7, 8, 9) and include larger sizes, so padding is
    // checked both when it is needed and when it is not.
    for (size_t n : {1u, 7u, 8u, 9u, 13u, 64u, 255u, 256u, 1000u, 4096u}) {
        SCOPED_TRACE(n);
        std::string body(n, '\0');
        ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(body.data()), static_cast<int>(n)),
                  1);

        // Blowfish.
        std::string padded = body;
        // Rounds up to whole blocks with zero bytes: n = 13 gives 16, n = 8 stays 8, n = 1 gives
        // 8.
        padded.resize((n + 7) / 8 * 8, '\0');
        std::string expected(padded.size(), '\0');
        {
            std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
                EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
            ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_bf_cbc(), nullptr, nullptr, nullptr), 1);
            // EVP Blowfish defaults to a 16-byte key, so the length is set to 8 after the first
            // init and before the key is supplied, which makes only kb[0..7] count as key.
            ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), 8), 1);
            ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, kb, kb + 8), 1);
            // EVP padding is turned off because the input is already zero-completed; the output
            // length must then equal the padded size, as the check below requires.
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
            int len = 0;
            ASSERT_EQ(
                EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(expected.data()),
                                  &len, reinterpret_cast<const unsigned char*>(padded.data()),
                                  static_cast<int>(padded.size())),
                1);
            ASSERT_EQ(static_cast<size_t>(len), padded.size());
        }
        expected += Le32(static_cast<uint32_t>(n));
        auto p = NewPacket(body);
        // Apart from the encryption and length fields, the header must come through encryption
        // unchanged.
        const std::string head_before = HeadWithoutEncLen(p.get());
        ASSERT_TRUE(bf.Encrypt(p.get()));
        EXPECT_EQ(Body(p.get()), expected);
        EXPECT_EQ(HeadWithoutEncLen(p.get()), head_before);
        // Comparing Whole covers the header too, so both forms must also set the same flag and
        // length.
        auto q = NewPacket(body);
        ASSERT_TRUE(bf_info.Encrypt(q.get(), bf_key));
        EXPECT_EQ(Whole(q.get()), Whole(p.get()));
        ASSERT_TRUE(bf.Decrypt(p.get()));
        EXPECT_EQ(Body(p.get()), body);
        ASSERT_TRUE(bf_info.Decrypt(q.get(), bf_key));
        EXPECT_EQ(Body(q.get()), body);

        // RC4.
        std::string stream(n, '\0');
        {
            std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
                EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
            // RC4 has no vector, and EVP's default RC4 key length of 16 matches the generated key,
            // so all 16 key bytes are used.
            ASSERT_EQ(EVP_EncryptInit_ex(
                          ctx.get(), EVP_rc4(), nullptr,
                          reinterpret_cast<const unsigned char*>(rc4.GetKey().data()), nullptr),
                      1);
            int len = 0;
            ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(stream.data()),
                                        &len, reinterpret_cast<const unsigned char*>(body.data()),
                                        static_cast<int>(n)),
                      1);
        }
        auto r = NewPacket(body);
        ASSERT_TRUE(rc4.Encrypt(r.get()));
        EXPECT_EQ(Body(r.get()), stream);
        ASSERT_TRUE(rc4.Decrypt(r.get()));
        EXPECT_EQ(Body(r.get()), body);
    }
}

// The 9-byte body is the 8-byte key followed by its first character, so XOR with the key repeated
// gives all zeros; byte 9 is 'K' XOR key[0] 'K' = 0, which shows that the key wraps around.
TEST_F(CipherTest, StdXorTurnsKeyIntoZeros) {
    CCryptoStd std_cipher;
    CCryptoInfo_Std std_info;
    ASSERT_TRUE(std_cipher.SetKey("Kq7/x.Z3"));
    const std::string body = "Kq7/x.Z3K";
    auto p = NewPacket(body);
    auto q = NewPacket(body);
    const std::string head_before = HeadWithoutEncLen(p.get());
    ASSERT_TRUE(std_cipher.Encrypt(p.get()));
    ASSERT_TRUE(std_info.Encrypt(q.get(), "Kq7/x.Z3"));
    EXPECT_EQ(Body(p.get()), std::string(9, '\0'));
    EXPECT_EQ(Whole(q.get()), Whole(p.get()));
    // Encryption sets the kEncCipher bit in the header; decryption clears it again.
    EXPECT_EQ(HeadGetEnc(p->GetData()) & kEncCipher, kEncCipher);
    EXPECT_EQ(HeadWithoutEncLen(p.get()), head_before);

    ASSERT_TRUE(std_cipher.Decrypt(p.get()));
    EXPECT_EQ(Body(p.get()), body);
    EXPECT_EQ(HeadGetEnc(p->GetData()) & kEncCipher, 0);
    // 37 = 28 header bytes + 9 body bytes: Std neither pads nor adds a trailer.
    EXPECT_EQ(HeadGetLen(p->GetData()), 37u);
    ASSERT_TRUE(std_info.Decrypt(q.get(), "Kq7/x.Z3"));
    EXPECT_EQ(Body(q.get()), body);
}

TEST_F(CipherTest, BlowfishPadsAndRestoresLength) {
    CCryptoBF bf;
    ASSERT_TRUE(bf.SetKey("0123456789abcdef"));
    const std::string body = "thirteen byte";
    auto p = NewPacket(body);
    ASSERT_TRUE(bf.Encrypt(p.get()));
    // 13 bytes grow by 3 padding bytes and the 4-byte trailer.
    EXPECT_EQ(p->GetUsed(), 28u + 20u);
    // The header length counts the whole packet, 28 + 16 cipher bytes + 4 trailer bytes = 48, the
    // same as the used bytes.
    EXPECT_EQ(HeadGetLen(p->GetData()), 48u);
    EXPECT_EQ(HeadGetEnc(p->GetData()) & kEncCipher, kEncCipher);
    ASSERT_TRUE(bf.Decrypt(p.get()));
    EXPECT_EQ(Body(p.get()), body);
    // After decryption the length is back to 28 + 13 = 41; padding and trailer are gone.
    EXPECT_EQ(HeadGetLen(p->GetData()), 41u);
    EXPECT_EQ(HeadGetEnc(p->GetData()) & kEncCipher, 0);

    // An empty body is sent as it is.
    auto empty = NewPacket("");
    const std::string before = Whole(empty.get());
    EXPECT_TRUE(bf.Encrypt(empty.get()));
    EXPECT_EQ(Whole(empty.get()), before);
}

// Every refused buffer stays byte for byte as it was.
TEST_F(CipherTest, BlowfishRefusesShortAndLyingPackets) {
    CCryptoBF bf;
    CCryptoInfo_BF bf_info;
    const std::string key = "0123456789abcdef";
    ASSERT_TRUE(bf.SetKey(key));
    auto valid = NewPacket("thirteen byte");
    ASSERT_TRUE(bf.Encrypt(valid.get()));
    // The first 16 bytes are the two cipher blocks of the 13-byte body, without its trailer, so
    // each case can attach its own trailer value.
    const std::string cipher_text = Body(valid.get()).substr(0, 16);

    struct Case {
        const char* what;
        std::string body;  // after the header
        bool accepted;
    } cases[] = {
        {"header only", "", false},
        {"32 bytes", std::string(4, 'x'), false},
        {"one block, trailer 0", std::string(8, 'x') + Le32(0), false},
        {"trailer fits", cipher_text + Le32(13), true},
        {"trailer at the block end", cipher_text + Le32(16), true},
        {"trailer at the last block start", cipher_text + Le32(9), true},
        {"trailer beyond the text", cipher_text + Le32(17), false},
        {"trailer huge", cipher_text + Le32(0xFFFFFFFFu), false},
        {"trailer leaves a whole block", cipher_text + Le32(8), false},
        {"cipher text not whole blocks", cipher_text.substr(0, 12) + Le32(12), false},
    };
    // With C cipher bytes, a whole number of blocks and at least one block, a trailer L is
    // accepted only when C - 8 < L <= C. For C = 16 that accepts 9, 13 and 16 but refuses 8 (a
    // block of padding only) and 17. A 4-byte body, 32 bytes in all, is too short for one block
    // plus trailer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Form 0 is the stateful cipher and form 1 the Info form with the same key; both must
        // accept and refuse the same packets.
        for (int form = 0; form < 2; ++form) {
            auto p = NewPacket(c.body);
            const std::string before = Whole(p.get());
            const bool ok = form == 0 ? bf.Decrypt(p.get()) : bf_info.Decrypt(p.get(), key);
            EXPECT_EQ(ok, c.accepted);
            // Accepted packets are decrypted in place, so only refused ones are compared with
            // their old bytes.
            if (!c.accepted) {
                EXPECT_EQ(Whole(p.get()), before);
            }
        }
    }
    // A refusal also records text readable through GetCryptoLastError.
    auto p = NewPacket(cipher_text + Le32(17));
    EXPECT_FALSE(bf.Decrypt(p.get()));
    EXPECT_NE(GetCryptoLastError().find("bf decrypt fail"), std::string::npos);
}

TEST_F(CipherTest, BlowfishNeedsRoomForPaddingTrailerAndOneSpareByte) {
    CCryptoBF bf;
    ASSERT_TRUE(bf.SetKey("0123456789abcdef"));
    // 13 bytes need 3 padding bytes and 4 trailer bytes.
    for (uint64_t room : {0u, 6u, 7u}) {
        auto p = NewPacketWithRoom("thirteen byte", room);
        const std::string before = Whole(p.get());
        EXPECT_FALSE(bf.Encrypt(p.get())) << room;
        EXPECT_EQ(Whole(p.get()), before) << room;
    }
    auto p = NewPacketWithRoom("thirteen byte", 8);
    EXPECT_TRUE(bf.Encrypt(p.get()));
}

TEST_F(CipherTest, Rc4KeepsLengthAndRestoresBody) {
    CCryptoRC4 rc4;
    ASSERT_TRUE(rc4.SetKey("0123456789abcdef"));
    const std::string body =
        "a body of some length\x01"
        "55=QE0054\x01";
    auto p = NewPacket(body);
    ASSERT_TRUE(rc4.Encrypt(p.get()));
    EXPECT_NE(Body(p.get()), body);
    // RC4 keeps the body length, so used bytes and the header length both stay 28 + body size.
    EXPECT_EQ(p->GetUsed(), 28u + body.size());
    EXPECT_EQ(HeadGetLen(p->GetData()), 28u + body.size());
    EXPECT_EQ(HeadGetEnc(p->GetData()) & kEncCipher, kEncCipher);
    // Each packet starts from the key's initial state: a second packet
    // enciphers the same way.
    auto q = NewPacket(body);
    ASSERT_TRUE(rc4.Encrypt(q.get()));
    // Whole equality also covers the header, so flag and length match as well as the cipher bytes.
    EXPECT_EQ(Whole(q.get()), Whole(p.get()));
    ASSERT_TRUE(rc4.Decrypt(p.get()));
    EXPECT_EQ(Body(p.get()), body);
    EXPECT_EQ(HeadGetLen(p->GetData()), 28u + body.size());
    EXPECT_EQ(HeadGetEnc(p->GetData()) & kEncCipher, 0);
}

TEST_F(CipherTest, KeysOfTheWrongLengthAreRefusedAndThePreviousKeyStays) {
    struct Case {
        std::unique_ptr<CVCrypto> cipher;
        size_t length;
    };
    // Case holds a unique_ptr, so the array is default-built and then filled by move assignment.
    Case cases[3];
    cases[0] = {std::make_unique<CCryptoStd>(), 8};
    cases[1] = {std::make_unique<CCryptoBF>(), 16};
    cases[2] = {std::make_unique<CCryptoRC4>(), 16};
    for (auto& c : cases) {
        SCOPED_TRACE(c.cipher->GetName());
        // Without a key nothing is enciphered.
        auto p = NewPacket("some body bytes");
        const std::string before = Whole(p.get());
        // Before any key is set both directions refuse and leave the packet untouched.
        EXPECT_FALSE(c.cipher->Encrypt(p.get()));
        EXPECT_FALSE(c.cipher->Decrypt(p.get()));
        EXPECT_EQ(Whole(p.get()), before);

        const std::string good(c.length, 'k');
        ASSERT_TRUE(c.cipher->SetKey(good));
        // Empty keys and keys one byte short or one byte long are refused (0, 7 and 9 for Std),
        // and the last good key stays in place.
        for (size_t bad : {size_t{0}, c.length - 1, c.length + 1}) {
            EXPECT_FALSE(c.cipher->SetKey(std::string(bad, 'z'))) << bad;
            EXPECT_EQ(c.cipher->GetKey(), good);
        }
        // Fresh random keys: the right length, the random text alphabet.
        ASSERT_TRUE(c.cipher->GenerateKey());
        const std::string first = c.cipher->GetKey();
        ASSERT_TRUE(c.cipher->GenerateKey());
        EXPECT_EQ(first.size(), c.length);
        EXPECT_EQ(first.find_first_not_of(kRandomAlphabet), std::string::npos);
        EXPECT_NE(c.cipher->GetKey(), first);
    }
    CCryptoInfo_Std std_info;
    CCryptoInfo_BF bf_info;
    auto p = NewPacket("some body bytes");
    const std::string before = Whole(p.get());
    // The Info forms check the key length on every call: 5 and 9 bytes against Std's 8, 15 and 17
    // against Blowfish's 16, and each refusal leaves the packet as it was.
    EXPECT_FALSE(std_info.Encrypt(p.get(), "short"));
    EXPECT_FALSE(std_info.Decrypt(p.get(), "123456789"));
    EXPECT_FALSE(bf_info.Encrypt(p.get(), "0123456789abcde"));
    EXPECT_FALSE(bf_info.Decrypt(p.get(), "0123456789abcdef0"));
    EXPECT_EQ(Whole(p.get()), before);
    // GenerateKey in the Info form returns the new key instead of storing it.
    EXPECT_EQ(std_info.GenerateKey().size(), 8u);
    EXPECT_EQ(bf_info.GenerateKey().size(), 16u);
}

// Cipher objects use the names "Std", "BF" and "rc4", while the Info forms use lower-case "std"
// and "bf"; the Std description is GBK text and is converted to UTF-8 before it is compared.
TEST_F(CipherTest, NamesAndDescriptions) {
    EXPECT_EQ(CCryptoStd().GetName(), "Std");
    EXPECT_EQ(qztest::GbkToUtf8(CCryptoStd().GetDesc()), "通用加密算法");
    EXPECT_EQ(CCryptoBF().GetName(), "BF");
    EXPECT_EQ(CCryptoBF().GetDesc(), "Blowfish");
    EXPECT_EQ(CCryptoRC4().GetName(), "rc4");
    EXPECT_EQ(CCryptoRC4().GetDesc(), "rc4");
    CCryptoInfo_Std std_info;
    CCryptoInfo_BF bf_info;
    EXPECT_EQ(std_info.GetName(), "std");
    EXPECT_EQ(qztest::GbkToUtf8(std_info.GetDesc()), "通用加密算法");
    // GetKeyLengths lists the accepted key lengths, here one entry each.
    EXPECT_EQ(std_info.GetKeyLengths(), std::vector<int>{8});
    EXPECT_EQ(bf_info.GetName(), "bf");
    EXPECT_EQ(bf_info.GetDesc(), "Blowfish");
    EXPECT_EQ(bf_info.GetKeyLengths(), std::vector<int>{16});
}

// A factory of the shape RegisterCrypto takes; registering it under any name makes that name
// create an rc4 cipher.
std::unique_ptr<CVCrypto> MakeRc4() { return std::make_unique<CCryptoRC4>(); }

// A newly built manager already creates BF, Std and rc4 by name; an unknown or empty name gives
// null and sets the last error to the fixed text plus the asked name.
TEST(AuthMgrTest, CreatesByNameIgnoringCaseAndRefusesDuplicates) {
    CVAuthMgr mgr;
    struct Case {
        const char* asked;
        const char* made;  // null: none
    } cases[] = {{"bf", "BF"},   {"BF", "BF"},     {"STD", "Std"},
                 {"Rc4", "rc4"}, {"des", nullptr}, {"", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto crypto = mgr.CreateCrypto(c.asked);
        if (c.made == nullptr) {
            EXPECT_EQ(crypto, nullptr);
            EXPECT_EQ(mgr.GetLastError(), std::string("not support crypto. name:") + c.asked);
        } else {
            ASSERT_NE(crypto, nullptr);
            EXPECT_EQ(crypto->GetName(), c.made);
        }
    }

    // Registering a name already present ("BF") fails and sets an error text.
    EXPECT_FALSE(mgr.RegisterCrypto("BF", &MakeRc4));
    EXPECT_EQ(mgr.GetLastError(), "had load crypto. name:BF.");
    // Registration compares exactly, creation ignores case: the first
    // registered "BF" still wins over a later "bf".
    EXPECT_TRUE(mgr.RegisterCrypto("bf", &MakeRc4));
    EXPECT_EQ(mgr.CreateCrypto("bf")->GetName(), "BF");
    // A name registered in lower case is still found case-insensitively, so "ARC4" creates the rc4
    // cipher.
    EXPECT_TRUE(mgr.RegisterCrypto("arc4", &MakeRc4));
    EXPECT_EQ(mgr.CreateCrypto("ARC4")->GetName(), "rc4");

    // RSA engines follow the same rules: an exact duplicate is refused even with a null factory,
    // lookup ignores case, and an unknown name gives null.
    EXPECT_FALSE(mgr.RegisterRsa("Std", nullptr));
    EXPECT_EQ(mgr.GetLastError(), "had load rsa. name:Std!");
    auto rsa = mgr.CreateRsa("std");
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->GetEngineName(), "Std");
    EXPECT_EQ(mgr.CreateRsa("dsa"), nullptr);
}

// The process-wide CreateCrypto reports failure through its error argument using the registry's
// text.
TEST(AuthMgrTest, ProcessWideCreateReportsTheRegistryText) {
    std::string error;
    auto crypto = CreateCrypto("des", error);
    EXPECT_EQ(crypto, nullptr);
    EXPECT_EQ(error, "not support crypto. name:des");
    // The error is cleared first so the final check sees only what the successful call leaves,
    // which is nothing.
    error.clear();
    crypto = CreateCrypto("bf", error);
    ASSERT_NE(crypto, nullptr);
    EXPECT_EQ(crypto->GetName(), "BF");
    EXPECT_EQ(error, "");
}

// The base runtime's start-up makes the registry and its shut-down deletes it.
TEST(AuthMgrTest, BaseRuntimeCreatesAndDeletesTheRegistry) {
    // The test must watch Init create the registry, which it cannot do once the runtime is already
    // running.
    if (GDataBase::IsInit()) GTEST_SKIP() << "base runtime already started";
    // Drops any registry that earlier tests made, for example through the process-wide
    // CreateCrypto, so HasInstance after Init shows that Init made it.
    CVAuthMgr::DestroyInstance();
    ASSERT_TRUE(GDataBase::Init());
    EXPECT_TRUE(CVAuthMgr::HasInstance());
    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_FALSE(CVAuthMgr::HasInstance());
    // First use after shut-down makes a new one.
    std::string error;
    // After shut-down the process-wide CreateCrypto builds a new registry on first use.
    EXPECT_NE(CreateCrypto("std", error), nullptr);
    EXPECT_TRUE(CVAuthMgr::HasInstance());
}

}  // namespace
}  // namespace qzbaselib
