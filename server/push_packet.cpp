/*
 * Builds the push packets of the quote front as plain strings. Item appends one tag=value pair
 * ended by byte 0x01. Header returns a zero-filled packet header of type 3 with the given def
 * bits, enc bits and total length. BuildPush makes a data push and may zlib-compress it,
 * BuildOddPush makes the malformed variants, and BuildRemovalPush makes the system push that
 * withdraws a subscription.
 */
#include "push_packet.h"

#include <zlib.h>

#include "qzcom/packet/packet_head.h"

namespace quotefront {

namespace {

constexpr uint8_t kTypePush = 3;

// Neither tag nor value is escaped, so a value holding byte 0x01 would split into extra items.
void Item(std::string& body, std::string_view tag, std::string_view value) {
    body += tag;
    body += '=';
    body += value;
    body += '\x01';
}

// len is the whole packet length, header included; every caller passes kPacketHeadSize plus the
// body size.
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
    // Tag 8 goes out empty, so the body starts with "8=" and 0x01.
    Item(body, "8", "");
    Item(body, "35", func);
    Item(body, "384", sub_id);
    // Tag 95 carries the byte length of the raw item in tag 96. For example, records "abc" give
    // "95=3", 0x01, "96=abc", 0x01.
    Item(body, "95", std::to_string(records.size()));
    Item(body, "96", records);
    // A plain body above kMaxPushPlainBody goes out uncompressed. So does any body that compress2
    // fails on, because control then falls through to the plain return.
    if (compress && body.size() <= kMaxPushPlainBody) {
        // compressBound gives zlib's worst-case output size; zip is then cut to the length
        // compress2 reports.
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

std::string BuildOddPush(OddPush kind, std::string_view func, std::string_view sub_id,
                         std::string_view records) {
    std::string body;
    Item(body, "8", "");
    switch (kind) {
        case OddPush::kNoId:
        case OddPush::kEmptyId:
            Item(body, "35", func);
            if (kind == OddPush::kEmptyId) Item(body, "384", "");
            Item(body, "95", std::to_string(records.size()));
            Item(body, "96", records);
            return Header(0, 0, qzbaselib::kPacketHeadSize + body.size()) + body;
        case OddPush::kNotZlib: {
            // The body text carries the subscription id after "384=", but the enc bit claims zlib
            // data.
            const std::string junk = "this body is not zlib data, 384=" + std::string(sub_id);
            return Header(0, qzbaselib::kEncCompressed, qzbaselib::kPacketHeadSize + junk.size()) +
                   junk;
        }
        case OddPush::kInflatesTooLarge: {
            Item(body, "35", func);
            Item(body, "384", sub_id);
            // That is 20480 + 1024 = 21504 zero bytes, which compress to a small body but inflate
            // past the client's room.
            const std::string filler(kMaxPushPlainBody + 1024, '\0');
            Item(body, "95", std::to_string(filler.size()));
            Item(body, "96", filler);
            uLongf zlen = compressBound(static_cast<uLong>(body.size()));
            std::string zip(zlen, '\0');
            compress2(reinterpret_cast<Bytef*>(zip.data()), &zlen,
                      reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()),
                      Z_BEST_COMPRESSION);
            zip.resize(zlen);
            return Header(0, qzbaselib::kEncCompressed, qzbaselib::kPacketHeadSize + zlen) + zip;
        }
        case OddPush::kStruct: {
            // Two bytes, 14 then 0, form the 16-bit function id 14.
            std::string raw(2, '\0');
            raw[0] = 14;  // function id 14, little-endian
            raw += "384=";
            raw += sub_id;
            raw += '\x01';
            std::string head = Header(0, 0, qzbaselib::kPacketHeadSize + raw.size());
            // The mark is set after Header has filled in type and length.
            qzbaselib::HeadSetMark(head.data(), qzbaselib::kMarkStruct);
            return head + raw;
        }
        case OddPush::kSystemOtherFunc:
            Item(body, "35", "15");
            Item(body, "384", sub_id);
            return Header(qzbaselib::kDefSys, 0, qzbaselib::kPacketHeadSize + body.size()) + body;
    }
    // This is reached only for a value outside the enumerators handled above, and yields an empty
    // packet.
    return std::string();
}

std::string BuildRemovalPush(std::string_view sub_id) {
    std::string body;
    Item(body, "8", "");
    Item(body, "35", kFuncServerRemove);
    Item(body, "384", sub_id);
    return Header(qzbaselib::kDefSys, 0, qzbaselib::kPacketHeadSize + body.size()) + body;
}

}  // namespace quotefront
