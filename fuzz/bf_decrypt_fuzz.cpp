// Blowfish decryption of a received packet: the input is the body after the
// 28-byte header (cipher text and length trailer). A refused packet stays
// byte for byte as it was; an accepted one shrinks to the trailer's length
// and enciphers back to a packet that deciphers to the same body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qzcom/crypto/crypto_bf.h"
#include "qzcom/packet/io_buffer.h"
#include "qzcom/packet/packet_head.h"

using namespace qzbaselib;

namespace {

// Buffers made to measure (pool size 1), so any access past the used bytes
// is an access past the heap block.
CIOBuffer::Alloc& Pool() {
    static CIOBuffer::Alloc pool("fuzz", 1, 0);
    return pool;
}

CIOBuffer* Packet(const void* body, size_t size, size_t room) {
    CIOBuffer* b = Pool().AllocateInSize(kPacketHeadSize + size + room);
    char head[kPacketHeadSize] = {};
    HeadSetEnc(head, kEncCipher);
    HeadSetLen(head, static_cast<uint32_t>(kPacketHeadSize + size));
    b->AddData(head, sizeof head);
    b->AddData(body, size);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CCryptoBF bf = [] {
        CCryptoBF c;
        c.SetKey("fuzzing-key/IV.8");
        return c;
    }();
    CIOBuffer* b = Packet(data, size, 0);
    const std::string before(b->GetData(), b->GetUsed());
    if (!bf.Decrypt(b)) {
        if (std::string(b->GetData(), b->GetUsed()) != before) __builtin_trap();
        b->Release();
        return 0;
    }
    if (b->GetUsed() + 4 > before.size() || HeadGetLen(b->GetData()) != b->GetUsed() ||
        (HeadGetEnc(b->GetData()) & kEncCipher) != 0) {
        __builtin_trap();
    }
    const std::string plain(b->GetBody(), b->GetUsed() - kPacketHeadSize);
    b->Release();

    CIOBuffer* again = Packet(plain.data(), plain.size(), 16);
    if (!bf.Encrypt(again) || !bf.Decrypt(again)) __builtin_trap();
    if (std::string(again->GetBody(), again->GetUsed() - kPacketHeadSize) != plain) {
        __builtin_trap();
    }
    again->Release();
    return 0;
}
