// PacketIn: reads one received packet held in an IO buffer.
//
// InitPacket takes its own reference on the buffer (or on the first packet
// of a decompressed body), checks the sizes and parses the body only up to
// the function item (tag 35); a lookup that misses parses the rest. Values
// are views into the held buffer, never copies: they, and the raw data
// pointer of GetItemBuf, stay valid until Reset, the next InitPacket or
// destruction.
//
// The parser never reads past the buffer's used length. A body that breaks
// the raw-data rules (tag 96 before 95, two raw items, raw bytes past the
// end, no SOH after them) is refused with its message; after such a refusal
// every lookup misses.
//
// One thread at a time; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io_buffer.h"
#include "packet_head.h"

namespace qzbaselib {

class PacketIn {
public:
    // slot_bits: the index starts with 2^slot_bits slots (half of them
    // usable before it grows); readers that keep many packets at once pass
    // fewer than the default.
    explicit PacketIn(std::string label = "PacketIn", int slot_bits = kDefaultSlotBits);
    static constexpr int kDefaultSlotBits = 6;  // 64 slots: room for 32 tags
    virtual ~PacketIn();
    PacketIn(const PacketIn&) = delete;
    PacketIn& operator=(const PacketIn&) = delete;

    // True when `buffer` holds an acceptable packet whose function is known
    // (or a struct packet). On false the reader is empty.
    bool InitPacket(CIOBuffer* buffer);
    void Reset();

    // Value of the tag (a view into the held buffer), empty when absent.
    std::string_view GetItem(int tag);
    bool GetItemEx(int tag, std::string_view& out);
    bool GetItemEx(int tag, std::string& out);
    int32_t GetInt(int tag);
    int64_t GetLong(int tag);
    // The raw data (tag 96) inside the held buffer and its length, or null
    // (length 0) when the packet carries none.
    const char* GetItemBuf(int64_t& length);

    // Parses whatever is left; false when the body is malformed.
    bool ParseAll();

    bool IsLoaded() const { return m_buf != nullptr; }
    bool IsStruct() const { return m_struct; }
    int GetFuncId() const { return m_func_id; }
    std::string_view GetFuncText() const { return m_func; }
    // The packet's header (28 bytes) inside the held buffer, or null.
    const char* GetHead() const { return m_head; }
    CIOBuffer* GetBuffer() const { return m_buf; }
    const std::string& GetLabel() const { return m_label; }

private:
    struct Slot {
        int32_t tag;
        uint32_t gen;  // slot is live when it equals m_gen
        uint32_t off;  // value offset from the data start
        uint32_t len;
    };

    // Parses from the parse position; with stop_at_func it stops after the
    // function tag (35). False (after its message) when the body is malformed.
    bool Parse(bool stop_at_func);
    bool Lookup(int tag, std::string_view& out);
    bool Find(int tag, std::string_view& out) const;
    void Store(int tag, const char* value, size_t len);
    void Grow();
    // Marks the body unreadable after a parse refusal.
    void Fail();

    std::string m_label;
    CIOBuffer* m_buf = nullptr;
    const char* m_head = nullptr;
    bool m_struct = false;
    std::string_view m_func;
    int m_func_id = 0;

    std::vector<Slot> m_slots;  // open addressing, size a power of two
    uint32_t m_gen = 1;
    uint32_t m_count = 0;
    int m_shift = 0;

    const char* m_pos = nullptr;  // parse position; null when fully parsed
    const char* m_end = nullptr;
    bool m_complete = false;
    bool m_failed = false;
    bool m_seen_raw_len = false;  // tag 95 parsed
    int64_t m_raw_declared = -1;  // value of tag 95
    const char* m_raw = nullptr;
    int64_t m_raw_len = -1;  // -1 until tag 96 is parsed

    std::vector<CIOBuffer*> m_unzipped;  // scratch list of InitPacket
};

}  // namespace qzbaselib
