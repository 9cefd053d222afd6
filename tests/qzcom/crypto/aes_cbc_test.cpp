/*
 * Checks the AES-128 CBC routine with padding against fixed known-answer vectors and against
 * OpenSSL's EVP cipher as a second reference. It then probes how decryption reads the pad count,
 * works in place, treats stray tail bytes and short or negative lengths, and what it logs. The
 * Encrypt and Decrypt helpers build the key schedule from kKey and take the IV by value, because
 * the routine writes the last cipher block back into it. They then trim the output to the length
 * the routine reports. Decryption uses a decrypt key schedule and the direction flag 0, encryption
 * an encrypt schedule and flag 1.
 */
#include "qzcom/crypto/aes_cbc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/qz_log.h"
#include "qzcom/runtime/scoped_work_dir.h"

using qzbaselib::AES_cbc_encrypt_pkcs5padding;

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two hex digits at a time; a trailing odd digit is dropped.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Known-answer vectors of CBC-AES128 (NIST SP 800-38A, F.2.1 / F.2.2).
const Bytes kKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kCipher = FromHex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

// OpenSSL's low-level AES API needs separate encrypt and decrypt schedules for the same 128-bit
// key.
AES_KEY EncKey(const Bytes& key) {
    AES_KEY k;
    AES_set_encrypt_key(key.data(), 128, &k);
    return k;
}
AES_KEY DecKey(const Bytes& key) {
    AES_KEY k;
    AES_set_decrypt_key(key.data(), 128, &k);
    return k;
}

Bytes Encrypt(const Bytes& plain, Bytes iv) {
    const AES_KEY key = EncKey(kKey);
    // Padding adds 1 to 16 bytes, so plain size + 16 gives room for the result. The 0xEE fill
    // makes unwritten bytes stand out.
    Bytes out(plain.size() + 16, 0xEE);
    // Starts at -1, so a call that never sets the length cannot pass as an empty result.
    long out_len = -1;
    AES_cbc_encrypt_pkcs5padding(plain.data(), out.data(), static_cast<long>(plain.size()), &key,
                                 iv.data(), 1, &out_len);
    out.resize(static_cast<size_t>(out_len));
    return out;
}

Bytes Decrypt(const Bytes& cipher, Bytes iv) {
    const AES_KEY key = DecKey(kKey);
    Bytes out(cipher.size() + 16, 0xEE);
    long out_len = -1;
    AES_cbc_encrypt_pkcs5padding(cipher.data(), out.data(), static_cast<long>(cipher.size()), &key,
                                 iv.data(), 0, &out_len);
    out.resize(static_cast<size_t>(out_len));
    return out;
}

// An independent reference: OpenSSL's EVP CBC with its default PKCS#7 padding.
Bytes EvpEncrypt(const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // At most one extra padding block is written, so 32 bytes of slack is room enough.
    Bytes out(plain.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), kIv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

}  // namespace

TEST(AesCbc, KnownAnswerVectorsThenPadBlock) {
    Bytes iv = kIv;
    const AES_KEY key = EncKey(kKey);
    Bytes out(kPlain.size() + 16);
    long out_len = 0;
    AES_cbc_encrypt_pkcs5padding(kPlain.data(), out.data(), static_cast<long>(kPlain.size()), &key,
                                 iv.data(), 1, &out_len);
    ASSERT_EQ(out_len, 80);  // 64 bytes are a whole number of blocks: a full pad block follows
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 64), kCipher);
    EXPECT_EQ(iv, Bytes(out.begin() + 64, out.end())) << "last cipher block goes back into ivec";

    // F.2.2: the cipher text with our pad block deciphers to the plain text.
    EXPECT_EQ(Decrypt(out, kIv), kPlain);
}

TEST(AesCbc, EncryptionMatchesReferenceForEveryTailLength) {
    // Lengths 0 to 33 cover empty input, partial blocks, exactly one and two blocks, and one byte
    // past. n=15 gives 16 bytes, n=16 gives 32 and n=33 gives 48.
    for (size_t n = 0; n <= 33; ++n) {
        Bytes plain(n);
        // Non-constant bytes, so a block mix-up changes the cipher text.
        for (size_t i = 0; i < n; ++i) plain[i] = static_cast<unsigned char>(i * 7 + 1);
        const Bytes cipher = Encrypt(plain, kIv);
        EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16) << "n=" << n;
        EXPECT_EQ(cipher, EvpEncrypt(plain)) << "n=" << n;
        EXPECT_EQ(Decrypt(cipher, kIv), plain) << "n=" << n;
    }
}

TEST(AesCbc, FifteenBytesPadWithOneByteOfOne) {
    const Bytes plain(15, 'a');
    const Bytes cipher = Encrypt(plain, kIv);
    ASSERT_EQ(cipher.size(), 16u);
    // Decipher the raw block to see the pad byte itself.
    const AES_KEY key = DecKey(kKey);
    unsigned char block[16];
    // For the first CBC block, AES decryption followed by XOR with the IV gives the padded plain
    // text: 15 'a' and one pad byte.
    AES_decrypt(cipher.data(), block, &key);
    for (int i = 0; i < 16; ++i) block[i] ^= kIv[static_cast<size_t>(i)];
    EXPECT_EQ(block[15], 0x01);
    EXPECT_EQ(Bytes(block, block + 15), plain);
}

