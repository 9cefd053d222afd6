#include "qzcom/packet/gdata_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "qzcom/packet/io_buffer.h"
#include "qzcom/runtime/qz_log.h"
#include "qzcom/runtime/scoped_work_dir.h"

using qzbaselib::CIOBuffer;
using qzbaselib::GDataBase;

namespace {

// Base library started for the test; the sizes (they outlive Exit, and other
// tests rely on the defaults) put back afterwards.
class GDataBaseTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(GDataBase::Init()); }
    void TearDown() override {
        GDataBase::Exit();
        GDataBase::SetIOBufferSize(16384, 1048576, 10485760, 3000, 2);
    }
};

}  // namespace

// Init starts the runtime and the standard pools; Exit ends both.
TEST_F(GDataBaseTest, PoolsLiveFromInitToExit) {
    EXPECT_TRUE(GDataBase::IsInit());
    EXPECT_FALSE(GDataBase::Init());
    CIOBuffer* buffer = GDataBase::GetIOBuffer(0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetCapacity(), GDataBase::GetIOBufferUnit());
    buffer->Release();
    CIOBuffer::Allocator* zip = GDataBase::GetAllocator("qzcom_zip");
    ASSERT_NE(zip, nullptr);
    EXPECT_GE(zip->GetBufferSize(), GDataBase::GetZipBufferSize());

    ASSERT_TRUE(GDataBase::Exit());
    EXPECT_FALSE(GDataBase::IsInit());
    EXPECT_FALSE(GDataBase::Exit());
    EXPECT_EQ(GDataBase::GetAllocator("qzcom"), nullptr);
    EXPECT_EQ(GDataBase::GetIOBuffer(0), nullptr);
    ASSERT_TRUE(GDataBase::Init());
    EXPECT_NE(GDataBase::GetAllocator("qzcom"), nullptr);
}

// New sizes rebuild the pools in use; a buffer taken before stays its
// holder's and is released safely afterwards.
TEST_F(GDataBaseTest, SetIOBufferSizeResizesThePoolsInUse) {
    CIOBuffer* before = GDataBase::GetIOBuffer(0);
    ASSERT_NE(before, nullptr);
    ASSERT_TRUE(before->AddData("held", 4));

    ASSERT_TRUE(GDataBase::SetIOBufferSize(4096, 65536, 838860800, 1000, 2));
    CIOBuffer* unit = GDataBase::GetIOBuffer(0);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->GetCapacity(), 4096u);
    CIOBuffer* larger = GDataBase::GetIOBuffer(5000);
    ASSERT_NE(larger, nullptr);
    EXPECT_GE(larger->GetCapacity(), 5000u);
    EXPECT_GE(GDataBase::GetAllocator("qzcom_zip")->GetBufferSize(), GDataBase::GetZipBufferSize());

    EXPECT_EQ(std::memcmp(before->GetData(), "held", 4), 0);
    before->Release();
    unit->Release();
    larger->Release();
}

// Missing or inconsistent arguments still give usable, ordered sizes; the
// ones that make sense are kept.
TEST_F(GDataBaseTest, SetIOBufferSizeRepairsItsArguments) {
    struct Case {
        uint64_t size, medium, max;
        int64_t free, medium_free;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {1024, 1024, 10240, -5, -1},  // medium not above the unit
        {4096, 65536, 65536, 1, 1},   // maximum not above the medium size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_TRUE(GDataBase::SetIOBufferSize(c.size, c.medium, c.max, c.free, c.medium_free));
        const uint64_t unit = GDataBase::GetIOBufferUnit();
        if (c.size != 0) {
            EXPECT_EQ(unit, c.size);
        }
        EXPECT_GT(unit, 0u);
        EXPECT_GT(GDataBase::GetMediumSize(), unit);
        EXPECT_GT(GDataBase::GetMaxSize(), GDataBase::GetMediumSize());
        EXPECT_GT(GDataBase::GetFreeCount(), 0);
        EXPECT_GT(GDataBase::GetMediumFreeCount(), 0);
        if (c.free > 0) {
            EXPECT_EQ(GDataBase::GetFreeCount(), c.free);
        }
        EXPECT_GE(GDataBase::GetUnzipSize(), unit);
        EXPECT_GT(GDataBase::GetZipBufferSize(), GDataBase::GetUnzipSize());

        CIOBuffer* buffer = GDataBase::GetIOBuffer(0);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->GetCapacity(), unit);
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

// A pool is created once per name: with the current unit and free count for
// 0 arguments, or with the given ones.
TEST_F(GDataBaseTest, GetAllocatorCreatesOncePerName) {
    CIOBuffer::Allocator* created = GDataBase::GetAllocator("fresh");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetBufferSize(), GDataBase::GetIOBufferUnit());
    EXPECT_EQ(created->GetMain()->GetMaxFree(), GDataBase::GetFreeCount());
    EXPECT_EQ(GDataBase::GetAllocator("fresh", 64, 5), created);
    CIOBuffer::Allocator* sized = GDataBase::GetAllocator("sized", 64, 5);
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(sized->GetBufferSize(), 64u);
    EXPECT_EQ(sized->GetMain()->GetMaxFree(), 5);
}
