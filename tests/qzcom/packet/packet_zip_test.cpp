// Decompression of packet bodies in its three framings.
#include "qzcom/packet/packet_zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "packet_test_util.h"
#include "qzcom/packet/qz_packet.h"
#include "qzcom/runtime/qz_log.h"

namespace qzbaselib {
namespace {

using qztest::Bytes;
using qztest::ExactBuffers;
using qztest::Head;
using qztest::LogCapture;
using qztest::MakePacket;
using qztest::Soh;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Zip(const std::string& data) {
    // compressBound gives the worst-case compressed size. The string is then cut to the size
    // compress2 reports.
    uLongf n = compressBound(data.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                        reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
              Z_OK);
    out.resize(n);
    return out;
}

// A packet of exactly n bytes (body filler, not a text body).
std::string PacketOfSize(size_t n, char fill = 'z') {
    // n must be at least kPacketHeadSize, because the filler length is n minus the head.
    return MakePacket(std::string(n - kPacketHeadSize, fill));
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search moves on one byte after each match, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PacketZipTest : public qztest::PacketTest {
protected:
    // Buffers of the qzcom_zip pool now in use, used to check that a call keeps none behind.
    int64_t ZipInUse() { return GDataBase::GetAllocator("qzcom_zip")->GetMain()->GetInUseCount(); }
    // A compressed packet around `inner` (the bytes that inflate).
    CIOBuffer* Zipped(const std::string& inner, uint64_t pkid = 77) {
        // An exact-size buffer whose body is the compressed bytes, with kEncCompressed set in the
        // head and the outer packet id given.
        return m_buffers.Make(MakePacket(Zip(inner), Head{.pkid = pkid, .enc = kEncCompressed}));
    }
    void ReleaseAll(std::vector<CIOBuffer*>& list) {
        for (CIOBuffer* b : list) b->Release();
        list.clear();
    }
    ExactBuffers m_buffers;
};

TEST_F(PacketZipTest, BodySplitsIntoInnerPacketsCarryingTheOuterPacketId) {
    // 28 head bytes + 12 body bytes = 40. The second packet is 28 + 12 + 19 + 1 = 60.
    const std::string p40 = MakePacket(Soh("8=a|35=1|9=|"), Head{.pkid = 1});
    const std::string p60 =
        MakePacket(Soh("8=b|35=2|10=") + std::string(19, 'q') + "\x01", Head{.pkid = 2});
    ASSERT_EQ(p40.size(), 40u);
    ASSERT_EQ(p60.size(), 60u);
    // The inner packets carry ids 1 and 2, and the outer one carries 77.
    CIOBuffer* zipped = Zipped(p40 + p60, 77);
    std::vector<CIOBuffer*> list;
    ASSERT_TRUE(UnZipBuffer(zipped, list));
    ASSERT_EQ(list.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        std::string want = i == 0 ? p40 : p60;
        // Each inner packet comes out with its id replaced by the outer 77 and is otherwise
        // unchanged. Each buffer has one reference, owned by the list.
        HeadSetPacketId(want.data(), 77);
        EXPECT_EQ(Bytes(list[i]), want) << i;
        EXPECT_EQ(list[i]->GetRef(), 1);
    }
    ReleaseAll(list);

    // With a limit only the first is handed out; the rest is still checked.
    ASSERT_TRUE(UnZipBuffer(zipped, list, 1));
    EXPECT_EQ(list.size(), 1u);
    ReleaseAll(list);
    zipped->Release();
}

// The first attempt uses the pooled zip buffer (capacity 20538); a larger
// output gets a made-to-measure buffer of that capacity plus a multiple of
// the base size 4096, the first such size that holds it.
TEST_F(PacketZipTest, OutputBufferGrowsFromThePooledSizeInBaseSteps) {
    const struct {
        size_t inflated;
        const char* output_alloc;  // temp allocation of the output, or null
    } cases[] = {
        {20538, nullptr},
        {20539, "name:qzcom_zip, size:24634."},
        {100000, "name:qzcom_zip, size:102458."},
    };
    // The allocation lines are debug messages, so debug logging must be on to count them.
    QzLog::SetDebug(true);
    for (const auto& c : cases) {
        CIOBuffer* zipped = Zipped(PacketOfSize(c.inflated));
        std::vector<CIOBuffer*> list;
        LogCapture log;
        ASSERT_TRUE(UnZipBuffer(zipped, list)) << c.inflated;
        const std::string text = log.Take();
        ASSERT_EQ(list.size(), 1u);
        // The single inner packet fills the whole output, so its used length equals the inflated
        // size.
        EXPECT_EQ(list[0]->GetUsed(), c.inflated);
        // Made-to-measure buffers of the zip pool: only the output (when it
        // outgrew the pool); the single inner packet is that buffer, not a
        // copy.
        const int expected_temps = c.output_alloc ? 1 : 0;
        EXPECT_EQ(Count(text, "successfully allocate temp iobuffer in size. name:qzcom_zip"),
                  expected_temps)
            << text;
        if (c.output_alloc) {
            EXPECT_THAT(text, HasSubstr(c.output_alloc));
        }
        ReleaseAll(list);
        zipped->Release();
    }
    QzLog::SetDebug(false);
}

TEST_F(PacketZipTest, MalformedOutputIsRefusedAndLeavesNoBuffers) {
    const std::string p40 = PacketOfSize(40);
    // Copies of a valid 40-byte packet whose len field is forced to 20, 0 or 100, so the split
    // hits a head that disagrees with the data.
    std::string len20 = PacketOfSize(40);
    HeadSetLen(len20.data(), 20);
    std::string len0 = PacketOfSize(40);
    HeadSetLen(len0.data(), 0);
    std::string len100 = PacketOfSize(40);
    HeadSetLen(len100.data(), 100);
    const std::string zipped_text = Zip(p40 + p40);

    const struct {
        const char* name;
        std::string body;  // the compressed body as sent
        const char* message;
    } cases[] = {
        {"not zlib", "garbage",
         "[1059]uncompress buffer fail. unzip buffer error. rc:-3, zip_size:7, "
         "unzip_size:20480."},
        {"truncated zlib", zipped_text.substr(0, zipped_text.size() / 2), "[1059]"},
        {"empty body", "", "[1059]"},
        {"inflates to 28 bytes", Zip(MakePacket("")),
         "[0557]parse uncompress buffer fail. head size invalid. size:28."},
        {"inflates to nothing", Zip(""),
         "[0557]parse uncompress buffer fail. head size invalid. "
         "size:0."},
        {"inner len below 29", Zip(len20), "[0557]"},
        {"inner len 0", Zip(p40 + len0), "[0557]"},
        {"inner len past the end", Zip(len100),
         "[0558]parse uncompress buffer fail. size invalid. len:100, size:40."},
        {"second packet cut short", Zip(p40 + p40.substr(0, 35)),
         "[0558]parse uncompress buffer fail. size invalid. len:40, size:35."},
        {"second packet header cut", Zip(p40 + p40.substr(0, 20)),
         "[0557]parse uncompress buffer fail. head size invalid. size:20."},
        {"second packet lies", Zip(p40 + len100 + "tail"), "[0558]"},
    };
    // Whatever fails, including packets already split off before a later bad one, must be given
    // back to the zip pool.
    const int64_t in_use = ZipInUse();
    for (const auto& c : cases) {
        CIOBuffer* zipped = m_buffers.Make(MakePacket(c.body, Head{.enc = kEncCompressed}));
        std::vector<CIOBuffer*> list;
        LogCapture log;
        EXPECT_FALSE(UnZipBuffer(zipped, list)) << c.name;
        EXPECT_THAT(log.Take(), HasSubstr(c.message)) << c.name;
        EXPECT_TRUE(list.empty()) << c.name;
        EXPECT_EQ(ZipInUse(), in_use) << c.name;  // nothing split off is kept
        zipped->Release();
    }
}

TEST_F(PacketZipTest, OutputPastTheMaximumIsRefused) {
    qztest::ClientBufferSizes restore;
    // The maximum drops to 100000, and the inner packet inflates to 200000.
    GDataBase::SetIOBufferSize(4096, 65536, 100000, 1000, 2);
    const std::string inner = PacketOfSize(200000);
    const std::string zip = Zip(inner);
    CIOBuffer* zipped = m_buffers.Make(MakePacket(zip, Head{.enc = kEncCompressed}));
    std::vector<CIOBuffer*> list;
    LogCapture log;
    EXPECT_FALSE(UnZipBuffer(zipped, list));
    EXPECT_THAT(log.Take(), HasSubstr("[1057]uncompress buffer fail. size too large. rc:-5, "
                                      "zip_size:" +
                                      std::to_string(zip.size()) + ", unzip_size:102458."));
    EXPECT_TRUE(list.empty());
    zipped->Release();
}

TEST_F(PacketZipTest, ReaderLoadsTheFirstInnerPacket) {
    // kDefEnd in the first inner packet is what IsEnd reports. The second inner packet is not
    // loaded.
    const std::string first = MakePacket(Soh("8=a|35=31|10=x|"), Head{.def = kDefEnd});
    const std::string second = MakePacket(Soh("8=b|35=32|"));
    CIOBuffer* zipped = Zipped(first + second, 4242);
    // Counted after Zipped so that only the reader's own buffer changes the count.
    const int64_t in_use = ZipInUse();
    {
        CQzPacket p;
        ASSERT_TRUE(p.InitPacket(zipped));
        EXPECT_EQ(p.GetFunc(), 31);
        // The packet id comes from the outer packet (4242), not from the inner head.
        EXPECT_EQ(p.GetPacketId(), 4242u);
        EXPECT_TRUE(p.IsEnd());
        EXPECT_EQ(p.GetItem(10), "x");
        EXPECT_EQ(zipped->GetRef(), 1);  // the reader holds the inner packet only
        // The reader holds one zip-pool buffer while it lives and gives it back when it goes out
        // of scope.
        EXPECT_EQ(ZipInUse(), in_use + 1);
    }
    EXPECT_EQ(ZipInUse(), in_use);

    CIOBuffer* bad = m_buffers.Make(MakePacket("junk", Head{.enc = kEncCompressed}));
    CQzPacket p;
    LogCapture log;
    // Junk compressed data makes InitPacket fail with 1059 and leaves nothing loaded.
    EXPECT_FALSE(p.InitPacket(bad));
    EXPECT_THAT(log.Take(), HasSubstr("[1059]"));
    EXPECT_FALSE(p.IsLoaded());
    bad->Release();
    zipped->Release();
}

TEST_F(PacketZipTest, PushBodyInflatesInPlaceOfTheReceivedOne) {
    CIOBuffer::Allocator alloc("wire_test_push", 4096, 10);
    const std::string body(100, 'b');
    const Head head{.pkid = 9,
                    .type = 3,
                    .enc = kEncCompressed | kEncDebug,
                    .def = 0x05,
                    .mark = 0x10,
                    .level = 4};
    CIOBuffer* zipped = m_buffers.Make(MakePacket(Zip(body), head));
    // The result is a new buffer from alloc. The head keeps every field except enc, which loses
    // kEncCompressed but keeps kEncDebug.
    CIOBuffer* push = UnzipPacketBody(zipped, &alloc);
    ASSERT_NE(push, nullptr);
    std::string want = MakePacket(body, head);
    HeadSetEnc(want.data(), kEncDebug);
    EXPECT_EQ(Bytes(push), want);
    // len is recomputed for the inflated body: 28 + 100 = 128.
    EXPECT_EQ(HeadGetLen(push->GetData()), 128u);
    push->Release();

    // Bodies over the unzip size (20480) and bad data are dropped.
    for (const std::string& bad : {Zip(std::string(20481, 'b')), std::string("nonsense")}) {
        CIOBuffer* z = m_buffers.Make(MakePacket(bad, head));
        EXPECT_EQ(UnzipPacketBody(z, &alloc), nullptr);
        z->Release();
    }
    zipped->Release();
}

TEST_F(PacketZipTest, AnswerBodyDoublesItsBufferAndSplitsWithTheAnswerLevel) {
    CIOBuffer::Allocator alloc("wire_test_answer", 4096, 10);
    const std::string p40 = MakePacket(Soh("8=a|35=1|9=|"), Head{.level = 1});
    // The output is 40 + 50000 + 40 = 50080 bytes. That is more than a second attempt of 40960, so
    // it needs 81920.
    const std::string big = PacketOfSize(50000);  // needs the third attempt (81920)
    const std::string zip = Zip(p40 + big + p40);
    CIOBuffer* out = InflateAnswerBody(zip.data(), zip.size(), &alloc);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(Bytes(out), p40 + big + p40);

    std::vector<std::string> seen;
    // The callback gets each inner packet with one reference, and the level is rewritten to the
    // value passed (9).
    ASSERT_TRUE(SplitAnswerPackets(out, &alloc, 9, [&](CIOBuffer* b) {
        EXPECT_EQ(b->GetRef(), 1);
        seen.push_back(Bytes(b));
    }));
    ASSERT_EQ(seen.size(), 3u);
    std::string want40 = p40, want_big = big;
    HeadSetLevel(want40.data(), 9);
    HeadSetLevel(want_big.data(), 9);
    EXPECT_EQ(seen[0], want40);
    EXPECT_EQ(seen[1], want_big);
    EXPECT_EQ(seen[2], want40);

    // An output ending inside a packet fails after handling the whole ones.
    out->SetUsed(40 + 50000 + 20);
    seen.clear();
    EXPECT_FALSE(
        SplitAnswerPackets(out, &alloc, 9, [&](CIOBuffer* b) { seen.push_back(Bytes(b)); }));
    // The two whole packets (40 and 50000 bytes) are handed out before the 20 leftover bytes make
    // the call fail.
    EXPECT_EQ(seen.size(), 2u);
    // A packet shorter than its header and an empty output fail at once.
    HeadSetLen(out->GetData(), 28);
    // A first packet whose len equals the head size fails before any callback, and so does an
    // empty output.
    EXPECT_FALSE(SplitAnswerPackets(out, &alloc, 9, [](CIOBuffer*) { FAIL(); }));
    out->SetUsed(0);
    EXPECT_FALSE(SplitAnswerPackets(out, &alloc, 9, [](CIOBuffer*) { FAIL(); }));
    out->Release();

    // Junk compressed data gives null and no buffer.
    EXPECT_EQ(InflateAnswerBody("junk", 4, &alloc), nullptr);
}

// A small compressed packet that inflates beyond the cap on decompressed
// output is refused before the output is made, with the size message.
TEST_F(PacketZipTest, OutputBeyondTheCapIsRefused) {
    // One fill byte repeated compresses very well, so a packet a little past kMaxUnzipOutput fits
    // in a small compressed one.
    const std::string inner = PacketOfSize(kMaxUnzipOutput + 4096);
    CIOBuffer* zipped = Zipped(inner);
    ASSERT_NE(zipped, nullptr);
    ASSERT_LT(zipped->GetUsed(), 64u * 1024);  // a packet of tens of KB
    std::vector<CIOBuffer*> list;
    std::string log;
    {
        LogCapture capture;
        EXPECT_FALSE(UnZipBuffer(zipped, list));
        log = capture.Take();
    }
    EXPECT_TRUE(list.empty());
    EXPECT_THAT(log, HasSubstr("[1057]uncompress buffer fail. size too large."));
    // No zip-pool buffer stays in use after the refusal.
    EXPECT_EQ(ZipInUse(), 0);
    zipped->Release();
}

}  // namespace
}  // namespace qzbaselib

namespace qzbaselib {
namespace {

// zlib's own uncompress on the same input: code and output.
std::pair<int, std::string> ZlibInflate(const std::string& zip, uLongf room) {
    std::string out(room, '\0');
    uLongf n = room;
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                              reinterpret_cast<const Bytef*>(zip.data()), zip.size());
    // On failure the output is emptied, so only the return code is compared.
    out.resize(rc == Z_OK ? n : 0);
    return {rc, out};
}

std::pair<int, std::string> OurInflate(const std::string& zip, uint64_t room) {
    std::string out(room, '\0');
    uint64_t n = room;
    // Both helpers return a pair, so the test needs InflateZlib's codes to equal zlib's, with
    // kInflateOk equal to Z_OK, and the output bytes to match.
    const int rc = InflateZlib(out.data(), n, zip.data(), zip.size());
    out.resize(rc == kInflateOk ? n : 0);
    return {rc, out};
}

TEST(InflateZlibTest, SameResultsAndRefusalsAsZlib) {
    std::string text;
    // 3000 records with varying numbers give text that compresses but is not uniform.
    for (int i = 0; i < 3000; ++i) text += "rec=" + std::to_string(i * 7919 % 1000) + "\x01";
    const std::string zip = Zip(text);
    // Level 0 makes stored (uncompressed) deflate blocks, a second decoder path.
    std::string stored_zip(compressBound(200), '\0');  // level 0: stored blocks
    {
        uLongf n = stored_zip.size();
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(stored_zip.data()), &n,
                            reinterpret_cast<const Bytef*>(text.data()), 200, 0),
                  Z_OK);
        stored_zip.resize(n);
    }
    std::string bad_sum = zip;
    // The last four bytes of zlib data are the Adler-32 checksum, so flipping a bit in the last
    // byte breaks only the checksum.
    bad_sum.back() ^= 1;
    std::string bad_head = zip;
    bad_head[0] = 0x79;      // not deflate
    std::string dict = zip;  // a preset dictionary is asked for (FDICT, FCHECK redone)
    {
        // Keeps the level bits of FLG and sets the FDICT bit (0x20). It then raises the low bits
        // so that CMF * 256 + FLG is again a multiple of 31, as the zlib header check requires.
        int flg = (static_cast<uint8_t>(dict[1]) & 0xC0) | 0x20;
        flg += (31 - (static_cast<uint8_t>(dict[0]) * 256 + flg) % 31) % 31;
        dict[1] = static_cast<char>(flg);
    }
    std::string flipped = zip;
    flipped[zip.size() / 2] ^= 0x55;
    struct Case {
        const char* what;
        std::string input;
        uint64_t room;
    } cases[] = {
        {"whole", zip, text.size() + 100},
        {"exact room", zip, text.size()},
        {"one byte short", zip, text.size() - 1},
        {"the push room", Zip(std::string(20480, 'p')), 20480},
        {"past the push room", Zip(std::string(20481, 'p')), 20480},
        {"trailing bytes", zip + "trailing", text.size()},
        {"stored blocks", stored_zip, 200},
        {"empty data", Zip(""), 16},
        {"bad checksum", bad_sum, text.size()},
        {"bad header", bad_head, text.size()},
        {"preset dictionary", dict, text.size()},
        {"flipped byte", flipped, text.size()},
        {"nothing", "", 100},
        {"not zlib data", "not zlib data", 100},
        // Bad data that the fast decoder takes for output too large.
        {"bad data, no room", std::string("\x78\x01\xa2\xff\x00\x2c\x2c", 7), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OurInflate(c.input, c.room), ZlibInflate(c.input, c.room)) << c.what;
    }
    // Corrupt somewhere, with room for less or more than comes before the
    // fault: "no room" or "bad data" exactly as zlib tells them apart.
    for (size_t pos = 2; pos < zip.size(); pos += 1 + pos / 4) {
        std::string bad = zip;
        bad[pos] = static_cast<char>(bad[pos] ^ 0xA5);
        // Rooms of 1, 64, 1000 and the full text size fall before, near or after the damaged spot.
        // This decides whether zlib reports no room or bad data.
        for (uint64_t room : {uint64_t{1}, uint64_t{64}, uint64_t{1000}, uint64_t{text.size()}}) {
            EXPECT_EQ(OurInflate(bad, room), ZlibInflate(bad, static_cast<uLongf>(room)))
                << pos << "/" << room;
        }
    }
    // Cut short anywhere, with room to spare: refused as bad data.
    for (size_t cut = 0; cut < zip.size(); cut += 1 + cut / 8) {
        // Prefixes of the stream, including the empty one, with room for more than the whole text,
        // so running short of output is never the reason for failure.
        const std::string part = zip.substr(0, cut);
        EXPECT_EQ(OurInflate(part, text.size() + 1), ZlibInflate(part, text.size() + 1)) << cut;
    }
}

}  // namespace
}  // namespace qzbaselib
