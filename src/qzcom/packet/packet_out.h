// PacketOut: builds one outgoing packet in an IO buffer.
//
// Body layout: "8=<head>" SOH ["55=<code>" SOH] "35=<func>" SOH, then the
// caller's items in call order, then, when raw data was given,
// "95=<n>" SOH "96=" <n raw bytes> SOH. The 28 header bytes go in front
// when GetBuffer seals the packet.
//
// Life cycle: CreateHead -> SetItem* / SetItemBuf -> GetBuffer (sealed) ->
// Reset. A refused item seals the packet as failed: GetBuffer gives null
// until Reset. The buffer GetBuffer returns stays owned by the writer and is
// valid until the next CreateHead, Reset or destruction; a caller that keeps
// it longer takes its own reference.
//
// One thread at a time; no lock.
#pragma once

#include <cstdint>
#include <string>

#include "io_buffer.h"
#include "packet_head.h"

namespace qzbaselib {

// Reserved tags of the body.
constexpr int FID_SYS_HEAD = 8;
constexpr int FID_SYS_FUNC = 35;
constexpr int FID_SYS_CODE = 55;
constexpr int FID_SYS_RAWDATA_LENGTH = 95;
constexpr int FID_SYS_RAWDATA = 96;

class PacketOut {
public:
    // `label` is the owner's name printed as class:{1} in every message.
    // `option` is kept for callers and not used.
    explicit PacketOut(std::string label = "PacketOut", int option = 0);
    virtual ~PacketOut();
    PacketOut(const PacketOut&) = delete;
    PacketOut& operator=(const PacketOut&) = delete;

    // Head text written as tag 8 by the next CreateHead.
    void SetHead(const char* head);
    // Starts a new packet: drops earlier buffers, takes a fresh body buffer
    // and writes the head items. code < 0 leaves out tag 55; code >= 0 writes
    // it and sets def bit 0x08. On a struct header no item is written: the
    // function text goes into the record's function id. False only when no
    // buffer could be had or the head items did not fit.
    bool CreateHead(const char* func, int code);
    bool HasHead() const { return m_wpos != nullptr; }

    bool SetItem(int tag, const char* value);
    bool SetItem(int tag, int32_t value);
    bool SetItem(int tag, int64_t value);
    // Keeps a copy of `length` raw bytes for tags 95/96.
    bool SetItemBuf(const void* data, int64_t length);

    // Grows the body buffer by `append` bytes, keeping what was written.
    bool ExtendBuffer(uint64_t append);

    // Seals the packet and returns it (the same buffer on every call), or
    // null for a failed packet or one without CreateHead.
    CIOBuffer* GetBuffer();

    void Reset();

    // Header setters: they change the in-memory header record only.
    void SetDataType(uint8_t v) { m_record.head.type = v; }
    void SetPacketId(uint32_t v) { m_record.head.pkid = v; }
    void SetLevel(uint8_t v) { m_record.head.level = v; }
    bool SetSystemId(uint8_t v);
    bool SetNodeId(uint16_t v);
    void SetAns(bool on) { SetBit(m_record.head.def, kDefAns, on); }
    void SetSys(bool on) { SetBit(m_record.head.def, kDefSys, on); }
    void SetEnd(bool on) { SetBit(m_record.head.def, kDefEnd, on); }
    void SetRoute(bool on) { SetBit(m_record.head.def, kDefRoute, on); }
    void SetDebug(bool on) { SetBit(m_record.head.enc, kEncDebug, on); }
    void Set3rd(bool on) { SetBit(m_record.head.mark, kMark3rd, on); }
    void SetESB(bool on) { SetBit(m_record.head.mark, kMarkESB, on); }
    void SetNeedRouteStamp(bool on) { SetBit(m_record.head.mark, kMarkNeedRouteStamp, on); }
    // Marks the header as a struct packet (binary body, no tag items).
    void SetStruct(bool on) { SetBit(m_record.head.mark, kMarkStruct, on); }

    const PacketHeadRecord& GetHeadRecord() const { return m_record; }
    bool IsStruct() const { return (m_record.head.mark & kMarkStruct) != 0; }
    bool IsFailed() const { return m_failed; }
    const std::string& GetLabel() const { return m_label; }
    int GetOption() const { return m_option; }

private:
    static void SetBit(uint8_t& bits, uint8_t bit, bool on) {
        bits = on ? static_cast<uint8_t>(bits | bit) : static_cast<uint8_t>(bits & ~bit);
    }
    void ResetRecord();
    void ReleaseBuffers();
    // The checks every SetItem form makes before writing; `val` is only for
    // the messages.
    template <class V>
    bool CheckItem(int tag, const V& val);
    // Appends "tag=value" SOH, extending the buffer as needed.
    bool AppendText(int tag, const char* value, size_t len);
    bool AppendInt(int tag, int64_t value);
    // Room for the next item: capacity less bytes written less 28.
    uint64_t Room() const;
    uint64_t Written() const;

    std::string m_label;
    int m_option;
    std::string m_head;
    std::string m_func;
    CIOBuffer* m_body = nullptr;
    char* m_wpos = nullptr;
    CIOBuffer* m_raw = nullptr;
    CIOBuffer* m_result = nullptr;
    bool m_failed = false;
    PacketHeadRecord m_record;
};

}  // namespace qzbaselib
