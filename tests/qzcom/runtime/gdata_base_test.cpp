#include "qzcom/runtime/gdata_base.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "qzcom/packet/io_buffer.h"
#include "qzcom/runtime/qz_log.h"
#include "qzcom/runtime/qz_res.h"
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
        GDataBase::SetRecordBufferSize(16384);
        GDataBase::SetValue("log.std.output", 0);
    }
};

uint64_t UnitOf(const char* name) {
    CIOBuffer::Allocator* allocator = GDataBase::GetAllocator(name);
    return allocator != nullptr ? allocator->GetBufferSize() : 0;
}

int64_t MaxFreeOf(const char* name) {
    CIOBuffer::Allocator* allocator = GDataBase::GetAllocator(name);
    return allocator != nullptr ? allocator->GetMain()->GetMaxFree() : -1;
}

}  // namespace

TEST_F(GDataBaseTest, SettingsKeysAndBounds) {
    const std::pair<const char*, int> keys[] = {
        {"log.com.maxqueue", 1},        {"log.com.prefilter", 2},  {"log.std.output", 3},
        {"warn.intv.sock.unsend", 100}, {"debug.trace.path", 200}, {"debug.trace.stat", 201},
        {"debug.route.retcode", 202},
    };
    EXPECT_EQ(GDataBase::GetValue(1), 1000000);
    EXPECT_EQ(GDataBase::GetValue(100), 60000000);
    for (const auto& [key, slot] : keys) {
        EXPECT_EQ(GDataBase::GetKeyIndex(key), slot) << key;
        EXPECT_TRUE(GDataBase::SetValue(key, -1234567890123LL - slot)) << key;
        EXPECT_EQ(GDataBase::GetValue(slot), -1234567890123LL - slot) << key;
    }
    EXPECT_EQ(GDataBase::GetKeyIndex("log.std"), -1);
    EXPECT_FALSE(GDataBase::SetValue("log.std", 1));
    EXPECT_FALSE(GDataBase::SetValue("", 1));
    for (int slot : {-1, 20000, 1 << 30}) EXPECT_EQ(GDataBase::GetValue(slot), 0) << slot;

    // Init starts from the defaults again; the table itself outlives Exit.
    GDataBase::SetValue("log.std.output", 1);
    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_EQ(GDataBase::GetValue(3), 1);
    ASSERT_TRUE(GDataBase::Init());
    EXPECT_EQ(GDataBase::GetValue(3), 0);
    EXPECT_EQ(GDataBase::GetValue(1), 1000000);
    EXPECT_EQ(GDataBase::GetValue(202), 0);
}

TEST_F(GDataBaseTest, SetIOBufferSizeDerivesSizesAndRebuildsAllocators) {
    struct Case {
        uint64_t size, medium, max;
        int64_t free, medium_free;
        uint64_t want_size, want_medium, want_max;
        int64_t want_free, want_medium_free;
        uint64_t want_unzip, want_zip;
    };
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
        EXPECT_EQ(UnitOf("qzcom_zip"), c.want_zip + 10);
        EXPECT_EQ(UnitOf("qzcom_ziproute"), c.want_zip + 10);
        EXPECT_EQ(MaxFreeOf("qzcom"), 3000);
        EXPECT_EQ(MaxFreeOf("qzcom_zip"), 1000);

        CIOBuffer* buffer = GDataBase::GetIOBuffer(0);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->GetCapacity(), c.want_size);
        buffer->Release();
    }
}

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

TEST_F(GDataBaseTest, RecordBufferSize) {
    EXPECT_EQ(UnitOf("qzcom_record"), 16384u);
    EXPECT_EQ(MaxFreeOf("qzcom_record"), 3000);
    const std::pair<uint64_t, uint64_t> cases[] = {{100, 4096}, {0, 4096}, {20000, 20000}};
    for (const auto& [size, unit] : cases) {
        ASSERT_TRUE(GDataBase::SetRecordBufferSize(size));
        EXPECT_EQ(GDataBase::GetRecordSize(), unit);
        EXPECT_EQ(UnitOf("qzcom_record"), unit) << size;
    }
    GDataBase::Exit();
    EXPECT_FALSE(GDataBase::SetRecordBufferSize(8192));  // nothing to build before Init
}

