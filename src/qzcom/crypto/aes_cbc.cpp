// AES-CBC with PKCS#7 padding over the AES block functions.
#include "aes_cbc.h"

#include <cstring>

#include "../runtime/qz_log.h"

namespace qzbaselib {

namespace {

constexpr long kBlock = AES_BLOCK_SIZE;

void XorBlock(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
    for (long i = 0; i < kBlock; ++i) dst[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

void Encrypt(const unsigned char* in, unsigned char* out, long length, const AES_KEY* key,
             unsigned char* ivec, long* out_len) {
    unsigned char block[kBlock];
    long pos = 0;
    for (; pos + kBlock <= length; pos += kBlock) {
        XorBlock(block, in + pos, ivec);
        AES_encrypt(block, out + pos, key);
        std::memcpy(ivec, out + pos, kBlock);
    }
    // The last partial block (possibly empty) is completed with pad bytes of
    // value 16 - r; a whole-block input gets a full block of 0x10.
    const long rest = length - pos;
    const unsigned char pad = static_cast<unsigned char>(kBlock - rest);
    unsigned char last[kBlock];
    if (rest > 0) std::memcpy(last, in + pos, static_cast<size_t>(rest));
    std::memset(last + rest, pad, static_cast<size_t>(pad));
    XorBlock(block, last, ivec);
    AES_encrypt(block, out + pos, key);
    std::memcpy(ivec, out + pos, kBlock);
    *out_len = pos + kBlock;
}

void Decrypt(const unsigned char* in, unsigned char* out, long length, const AES_KEY* key,
             unsigned char* ivec, long* out_len) {
    // Only whole blocks can be deciphered; trailing bytes of a cut-off block
    // are reported and left out.
    const long whole = length - length % kBlock;
    if (whole != length) {
        QZLOG(QZLOG_WARN, 551, "aes decode fail, len:{1}.", static_cast<long long>(length));
    }
    if (whole == 0) {
        *out_len = 0;
        return;
    }
    unsigned char cipher[kBlock];
    unsigned char plain[kBlock];
    for (long pos = 0; pos < whole; pos += kBlock) {
        std::memcpy(cipher, in + pos, kBlock);  // kept: out may be in
        AES_decrypt(cipher, plain, key);
        XorBlock(out + pos, plain, ivec);
        std::memcpy(ivec, cipher, kBlock);
    }
    long pad = out[whole - 1];
    if (pad > whole) {
        QZLOG(QZLOG_WARN, 551, "aes decode fail, len:{1}.", static_cast<long long>(whole));
        pad %= whole;
    }
    std::memset(out + whole - pad, 0, static_cast<size_t>(pad));
    *out_len = whole - pad;
}

}  // namespace

void AES_cbc_encrypt_pkcs5padding(const unsigned char* in, unsigned char* out, long length,
                                  const AES_KEY* key, unsigned char* ivec, int enc, long* out_len) {
    long produced = 0;
    const bool args_ok = (in != nullptr || length == 0) && out != nullptr && key != nullptr &&
                         ivec != nullptr && length >= 0;
    if (args_ok) {
        if (enc == 1) {
            Encrypt(in, out, length, key, ivec, &produced);
        } else {
            Decrypt(in, out, length, key, ivec, &produced);
        }
    }
    if (out_len != nullptr) *out_len = produced;
}

}  // namespace qzbaselib
