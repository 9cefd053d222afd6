// Packet reader on arbitrary bytes: InitPacket (size checks, decompression
// of enc-0x02 bodies), full parse, every lookup and the raw data. The input
// is the whole packet; when its first byte is even the header's `len` is
// patched to the input size so that the body parser is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/io_buffer.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_in.h"

using namespace qzbaselib;

namespace {
// Made-to-measure buffers: a read past the used length leaves the heap block.
CIOBuffer::Alloc* g_exact = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    GDataBase::Init();
    GDataBase::SetIOBufferSize(4096, 65536, 838860800, 1000, 2);
    g_exact = new CIOBuffer::Alloc("fuzz_exact", 1, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    CIOBuffer* b = g_exact->AllocateInSize(size);
    if (b == nullptr) return 0;
    b->AddData(data, size);
    if (size >= kPacketHeadSize && (data[0] & 1) == 0) {
        HeadSetLen(b->GetData(), static_cast<uint32_t>(size));
    }

    PacketIn in("fuzz");
    if (in.InitPacket(b)) {
        in.ParseAll();
        const char* lo = in.GetBuffer()->GetData();
        const char* hi = lo + in.GetBuffer()->GetUsed();
        for (int tag : {8, 10, 35, 55, 95, 384, 0, -1}) {
            const std::string_view v = in.GetItem(tag);
            if (!v.empty() && (v.data() < lo || v.data() + v.size() > hi)) __builtin_trap();
            (void)in.GetLong(tag);
        }
        int64_t len = 0;
        const char* raw = in.GetItemBuf(len);
        if (raw != nullptr && (len <= 0 || raw < lo || raw + len > hi)) __builtin_trap();
    }
    in.Reset();
    b->Release();
    return 0;
}
