/*
 * Tests GDataBase, a static runtime that owns named CIOBuffer allocators and buffer-size settings.
 * It also holds the console switch, the level names, the node name, the instance id, the reserved
 * application names, per-thread names and the crypto registry hooks. Init builds the allocators
 * and identity, and Exit removes them. Each call succeeds only once per cycle. Buffer sizes and
 * the console switch outlive Exit, so the fixture sets them to known values after each test.
 * SetIOBufferSize derives missing sizes, rebuilds the allocators and logs the values it stored.
 */
#include "qzcom/runtime/gdata_base.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "qzcom/packet/io_buffer.h"
#include "qzcom/runtime/qz_log.h"
#include "qzcom/runtime/scoped_work_dir.h"

using qzbaselib::CIOBuffer;
using qzbaselib::GDataBase;

namespace {

// Runtime started for the test; sizes and settings put back afterwards
// (they outlive Exit and other tests rely on the defaults).
class GDataBaseTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(GDataBase::Init()); }
    void TearDown() override {
        GDataBase::Exit();
        GDataBase::SetIOBufferSize(16384, 1048576, 10485760, 3000, 2);
        GDataBase::SetValue("log.std.output", 0);
    }
};

// 0 when no allocator has that name, for example after Exit.
uint64_t UnitOf(const char* name) {
    CIOBuffer::Allocator* allocator = GDataBase::GetAllocator(name);
    return allocator != nullptr ? allocator->GetBufferSize() : 0;
}

// Reads the free-count limit of the allocator's main pool; -1 when there is no allocator.
int64_t MaxFreeOf(const char* name) {
    CIOBuffer::Allocator* allocator = GDataBase::GetAllocator(name);
    return allocator != nullptr ? allocator->GetMain()->GetMaxFree() : -1;
}

}  // namespace

// Only the console switch is a setting; Init switches it off again, Exit
// leaves it as it was.
TEST_F(GDataBaseTest, ConsoleSwitchIsTheOneSetting) {
    EXPECT_FALSE(GDataBase::IsStdOutput());
    EXPECT_FALSE(GDataBase::SetValue("log.std", 1));
    EXPECT_FALSE(GDataBase::SetValue("", 1));
    EXPECT_FALSE(GDataBase::IsStdOutput());
    ASSERT_TRUE(GDataBase::SetValue("log.std.output", 2));
    EXPECT_FALSE(GDataBase::IsStdOutput()) << "only 1 switches it on";
    ASSERT_TRUE(GDataBase::SetValue("log.std.output", 1));
    EXPECT_TRUE(GDataBase::IsStdOutput());

    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_TRUE(GDataBase::IsStdOutput());
    ASSERT_TRUE(GDataBase::Init());
    EXPECT_FALSE(GDataBase::IsStdOutput());
}

