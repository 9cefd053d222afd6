// The packet reader: size checks, lazy parsing, lookups, raw data and every
// refusal of a malformed body.
#include "qzcom/packet/packet_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet_test_util.h"
#include "qzcom/packet/packet_out.h"
#include "qzcom/packet/qz_packet.h"

namespace qzbaselib {
namespace {

using qztest::ExactBuffers;
using qztest::Head;
using qztest::LogCapture;
using qztest::MakePacket;
using qztest::Soh;
using ::testing::HasSubstr;
using ::testing::Not;

class PacketInTest : public qztest::PacketTest {
protected:
    // Hands out buffers exactly as large as their bytes, so any read past the end leaves the
    // allocation.
    ExactBuffers m_buffers;
};

TEST_F(PacketInTest, LookupsReturnValuesIntegersAndAbsence) {
    // The body holds a repeated tag 10, a value too large for 32 bits, an empty value, leading
    // digits followed by letters, and three empty items.
    CIOBuffer* b = m_buffers.Make(MakePacket(
        Soh("8=h|35=100088|10=first|11=-42|12=9000000000|13=|10=second|14=12abc|||15=x|")));
    PacketIn in("T");
    ASSERT_TRUE(in.InitPacket(b));
    // Tag 35 supplies the function id, both as a number and as its text.
    EXPECT_EQ(in.GetFuncId(), 100088);
    EXPECT_EQ(in.GetFuncText(), "100088");

    const struct {
        int tag;
        bool present;
        std::string text;
        int32_t i32;
        int64_t i64;
    } cases[] = {
        {8, true, "h", 0, 0},
        {10, true, "second", 0, 0},  // a repeated tag keeps the later value
        {11, true, "-42", -42, -42},
        {12, true, "9000000000", 2147483647, 9000000000},  // 32-bit saturates
        {13, true, "", 0, 0},
        {14, true, "12abc", 12, 12},
        {15, true, "x", 0, 0},  // empty items before it are skipped
        {99, false, "", 0, 0},
        {96, false, "", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in.GetItem(c.tag), c.text) << c.tag;
        // GetInt and GetLong parse leading digits and give 0 for absent or non-numeric values;
        // 9000000000 overflows 32 bits and GetInt clamps it to 2147483647.
        EXPECT_EQ(in.GetInt(c.tag), c.i32) << c.tag;
        EXPECT_EQ(in.GetLong(c.tag), c.i64) << c.tag;
        // Seeded with stale text to prove GetItemEx always overwrites it, with an empty string
        // when the tag is absent.
        std::string ex = "stale";
        EXPECT_EQ(in.GetItemEx(c.tag, ex), c.present) << c.tag;
        EXPECT_EQ(ex, c.text) << c.tag;
    }
    // This body has no 95/96 raw-data pair, so GetItemBuf returns null and sets len to 0 instead
    // of leaving 5.
    int64_t len = 5;
    EXPECT_EQ(in.GetItemBuf(len), nullptr);
    EXPECT_EQ(len, 0);
    b->Release();
}

TEST_F(PacketInTest, TagTextSkipsSeparatorsAndIsCutAt119Characters) {
    const std::string long_tag = std::string(117, '0') + "77";    // 119 characters: tag 77
    const std::string longer_tag = std::string(118, '0') + "78";  // cut to ...07: tag 7
    // The four empty items after 35 are skipped; the text after 20=a is appended unconverted, so
    // the | in 2|1 is a literal character, not SOH.
    CIOBuffer* b = m_buffers.Make(MakePacket(Soh("8=h|35=1||||20=a|") + "2|1=b\x01" + long_tag +
                                             "=c\x01" + longer_tag + "=d\x01"));
    PacketIn in;
    ASSERT_TRUE(in.InitPacket(b));
    EXPECT_EQ(in.GetItem(20), "a");
    EXPECT_EQ(in.GetItem(21), "b");  // "2|1": the "|" inside the tag is skipped
    EXPECT_EQ(in.GetItem(77), "c");
    EXPECT_EQ(in.GetItem(7), "d");
    b->Release();
}

TEST_F(PacketInTest, ManyTagsGrowTheTable) {
    std::string body = Soh("8=h|35=1|");
    // 500 tags, 100 to 599, each holding v followed by its own tag number.
    for (int t = 100; t < 600; ++t) body += std::to_string(t) + "=v" + std::to_string(t) + "\x01";
    CIOBuffer* b = m_buffers.Make(MakePacket(body));
    PacketIn in;
    ASSERT_TRUE(in.InitPacket(b));
    for (int t = 100; t < 600; ++t) ASSERT_EQ(in.GetItem(t), "v" + std::to_string(t)) << t;
    // A reset reader reused for a small packet sees none of the old tags.
    CIOBuffer* small = m_buffers.Make(MakePacket(Soh("8=h|35=2|100=new|")));
    // InitPacket on a used reader starts from an empty table: 100 takes its new value and 101
    // misses.
    ASSERT_TRUE(in.InitPacket(small));
    EXPECT_EQ(in.GetItem(100), "new");
    EXPECT_EQ(in.GetItem(101), "");
    b->Release();
    small->Release();
}

// The first step stops after tag 35, so a fault later in the body only
// shows when a lookup misses and the rest is parsed.
TEST_F(PacketInTest, ParsingIsLazyUntilALookupMisses) {
    // The fault is a 96 with no 95 before it; bufsize 48 in the message is 28 header bytes plus
    // the 20 body bytes.
    CIOBuffer* b = m_buffers.Make(MakePacket(Soh("8=h|35=7|10=a|96=zz|")));
    PacketIn in("L");
    {
        LogCapture log;
        ASSERT_TRUE(in.InitPacket(b));
        // Tag 8 comes before 35, so it is answered from the first step without reaching the bad
        // tail.
        EXPECT_EQ(in.GetItem(8), "h");
        EXPECT_THAT(log.Take(), Not(HasSubstr("[0588]")));
    }
    LogCapture log;
    // Tag 10 lies past 35, so the miss starts parsing the rest, which meets 96 and logs [0588].
    EXPECT_EQ(in.GetItem(10), "");
    EXPECT_THAT(log.Take(), HasSubstr("[0588]PacketIn parse data fail. field "
                                      "FID_SYS_RAWDATA_LENGTH not find. class:L, bufsize:48."));
    // After the refusal the body is unread: even parsed tags miss.
    EXPECT_EQ(in.GetItem(8), "");
    EXPECT_FALSE(in.ParseAll());
    b->Release();
}

TEST_F(PacketInTest, ReaderHoldsItsOwnReference) {
    CIOBuffer* b = m_buffers.Make(MakePacket(Soh("8=h|35=1|")));
    // Make hands back one reference, and the reader takes its own.
    ASSERT_EQ(b->GetRef(), 1);
    {
        PacketIn in;
        ASSERT_TRUE(in.InitPacket(b));
        EXPECT_EQ(b->GetRef(), 2);
        // Reset releases the reader's reference; InitPacket then takes it again, and the
        // destructor drops it.
        in.Reset();
        EXPECT_EQ(b->GetRef(), 1);
        ASSERT_TRUE(in.InitPacket(b));
    }  // destruction releases it
    EXPECT_EQ(b->GetRef(), 1);
    b->Release();
}

TEST_F(PacketInTest, MalformedPacketsAreRefusedWithTheirMessage) {
    // Three raw bytes with SOH in the middle, used for a repeated 96 item.
    const std::string raw3("\x01\x02\x01", 3);
    // Each case pairs a fault with its log text: 27 bytes is one short of a header; len one short
    // has header length 37 (28 + 9 body bytes) against 38 in the buffer; the [0581] cases lack a
    // usable 35.
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"short buffer", MakePacket("").substr(0, 27),
         "[0579]PacketIn init data fail. buffer size too small. class:R, size:27, ref:1."},
        {"len one short", MakePacket(Soh("8=h|35=1|")) + "x",
         "[0580]PacketIn init data fail. buffer size invalid. class:R, head size:37, buffer "
         "size:38."},
        {"no function", MakePacket(Soh("8=h|10=a|")),
         "[0581]PacketIn init data fail. func is null. class:R, size:37, ref:2, buf:"},
        {"empty function", MakePacket(Soh("8=h|35=|")), "[0581]"},
        {"empty body", MakePacket(""), "[0581]"},
        {"96 before 95", MakePacket(Soh("8=h|35=1|96=abc|95=3|")),
         "[0588]PacketIn parse data fail. field FID_SYS_RAWDATA_LENGTH not find. class:R"},
        {"two raw items", MakePacket(Soh("8=h|35=1|95=3|96=") + raw3 + Soh("|96=") + raw3 + "\x01"),
         "[0589]PacketIn parse data fail. multi FID_SYS_RAWDATA_LENGTH invaild.  class:R"},
        {"raw past the end", MakePacket(Soh("8=h|35=1|95=9|96=abc|")),
         "[0590]PacketIn parse data fail. data len exceed. class:R, raw data size:9, bufsize:"},
        {"raw up to the end", MakePacket(Soh("8=h|35=1|95=4|96=abc|")), "[0590]"},
        {"negative raw length", MakePacket(Soh("8=h|35=1|95=-2|96=abc|")),
         "[0590]PacketIn parse data fail. data len exceed. class:R, raw data size:-2"},
        {"no SOH after raw", MakePacket(Soh("8=h|35=1|95=2|96=abc|")),
         "[0591]PacketIn parse data fail. class:R, rawdata last qzbase::byte invalid, bufsize:"},
        {"raw fault before function", MakePacket(Soh("8=h|96=a|35=1|")), "[0588]"},
    };
    // For raw up to the end, 95=4 would take abc plus the closing SOH, leaving no SOH inside the
    // buffer, so it is refused like a length past the end; with 95=2 the next byte is c, not SOH,
    // which gives [0591].
    for (const auto& c : cases) {
        CIOBuffer* b = m_buffers.Make(c.bytes);
        PacketIn in("R");
        LogCapture log;
        // InitPacket can fail first, and ParseAll runs only when it succeeds, so a fault in either
        // step counts.
        const bool loaded = in.InitPacket(b) && in.ParseAll();
        EXPECT_FALSE(loaded) << c.name;
        int64_t len = 0;
        // After any refusal the reader exposes no raw data and no items, not even tag 8.
        EXPECT_EQ(in.GetItemBuf(len), nullptr) << c.name;
        EXPECT_EQ(in.GetItem(8), "") << c.name;
        EXPECT_THAT(log.Take(), HasSubstr(c.message)) << c.name;
        in.Reset();
        // Reset drops the reader's reference whether or not loading succeeded.
        EXPECT_EQ(b->GetRef(), 1) << c.name;
        b->Release();
    }
    PacketIn in;
    EXPECT_FALSE(in.InitPacket(nullptr));
}

