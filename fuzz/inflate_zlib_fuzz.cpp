// The library's inflate against zlib's uncompress: for any input and any
// output room (the first two bytes, up to 64 KiB), the same result code and,
// on success, the same output.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qzcom/packet/packet_zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t room = static_cast<size_t>(data[0]) << 8 | data[1];
    const char* zip = reinterpret_cast<const char*>(data + 2);
    const size_t zip_len = size - 2;

    std::vector<char> a(room + 1), b(room + 1);
    uLongf na = static_cast<uLongf>(room);
    const int za = uncompress(reinterpret_cast<Bytef*>(a.data()), &na,
                              reinterpret_cast<const Bytef*>(zip), zip_len);
    uint64_t nb = room;
    const int zb = qzbaselib::InflateZlib(b.data(), nb, zip, zip_len);
    if (za != zb) std::abort();
    if (za == Z_OK && (na != nb || std::memcmp(a.data(), b.data(), na) != 0)) std::abort();
    return 0;
}