TEST_F(GDataBaseTest, InitBuildsAllocatorsAndPools) {
    EXPECT_EQ(UnitOf("token"), 1024u);
    EXPECT_EQ(MaxFreeOf("token"), 1000);
    EXPECT_EQ(UnitOf("qzcom"), 16384u);
    EXPECT_EQ(UnitOf("qzcom_zip"), 82039u);

    // A new name is created once, with the current defaults for 0 arguments.
    CIOBuffer::Allocator* created = GDataBase::GetAllocator("fresh");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetBufferSize(), 16384u);
    EXPECT_EQ(created->GetMain()->GetMaxFree(), 3000);
    EXPECT_EQ(GDataBase::GetAllocator("fresh", 64, 5), created);
    CIOBuffer::Allocator* sized = GDataBase::GetAllocator("sized", 64, 5);
    EXPECT_EQ(sized->GetBufferSize(), 64u);
    EXPECT_EQ(sized->GetMain()->GetMaxFree(), 5);

    const std::pair<const char*, int64_t> pools[] = {
        {"SvrComm", 3000}, {"QzSess", 3000}, {"QzItemAns", 1000}};
    for (const auto& [name, limit] : pools) {
        qzbaselib::CQzResMgrBase* pool = GDataBase::GetResMgr(name);
        ASSERT_NE(pool, nullptr) << name;
        EXPECT_EQ(pool->GetName(), name);
        EXPECT_EQ(pool->GetLimit(), limit);
    }
    EXPECT_EQ(GDataBase::GetResMgr("FixSess"), nullptr);

    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_EQ(GDataBase::GetAllocator("qzcom"), nullptr);
    EXPECT_EQ(GDataBase::GetIOBuffer(0), nullptr);
    EXPECT_EQ(GDataBase::GetResMgr("QzSess"), nullptr);
}

namespace {
struct Pooled : qzbaselib::CQzRes {
    explicit Pooled(qzbaselib::CQzResMgrBase* owner) : CQzRes(owner) {}
    void Reset() override {}
};
}  // namespace

// A pool owned elsewhere (as the messaging client owns its pools) registers
// with the runtime but stays its owner's: Exit must not delete it, and its
// owner may delete it after Exit.
TEST_F(GDataBaseTest, ExitLeavesPoolsOfOtherOwners) {
    auto* pool = new qzbaselib::CQzResMgr<Pooled>("FixSess", 1000);
    Pooled* object = pool->Alloc();
    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_EQ(pool->GetInUseCount(), 1);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(pool->GetFreeCount(), 1);
    delete pool;
}

TEST_F(GDataBaseTest, InitAndExitRunOnce) {
    EXPECT_TRUE(GDataBase::IsInit());
    EXPECT_FALSE(GDataBase::Init());
    EXPECT_TRUE(GDataBase::Exit());
    EXPECT_FALSE(GDataBase::IsInit());
    EXPECT_FALSE(GDataBase::Exit());
}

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
    for (const auto& [app, reserved] : apps) EXPECT_EQ(GDataBase::IsReservedAppName(app), reserved);

    ASSERT_TRUE(GDataBase::Exit());
    for (int level : {0, 2, 9}) EXPECT_EQ(GDataBase::GetLevelName(level), "exit");
    EXPECT_EQ(GDataBase::GetNodeName(), "");
    EXPECT_EQ(GDataBase::GetInstanceId(), "");
    EXPECT_FALSE(GDataBase::IsReservedAppName("qzsvr"));

    ASSERT_TRUE(GDataBase::Init());
    EXPECT_NE(GDataBase::GetInstanceId(), first_id);
}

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
    GDataBase::SetThrName("ignored");
    ASSERT_TRUE(GDataBase::Init());
    EXPECT_EQ(GDataBase::GetThrName(), "");  // a new slot holds no old names
}

TEST_F(GDataBaseTest, BindingAndPriorityTables) {
    GDataBase::SetThrName("  Net ");
    EXPECT_FALSE(GDataBase::BindCpu());  // tables empty
    EXPECT_FALSE(GDataBase::SetThreadPriority());

    qztest::ScopedWorkDir dir;
    ASSERT_TRUE(GDataBase::AddLogFile("fixapi"));
    GDataBase::SetCpuBinding("NET", 1);
    GDataBase::SetPriority("all", 2);
    EXPECT_TRUE(GDataBase::BindCpu());
    EXPECT_TRUE(GDataBase::SetThreadPriority());
    GDataBase::SetCpuBinding("net", -1);
    EXPECT_FALSE(GDataBase::BindCpu());  // a negative core binds nothing

    std::ifstream in(GDataBase::FindLogFile("fixapi")->GetPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\tbind cpu. name:net, core_id:1.\t"), std::string::npos);
    EXPECT_NE(text.str().find("\tset thread thread priority for all. name:net, priority:2.\t"),
              std::string::npos);

    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_FALSE(GDataBase::BindCpu());
    EXPECT_FALSE(GDataBase::SetThreadPriority());
}

namespace {
int g_crypto_created = 0;
int g_crypto_destroyed = 0;
}  // namespace

TEST(GDataBaseHooks, CryptoRegistryFollowsInitAndExit) {
    GDataBase::SetCryptoRegistryHooks([] { ++g_crypto_created; }, [] { ++g_crypto_destroyed; });
    ASSERT_TRUE(GDataBase::Init());
    EXPECT_EQ(g_crypto_created, 1);
    EXPECT_EQ(g_crypto_destroyed, 0);
    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_EQ(g_crypto_destroyed, 1);
    GDataBase::SetCryptoRegistryHooks(nullptr, nullptr);
}