TEST_F(PacketInTest, RawDataMayHoldSeparatorsAndEqualSigns) {
    // Nine raw bytes holding SOH, 384=a and a bare =; 95=9 covers them exactly, so the raw item
    // ends at the SOH right after them.
    const std::string raw = Soh("|384=a|=|");
    CIOBuffer* b = m_buffers.Make(MakePacket(Soh("8=h|35=1|95=9|96=") + raw + Soh("|384=real|")));
    PacketIn in;
    ASSERT_TRUE(in.InitPacket(b));
    // The real 384 after the raw data wins; the 384=a inside the raw bytes is not read as a tag.
    EXPECT_EQ(in.GetItem(384), "real");
    int64_t len = 0;
    const char* got = in.GetItemBuf(len);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got, len), raw);
    b->Release();
}

TEST_F(PacketInTest, StructPacketsCarryTheirFunctionInTheBody) {
    CIOBuffer* b = m_buffers.Make(
        MakePacket(std::string("\x07\x01zz", 4), Head{.type = 3, .mark = kMarkStruct}));
    PacketIn in("S");
    ASSERT_TRUE(in.InitPacket(b));
    EXPECT_TRUE(in.IsStruct());
    EXPECT_EQ(in.GetFuncId(), 0x0107);
    LogCapture log;
    // On a struct packet, tag lookups and raw data are refused, each with a log line.
    EXPECT_EQ(in.GetItem(8), "");
    int64_t len = 0;
    EXPECT_EQ(in.GetItemBuf(len), nullptr);
    const std::string text = log.Take();
    EXPECT_THAT(text, HasSubstr("packetin getitem fail. is struct data. class:S, id:8."));
    EXPECT_THAT(
        text, HasSubstr("packetin getitembuf. is struct data. type:3, func:263, struct func:263."));
    b->Release();

    // A struct packet too short to hold its function id is refused.
    CIOBuffer* shorty = m_buffers.Make(MakePacket("\x07", Head{.mark = kMarkStruct}));
    EXPECT_FALSE(in.InitPacket(shorty));
    shorty->Release();
}

