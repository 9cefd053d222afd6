// The direct tag scan on arbitrary bodies: the first two input bytes choose
// the tag, the rest is the body, held in a heap block of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/packet_scan.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qzbaselib::GDataBase::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int tag = data[0] | (data[1] << 8);
    const size_t n = size - 2;
    std::unique_ptr<char[]> body(new char[n == 0 ? 1 : n]);
    std::memcpy(body.get(), data + 2, n);
    int64_t len = -1;
    const char* v = qzbaselib::Qz_GetData(body.get(), static_cast<int64_t>(n), tag, &len);
    if (v != nullptr && (v < body.get() || len < 0 || v + len > body.get() + n)) __builtin_trap();
    if (v == nullptr && len != 0) __builtin_trap();
    // The tag of the subscription id, as the receive path asks for it.
    (void)qzbaselib::Qz_GetData(body.get(), static_cast<int64_t>(n), 384, &len);
    return 0;
}
