/*
 * Builds the answer packets for one request. Begin resets the shared writer and opens a packet
 * that carries the request's head text and function, and the caller then adds items. Finish copies
 * the bytes out and restamps the header. CompressAnswer joins packets that are already finished,
 * deflates them with zlib and puts one header from AnswerHead in front.
 */
#include "answer_writer.h"

#include <zlib.h>

#include "qzcom/packet/packet_head.h"

namespace quotefront {

using qzbaselib::kDefAns;
using qzbaselib::kDefEnd;
using qzbaselib::kDefSys;
using qzbaselib::kEncCompressed;
using qzbaselib::kPacketHeadSize;

namespace {

// The answer level is the request level plus one, cut to a byte: level 3 gives 4, and level 255
// wraps to 0.
void StampHead(char* head, const RequestInfo& req) {
    qzbaselib::HeadSetPacketId(head, req.pkid);
    qzbaselib::HeadSetType(head, req.type);
    qzbaselib::HeadSetLevel(head, static_cast<uint8_t>(req.level + 1));
    qzbaselib::HeadSetSysId(head, req.sysid);
    qzbaselib::HeadSetNodeId(head, req.nodeid);
}

}  // namespace

qzbaselib::PacketOut& AnswerWriter::Begin(bool with_code) {
    m_out.Reset();
    m_out.SetHead(m_req.head.c_str());
    m_out.CreateHead(m_req.func.c_str(), with_code ? 0 : -1);
    return m_out;
}

bool AnswerWriter::Finish(bool end, std::vector<std::string>& out) {
    qzbaselib::CIOBuffer* buf = m_out.GetBuffer();
    if (buf == nullptr) {
        m_out.Reset();
        return false;
    }
    // The bytes are copied out before Reset, so the packet kept in out does not depend on the
    // writer once it is cleared.
    std::string packet(buf->GetData(), buf->GetUsed());
    m_out.Reset();
    char* head = packet.data();
    StampHead(head, m_req);
    // Def bits the writer already set are kept; the answer, end and system bits are only ORed in.
    uint8_t def = static_cast<uint8_t>(qzbaselib::HeadGetDef(head) | kDefAns);
    if (end) def |= kDefEnd;
    if (m_req.sys) def |= kDefSys;
    qzbaselib::HeadSetDef(head, def);
    out.push_back(std::move(packet));
    return true;
}

bool AnswerWriter::CodeAnswer(int64_t code, const std::string& text,
                              std::vector<std::string>& out) {
    qzbaselib::PacketOut& w = Begin(true);
    w.SetItem(507, code);
    // The result flag is written only for a positive code; a zero or negative code carries just
    // the code and the text.
    if (code > 0) w.SetItem(240, static_cast<int32_t>(1));
    w.SetItem(508, text.c_str());
    return Finish(true, out);
}

std::string AnswerHead(const RequestInfo& req, uint8_t def, uint8_t enc, uint32_t len) {
    std::string head(kPacketHeadSize, '\0');
    StampHead(head.data(), req);
    qzbaselib::HeadSetDef(head.data(), def);
    qzbaselib::HeadSetEnc(head.data(), enc);
    qzbaselib::HeadSetLen(head.data(), len);
    return head;
}

bool CompressAnswer(const RequestInfo& req, const std::vector<std::string>& packets, size_t max_zip,
                    std::string& out) {
    std::string plain;
    for (const std::string& p : packets) plain += p;
    // compressBound sizes the worst case, and compress2 lowers zlen to the real length. The length
    // field counts the header as well: 100 compressed bytes give 28 + 100 = 128.
    uLongf zlen = compressBound(static_cast<uLong>(plain.size()));
    std::string zip(zlen, '\0');
    if (compress2(reinterpret_cast<Bytef*>(zip.data()), &zlen,
                  reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK ||
        zlen > max_zip) {
        return false;
    }
    uint8_t def = kDefAns | kDefEnd;
    if (req.sys) def |= kDefSys;
    out = AnswerHead(req, def, kEncCompressed, static_cast<uint32_t>(kPacketHeadSize + zlen));
    out.append(zip.data(), zlen);
    return true;
}

}  // namespace quotefront