TEST_F(GDataBaseTest, SetIOBufferSizeDerivesSizesAndRebuildsAllocators) {
    struct Case {
        uint64_t size, medium, max;
        int64_t free, medium_free;
        uint64_t want_size, want_medium, want_max;
        int64_t want_free, want_medium_free;
        uint64_t want_unzip, want_zip;
    };
    // Derived values: a size of 0 becomes 16384, a medium not above the size becomes ten times the
    // size, and a max not above the medium becomes ten times the medium. A negative or zero free
    // count becomes 3000 and medium_free becomes 2. Unzip is five times the size, and zip is unzip
    // plus a thousandth of it plus 28, for example 81920 + 81 + 28 = 82029.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 16384, 163840, 1638400, 3000, 2, 81920, 82029},
        {4096, 65536, 838860800, 1000, 2, 4096, 65536, 838860800, 1000, 2, 20480, 20528},
        {1024, 1024, 10240, -5, -1, 1024, 10240, 102400, 3000, 2, 5120, 5153},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_TRUE(GDataBase::SetIOBufferSize(c.size, c.medium, c.max, c.free, c.medium_free));
        EXPECT_EQ(GDataBase::GetIOBufferUnit(), c.want_size);
        EXPECT_EQ(GDataBase::GetMediumSize(), c.want_medium);
        EXPECT_EQ(GDataBase::GetMaxSize(), c.want_max);
        EXPECT_EQ(GDataBase::GetFreeCount(), c.want_free);
        EXPECT_EQ(GDataBase::GetMediumFreeCount(), c.want_medium_free);
        EXPECT_EQ(GDataBase::GetUnzipSize(), c.want_unzip);
        EXPECT_EQ(GDataBase::GetZipBufferSize(), c.want_zip);
        EXPECT_EQ(UnitOf("qzcom"), c.want_size);
        // The zip allocator's unit is the zip buffer size plus 10.
        EXPECT_EQ(UnitOf("qzcom_zip"), c.want_zip + 10);
        // The allocators' free limits stay at 3000 and 1000 whatever free count is passed, such as
        // 1000 in the second case.
        EXPECT_EQ(MaxFreeOf("qzcom"), 3000);
        EXPECT_EQ(MaxFreeOf("qzcom_zip"), 1000);

        // A buffer taken with argument 0 has the current unit as capacity; Release hands it back.
        CIOBuffer* buffer = GDataBase::GetIOBuffer(0);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->GetCapacity(), c.want_size);
        buffer->Release();
    }
}

// The logged values are the stored ones: with size 4096 and zero medium and max, medium becomes
// 40960 and max 409600, and a medium_free of 0 becomes 2. The line goes to the "fixapi" file at
// the LOG level, under ScopedWorkDir's temporary directory.
TEST_F(GDataBaseTest, SetIOBufferSizeLogsTheStoredValues) {
    qztest::ScopedWorkDir dir;
    ASSERT_TRUE(GDataBase::AddLogFile("fixapi"));
    GDataBase::SetIOBufferSize(4096, 0, 0, 1000, 0);
    std::ifstream in(GDataBase::FindLogFile("fixapi")->GetPath(), std::ios::binary);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("[  LOG]\t", 0), 0u) << line;
    EXPECT_NE(line.find("\tiobuffer size:4096, medium_size:40960, max_size:409600, free:1000, "
                        "medium_free:2.\t(gdata_base.cpp:"),
              std::string::npos)
        << line;
}

// Init alone builds "qzcom" at 16384 and "qzcom_zip" at 82039, the default zip size 82029 plus 10.
TEST_F(GDataBaseTest, InitBuildsAllocators) {
    EXPECT_EQ(UnitOf("qzcom"), 16384u);
    EXPECT_EQ(UnitOf("qzcom_zip"), 82039u);

    // A new name is created once, with the current defaults for 0 arguments.
    CIOBuffer::Allocator* created = GDataBase::GetAllocator("fresh");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetBufferSize(), 16384u);
    EXPECT_EQ(created->GetMain()->GetMaxFree(), 3000);
    // A second request for an existing name returns the same allocator and ignores the sizes
    // passed.
    EXPECT_EQ(GDataBase::GetAllocator("fresh", 64, 5), created);
    CIOBuffer::Allocator* sized = GDataBase::GetAllocator("sized", 64, 5);
    EXPECT_EQ(sized->GetBufferSize(), 64u);
    EXPECT_EQ(sized->GetMain()->GetMaxFree(), 5);

    ASSERT_TRUE(GDataBase::Exit());
    // Exit removes every allocator, so lookups and GetIOBuffer return null.
    EXPECT_EQ(GDataBase::GetAllocator("qzcom"), nullptr);
    EXPECT_EQ(GDataBase::GetIOBuffer(0), nullptr);
}

// Init succeeds only when not running, and Exit only when running.
TEST_F(GDataBaseTest, InitAndExitRunOnce) {
    EXPECT_TRUE(GDataBase::IsInit());
    EXPECT_FALSE(GDataBase::Init());
    EXPECT_TRUE(GDataBase::Exit());
    EXPECT_FALSE(GDataBase::IsInit());
    EXPECT_FALSE(GDataBase::Exit());
}

