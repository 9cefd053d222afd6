// Packet writer on arbitrary item values, separator bytes among them: a
// value holding the separator is refused and seals the packet as failed; a
// packet that is built reads back with every item exactly as set (no item
// split in two, none added).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qzcom/packet/packet_head.h"
#include "qzcom/packet/packet_in.h"
#include "qzcom/packet/packet_out.h"
#include "qzcom/packet/gdata_base.h"

using namespace qzbaselib;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    GDataBase::Init();
    GDataBase::SetIOBufferSize(4096, 65536, 838860800, 1000, 2);
    return 0;
}

// The input is split at 0x00 into item values, set as tags 1000, 1001, ...
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    std::vector<std::string> values;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            values.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    values.push_back(cur);

    PacketOut out("fuzz");
    out.SetHead("h");
    if (!out.CreateHead("1", -1)) return 0;
    bool refused = false;
    for (size_t i = 0; i < values.size(); ++i) {
        const bool has_sep = values[i].find('\x01') != std::string::npos;
        const bool ok = out.SetItem(static_cast<int>(1000 + i), values[i].c_str());
        if (ok == has_sep) __builtin_trap();  // taken exactly when clean
        refused = refused || !ok;
    }
    CIOBuffer* b = out.GetBuffer();
    if (refused != (b == nullptr)) __builtin_trap();
    if (b == nullptr) return 0;
    PacketIn in("fuzz");
    if (!in.InitPacket(b)) __builtin_trap();
    for (size_t i = 0; i < values.size(); ++i) {
        if (in.GetItem(static_cast<int>(1000 + i)) != values[i]) __builtin_trap();
    }
    if (!in.GetItem(static_cast<int>(1000 + values.size())).empty()) __builtin_trap();
    return 0;
}
