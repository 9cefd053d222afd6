#include "packet_cipher.h"

#include <cstring>

#include "../packet/io_buffer.h"
#include "../packet/packet_head.h"
#include "../runtime/qz_exception.h"
#include "../runtime/qz_log.h"
#include "../runtime/random.h"
#include "ssl_error.h"

namespace qzbaselib::packet_cipher {

namespace {

constexpr uint64_t kBlock = 8;    // Blowfish block
constexpr uint64_t kTrailer = 4;  // plain body length after the cipher text

bool HasHead(const CIOBuffer* buffer) {
    return buffer != nullptr && buffer->GetUsed() >= kPacketHeadSize &&
           buffer->GetUsed() <= buffer->GetCapacity();
}

void SetEncBit(CIOBuffer* buffer, bool on) {
    char* head = buffer->GetData();
    const uint8_t enc = HeadGetEnc(head);
    HeadSetEnc(head, on ? static_cast<uint8_t>(enc | kEncCipher)
                        : static_cast<uint8_t>(enc & ~kEncCipher));
}

void SetLenToUsed(CIOBuffer* buffer) {
    HeadSetLen(buffer->GetData(), static_cast<uint32_t>(buffer->GetUsed()));
}

// Body byte i is XORed with key byte i mod 8: whole 8-byte words first (the
// key as one word lines up with every word of the body), then the rest.
void Xor(CIOBuffer* buffer, const char* key8) {
    char* body = buffer->GetBody();
    const uint64_t n = buffer->GetUsed() - kPacketHeadSize;
    uint64_t key_word;
    std::memcpy(&key_word, key8, sizeof key_word);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, body + i, sizeof word);
        word ^= key_word;
        std::memcpy(body + i, &word, sizeof word);
    }
    for (; i < n; ++i) body[i] = static_cast<char>(body[i] ^ key8[i % 8]);
}

}  // namespace

bool XorEncrypt(CIOBuffer* buffer, const char* key8) {
    if (!HasHead(buffer) || key8 == nullptr) return false;
    SetEncBit(buffer, true);
    Xor(buffer, key8);
    return true;
}

bool XorDecrypt(CIOBuffer* buffer, const char* key8) {
    if (!HasHead(buffer) || key8 == nullptr) return false;
    Xor(buffer, key8);
    SetEncBit(buffer, false);
    SetLenToUsed(buffer);
    return true;
}

bool BfEncrypt(CIOBuffer* buffer, const BF_KEY& schedule, const unsigned char* iv8) {
    if (!HasHead(buffer) || iv8 == nullptr) return false;
    const uint64_t n = buffer->GetUsed() - kPacketHeadSize;
    if (n == 0) return true;
    // The trailer holds the length in 32 bits.
    if (n > UINT32_MAX) return false;
    const uint64_t pad = n % kBlock != 0 ? kBlock - n % kBlock : 0;
    // Room for the completed block and the trailer, plus one spare byte that
    // the receive path uses for a terminating zero.
    if (pad + kTrailer >= buffer->GetFree()) return false;

    unsigned char iv[kBlock];
    std::memcpy(iv, iv8, kBlock);
    auto* body = reinterpret_cast<unsigned char*>(buffer->GetBody());
    // A partial last block is read as n % 8 bytes completed with zeros and
    // written as a whole block.
    BF_cbc_encrypt(body, body, static_cast<long>(n), &schedule, iv, BF_ENCRYPT);
    buffer->AddUsed(pad);
    const uint32_t trailer = static_cast<uint32_t>(n);
    unsigned char le[kTrailer] = {
        static_cast<unsigned char>(trailer), static_cast<unsigned char>(trailer >> 8),
        static_cast<unsigned char>(trailer >> 16), static_cast<unsigned char>(trailer >> 24)};
    std::memcpy(buffer->GetData() + buffer->GetUsed(), le, kTrailer);
    buffer->AddUsed(kTrailer);
    SetEncBit(buffer, true);
    SetLenToUsed(buffer);
    return true;
}

bool BfDecrypt(CIOBuffer* buffer, const BF_KEY& schedule, const unsigned char* iv8) {
    if (!HasHead(buffer) || iv8 == nullptr) return false;
    const uint64_t used = buffer->GetUsed();
    if (used <= kPacketHeadSize + kTrailer) return false;
    const uint64_t cipher_len = used - kPacketHeadSize - kTrailer;
    const auto* t = reinterpret_cast<const unsigned char*>(buffer->GetData() + used - kTrailer);
    const uint64_t n =
        uint64_t{t[0]} | (uint64_t{t[1]} << 8) | (uint64_t{t[2]} << 16) | (uint64_t{t[3]} << 24);
    // Encryption writes whole blocks and a length that the last block holds:
    // anything else is a damaged or forged packet, and trusting the trailer
    // would cut the body short or make it claim bytes it does not have.
    if (cipher_len % kBlock != 0 || n > cipher_len || n + kBlock <= cipher_len) {
        QZCRYPTO_FAIL(QZLOG_WARN, 0,
                      "bf decrypt fail. invalid packet length. used:{1}, cipher_len:{2}, "
                      "data_len:{3}.",
                      static_cast<unsigned long long>(used),
                      static_cast<unsigned long long>(cipher_len),
                      static_cast<unsigned long long>(n));
        return false;
    }
    unsigned char iv[kBlock];
    std::memcpy(iv, iv8, kBlock);
    auto* body = reinterpret_cast<unsigned char*>(buffer->GetBody());
    BF_cbc_encrypt(body, body, static_cast<long>(cipher_len), &schedule, iv, BF_DECRYPT);
    buffer->SetUsed(kPacketHeadSize + n);
    SetEncBit(buffer, false);
    SetLenToUsed(buffer);
    return true;
}

bool Rc4Crypt(CIOBuffer* buffer, const RC4_KEY& schedule, bool encrypt) {
    if (!HasHead(buffer)) return false;
    RC4_KEY state = schedule;
    auto* body = reinterpret_cast<unsigned char*>(buffer->GetBody());
    RC4(&state, buffer->GetUsed() - kPacketHeadSize, body, body);
    SetEncBit(buffer, encrypt);
    SetLenToUsed(buffer);
    return true;
}

std::string RandomKeyText(int length) {
    try {
        return RandomString(length);
    } catch (const CQzException&) {
        return std::string();
    }
}

}  // namespace qzbaselib::packet_cipher
