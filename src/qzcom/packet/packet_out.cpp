/*
 * Builds one outgoing text packet in an IO buffer. CreateHead takes a body buffer and writes the
 * head, optional code and function items. SetItem then appends further items at the write
 * position, growing the buffer through its owner pool, while SetItemBuf keeps a copy of raw bytes
 * aside. GetBuffer seals the packet: it appends the raw length and raw data items, copies the
 * header record with the total length into the buffer's first bytes, and sets the used size. A
 * failed item sets m_failed, which makes GetBuffer return null until Reset; struct packets carry
 * only the header record and refuse items.
 */
#include "packet_out.h"

#include <cstring>
#include <utility>

#include "../runtime/qz_log.h"
#include "gdata_base.h"
#include "packet_text.h"

namespace qzbaselib {
namespace {

// Process defaults written into every fresh header record.
constexpr uint8_t kDefaultSystemId = 0;
constexpr uint16_t kDefaultNodeId = 0;

// Bytes an item needs beyond its value: "=", SOH and the terminating zero
// that follows the last item.
constexpr uint64_t kItemOverhead = 3;

}  // namespace

// The record is zeroed and given defaults at construction, so header setters may be called before
// CreateHead.
PacketOut::PacketOut(std::string label, int option) : m_label(std::move(label)), m_option(option) {
    ResetRecord();
}

PacketOut::~PacketOut() { ReleaseBuffers(); }

void PacketOut::ResetRecord() {
    // Zeroing the whole record means every byte later copied into the header by GetBuffer is
    // defined.
    std::memset(&m_record, 0, sizeof m_record);
    m_record.head.sysid = kDefaultSystemId;
    m_record.head.nodeid = kDefaultNodeId;
}

void PacketOut::ReleaseBuffers() {
    // m_body and m_raw each hold one reference, released here.
    if (m_body != nullptr) {
        m_body->Release();
        m_body = nullptr;
    }
    if (m_raw != nullptr) {
        m_raw->Release();
        m_raw = nullptr;
    }
    // The result is the body buffer itself, lent without a reference.
    m_result = nullptr;
    // A null write position makes HasHead false, so items are refused until the next CreateHead.
    m_wpos = nullptr;
}

// Unlike CreateHead, this also clears the failed flag and the header record.
void PacketOut::Reset() {
    ReleaseBuffers();
    m_head.clear();
    m_func.clear();
    m_failed = false;
    ResetRecord();
}

// A null head is stored as an empty head text.
void PacketOut::SetHead(const char* head) { m_head.assign(head != nullptr ? head : ""); }

bool PacketOut::SetSystemId(uint8_t v) {
    // Values at or above the limit are refused and leave the record unchanged.
    if (v >= MAX_NUM_SYS) {
        QZLOG(QZLOG_ERROR, 1097,
              "packetout set system_id fail. system_id >= MAX_NUM_SYS. class:{1}, system_id:{2}.",
              m_label, static_cast<int>(v));
        return false;
    }
    m_record.head.sysid = v;
    return true;
}

bool PacketOut::SetNodeId(uint16_t v) {
    if (v >= MAX_NUM_NODE) {
        QZLOG(QZLOG_ERROR, 1098,
              "packetout set node_id fail. node_id >= MAX_NUM_NODE. class:{1}, node_id:{2}.",
              m_label, static_cast<int>(v));
        return false;
    }
    m_record.head.nodeid = v;
    return true;
}

// Counts from the start of the data, header area included, so at sealing it is the packet's total
// length. PacketIn::InitPacket requires that length to equal the used size. Valid only while
// m_body is set.
uint64_t PacketOut::Written() const { return static_cast<uint64_t>(m_wpos - m_body->GetData()); }

uint64_t PacketOut::Room() const {
    const uint64_t used = Written() + kPacketHeadSize;
    const uint64_t cap = m_body->GetCapacity();
    // Returns 0 rather than wrapping when the written bytes plus the header already reach the
    // capacity.
    return cap > used ? cap - used : 0;
}

bool PacketOut::CreateHead(const char* func, int code) {
    // A new packet drops any earlier body, raw copy and sealed result; m_failed and the header
    // record carry over.
    ReleaseBuffers();
    m_func.assign(func != nullptr ? func : "");
    m_body = GDataBase::GetIOBuffer(0);
    if (m_body == nullptr) {
        QZLOG(QZLOG_ERROR, 0, "packetout createhead fail. alloc buffer null. class:{1}, func:{2}.",
              m_label, m_func);
        return false;
    }
    m_wpos = m_body->GetBody();
    if (IsStruct()) {
        // For struct packets the function text becomes the 16-bit function id in the record, which
        // PacketIn reads back from the header.
        m_record.struct_func = static_cast<int16_t>(ParseInt32(m_func.data(), m_func.size()));
        if (code >= 0) m_record.head.def |= kDefCode;
        return true;
    }
    // Items go in the order 8, optional 55, then 35. PacketIn's first parse stops after 35, so all
    // three are indexed by InitPacket.
    bool ok = AppendText(FID_SYS_HEAD, m_head.data(), m_head.size());
    if (ok && code >= 0) {
        ok = AppendInt(FID_SYS_CODE, code);
        m_record.head.def |= kDefCode;
    }
    if (ok) ok = AppendText(FID_SYS_FUNC, m_func.data(), m_func.size());
    return ok;
}

template <class V>
bool PacketOut::CheckItem(int tag, const V& val) {
    // A struct packet holds no items, so any tag is refused here.
    if (IsStruct()) {
        QZLOG(QZLOG_ERROR, 0, "packetin setitem fail. is struct data. class:{1}, id:{2}, val:{3}.",
              m_label, tag, val);
        return false;
    }
    if (!HasHead()) {
        m_failed = true;
        QZLOG(QZLOG_ERROR, 1091,
              "packetout setitem fail. had not createhead. class:{1}, id:{2}, val:{3}.", m_label,
              tag, val);
        return false;
    }
    // A sealed packet refuses more items without marking itself failed, so the sealed buffer stays
    // returnable.
    if (m_result != nullptr) {
        QZLOG(QZLOG_ERROR, 1092,
              "packetout setitem str fail. had getbuffer, cannot set. class:{1}, id:{2}, val:{3}.",
              m_label, tag, val);
        return false;
    }
    // Tags 95 and 96 are written only by GetBuffer; PacketIn refuses a 96 item without a 95 item
    // before it, or a second 96 item.
    if (tag == FID_SYS_RAWDATA_LENGTH || tag == FID_SYS_RAWDATA) {
        m_failed = true;
        QZLOG(QZLOG_ERROR, 1090, "packetout checkitem fail. rawdata id invaild. class:{1}, id:{2}.",
              m_label, tag);
        return false;
    }
    return true;
}

bool PacketOut::AppendText(int tag, const char* value, size_t len) {
    char tag_text[kMaxIntText];
    const size_t tag_len = FormatInt64(tag, tag_text);
    const uint64_t need = tag_len + len + kItemOverhead;
    while (Room() < need) {
        // Grow by the text length rounded down to 128, plus 128.
        const uint64_t append = (len / 128) * 128 + 128;
        if (!ExtendBuffer(append)) {
            m_failed = true;
            QZLOG(QZLOG_WARN, 606,
                  "packetout set item fail. extern buffer fail. class:{1}, id:{2}, val:{3}, "
                  "size:{4}",
                  m_label, tag, std::string(value, len), static_cast<unsigned long long>(append));
            return false;
        }
    }
    // The trailing zero goes after the SOH, but m_wpos stops on it, so the next item overwrites it
    // and the body always ends in a zero.
    char* p = m_wpos;
    std::memcpy(p, tag_text, tag_len);
    p += tag_len;
    *p++ = '=';
    std::memcpy(p, value, len);
    p += len;
    *p++ = kSoh;
    *p = '\0';
    m_wpos = p;
    return true;
}

bool PacketOut::AppendInt(int tag, int64_t value) {
    char tag_text[kMaxIntText];
    char val_text[kMaxIntText];
    const size_t tag_len = FormatInt64(tag, tag_text);
    const size_t val_len = FormatInt64(value, val_text);
    const uint64_t need = tag_len + val_len + kItemOverhead;
    while (Room() < need) {
        // Integer text is short, so each round adds a fixed 128 bytes.
        constexpr uint64_t kAppend = 128;
        if (!ExtendBuffer(kAppend)) {
            m_failed = true;
            QZLOG(QZLOG_WARN, 606,
                  "packetout set item fail. extern buffer fail. class:{1}, id:{2}, val:{3}, "
                  "size:{4}",
                  m_label, tag, static_cast<long long>(value),
                  static_cast<unsigned long long>(kAppend));
            return false;
        }
    }
    char* p = m_wpos;
    std::memcpy(p, tag_text, tag_len);
    p += tag_len;
    *p++ = '=';
    std::memcpy(p, val_text, val_len);
    p += val_len;
    *p++ = kSoh;
    *p = '\0';
    m_wpos = p;
    return true;
}

bool PacketOut::SetItem(int tag, const char* value) {
    // A null value is written as an empty value.
    if (value == nullptr) value = "";
    if (!CheckItem(tag, value)) return false;
    // A separator inside a value would end the item early and start another
    // the caller never set: the packet is refused instead.
    if (std::strchr(value, kSoh) != nullptr) {
        m_failed = true;
        QZLOG(QZLOG_ERROR, 1093,
              "packetout setitem fail. value holds the item separator. class:{1}, id:{2}.", m_label,
              tag);
        return false;
    }
    // strlen ends the value at its first zero byte, so bytes after it are never written.
    return AppendText(tag, value, std::strlen(value));
}

bool PacketOut::SetItem(int tag, int32_t value) {
    if (!CheckItem(tag, value)) return false;
    return AppendInt(tag, value);
}

bool PacketOut::SetItem(int tag, int64_t value) {
    // The cast only feeds the log message.
    if (!CheckItem(tag, static_cast<long long>(value))) return false;
    return AppendInt(tag, value);
}

bool PacketOut::ExtendBuffer(uint64_t append) {
    // Before CreateHead there is nothing to grow.
    if (m_body == nullptr || m_wpos == nullptr) {
        QZLOG(QZLOG_ERROR, 607,
              "packetout extend buf fail. old buf is null. class:{1}, append_size:{2}, buf:{3}, "
              "wpos:{4}.",
              m_label, static_cast<unsigned long long>(append), static_cast<const void*>(m_body),
              static_cast<const void*>(m_wpos));
        return false;
    }
    const uint64_t need = m_body->GetCapacity() + append;
    // A size reaching the limit is refused; for example, capacity max-10 with append 10 fails.
    if (need >= GDataBase::GetMaxSize()) {
        QZLOG(QZLOG_ERROR, 608,
              "packetout extend buf fail. size too large. class:{1}, need_size:{2}, "
              "append_size:{3}.",
              m_label, static_cast<unsigned long long>(need),
              static_cast<unsigned long long>(append));
        return false;
    }
    CIOBuffer* grown =
        m_body->GetOwner() != nullptr ? m_body->GetOwner()->AllocateInSize(need) : nullptr;
    if (grown == nullptr) {
        QZLOG(QZLOG_ERROR, 609,
              "packetout extend buf fail. alloc buffer null. class:{1}, need_size:{2}, "
              "append_size:{3}.",
              m_label, static_cast<unsigned long long>(need),
              static_cast<unsigned long long>(append));
        return false;
    }
    const uint64_t written = Written();
    // The whole written span, header area included, is copied into the zeroed buffer.
    grown->Zero();
    std::memcpy(grown->GetData(), m_body->GetData(), written);
    // m_wpos is moved into the new buffer because the old memory is released next.
    m_wpos = grown->GetData() + written;
    m_body->Release();
    m_body = grown;
    return true;
}

bool PacketOut::SetItemBuf(const void* data, int64_t length) {
    // Raw data needs a started packet and a length between 1 and the size limit.
    if (!HasHead() || length <= 0 || data == nullptr ||
        static_cast<uint64_t>(length) > GDataBase::GetMaxSize()) {
        return false;
    }
    // Raw data set after sealing, or on a struct packet, would never reach
    // the wire; refuse it instead of reporting success.
    if (m_result != nullptr || IsStruct()) {
        QZLOG(QZLOG_WARN, 0,
              "packetout setitembuf fail. packet sealed or struct. class:{1}, size:{2}.", m_label,
              static_cast<long long>(length));
        return false;
    }
    // Only the last raw data given is kept.
    if (m_raw != nullptr) {
        m_raw->Release();
        m_raw = nullptr;
    }
    // The bytes are copied, so the caller's memory may be freed once the call returns.
    m_raw = GDataBase::GetIOBuffer(length);
    if (m_raw == nullptr) {
        QZLOG(QZLOG_WARN, 615, "packet setitem buf fail. cannot allocate buffer. size:{1}.",
              static_cast<long long>(length));
        return false;
    }
    std::memcpy(m_raw->GetData(), data, static_cast<size_t>(length));
    m_raw->SetUsed(static_cast<uint64_t>(length));
    return true;
}

CIOBuffer* PacketOut::GetBuffer() {
    // A sealed packet returns the same buffer again, without appending raw data a second time.
    if (m_result != nullptr) return m_result;
    if (m_failed || m_body == nullptr || m_wpos == nullptr) return nullptr;

    if (!IsStruct() && m_raw != nullptr) {
        const uint64_t raw_len = m_raw->GetUsed();
        char prefix[2 * kMaxIntText + 8];
        char* p = prefix;
        // Example: 5 raw bytes give the prefix "95=5" SOH "96=", so prefix_len is 7. The raw
        // bytes, an SOH and a zero follow it.
        p += FormatInt64(FID_SYS_RAWDATA_LENGTH, p);
        *p++ = '=';
        p += FormatInt64(static_cast<int64_t>(raw_len), p);
        *p++ = kSoh;
        p += FormatInt64(FID_SYS_RAWDATA, p);
        *p++ = '=';
        const uint64_t prefix_len = static_cast<uint64_t>(p - prefix);

        // Unlike Room, this does not subtract the header bytes, because they already lie inside
        // Written.
        const uint64_t room = m_body->GetCapacity() - Written();
        if (room < prefix_len + raw_len + 15) {
            const uint64_t max = GDataBase::GetMaxSize();
            // Refused when the prefix, raw data and trailing bytes would come within 100 bytes of
            // the size limit.
            if (prefix_len + raw_len + 3 > max - 100) {
                QZLOG(QZLOG_WARN, 620,
                      "packetout get buffer fail. itembuf too lager. need:{1}, bufsize:{2}, "
                      "max_size:{3}.",
                      static_cast<unsigned long long>(prefix_len + raw_len + 3),
                      static_cast<unsigned long long>(m_body->GetCapacity()),
                      static_cast<unsigned long long>(max));
                return nullptr;
            }
            // Extends by the shortfall: room 50, prefix 7 and raw 100 give 7+100+15-50 = 72 bytes.
            if (!ExtendBuffer(prefix_len + raw_len + 15 - room)) {
                QZLOG(QZLOG_WARN, 621, "packetout get buffer fail. extend buffer fail.");
                return nullptr;
            }
        }
        // The final check that the prefix, raw bytes and trailer fit in the current capacity.
        if (m_body->GetCapacity() < Written() + prefix_len + raw_len + 3) {
            QZLOG(QZLOG_WARN, 622,
                  "packetout get buffer fail. itembuf not enough. need:{1}, bufsize:{2}, "
                  "size:{3}.",
                  static_cast<unsigned long long>(Written() + prefix_len + raw_len + 3),
                  static_cast<unsigned long long>(m_body->GetCapacity()),
                  static_cast<unsigned long long>(Written()));
            return nullptr;
        }
        std::memcpy(m_wpos, prefix, prefix_len);
        m_wpos += prefix_len;
        std::memcpy(m_wpos, m_raw->GetData(), raw_len);
        m_wpos += raw_len;
        *m_wpos++ = kSoh;
        *m_wpos = '\0';
    }

    const uint64_t len = Written();
    m_record.head.len = static_cast<uint32_t>(len);
    // Copied last so the record already holds the final length; the header is written over the
    // first bytes of the data.
    std::memcpy(m_body->GetData(), &m_record.head, kPacketHeadSize);
    m_body->SetUsed(len);
    // The result is m_body itself, lent without its own reference; ReleaseBuffers drops it through
    // m_body.
    m_result = m_body;
    return m_result;
}

}  // namespace qzbaselib