TEST_F(PacketInTest, HolderExposesTheHeaderFields) {
    // A holder with no packet reports zero or false for every field.
    CQzPacket p;
    EXPECT_EQ(p.GetFunc(), 0);
    EXPECT_EQ(p.GetPacketId(), 0u);
    EXPECT_EQ(p.GetLevel(), 0);
    EXPECT_FALSE(p.IsEnd() || p.HasCode() || p.IsNoRow() || p.IsStruct());
    EXPECT_EQ(p.GetItem(35), "");

    // def bits as these cases map them: 0x05 gives end, 0x08 gives code, and 0x1D sets end, code
    // and norow together.
    const struct {
        uint8_t def;
        bool end, code, norow;
    } cases[] = {{0x00, false, false, false},
                 {0x05, true, false, false},
                 {0x08, false, true, false},
                 {0x1D, true, true, true}};
    for (const auto& c : cases) {
        CIOBuffer* b = m_buffers.Make(MakePacket(
            Soh("8=h|35=42|"), Head{.pkid = 0x1122334455667788ull, .def = c.def, .level = 6}));
        ASSERT_TRUE(p.InitPacket(b));
        EXPECT_EQ(p.GetFunc(), 42);
        EXPECT_EQ(p.GetPacketId(), 0x1122334455667788ull);
        EXPECT_EQ(p.GetLevel(), 6);
        EXPECT_EQ(p.IsEnd(), c.end);
        EXPECT_EQ(p.HasCode(), c.code);
        EXPECT_EQ(p.IsNoRow(), c.norow);
        EXPECT_FALSE(p.IsStruct());
        b->Release();  // the holder keeps its own reference
        EXPECT_EQ(p.GetItem(8), "h");
    }
    p.Reset();
    EXPECT_EQ(p.GetFunc(), 0);
}

