// The packet writer: head items, integer and text items, growth, raw data
// and the refusals that seal a packet.
#include "qzcom/packet/packet_out.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "packet_test_util.h"
#include "qzcom/packet/packet_in.h"

namespace qzbaselib {
namespace {

using qztest::LogCapture;
using qztest::Soh;
using ::testing::HasSubstr;

class PacketOutTest : public qztest::PacketTest {};

// Returns the bytes after the fixed head: GetUsed minus kPacketHeadSize bytes, read from GetBody,
// so a packet holding only its head gives an empty string.
std::string Body(CIOBuffer* b) { return std::string(b->GetBody(), b->GetUsed() - kPacketHeadSize); }

TEST_F(PacketOutTest, CreateHeadWritesHeadCodeAndFunction) {
    // A negative code (-1, -7) writes no 55 item and leaves the def flag at 0. A code of 0 or more
    // writes 55=code before 35 and sets def to kDefCode. So code 0 gives "8=x|55=0|35=1|" with def
    // kDefCode. Empty head and function texts still write their tags, with empty values.
    const struct {
        const char* head;
        const char* func;
        int code;
        std::string body;
        uint8_t def;
    } cases[] = {
        {"x", "1", -1, Soh("8=x|35=1|"), 0},
        {"x", "1", -7, Soh("8=x|35=1|"), 0},
        {"x", "1", 0, Soh("8=x|55=0|35=1|"), kDefCode},
        {"a=b&c", "100088", 123456, Soh("8=a=b&c|55=123456|35=100088|"), kDefCode},
        {"", "", -1, Soh("8=|35=|"), 0},
    };
    // One writer serves every case, so each pass calls Reset first and starts from an empty
    // packet.
    PacketOut out("CIOPacket");
    for (const auto& c : cases) {
        out.Reset();
        out.SetHead(c.head);
        ASSERT_TRUE(out.CreateHead(c.func, c.code));
        CIOBuffer* b = out.GetBuffer();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Body(b), c.body) << c.code;
        // The def flag in the head must agree with whether a 55 item was written.
        EXPECT_EQ(HeadGetDef(b->GetData()), c.def) << c.code;
        // The len field of the head counts the whole packet, head included, so it equals GetUsed
        // and not the body length.
        EXPECT_EQ(HeadGetLen(b->GetData()), b->GetUsed());
    }
    // Reset forgets the head text.
    out.Reset();
    // SetHead was not called after Reset, so tag 8 comes out with an empty value.
    ASSERT_TRUE(out.CreateHead("2", -1));
    EXPECT_EQ(Body(out.GetBuffer()), Soh("8=|35=2|"));
}

// The values cross each digit-count boundary (7, 10, 99, 100), a negative number and both ends of
// int32 and int64. The minimum values have a magnitude one past the positive maximum.
TEST_F(PacketOutTest, IntegerItemsAreWrittenInDecimal) {
    const struct {
        int64_t value;
        bool wide;
        const char* text;
    } cases[] = {
        {-5, false, "10=-5|"},
        {0, false, "10=0|"},
        {7, false, "10=7|"},
        {10, false, "10=10|"},
        {99, false, "10=99|"},
        {100, false, "10=100|"},
        {std::numeric_limits<int32_t>::max(), false, "10=2147483647|"},
        {std::numeric_limits<int32_t>::min(), false, "10=-2147483648|"},
        {1234567890123, true, "10=1234567890123|"},
        {std::numeric_limits<int64_t>::max(), true, "10=9223372036854775807|"},
        {std::numeric_limits<int64_t>::min(), true, "10=-9223372036854775808|"},
    };
    for (const auto& c : cases) {
        PacketOut out;
        out.SetHead("h");
        ASSERT_TRUE(out.CreateHead("1", -1));
        // wide picks the int64_t overload. The other cases hold values inside the int32 range, so
        // the narrowing cast keeps them.
        const bool ok = c.wide ? out.SetItem(10, int64_t{c.value})
                               : out.SetItem(10, static_cast<int32_t>(c.value));
        ASSERT_TRUE(ok) << c.text;
        EXPECT_EQ(Body(out.GetBuffer()), Soh("8=h|35=1|") + Soh(c.text));
    }
}

// Items are neither sorted nor merged. Tag 10 appears twice in call order, a negative tag is
// written as "-3", and a null text writes an empty value ("11=").
TEST_F(PacketOutTest, ItemsFollowInCallOrderAndRepeatsAreKept) {
    PacketOut out;
    out.SetHead("h");
    ASSERT_TRUE(out.CreateHead("9", -1));
    ASSERT_TRUE(out.SetItem(10, "a"));
    ASSERT_TRUE(out.SetItem(-3, int32_t{4}));
    ASSERT_TRUE(out.SetItem(10, "b"));
    ASSERT_TRUE(out.SetItem(11, nullptr));
    EXPECT_EQ(Body(out.GetBuffer()), Soh("8=h|35=9|10=a|-3=4|10=b|11=|"));
}

// A text item bigger than the room left grows the body buffer once, by the
// text length rounded down to 128 plus 128, and keeps what was written.
TEST_F(PacketOutTest, LargeTextItemExtendsTheBufferOnce) {
    PacketOut out;
    out.SetHead("x");
    ASSERT_TRUE(out.CreateHead("1", -1));
    const std::string big(5000, 'v');
    ASSERT_TRUE(out.SetItem(10, big.c_str()));
    ASSERT_TRUE(out.SetItem(11, int32_t{1}));
    CIOBuffer* b = out.GetBuffer();
    ASSERT_NE(b, nullptr);
    // Worked numbers: 5000 rounded down to a multiple of 128 is 4992 (39 * 128). Adding 128 gives
    // 5120, which goes on top of the 4096 base from the client sizes.
    EXPECT_EQ(b->GetCapacity(), 4096u + 4992u + 128u);
    // The head written before the growth and the item written after it are both present, so the
    // growth kept the old bytes.
    EXPECT_EQ(Body(b), Soh("8=x|35=1|10=") + big + Soh("|11=1|"));
}

// No SetHead here, so the body starts with an empty 8 item.
TEST_F(PacketOutTest, ManySmallItemsGrowTheBufferStepByStep) {
    PacketOut out;
    ASSERT_TRUE(out.CreateHead("1", -1));
    std::string want = Soh("8=|35=1|");
    // Tags 1000..2999 and values 0..1999 make each item 7 to 10 bytes, about 19 KB in all. That is
    // several times the 4096 base, so the buffer has to grow more than once.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(out.SetItem(1000 + i, int32_t{i}));
        want += std::to_string(1000 + i) + "=" + std::to_string(i) + "\x01";
    }
    CIOBuffer* b = out.GetBuffer();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Body(b), want);
    // Only checks that growth happened. The exact capacity after many small steps is not fixed
    // here.
    EXPECT_GT(b->GetCapacity(), 4096u);
}

