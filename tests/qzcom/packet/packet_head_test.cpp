// The 28-byte header: wire layout, text form and the CIOPacket setters.
#include "qzcom/packet/packet_head.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "packet_test_util.h"
#include "qzcom/packet/io_packet.h"

namespace qzbaselib {
namespace {

using qztest::Bytes;
using qztest::LogCapture;
using qztest::Soh;
using ::testing::HasSubstr;
using ::testing::Not;

class PacketHeadTest : public qztest::PacketTest {};

TEST_F(PacketHeadTest, EveryFieldLandsAtItsOffsetLittleEndian) {
    // Sets every header field and flag, then builds the header together with a body from the
    // SetHead text and function "1".
    CIOPacket p;
    ASSERT_TRUE(p.SetDataType(3));
    ASSERT_TRUE(p.SetPacketId(4294967295u));
    ASSERT_TRUE(p.SetLevel(7));
    ASSERT_TRUE(p.SetSystemId(99));
    ASSERT_TRUE(p.SetNodeId(999));
    p.SetAns(true);
    p.SetEnd(true);
    p.SetRoute(true);
    p.Set3rd(true);
    p.SetNeedRouteStamp(true);
    p.SetDebug(true);
    p.SetHead("abcd");
    // CreateHead writes the body as 8=abcd and 35=1, each ended by SOH.
    ASSERT_TRUE(p.CreateHead("1", -1));
    CIOBuffer* b = p.GetBuffer();
    ASSERT_NE(b, nullptr);

    // A 12-byte body makes len 40.
    const std::string body = Soh("8=abcd|35=1|");
    ASSERT_EQ(body.size(), 12u);
    // pkid 4294967295 is the largest 32-bit value, and the four zero bytes after it show the field
    // is 8 bytes wide; nodeid 999 is 3*256+231, stored low byte first as 0xE7 0x03.
    const unsigned char expected[28] = {
        0x00, 0x88,                                      // r, mark: 3rd | route stamp
        40,   0,    0,    0,                             // len
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,  // pkid, zero-extended
        3,                                               // type
        0x80,                                            // enc: debug
        0x45,                                            // def: ans | end | route
        7,    0,    99,                                  // level, thr, sysid
        0xE7, 0x03,                                      // nodeid 999
        0,    0,    0,    0,    0,    0,                 // r1 r2 r3 r4
    };
    EXPECT_EQ(Bytes(b), std::string(reinterpret_cast<const char*>(expected), 28) + body);
    // The getters read the same offsets back.
    EXPECT_EQ(HeadGetLen(b->GetData()), 40u);
    EXPECT_EQ(HeadGetPacketId(b->GetData()), 4294967295u);
    EXPECT_EQ(HeadGetNodeId(b->GetData()), 999);
}

TEST_F(PacketHeadTest, TextFormPrintsEveryFieldAndTheAttr) {
    // Zero-initialised, so any field not set below reads as 0.
    PacketHead h{};
    h.type = 3;
    h.sysid = 9;
    h.nodeid = 513;
    h.len = 40;
    // The largest 64-bit pkid and an r3 of 65535 check that these fields print unsigned and in
    // full.
    h.pkid = 18446744073709551615ull;
    h.enc = 0x02;
    h.def = 0x05;
    h.mark = 0x40;
    h.level = 200;
    h.thr = 1;
    h.r = 2;
    h.r1 = 3;
    h.r2 = 4;
    h.r3 = 65535;
    h.r4 = 6;
    char raw[28];
    // HeadStore packs the struct into the 28-byte wire form that PacketHeadToText reads.
    HeadStore(raw, h);
    EXPECT_EQ(PacketHeadToText(raw),
              "type:3, sysid:9, nodeid:513, len:40, pkid:18446744073709551615, attr:ans-end, "
              "enc:0x02, def:0x05, mark:0x40, level:200, thr:1, r:2, r1:3, r2:4, r3:65535, r4:6");

    // attr depends on def alone: 0x01 reads ans-next, 0x05 and 0x1D read ans-end, and 0x00 or 0x04
    // read req, so 0x04 by itself does not make an answer.
    const struct {
        uint8_t def;
        const char* attr;
    } attrs[] = {{0x05, "attr:ans-end,"},
                 {0x01, "attr:ans-next,"},
                 {0x00, "attr:req,"},
                 {0x04, "attr:req,"},
                 {0x1D, "attr:ans-end,"}};
    for (const auto& c : attrs) {
        // Only def changes between cases; every other field stays as stored above.
        HeadSetDef(raw, c.def);
        EXPECT_THAT(PacketHeadToText(raw), HasSubstr(c.attr)) << int{c.def};
    }
    EXPECT_EQ(PacketHeadToText(nullptr), "");
}

TEST_F(PacketHeadTest, SystemAndNodeIdsAreRangeChecked) {
    // Both setters share one loop: sysid accepts 99 and refuses 100, nodeid accepts 999 and
    // refuses 1000, and offset picks the getter used to read back the stored value.
    const struct {
        const char* name;
        std::function<bool(CIOPacket&, int)> set;
        size_t offset;
        int good, bad;
        const char* message;
    } cases[] = {
        {"sysid", [](CIOPacket& p, int v) { return p.SetSystemId(static_cast<uint8_t>(v)); },
         kHeadOffSysId, 99, 100,
         "[1097]packetout set system_id fail. system_id >= MAX_NUM_SYS. class:CIOPacket, "
         "system_id:100."},
        {"nodeid", [](CIOPacket& p, int v) { return p.SetNodeId(static_cast<uint16_t>(v)); },
         kHeadOffNodeId, 999, 1000,
         "[1098]packetout set node_id fail. node_id >= MAX_NUM_NODE. class:CIOPacket, "
         "node_id:1000."},
    };
    for (const auto& c : cases) {
        CIOPacket p;
        EXPECT_TRUE(c.set(p, c.good)) << c.name;
        // Capture starts after the good value is set, so only the refusal's log line is checked.
        LogCapture log;
        EXPECT_FALSE(c.set(p, c.bad)) << c.name;
        EXPECT_THAT(log.Take(), HasSubstr(c.message));
        // The refused value leaves the good one in place.
        const char* head = reinterpret_cast<const char*>(&p.Out().GetHeadRecord().head);
        const int stored = c.offset == kHeadOffSysId ? HeadGetSysId(head) : HeadGetNodeId(head);
        EXPECT_EQ(stored, c.good) << c.name;
    }
}

// Each boolean setter owns one bit: clearing it after setting every flag
// leaves all other bits standing.
TEST_F(PacketHeadTest, BooleanSettersTouchOnlyTheirBit) {
    using Setter = bool (CIOPacket::*)(bool);
    const struct {
        Setter set;
        size_t offset;
        uint8_t bit;
    } flags[] = {
        {&CIOPacket::SetAns, kHeadOffDef, kDefAns},
        {&CIOPacket::SetSys, kHeadOffDef, kDefSys},
        {&CIOPacket::SetEnd, kHeadOffDef, kDefEnd},
        {&CIOPacket::SetRoute, kHeadOffDef, kDefRoute},
        {&CIOPacket::SetDebug, kHeadOffEnc, kEncDebug},
        {&CIOPacket::Set3rd, kHeadOffMark, kMark3rd},
        {&CIOPacket::SetESB, kHeadOffMark, kMarkESB},
        {&CIOPacket::SetNeedRouteStamp, kHeadOffMark, kMarkNeedRouteStamp},
    };
    // ORs together the bits of every flag that lives at this offset, giving the byte's value when
    // all flags are on.
    auto all_set = [&](size_t offset) {
        uint8_t bits = 0;
        for (const auto& f : flags) {
            if (f.offset == offset) bits |= f.bit;
        }
        return bits;
    };
    // For each flag: turn all eight on, turn only that one off, then check all three flag bytes,
    // so a setter that clears a neighbour or writes the wrong byte shows up.
    for (const auto& target : flags) {
        CIOPacket p;
        for (const auto& f : flags) ASSERT_TRUE((p.*f.set)(true));
        ASSERT_TRUE((p.*target.set)(false));
        const auto* head = reinterpret_cast<const unsigned char*>(&p.Out().GetHeadRecord().head);
        for (size_t off : {kHeadOffMark, kHeadOffEnc, kHeadOffDef}) {
            // Example: clearing SetDebug expects enc to be every enc bit except kEncDebug, while
            // mark and def keep all of their bits.
            const uint8_t want = off == target.offset ? all_set(off) & ~target.bit : all_set(off);
            EXPECT_EQ(head[off], want) << "offset " << off << " bit " << int{target.bit};
        }
    }
}

TEST_F(PacketHeadTest, ReadOnlyPacketRefusesChangesUntilReset) {
    CIOPacket p;
    ASSERT_TRUE(p.SetLevel(5));
    p.SetReadOnly(true);
    // A copy of the whole header record, used to prove the refused calls changed no byte.
    const PacketHeadRecord before = p.Out().GetHeadRecord();
    {
        LogCapture log;
        EXPECT_FALSE(p.SetLevel(9));
        EXPECT_FALSE(p.SetEnd(true));
        EXPECT_FALSE(p.SetSystemId(1));
        EXPECT_FALSE(p.SetHead("h"));
        EXPECT_FALSE(p.CreateHead("1", -1));
        EXPECT_FALSE(p.SetItem(10, "x"));
        const std::string text = log.Take();
        EXPECT_THAT(text, HasSubstr("[ERROR]"));
        EXPECT_THAT(text, HasSubstr("Failed to set iopacket. readonly."));
        EXPECT_THAT(text, HasSubstr("qzbaselib::CIOPacket::SetLevel"));
        EXPECT_THAT(text, HasSubstr("qzbaselib::CIOPacket::CreateHead"));
    }
    EXPECT_EQ(std::memcmp(&before, &p.Out().GetHeadRecord(), sizeof before), 0);
    // CreateHead was refused, so no header exists.
    EXPECT_FALSE(p.HasHead());

    // SetAns is the one setter without the check.
    EXPECT_TRUE(p.SetAns(true));
    // def holds only kDefAns, because the refused SetEnd left its bit clear.
    EXPECT_EQ(p.Out().GetHeadRecord().head.def, kDefAns);

    // Reset clears the read-only state along with everything else.
    p.Reset();
    EXPECT_FALSE(p.IsReadOnly());
    EXPECT_TRUE(p.SetLevel(9));
}

TEST_F(PacketHeadTest, ResetZeroesTheWholeRecord) {
    CIOPacket p;
    // Sets fields spread across the record, then checks that Reset leaves every byte zero.
    p.SetDataType(1);
    p.SetPacketId(77);
    p.SetLevel(2);
    p.SetSystemId(3);
    p.SetNodeId(4);
    p.SetAns(true);
    p.SetSys(true);
    p.SetDebug(true);
    p.SetESB(true);
    ASSERT_TRUE(p.CreateHead("1", 0));  // also sets the code bit
    p.Reset();
    const PacketHeadRecord& r = p.Out().GetHeadRecord();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    // Checked byte by byte, so a failure names the offset that is not zero.
    for (size_t i = 0; i < sizeof r; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_FALSE(p.HasHead());
    // Reset also drops the buffer that CreateHead made.
    EXPECT_EQ(p.GetBuffer(), nullptr);
}

}  // namespace
}  // namespace qzbaselib