// Known levels are right-aligned to five characters; others, such as 9 and -1, read "unknow:"
// followed by the number.
TEST_F(GDataBaseTest, NamesAndIdentity) {
    const std::pair<int, const char*> levels[] = {
        {0, " INFO"}, {1, " WARN"}, {2, "ERROR"}, {3, "DEBUG"},    {4, "  LOG"},
        {5, " LOGD"}, {6, "CUSTM"}, {7, "MONIT"}, {9, "unknow:9"}, {-1, "unknow:-1"},
    };
    for (const auto& [level, name] : levels) EXPECT_EQ(GDataBase::GetLevelName(level), name);
    EXPECT_EQ(GDataBase::GetNodeName(), "local");

    const std::string first_id = GDataBase::GetInstanceId();
    ASSERT_EQ(first_id.size(), 36u);
    for (size_t i = 0; i < first_id.size(); ++i) {
        const char c = first_id[i];
        // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 layout; every other character is an
        // uppercase hex digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-') << first_id;
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << first_id;
        }
    }

    const std::pair<const char*, bool> apps[] = {
        {"qzsvr", true},  {"connect", true},  {"mclient", true},  {"aclient", true},
        {"ipc", true},    {"qzsvrmgr", true}, {"tarvo", true},    {"fixapi", false},
        {"QZSVR", false}, {"", false},        {"qzsvr.x", false},
    };
    // Reserved names match whole and with case, so "QZSVR" and "qzsvr.x" do not.
    for (const auto& [app, reserved] : apps) EXPECT_EQ(GDataBase::IsReservedAppName(app), reserved);

    ASSERT_TRUE(GDataBase::Exit());
    // After Exit every level, known or not, reads "exit", and the identity texts are empty.
    for (int level : {0, 2, 9}) EXPECT_EQ(GDataBase::GetLevelName(level), "exit");
    EXPECT_EQ(GDataBase::GetNodeName(), "");
    EXPECT_EQ(GDataBase::GetInstanceId(), "");
    EXPECT_FALSE(GDataBase::IsReservedAppName("qzsvr"));

    ASSERT_TRUE(GDataBase::Init());
    // Each Init draws a new instance id.
    EXPECT_NE(GDataBase::GetInstanceId(), first_id);
}

// A name set on one thread is not seen by another; a new thread starts with an empty name.
TEST_F(GDataBaseTest, ThreadNamesArePerThreadAndEndWithExit) {
    GDataBase::SetThrName("main thread");
    std::string other_before, other_after;
    std::thread([&] {
        other_before = GDataBase::GetThrName();
        GDataBase::SetThrName("worker");
        other_after = GDataBase::GetThrName();
    }).join();
    EXPECT_EQ(other_before, "");
    EXPECT_EQ(other_after, "worker");
    EXPECT_EQ(GDataBase::GetThrName(), "main thread");

    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_EQ(GDataBase::GetThrName(), "");
    // A name set while the runtime is down is dropped, and the slots built by Init start empty.
    GDataBase::SetThrName("ignored");
    ASSERT_TRUE(GDataBase::Init());
    EXPECT_EQ(GDataBase::GetThrName(), "");  // a new slot holds no old names
}

namespace {
// Bumped by the hooks; kept at namespace scope so the captureless lambdas can reach them.
int g_crypto_created = 0;
int g_crypto_destroyed = 0;
}  // namespace

// Not the fixture, so the hooks are in place before this Init and count exactly one create and one
// destroy.
TEST(GDataBaseHooks, CryptoRegistryFollowsInitAndExit) {
    GDataBase::SetCryptoRegistryHooks([] { ++g_crypto_created; }, [] { ++g_crypto_destroyed; });
    ASSERT_TRUE(GDataBase::Init());
    EXPECT_EQ(g_crypto_created, 1);
    EXPECT_EQ(g_crypto_destroyed, 0);
    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_EQ(g_crypto_destroyed, 1);
    // Clearing the hooks keeps later Init and Exit calls away from the counters.
    GDataBase::SetCryptoRegistryHooks(nullptr, nullptr);
}
