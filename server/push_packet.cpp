#include "push_packet.h"

#include <zlib.h>

#include "qzcom/packet/packet_head.h"

namespace quotefront {

namespace {

constexpr uint8_t kTypePush = 3;

void Item(std::string& body, std::string_view tag, std::string_view value) {
    body += tag;
    body += '=';
    body += value;
    body += '\x01';
}

std::string Header(uint8_t def, uint8_t enc, size_t len) {
    std::string head(qzbaselib::kPacketHeadSize, '\0');
    qzbaselib::HeadSetType(head.data(), kTypePush);
    qzbaselib::HeadSetDef(head.data(), def);
    qzbaselib::HeadSetEnc(head.data(), enc);
    qzbaselib::HeadSetLen(head.data(), static_cast<uint32_t>(len));
    return head;
}

}  // namespace

std::string BuildPush(std::string_view func, std::string_view sub_id, std::string_view records,
                      bool compress) {
    std::string body;
    body.reserve(64 + func.size() + sub_id.size() + records.size());
    Item(body, "8", "");
    Item(body, "35", func);
    Item(body, "384", sub_id);
    Item(body, "95", std::to_string(records.size()));
    Item(body, "96", records);
    if (compress && body.size() <= kMaxPushPlainBody) {
        uLongf zlen = compressBound(static_cast<uLong>(body.size()));
        std::string zip(zlen, '\0');
        if (compress2(reinterpret_cast<Bytef*>(zip.data()), &zlen,
                      reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()),
                      Z_BEST_SPEED) == Z_OK) {
            zip.resize(zlen);
            return Header(0, qzbaselib::kEncCompressed, qzbaselib::kPacketHeadSize + zlen) + zip;
        }
    }
    return Header(0, 0, qzbaselib::kPacketHeadSize + body.size()) + body;
}

std::string BuildRemovalPush(std::string_view sub_id) {
    std::string body;
    Item(body, "8", "");
    Item(body, "35", kFuncServerRemove);
    Item(body, "384", sub_id);
    return Header(qzbaselib::kDefSys, 0, qzbaselib::kPacketHeadSize + body.size()) + body;
}

}  // namespace quotefront
