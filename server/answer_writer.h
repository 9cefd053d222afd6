// Builds the answer packets of one request with the base library's packet
// writer. Every answer carries the request's packet id, data type, system
// and node ids, the request's level plus one, the request's head text
// (tag 8) and function (tag 35); system requests get system answers.
//
// The writer is reset after every packet, so no buffer of the base runtime
// is held between packets. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qzcom/packet/packet_out.h"

namespace quotefront {

// The header fields and head items of a request that its answers repeat.
struct RequestInfo {
    uint64_t pkid = 0;
    uint8_t type = 0;
    uint8_t level = 0;
    uint8_t sysid = 0;
    uint16_t nodeid = 0;
    bool sys = false;
    std::string head;
    std::string func;
};

class AnswerWriter {
public:
    // `out` is the connection's writer; it is reset after every packet.
    AnswerWriter(const RequestInfo& req, qzbaselib::PacketOut& out) : m_req(req), m_out(out) {}

    // Starts an answer packet; with_code writes tag 55=0 and sets def 0x08.
    // Items and raw data are then added on the returned writer.
    qzbaselib::PacketOut& Begin(bool with_code);
    // Seals the packet begun last and appends its bytes to out: def 0x01,
    // plus 0x04 when end, plus 0x02 for a system request. False when the
    // writer refused the packet (nothing appended).
    bool Finish(bool end, std::vector<std::string>& out);

    // A one-packet final answer with code (507), text (508) and, when
    // positive, a result flag (240).
    bool CodeAnswer(int64_t code, const std::string& text, std::vector<std::string>& out);

private:
    const RequestInfo& m_req;
    qzbaselib::PacketOut& m_out;
};

// The 28 header bytes of an answer to req with the given def and enc bits
// and total length.
std::string AnswerHead(const RequestInfo& req, uint8_t def, uint8_t enc, uint32_t len);

// Compresses the packets into one outer answer (def 0x01|0x04, enc 0x02)
// whose body is the zlib data of all of them end to end. False when zlib
// fails or the compressed body is larger than max_zip bytes.
bool CompressAnswer(const RequestInfo& req, const std::vector<std::string>& packets, size_t max_zip,
                    std::string& out);

}  // namespace quotefront
