/*
 * Reads one received text packet from an IO buffer. InitPacket checks the header length, unwraps a
 * compressed body to its first inner packet and holds one reference on the result. It then parses
 * tag=value items only as far as the function tag. Parsed items go into an open-addressing index
 * of offsets into the held buffer; on a miss, the Lookup-based getters parse the rest of the body
 * once and look again. Raw data (tag 96) is accepted only after a length item (95) and must end in
 * an SOH inside the data. Reset drops the buffer and empties the index by bumping a generation
 * counter; InitPacket calls it first, so one reader can be reused.
 */
#include "packet_in.h"

#include <cstring>
#include <utility>

#include "../runtime/qz_log.h"
#include "packet_out.h"
#include "packet_text.h"
#include "packet_zip.h"

namespace qzbaselib {
namespace {

// Tag texts are cut at this many characters before conversion.
constexpr size_t kMaxTagText = 119;

}  // namespace

PacketIn::PacketIn(std::string label, int slot_bits) : m_label(std::move(label)) {
    // Clamps the size to 2..16 bits: slot_bits 20 becomes 16 (65536 slots) and 0 becomes 2 (4
    // slots).
    slot_bits = slot_bits < 2 ? 2 : (slot_bits > 16 ? 16 : slot_bits);
    m_slots.assign(size_t{1} << slot_bits, Slot{0, 0, 0, 0});
    // Store, Grow and Find shift the 32-bit hash product right by this amount to keep its top
    // slot_bits bits; with 6 bits the shift is 26, giving indexes 0..63.
    m_shift = 32 - slot_bits;
}

PacketIn::~PacketIn() { Reset(); }

void PacketIn::Reset() {
    // This release matches the AddRef in InitPacket, so each held buffer loses exactly the
    // reference the reader took.
    if (m_buf != nullptr) {
        m_buf->Release();
        m_buf = nullptr;
    }
    m_head = nullptr;
    m_struct = false;
    m_func = std::string_view();
    m_func_id = 0;
    if (m_count != 0) {
        // Bumping the generation empties the table without touching it.
        if (++m_gen == 0) {
            // A wrap to 0 would make every zero-filled slot look live, so all slots are cleared
            // and counting restarts at 1.
            for (Slot& s : m_slots) s.gen = 0;
            m_gen = 1;
        }
        m_count = 0;
    }
    m_pos = nullptr;
    m_end = nullptr;
    m_complete = false;
    m_failed = false;
    m_seen_raw_len = false;
    // -1 means no length item has been seen, so a raw item without a preceding 95 can be told
    // apart from one declared as 0.
    m_raw_declared = -1;
    m_raw = nullptr;
    m_raw_len = -1;
}

bool PacketIn::InitPacket(CIOBuffer* buffer) {
    Reset();
    if (buffer == nullptr) return false;
    const uint64_t used = buffer->GetUsed();
    // HeadGetLen reads inside the header, so the header must be wholly present first.
    if (used < kPacketHeadSize) {
        QZLOG(QZLOG_WARN, 579,
              "PacketIn init data fail. buffer size too small. class:{1}, size:{2}, ref:{3}.",
              m_label, static_cast<unsigned long long>(used),
              static_cast<long long>(buffer->GetRef()));
        return false;
    }
    const uint32_t head_len = HeadGetLen(buffer->GetData());
    // The header length must equal the used size exactly; a buffer holding a partial packet or
    // extra bytes is refused.
    if (used != head_len) {
        QZLOG(QZLOG_WARN, 580,
              "PacketIn init data fail. buffer size invalid. class:{1}, head size:{2}, buffer "
              "size:{3}.",
              m_label, head_len, static_cast<unsigned long long>(used));
        return false;
    }

    CIOBuffer* packet = buffer;
    if (HeadGetEnc(buffer->GetData()) & kEncCompressed) {
        // Only the first inner packet is read; the rest are checked, not kept.
        m_unzipped.clear();
        const bool ok = UnZipBuffer(buffer, m_unzipped, 1);
        if (!ok || m_unzipped.empty()) {
            // Every inner buffer produced before the failure is released, so none keeps a
            // reference.
            for (CIOBuffer* b : m_unzipped) b->Release();
            m_unzipped.clear();
            return false;
        }
        packet = m_unzipped.front();
        // The reference is taken before the list is released, so the first inner packet survives
        // even when the list held its only reference.
        packet->AddRef();
        for (CIOBuffer* b : m_unzipped) b->Release();
        m_unzipped.clear();
    } else {
        // The caller's buffer gets its own reference here, which Reset gives back.
        packet->AddRef();
    }
    m_buf = packet;
    m_head = packet->GetData();

    // Struct packets carry a binary body: no item is parsed, m_pos stays null, and every item
    // lookup logs and misses.
    if (HeadGetMark(m_head) & kMarkStruct) {
        // The function id lies in the first two body bytes.
        if (packet->GetUsed() < kPacketHeadSize + sizeof(int16_t)) {
            QZLOG(QZLOG_WARN, 0,
                  "PacketIn init data fail. struct packet without func. class:{1}, size:{2}.",
                  m_label, static_cast<unsigned long long>(packet->GetUsed()));
            Reset();
            return false;
        }
        m_struct = true;
        m_func_id = HeadGetStructFunc(m_head);
        return true;
    }

    m_pos = packet->GetData() + kPacketHeadSize;
    m_end = packet->GetData() + packet->GetUsed();
    // An empty body is complete at once; Parse then stores nothing and the function check below
    // refuses the packet.
    if (m_pos >= m_end) m_complete = true;
    // Parses up to and including tag 35 and leaves m_pos just after it, so later lookups resume
    // there.
    if (!Parse(true)) {
        Reset();
        return false;
    }
    std::string_view func;
    if (!Find(FID_SYS_FUNC, func) || func.empty()) {
        QZLOG(QZLOG_WARN, 581,
              "PacketIn init data fail. func is null. class:{1}, size:{2}, ref:{3}, buf:{4}.",
              m_label, static_cast<unsigned long long>(packet->GetUsed()),
              static_cast<long long>(packet->GetRef()), packet);
        Reset();
        return false;
    }
    m_func = func;
    m_func_id = ParseInt32(func.data(), func.size());
    return true;
}

void PacketIn::Fail() {
    m_failed = true;
    m_complete = true;
    m_pos = nullptr;
}

// Each item is tag text up to '=', then a value up to the next SOH or the end of the data. With
// stop_at_func, the body "8=ab" SOH "35=100" SOH "10=x" SOH stores 8 and 35 and leaves the parse
// position at "10=x".
bool PacketIn::Parse(bool stop_at_func) {
    if (m_failed) return false;
    const char* p = m_pos;
    const char* const end = m_end;
    // Used only in the messages.
    const unsigned long long bufsize = m_buf != nullptr ? m_buf->GetUsed() : 0;
    while (p != nullptr && p < end) {
        const char* eq = static_cast<const char*>(std::memchr(p, '=', end - p));
        if (eq == nullptr) break;  // trailing bytes without "=" hold no item

        // Tag text: the bytes before "=", SOH and "|" skipped, cut at 119.
        char tag_text[kMaxTagText];
        size_t n = 0;
        // "|35" yields the text "35"; tag text longer than 119 characters keeps its first 119.
        for (const char* q = p; q < eq; ++q) {
            const char c = *q;
            if (c == kSoh || c == '|') continue;
            if (n < kMaxTagText) tag_text[n++] = c;
        }
        const int tag = ParseInt32(tag_text, n);
        const char* value = eq + 1;

        // Raw data is handled before any SOH search, since the raw bytes may themselves contain
        // SOH or '='.
        if (tag == FID_SYS_RAWDATA) {
            if (!m_seen_raw_len) {
                QZLOG(QZLOG_WARN, 588,
                      "PacketIn parse data fail. field FID_SYS_RAWDATA_LENGTH not find. "
                      "class:{1}, bufsize:{2}.",
                      m_label, bufsize);
                Fail();
                return false;
            }
            if (m_raw_len >= 0) {
                QZLOG(QZLOG_WARN, 589,
                      "PacketIn parse data fail. multi FID_SYS_RAWDATA_LENGTH invaild.  "
                      "class:{1}, bufsize:{2}.",
                      m_label, bufsize);
                Fail();
                return false;
            }
            // The raw bytes and the SOH after them must lie inside the data;
            // a negative length can never be satisfied.
            const int64_t avail = end - value;
            // Example: declared 3 with "abc" SOH left gives avail 4; 3 < 4 passes and value[3] is
            // the SOH. Declared 4 would read past the end and is refused.
            if (m_raw_declared < 0 || m_raw_declared >= avail) {
                QZLOG(QZLOG_WARN, 590,
                      "PacketIn parse data fail. data len exceed. class:{1}, raw data size:{2}, "
                      "bufsize:{3}.",
                      m_label, static_cast<long long>(m_raw_declared), bufsize);
                Fail();
                return false;
            }
            if (value[m_raw_declared] != kSoh) {
                QZLOG(QZLOG_WARN, 591,
                      "PacketIn parse data fail. class:{1}, rawdata last qzbase::byte invalid, "
                      "bufsize:{2}.",
                      m_label, bufsize);
                Fail();
                return false;
            }
            m_raw = value;
            m_raw_len = m_raw_declared;
            // Jumps over the raw bytes and their SOH, so their contents are never scanned as
            // items.
            p = value + m_raw_declared + 1;
            continue;
        }

        const char* soh = static_cast<const char*>(std::memchr(value, kSoh, end - value));
        const char* value_end = soh != nullptr ? soh : end;
        const size_t value_len = static_cast<size_t>(value_end - value);
        if (tag == FID_SYS_RAWDATA_LENGTH) {
            // A second 95 item replaces this value, and its slot, before the 96 item is checked.
            m_raw_declared = ParseInt64(value, value_len);
            m_seen_raw_len = true;
        }
        Store(tag, value, value_len);
        // A value without an SOH runs to the end of the data and ends the walk.
        p = soh != nullptr ? soh + 1 : end;
        if (stop_at_func && tag == FID_SYS_FUNC) {
            // Nothing after the function item: the body is marked complete so that a lookup miss
            // does not parse again.
            if (p >= end) {
                m_pos = nullptr;
                m_complete = true;
            } else {
                m_pos = p;
            }
            return true;
        }
    }
    // Reached when the data is used up or the remaining bytes hold no '='.
    m_pos = nullptr;
    m_complete = true;
    return true;
}

bool PacketIn::ParseAll() {
    if (m_buf == nullptr || m_failed) return false;
    if (m_struct || m_complete) return true;
    return Parse(false);
}

void PacketIn::Store(int tag, const char* value, size_t len) {
    // Keeps the load at half or less, so a free slot always ends the probe loops here and in Find.
    // With 64 slots, storing at count 31 gives 64 (no growth), while at count 32 it gives 66 and
    // the table grows to 128.
    if ((m_count + 1) * 2 > m_slots.size()) Grow();
    const size_t mask = m_slots.size() - 1;
    // Multiplicative hash, then linear probing with wraparound through the mask.
    size_t i = (static_cast<uint32_t>(tag) * 0x9E3779B1u) >> m_shift;
    for (;; i = (i + 1) & mask) {
        Slot& s = m_slots[i];
        // Any slot whose gen differs from m_gen is empty, including slots left over from a packet
        // before the last Reset.
        if (s.gen != m_gen) {
            // The value is kept as an offset from the buffer's data start, and Find rebuilds the
            // view from it.
            s = Slot{tag, m_gen, static_cast<uint32_t>(value - m_buf->GetData()),
                     static_cast<uint32_t>(len)};
            ++m_count;
            return;
        }
        if (s.tag == tag) {  // a repeated tag keeps the later value
            s.off = static_cast<uint32_t>(value - m_buf->GetData());
            s.len = static_cast<uint32_t>(len);
            return;
        }
    }
}

// Doubles the table and uses one more hash bit (shift one less). Only live slots are reinserted;
// their tags are already distinct, so the probe just looks for an empty slot.
void PacketIn::Grow() {
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.assign(old.size() * 2, Slot{0, 0, 0, 0});
    --m_shift;
    const size_t mask = m_slots.size() - 1;
    for (const Slot& s : old) {
        if (s.gen != m_gen) continue;
        size_t i = (static_cast<uint32_t>(s.tag) * 0x9E3779B1u) >> m_shift;
        while (m_slots[i].gen == m_gen) i = (i + 1) & mask;
        m_slots[i] = s;
    }
}

// Probes from the tag's hash slot until it meets the tag (hit) or an empty slot (miss).
bool PacketIn::Find(int tag, std::string_view& out) const {
    const size_t mask = m_slots.size() - 1;
    size_t i = (static_cast<uint32_t>(tag) * 0x9E3779B1u) >> m_shift;
    for (;; i = (i + 1) & mask) {
        const Slot& s = m_slots[i];
        if (s.gen != m_gen) return false;
        if (s.tag == tag) {
            out = std::string_view(m_buf->GetData() + s.off, s.len);
            return true;
        }
    }
}

bool PacketIn::Lookup(int tag, std::string_view& out) {
    if (m_buf == nullptr) return false;
    if (m_struct) {
        QZLOG(QZLOG_ERROR, 0, "packetin getitem fail. is struct data. class:{1}, id:{2}.", m_label,
              tag);
        return false;
    }
    if (m_failed) return false;
    if (Find(tag, out)) return true;
    // A miss parses the rest of the body at most once; after that, misses return false without
    // scanning again, and a malformed rest leaves the reader failed.
    if (m_complete || !Parse(false)) return false;
    return Find(tag, out);
}

std::string_view PacketIn::GetItem(int tag) {
    std::string_view v;
    // An absent tag and an empty value both give an empty view; GetItemEx tells them apart.
    return Lookup(tag, v) ? v : std::string_view();
}

bool PacketIn::GetItemEx(int tag, std::string_view& out) {
    std::string_view v;
    if (!Lookup(tag, v)) {
        out = std::string_view();
        return false;
    }
    out = v;
    return true;
}

bool PacketIn::GetItemEx(int tag, std::string& out) {
    std::string_view v;
    if (!Lookup(tag, v)) {
        out.clear();
        return false;
    }
    out.assign(v.data(), v.size());
    return true;
}

int32_t PacketIn::GetInt(int tag) {
    std::string_view v;
    // An absent tag gives 0, the same as a value that parses to 0.
    return Lookup(tag, v) ? ParseInt32(v.data(), v.size()) : 0;
}

int64_t PacketIn::GetLong(int tag) {
    std::string_view v;
    return Lookup(tag, v) ? ParseInt64(v.data(), v.size()) : 0;
}

const char* PacketIn::GetItemBuf(int64_t& length) {
    length = 0;
    if (m_buf == nullptr) return nullptr;
    if (m_struct) {
        QZLOG(QZLOG_ERROR, 0,
              "packetin getitembuf. is struct data. type:{1}, func:{2}, struct func:{3}.",
              static_cast<int>(HeadGetType(m_head)), m_func_id,
              static_cast<int>(HeadGetStructFunc(m_head)));
        return nullptr;
    }
    if (m_failed) return nullptr;
    // Raw data lies after the function item; parse on when it is not yet seen.
    if (m_raw_len < 0 && !m_complete && !Parse(false)) return nullptr;
    // A raw item declared with length 0 is also reported as none, with length 0.
    if (m_raw_len <= 0) return nullptr;
    // The pointer points into the held buffer, not into a copy.
    length = m_raw_len;
    return m_raw;
}

}  // namespace qzbaselib
