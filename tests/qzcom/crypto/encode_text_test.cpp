#include "qzcom/crypto/encode_text.h"

#include <gtest/gtest.h>
#include <openssl/aes.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzcom/crypto/aes_cbc.h"
#include "qzcom/runtime/codec.h"

using namespace qzbaselib;

namespace {

struct Decoded {
    unsigned char key[16];
    std::string plain;
};

// Undoes EncodeText from its published recipe: Base64, unmask the key with
// the key text's last 8 characters right-aligned in blanks and "kelvaron",
// then AES-128-CBC with key and IV both the key.
Decoded Undo(const std::string& key_text, const std::string& encoded) {
    Decoded d{};
    std::vector<unsigned char> record(encoded.size());
    const int n = Base64Decode(encoded.data(), encoded.size(), record.data(), record.size());
    EXPECT_GE(n, 32);
    EXPECT_EQ((n - 16) % 16, 0);
    if (n < 32) return d;

    std::string mask = "        kelvaron";
    const std::string tail = key_text.size() > 8 ? key_text.substr(key_text.size() - 8) : key_text;
    mask.replace(8 - tail.size(), tail.size(), tail);
    for (int i = 0; i < 16; ++i)
        d.key[i] = record[static_cast<size_t>(i)] ^
                   static_cast<unsigned char>(mask[static_cast<size_t>(i)]);

    AES_KEY schedule;
    AES_set_decrypt_key(d.key, 128, &schedule);
    unsigned char iv[16];
    std::memcpy(iv, d.key, 16);
    std::vector<unsigned char> plain(static_cast<size_t>(n));
    long len = 0;
    AES_cbc_encrypt_pkcs5padding(record.data() + 16, plain.data(), n - 16, &schedule, iv, 0, &len);
    d.plain.assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(len));
    return d;
}

}  // namespace

TEST(EncodeText, DecodesBackToThePassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"110000012345", "Passw0rd!"},     // key text longer than 8: its last 8 count
        {"1234", "secret"},                // shorter: right-aligned in blanks
        {"", "p"},                         // empty: all blanks
        {"abcdefgh", "exactly-16-bytes"},  // a whole block of data: one more pad block
        {"acct", ""},                      // empty password: one pad block
        {"acct", std::string("\x00\xff\x01 bin", 7)},
    };
    for (const auto& [key_text, password] : cases) {
        const std::string encoded = EncodeText(key_text, password);
        const Decoded d = Undo(key_text, encoded);
        EXPECT_EQ(d.plain, password) << "key text " << key_text;
        EXPECT_EQ(d.key[0], 0x41);
        for (unsigned char b : d.key) EXPECT_NE(b, 0xFF) << "key bytes stay within 0..254";
    }
}

TEST(EncodeText, TwoEncodingsInOneSecondDiffer) {
    const std::string a = EncodeText("110000012345", "Passw0rd!");
    const std::string b = EncodeText("110000012345", "Passw0rd!");
    EXPECT_NE(a, b);
    EXPECT_NE(std::memcmp(Undo("110000012345", a).key, Undo("110000012345", b).key, 16), 0);
}

TEST(EncodeText, KeyBytesCoverTheirRange) {
    // 15 random bytes per key over 1000 keys: every value 0..254 should show up
    // and 255 never; a generator stuck on a narrow range or a reseed pattern
    // would fail this.
    bool seen[256] = {};
    for (int i = 0; i < 1000; ++i) {
        const Decoded d = Undo("k", EncodeText("k", "x"));
        for (int j = 1; j < 16; ++j) seen[d.key[j]] = true;
    }
    int count = 0;
    for (int v = 0; v < 255; ++v) count += seen[v] ? 1 : 0;
    EXPECT_EQ(count, 255);
    EXPECT_FALSE(seen[255]);
}
