// The direct tag scan over a raw body.
#include "qzcom/packet/packet_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packet_test_util.h"

namespace qzbaselib {
namespace {

using qztest::LogCapture;
using qztest::Soh;
using ::testing::HasSubstr;

// The fixture only brings the base library start-up. The scan itself uses no packet writer.
class PacketScanTest : public qztest::PacketTest {};

// Runs the scan over a heap copy of exactly the body's size, so that an
// over-read is caught by AddressSanitizer builds. Returns the value or
// "<none>".
std::string Scan(const std::string& body, int tag) {
    std::unique_ptr<char[]> copy(new char[body.size() + 1]);
    body.copy(copy.get(), body.size());
    // len starts at -1 so that a miss must set it to 0.
    int64_t len = -1;
    const char* v = Qz_GetData(copy.get(), static_cast<int64_t>(body.size()), tag, &len);
    if (v == nullptr) {
        EXPECT_EQ(len, 0);
        return "<none>";
    }
    // Any hit must lie wholly inside the copy, so a found value never points past the body.
    EXPECT_GE(v, copy.get());
    EXPECT_LE(v + len, copy.get() + body.size());
    return std::string(v, static_cast<size_t>(len));
}

TEST_F(PacketScanTest, FindsTheFirstItemAndStepsOverRawData) {
    // 12 bytes of raw data holding a fake "384=" item and a stray "=". Any case that finds "fake"
    // has read raw data as items.
    const std::string raw = Soh("x|384=fake|=");
    const struct {
        const char* name;
        std::string body;
        int tag;
        std::string want;
    } cases[] = {
        {"after raw data", Soh("8=h|35=1|95=12|96=") + raw + Soh("|384=sub-7|"), 384, "sub-7"},
        {"before raw data", Soh("8=h|384=s1|95=12|96=") + raw + Soh("|"), 384, "s1"},
        {"first of two", Soh("384=a|384=b|"), 384, "a"},
        {"raw data itself", Soh("95=12|96=") + raw + Soh("|"), 96, raw},
        {"empty value", Soh("8=h|384=|"), 384, ""},
        {"last item without SOH", Soh("8=h|384=tail"), 384, "tail"},
        {"absent", Soh("8=h|35=1|"), 384, "<none>"},
        {"tag 3840 is not 384", Soh("3840=x|38=y|"), 384, "<none>"},
        {"long tag", Soh("00000000000384=v|"), 384, "v"},
        {"96 without 95", Soh("96=abc|384=v|"), 384, "<none>"},
        {"raw past the end", Soh("95=50|96=abc|384=v|"), 384, "<none>"},
        {"negative raw length", Soh("95=-1|96=abc|384=v|"), 384, "<none>"},
        {"no SOH after raw", Soh("95=2|96=abc|384=v|"), 384, "<none>"},
        {"no equal sign", "384", 384, "<none>"},
        {"empty body", "", 384, "<none>"},
    };
    // Each case runs on its own exact-size heap copy.
    for (const auto& c : cases) EXPECT_EQ(Scan(c.body, c.tag), c.want) << c.name;
}

TEST_F(PacketScanTest, EqualSignWithoutTagStopsWithAnErrorLine) {
    // The item "=x" has no tag before its equal sign. The body ends with a NUL and 'z' to show how
    // the log prints unprintable bytes.
    const std::string body = Soh("8=h|=x|384=v|") + std::string("\0z", 2);
    LogCapture log;
    EXPECT_EQ(Scan(body, 384), "<none>");
    // The log shows SOH as '#' and NUL as "0x00". size:15 is 13 text bytes plus the 2 bytes added
    // at the end. The scan stops at "=x" and never reaches 384.
    EXPECT_THAT(log.Take(), HasSubstr("fixapi get item fail. pfunc is null. func:384, size:15, "
                                      "data:8=h#=x#384=v#0x00z, begin:=x#384=v#0x00z."));
}

// Every prefix of a body stays inside its bytes.
TEST_F(PacketScanTest, TruncatedBodiesNeverReadPastTheEnd) {
    const std::string body = Soh("8=h|35=1|95=5|96=a|b=c|384=sub|");
    // Cut bodies may log scan errors, and capturing keeps them out of the test output.
    LogCapture quiet;
    for (size_t n = 0; n <= body.size(); ++n) {
        const std::string got = Scan(body.substr(0, n), 384);
        // A prefix that keeps "sub" finds it even without the final SOH. Prefixes that cut "384="
        // short find nothing. Lengths in between are only checked for reading inside their bytes.
        if (n >= body.size() - 1) {
            EXPECT_EQ(got, "sub") << n;
        } else if (n < body.find("384=") + 4) {
            EXPECT_EQ(got, "<none>") << n;
        }
    }
}

}  // namespace
}  // namespace qzbaselib