TEST_F(PacketOutTest, RawDataRoundTripsWithoutCopy) {
    // The raw bytes include SOH (0x01), the item separator, so they could not travel as a text
    // item.
    const std::string raw("\x01\x02\x01", 3);
    PacketOut out;
    out.SetHead("x");
    ASSERT_TRUE(out.CreateHead("1", -1));
    ASSERT_TRUE(out.SetItem(10, "a"));
    // The raw data goes out as two items: 95 holds the length and 96 the bytes. The length lets a
    // reader step over any SOH inside the data.
    ASSERT_TRUE(out.SetItemBuf(raw.data(), 3));
    CIOBuffer* b = out.GetBuffer();
    ASSERT_NE(b, nullptr);
    // The writer adds a closing SOH after the raw bytes. Nothing sits between "96=" and the data.
    EXPECT_EQ(Body(b), Soh("8=x|35=1|10=a|95=3|96=") + raw + "\x01");

    // Reads the same buffer back with PacketIn to show that the writer and the reader agree on the
    // 95/96 framing.
    PacketIn in;
    ASSERT_TRUE(in.InitPacket(b));
    int64_t len = 0;
    const char* got = in.GetItemBuf(len);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got, len), raw);
    // The pointer lies inside the received buffer: no copy was made.
    EXPECT_GE(got, b->GetData());
    EXPECT_LE(got + len, b->GetData() + b->GetUsed());
    // A text item written before the raw data can still be read after it.
    EXPECT_EQ(in.GetItem(10), "a");
}

