// UnZipBuffer on arbitrary compressed bodies. The first input byte picks the
// mode: even, the rest is the body as sent (zlib data or not); odd, the rest
// is what the body inflates to and is compressed here first, so that the
// splitting into inner packets sees arbitrary output. Every packet handed
// back must be whole and carry the outer packet id; on failure nothing is
// handed back.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/io_buffer.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_zip.h"

using namespace qzbaselib;

namespace {
CIOBuffer::Alloc* g_exact = nullptr;
constexpr uint64_t kPacketId = 0x0102030405060708ull;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    GDataBase::Init();
    GDataBase::SetIOBufferSize(4096, 65536, 838860800, 1000, 2);
    g_exact = new CIOBuffer::Alloc("fuzz_exact", 1, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        uLongf n = compressBound(body.size());
        std::string zipped(n, '\0');
        if (compress2(reinterpret_cast<Bytef*>(zipped.data()), &n,
                      reinterpret_cast<const Bytef*>(body.data()), body.size(), 1) != Z_OK) {
            return 0;
        }
        zipped.resize(n);
        body.swap(zipped);
    }
    size = body.size();
    CIOBuffer* b = g_exact->AllocateInSize(kPacketHeadSize + size);
    if (b == nullptr) return 0;
    PacketHead h{};
    h.len = static_cast<uint32_t>(kPacketHeadSize + size);
    h.pkid = kPacketId;
    h.enc = kEncCompressed;
    b->AddData(&h, sizeof h);
    b->AddData(body.data(), size);

    std::vector<CIOBuffer*> list;
    // At most 64 packets are kept; the rest of the output is still checked.
    const bool ok = UnZipBuffer(b, list, 64);
    if (!ok && !list.empty()) __builtin_trap();
    if (ok && list.empty()) __builtin_trap();
    for (CIOBuffer* p : list) {
        if (p->GetUsed() < kMinInnerPacket || HeadGetLen(p->GetData()) != p->GetUsed() ||
            HeadGetPacketId(p->GetData()) != kPacketId) {
            __builtin_trap();
        }
        p->Release();
    }
    b->Release();
    return 0;
}