// Every truncation and every single-byte change of a valid packet either
// loads or is refused; whatever loads points only inside the buffer. The
// buffers are exactly as large as the bytes, so an over-read is caught by
// AddressSanitizer builds.
TEST_F(PacketInTest, CorruptedPacketsNeverReadOutsideTheBuffer) {
    // Builds a valid packet with one item and raw data whose bytes look like another 95 and 96
    // pair.
    PacketOut out;
    out.SetHead("h");
    ASSERT_TRUE(out.CreateHead("5", 0));
    ASSERT_TRUE(out.SetItem(10, "abc"));
    const std::string raw = Soh("r|95=1|96=");
    ASSERT_TRUE(out.SetItemBuf(raw.data(), static_cast<int64_t>(raw.size())));
    const std::string good = qztest::Bytes(out.GetBuffer());
    const std::string body = good.substr(kPacketHeadSize);

    std::vector<std::string> variants;
    // Every proper prefix of the body, from empty up to one byte short.
    for (size_t n = 0; n < body.size(); ++n) variants.push_back(MakePacket(body.substr(0, n)));
    for (size_t i = 0; i < body.size(); ++i) {
        // Each byte in turn is replaced by SOH, an =, a digit, a NUL, a literal | and a minus
        // sign.
        for (char c : {'\x01', '=', '9', '\0', '|', '-'}) {
            std::string v = body;
            v[i] = c;
            variants.push_back(MakePacket(v));
        }
    }
    LogCapture quiet;  // the refusals are expected; keep them off the console
    PacketIn in;
    int loaded = 0;
    for (const std::string& v : variants) {
        CIOBuffer* b = m_buffers.Make(v);
        // Only loaded packets are checked: every returned item view and the raw data must lie
        // within the used bytes.
        if (in.InitPacket(b) && in.ParseAll()) {
            ++loaded;
            const char* lo = b->GetData();
            const char* hi = lo + b->GetUsed();
            for (int tag : {8, 10, 35, 55, 95}) {
                const std::string_view s = in.GetItem(tag);
                if (!s.empty()) {
                    EXPECT_GE(s.data(), lo);
                    EXPECT_LE(s.data() + s.size(), hi);
                }
            }
            int64_t len = 0;
            const char* r = in.GetItemBuf(len);
            if (r != nullptr) {
                EXPECT_GE(r, lo);
                EXPECT_LE(r + len, hi);
            }
        }
        // Reset comes before Release, so the reader's reference goes first and the buffer is freed
        // on every pass.
        in.Reset();
        b->Release();
    }
    // The untouched packet and many harmless changes load.
    EXPECT_GT(loaded, 10);
}

}  // namespace
}  // namespace qzbaselib