TEST_F(PacketOutTest, LargeRawDataExtendsTheBody) {
    // The pattern i * 7 wraps through every byte value, so it includes zero and SOH bytes. 10000
    // bytes is more than the 4096 base, so the body has to grow.
    std::string raw(10000, '\0');
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7);
    PacketOut out;
    ASSERT_TRUE(out.CreateHead("1", -1));
    ASSERT_TRUE(out.SetItemBuf(raw.data(), static_cast<int64_t>(raw.size())));
    CIOBuffer* b = out.GetBuffer();
    ASSERT_NE(b, nullptr);
    // The length item is written in decimal, followed by the 10000 raw bytes and one SOH.
    EXPECT_EQ(Body(b), Soh("8=|35=1|95=10000|96=") + raw + "\x01");
}

// Each call here returns false without logging a failure or sealing the packet, unlike the SetItem
// refusals in the next test.
TEST_F(PacketOutTest, RawDataIsRefusedSilentlyWhenInvalid) {
    const char data[] = "abc";
    PacketOut out;
    EXPECT_FALSE(out.SetItemBuf(data, 3));  // before CreateHead
    ASSERT_TRUE(out.CreateHead("1", -1));
    // A zero or negative length is refused, as is a null pointer.
    EXPECT_FALSE(out.SetItemBuf(data, 0));
    EXPECT_FALSE(out.SetItemBuf(data, -1));
    EXPECT_FALSE(out.SetItemBuf(nullptr, 3));
    // A length one past GetMaxSize is refused before any growth is tried.
    EXPECT_FALSE(out.SetItemBuf(data, static_cast<int64_t>(GDataBase::GetMaxSize()) + 1));
    // None of them spoiled the packet.
    ASSERT_NE(out.GetBuffer(), nullptr);
    // The body is still exactly the head items, so the refused calls wrote nothing.
    EXPECT_EQ(Body(out.GetBuffer()), Soh("8=|35=1|"));
    // Raw data after sealing would never be sent: refused.
    EXPECT_FALSE(out.SetItemBuf(data, 3));
}

TEST_F(PacketOutTest, RefusedItemsAreReportedAndSealThePacket) {
    // failed tells the two kinds of refusal apart. Most refusals seal the writer as failed, and
    // GetBuffer then returns null. Setting an item after GetBuffer leaves the buffer already
    // handed out both valid and unchanged.
    const struct {
        const char* name;
        bool create_head;
        bool seal_first;
        int tag;
        const char* value;
        const char* message;
        bool failed;  // the writer is sealed as failed
    } cases[] = {
        {"raw length tag", true, false, 95, "v",
         "[1090]packetout checkitem fail. rawdata id invaild. class:W, id:95.", true},
        {"raw data tag", true, false, 96, "v",
         "[1090]packetout checkitem fail. rawdata id invaild. class:W, id:96.", true},
        {"no head", false, false, 10, "v",
         "[1091]packetout setitem fail. had not createhead. class:W, id:10, val:v.", true},
        {"after getbuffer", true, true, 10, "v",
         "[1092]packetout setitem str fail. had getbuffer, cannot set. class:W, id:10, val:v.",
         false},
        // A separator inside a value would smuggle in an item of its own.
        {"separator in the value", true, false, 220,
         "SZ\x01"
         "220=getlong(719)>0",
         "[1093]packetout setitem fail. value holds the item separator. class:W, id:220.", true},
        {"separator at the end", true, false, 220, "SZ\x01",
         "[1093]packetout setitem fail. value holds the item separator. class:W, id:220.", true},
    };
    for (const auto& c : cases) {
        PacketOut out("W");
        if (c.create_head) {
            ASSERT_TRUE(out.CreateHead("1", -1));
        }
        // Calling GetBuffer first seals the packet, and the pointer is kept so it can be compared
        // after the refused item.
        CIOBuffer* sealed = c.seal_first ? out.GetBuffer() : nullptr;
        // Snapshot of the sealed bytes, used to prove that the refused item did not touch them.
        const std::string before = sealed ? qztest::Bytes(sealed) : "";
        LogCapture log;
        // Tags 95 and 96 are refused through SetItem because they are kept for SetItemBuf's raw
        // framing.
        EXPECT_FALSE(out.SetItem(c.tag, c.value)) << c.name;
        EXPECT_THAT(log.Take(), HasSubstr(c.message)) << c.name;
        EXPECT_EQ(out.IsFailed(), c.failed) << c.name;
        if (c.failed) {
            EXPECT_EQ(out.GetBuffer(), nullptr) << c.name;
        } else {
            // The seal from GetBuffer keeps handing out the same buffer, not a new one.
            ASSERT_EQ(out.GetBuffer(), sealed) << c.name;
            EXPECT_EQ(qztest::Bytes(sealed), before) << c.name;
        }
        // Reset clears the seal.
        out.Reset();
        // After Reset a new head can be made and GetBuffer is non-null again, whichever kind of
        // seal came before.
        ASSERT_TRUE(out.CreateHead("1", -1));
        EXPECT_NE(out.GetBuffer(), nullptr) << c.name;
    }
}