TEST(AesCbc, DecryptInPlace) {
    const Bytes plain = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd', '1', '2',
                         '3', '4', '5', '6', '7', '8', '9', '0', '!'};
    Bytes buf = Encrypt(plain, kIv);
    Bytes iv = kIv;
    const AES_KEY key = DecKey(kKey);
    long out_len = 0;
    // The same buffer serves as input and output; the 19 plain bytes fill two blocks (32 bytes).
    AES_cbc_encrypt_pkcs5padding(buf.data(), buf.data(), static_cast<long>(buf.size()), &key,
                                 iv.data(), 0, &out_len);
    ASSERT_EQ(out_len, static_cast<long>(plain.size()));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + out_len), plain);
    // The pad bytes are zeroed.
    for (size_t i = plain.size(); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0) << i;
}

// Cipher blocks whose last plain byte is chosen, to drive the pad-count rule.
TEST(AesCbc, PadCountRules) {
    struct Case {
        unsigned char last;  // last plain byte = pad count read back
        long blocks;
        long want_len;
    };
    // Per these cases, a count from 1 to 16 strips that many bytes and 0 strips none. A larger
    // count is reduced modulo the deciphered length: 0x25 on 16 bytes strips 5 and leaves 11, and
    // 0xFF on 32 bytes strips 31 and leaves 1.
    const Case cases[] = {
        {0x00, 1, 16},                 // 0: nothing stripped
        {0x10, 1, 0},                  // a whole pad block
        {0x05, 2, 27}, {0x25, 1, 11},  // 37 > 16: reported, 37 % 16 = 5 stripped
        {0x20, 1, 16},                 // 32 % 16 = 0
        {0xFF, 2, 1},                  // 255 % 32 = 31
    };
    const AES_KEY enc = EncKey(kKey);
    for (const Case& c : cases) {
        Bytes plain(static_cast<size_t>(c.blocks * 16), 'x');
        plain.back() = c.last;
        // Raw CBC without padding, so the last plain byte is exactly c.last.
        Bytes cipher(plain.size());
        Bytes iv = kIv;
        // AES_cbc_encrypt advances iv, so each case takes a fresh copy of kIv.
        AES_cbc_encrypt(plain.data(), cipher.data(), plain.size(), &enc, iv.data(), AES_ENCRYPT);

        // Decrypt starts again from kIv, so the blocks decipher back to plain.
        const Bytes got = Decrypt(cipher, kIv);
        ASSERT_EQ(static_cast<long>(got.size()), c.want_len) << int{c.last};
        EXPECT_EQ(got, Bytes(plain.begin(), plain.begin() + c.want_len)) << int{c.last};
    }
}

TEST(AesCbc, CutOffAndDegenerateInputsProduceOnlyWholeBlocks) {
    const Bytes cipher = Encrypt(Bytes(20, 'z'), kIv);  // 32 bytes
    // Three stray bytes after the blocks are left out, not read as a block.
    Bytes longer = cipher;
    // The three bytes make the length 35, two whole blocks plus a remainder.
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_EQ(Decrypt(longer, kIv), Bytes(20, 'z'));
    // Shorter than a block: nothing to decipher, nothing read before the buffer.
    EXPECT_TRUE(Decrypt(Bytes(7, 9), kIv).empty());
    EXPECT_TRUE(Decrypt(Bytes(), kIv).empty());

    const AES_KEY key = EncKey(kKey);
    Bytes iv = kIv;
    unsigned char out[32];
    long out_len = 99;
    // A negative length yields no output at all.
    AES_cbc_encrypt_pkcs5padding(out, out, -5, &key, iv.data(), 1, &out_len);
    EXPECT_EQ(out_len, 0);
    out_len = 99;
    // A null input with zero length is not read, and out receives one pad block.
    AES_cbc_encrypt_pkcs5padding(nullptr, out, 0, &key, iv.data(), 1, &out_len);
    EXPECT_EQ(out_len, 16) << "empty input still gets its pad block";
}

TEST(AesCbc, UnreadablePadCountAndCutOffBlockAreLogged) {
    // The log file is created under a temporary working directory. GDataBase must be initialised
    // before the log file is added.
    qztest::ScopedWorkDir dir;
    ASSERT_TRUE(qzbaselib::GDataBase::Init());
    ASSERT_TRUE(qzbaselib::QzLog::AddLogFile("fixapi", "fixapi.xml"));

    Bytes plain(16, 'x');
    plain.back() = 0x25;  // 37 > 16
    Bytes cipher(16);
    Bytes iv = kIv;
    const AES_KEY enc = EncKey(kKey);
    AES_cbc_encrypt(plain.data(), cipher.data(), 16, &enc, iv.data(), AES_ENCRYPT);
    // A pad count of 37 is reduced to 5 as in PadCountRules, and the decryption is also logged
    // with the input length 16.
    EXPECT_EQ(Decrypt(cipher, kIv).size(), 11u);
    cipher.insert(cipher.end(), {7, 7, 7});
    // With three stray bytes the input length is 19. The output is the same 11 bytes, and the log
    // line reads len:19.
    EXPECT_EQ(Decrypt(cipher, kIv).size(), 11u);

    qzbaselib::QzLogFile* file = qzbaselib::GDataBase::FindLogFile("fixapi");
    ASSERT_NE(file, nullptr);
    std::ifstream in(file->GetPath());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("[0551]aes decode fail, len:16."), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("[0551]aes decode fail, len:19."), std::string::npos) << text.str();
    qzbaselib::GDataBase::Exit();
}