TEST_F(PacketOutTest, StructHeaderTakesTheFunctionIdAndNoItems) {
    // In struct mode the function text is read as a number into the head record, and items are
    // refused.
    PacketOut out("S");
    out.SetStruct(true);
    ASSERT_TRUE(out.CreateHead("517", 0));
    const int16_t func = out.GetHeadRecord().struct_func;  // packed: copy, do not bind
    EXPECT_EQ(func, 517);
    // Code 0 sets kDefCode here, as it does for text packets.
    EXPECT_EQ(out.GetHeadRecord().head.def, kDefCode);
    LogCapture log;
    EXPECT_FALSE(out.SetItem(10, int32_t{5}));
    // The refusal logs a message naming the class and the item's value.
    EXPECT_THAT(log.Take(),
                HasSubstr("packetin setitem fail. is struct data. class:S, id:10, val:5."));
    CIOBuffer* b = out.GetBuffer();
    ASSERT_NE(b, nullptr);
    // The buffer holds the head only: no 8 or 35 text items were written.
    EXPECT_EQ(b->GetUsed(), kPacketHeadSize);
    // The head carries kMarkStruct, which tells a struct packet apart from a text one.
    EXPECT_EQ(HeadGetMark(b->GetData()), kMarkStruct);
}

TEST_F(PacketOutTest, ExtendBufferRefusals) {
    PacketOut out("E");
    {
        LogCapture log;
        // Before CreateHead there is no buffer to grow, so the request fails with 607.
        EXPECT_FALSE(out.ExtendBuffer(128));
        EXPECT_THAT(log.Take(), HasSubstr("[0607]packetout extend buf fail. old buf is null. "
                                          "class:E, append_size:128, buf:"));
    }
    ASSERT_TRUE(out.CreateHead("1", -1));
    const uint64_t max = GDataBase::GetMaxSize();
    {
        LogCapture log;
        // Worked numbers: max - 4096 = 838856704, and 4096 + 838856704 = 838860800, exactly
        // GetMaxSize. A need equal to the maximum is still refused with 608.
        EXPECT_FALSE(out.ExtendBuffer(max - 4096));  // reaches the maximum exactly
        EXPECT_THAT(log.Take(),
                    HasSubstr("[0608]packetout extend buf fail. size too large. class:E, "
                              "need_size:838860800, append_size:838856704."));
    }
    // The packet is still usable after the refusals.
    ASSERT_TRUE(out.SetItem(10, "a"));
    // Refused growth leaves the writer neither failed nor sealed.
    EXPECT_EQ(Body(out.GetBuffer()), Soh("8=|35=1|10=a|"));
}

// A text item that would need a buffer past the maximum fails with 606 and
// seals the packet.
TEST_F(PacketOutTest, ItemThatCannotGrowTheBufferFails) {
    qztest::ClientBufferSizes restore;  // sizes come back after the small maximum
    // The maximum drops to 16384. By the growth rule, a 20000-byte text needs 4096 + 19968 + 128 =
    // 24192 bytes, which is past that maximum.
    GDataBase::SetIOBufferSize(4096, 8192, 16384, 1000, 2);
    PacketOut out("G");
    ASSERT_TRUE(out.CreateHead("1", -1));
    const std::string big(20000, 'v');
    LogCapture log;
    EXPECT_FALSE(out.SetItem(10, big.c_str()));
    EXPECT_THAT(log.Take(), HasSubstr("[0606]packetout set item fail. extern buffer fail. "
                                      "class:G, id:10, val:vvvv"));
    // This failure seals the writer, as the item refusals do.
    EXPECT_TRUE(out.IsFailed());
    EXPECT_EQ(out.GetBuffer(), nullptr);
    // Reset runs while the small sizes are still in force, before restore's destructor puts the
    // client sizes back.
    out.Reset();
}

}  // namespace
}  // namespace qzbaselib
