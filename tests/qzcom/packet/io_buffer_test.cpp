// Reference-counted IO buffers and their pools.
#include "qzcom/packet/io_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qzcom/log_capture.h"
#include "qzcom/packet/gdata_base.h"

namespace qzbaselib {
namespace {

using ::testing::HasSubstr;

class IOBufferTest : public ::testing::Test {
private:
    qztest::ScopedBaseInit m_init;  // level names in the log lines
};

std::string Bytes(const CIOBuffer* b) { return std::string(b->GetData(), b->GetUsed()); }

TEST_F(IOBufferTest, AllocatorHandsOutPooledOrTemporaryBuffers) {
    CIOBuffer::Allocator allocator("qzcom_test", 4096, 1000);
    // Lengths of -1 and 0 still yield a full 4096-byte pooled buffer; 4097 is the first length
    // that gets a temporary buffer sized to the request.
    struct Case {
        int64_t length;
        uint64_t capacity;
        bool temporary;
    } cases[] = {
        {-1, 4096, false},   {0, 4096, false},   {1, 4096, false},
        {4096, 4096, false}, {4097, 4097, true}, {100000, 100000, true},
    };
    CIOBuffer::Alloc* main = allocator.GetMain();
    for (const auto& c : cases) {
        CIOBuffer* b = allocator.Allocate(c.length);
        ASSERT_NE(b, nullptr) << c.length;
        EXPECT_EQ(b->GetCapacity(), c.capacity) << c.length;
        EXPECT_EQ(b->IsTemporary(), c.temporary) << c.length;
        EXPECT_EQ(b->GetRef(), 1);
        EXPECT_EQ(b->GetUsed(), 0u);
        // Temporary buffers are owned by the main pool as well, and it counts them while they are
        // held.
        EXPECT_EQ(b->GetOwner(), main);
        EXPECT_EQ(main->GetTempCount(), c.temporary ? 1 : 0);
        int64_t free_before = main->GetFreeCount();
        b->Release();
        // Temporary buffers are freed, pooled ones wait on the free list.
        EXPECT_EQ(main->GetFreeCount(), free_before + (c.temporary ? 0 : 1)) << c.length;
        EXPECT_EQ(main->GetTempCount(), 0);
        EXPECT_EQ(main->GetInUseCount(), 0);
    }
    // The large pool's name is the allocator name with a -large suffix.
    EXPECT_EQ(allocator.GetLarge()->GetName(), "qzcom_test-large");
}

TEST_F(IOBufferTest, ReleasedBufferIsReusedClean) {
    // Even with a free-list limit of 0, the released buffer is kept and handed out again, as the
    // checks below show.
    CIOBuffer::Alloc pool("p", 256, 0);
    CIOBuffer* a = pool.Allocate();
    ASSERT_TRUE(a->AddData("abc", 3));
    int marker = 0;
    a->SetUserPtr(&marker);
    a->SetCursor(a->GetData() + 10, 5);
    a->Release();

    // Allocate returns the same buffer with every per-use field reset: ref 1, nothing used, no
    // user pointer, and the cursor at the start with all 256 bytes remaining.
    CIOBuffer* b = pool.Allocate();
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->GetRef(), 1);
    EXPECT_EQ(b->GetUsed(), 0u);
    EXPECT_EQ(b->GetUserPtr(), nullptr);
    EXPECT_EQ(b->GetCursor(), b->GetData());
    EXPECT_EQ(b->GetCursorRemain(), 256u);
    // The body begins after the 28-byte packet header.
    EXPECT_EQ(b->GetBody(), b->GetData() + 28);
    // Zero clears the whole capacity, not just the used bytes, so all 256 bytes compare equal to
    // zero.
    b->Zero();
    EXPECT_EQ(std::string(b->GetData(), 256), std::string(256, '\0'));
    b->Release();
}

TEST_F(IOBufferTest, ReferencesAndSurplusRelease) {
    CIOBuffer::Alloc pool("p", 64, 0);
    CIOBuffer* b = pool.Allocate();
    b->AddRef();
    b->AddRef();
    EXPECT_EQ(b->GetRef(), 3);
    b->Release();
    b->Release();
    // After two of the three references are released, the buffer is still in use and not yet on
    // the free list.
    EXPECT_EQ(pool.GetInUseCount(), 1);
    EXPECT_EQ(pool.GetFreeCount(), 0);
    b->Release();  // the last reference
    EXPECT_EQ(pool.GetInUseCount(), 0);
    EXPECT_EQ(pool.GetFreeCount(), 1);

    std::string log;
    {
        qztest::LogCapture capture;
        // A release past zero is logged and ignored: the count stays 0 and the free count does not
        // grow.
        b->Release();
        log = capture.Take();
    }
    EXPECT_THAT(log, HasSubstr("[0573]iobuffer release fail. m_ref is already 0. ref:0."));
    EXPECT_EQ(b->GetRef(), 0);
    EXPECT_EQ(pool.GetFreeCount(), 1);
    // On the free list once only: the next two buffers differ.
    CIOBuffer* x = pool.Allocate();
    CIOBuffer* y = pool.Allocate();
    EXPECT_EQ(x, b);
    // A second free-list entry for b would make y equal b as well.
    EXPECT_NE(y, b);
    x->Release();
    y->Release();
}

TEST_F(IOBufferTest, ConcurrentReleasesReturnTheBufferOnce) {
    CIOBuffer::Alloc pool("p", 64, 0);
    // Each round gives one buffer eight references and drops them from eight threads at once; 200
    // rounds vary the interleaving.
    constexpr int kThreads = 8;
    for (int round = 0; round < 200; ++round) {
        CIOBuffer* b = pool.Allocate();
        for (int i = 1; i < kThreads; ++i) b->AddRef();
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) threads.emplace_back([b] { b->Release(); });
        for (auto& t : threads) t.join();
        // Only one release returns the buffer; the free count stays at 1 across rounds because the
        // next round's Allocate takes it back off the list.
        ASSERT_EQ(pool.GetFreeCount(), 1);
        ASSERT_EQ(pool.GetInUseCount(), 0);
    }
}

TEST_F(IOBufferTest, AddDataThatDoesNotFitChangesNothing) {
    // A 16-byte pool: after 7 bytes are added, 9 remain.
    CIOBuffer::Alloc pool("p", 16, 0);
    CIOBuffer* b = pool.Allocate();
    ASSERT_TRUE(b->AddData("1234567", 7));
    std::string log;
    {
        qztest::LogCapture capture;
        EXPECT_FALSE(b->AddData("abcdefghij", 10));  // 9 bytes free
        log = capture.Take();
    }
    EXPECT_THAT(log, HasSubstr("[0572]iobuffer adddata fail. not enough space in buffer. len:10, "
                               "free:9, size:16."));
    // The refused call leaves the used count and the bytes as they were.
    EXPECT_EQ(b->GetUsed(), 7u);
    EXPECT_EQ(Bytes(b), "1234567");
    EXPECT_TRUE(b->AddData("abcdefghi", 9));  // exactly fills it
    EXPECT_EQ(Bytes(b), "1234567abcdefghi");
    EXPECT_EQ(b->GetFree(), 0u);
    // A zero-length add succeeds even on a full buffer.
    EXPECT_TRUE(b->AddData(nullptr, 0));
    b->Release();
}

TEST_F(IOBufferTest, SplitOffMovesTheFirstBytes) {
    CIOBuffer::Alloc pool("p", 128, 0);
    CIOBuffer* b = pool.Allocate();
    std::string data;
    for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>(i));
    ASSERT_TRUE(b->AddData(data.data(), data.size()));

    // SplitOff(40) of 100 used bytes gives a new buffer from the same pool holding bytes 0 to 39,
    // and leaves bytes 40 to 99 in b; those 60 bytes make the later request for 61 too many.
    CIOBuffer* head = b->SplitOff(40);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(Bytes(head), data.substr(0, 40));
    EXPECT_EQ(Bytes(b), data.substr(40));
    EXPECT_EQ(head->GetOwner(), &pool);
    EXPECT_EQ(head->GetRef(), 1);

    // More than is used: refused, nothing moved.
    EXPECT_EQ(b->SplitOff(61), nullptr);
    EXPECT_EQ(Bytes(b), data.substr(40));
    head->Release();
    b->Release();

    // A part larger than the pool's size comes out as a temporary buffer.
    CIOBuffer::Alloc small("s", 32, 0);
    // 100 exceeds the pool's 32-byte size, so c is itself temporary; with the 80-byte part the
    // temp count is 2, and nothing reaches the free list after both are released.
    CIOBuffer* c = small.AllocateInSize(100);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->AddData(data.data(), 100));
    CIOBuffer* big = c->SplitOff(80);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(big->IsTemporary());
    EXPECT_EQ(big->GetCapacity(), 80u);
    EXPECT_EQ(Bytes(big), data.substr(0, 80));
    EXPECT_EQ(Bytes(c), data.substr(80));
    EXPECT_EQ(small.GetTempCount(), 2);
    big->Release();
    c->Release();
    EXPECT_EQ(small.GetTempCount(), 0);
    EXPECT_EQ(small.GetFreeCount(), 0);
}

TEST_F(IOBufferTest, FreeListKeepsAtMostTheMaximum) {
    // The third constructor argument caps the free list: of 1001 held buffers released, 1000 are
    // kept.
    CIOBuffer::Alloc pool("p", 64, 1000);
    std::vector<CIOBuffer*> held;
    for (int i = 0; i < 1001; ++i) held.push_back(pool.Allocate());
    EXPECT_EQ(pool.GetInUseCount(), 1001);
    for (CIOBuffer* b : held) b->Release();
    EXPECT_EQ(pool.GetFreeCount(), 1000);  // the 1001st was freed
    EXPECT_EQ(pool.GetInUseCount(), 0);
}

TEST_F(IOBufferTest, AllocateInSizeAboveMaxSizeFails) {
    CIOBuffer::Alloc pool("p", 64, 0);
    // The upper bound comes from GDataBase::GetMaxSize; one byte more is refused with a log line,
    // and no temporary buffer is counted.
    const uint64_t max_size = GDataBase::GetMaxSize();
    std::string log;
    {
        qztest::LogCapture capture;
        EXPECT_EQ(pool.AllocateInSize(max_size + 1), nullptr);
        log = capture.Take();
    }
    EXPECT_THAT(
        log, HasSubstr("Failed allocate iobuffer in size. data size exceed max_size. "
                       "name:p, max_size:" +
                       std::to_string(max_size) + ", size:" + std::to_string(max_size + 1) + "."));
    EXPECT_EQ(pool.GetTempCount(), 0);

    // Within the pool size it is an ordinary pooled buffer.
    CIOBuffer* b = pool.AllocateInSize(64);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->IsTemporary());
    b->Release();
    EXPECT_EQ(pool.GetFreeCount(), 1);
}

TEST_F(IOBufferTest, NullReleaseIsReported) {
    CIOBuffer::Alloc pool("p", 64, 0);
    std::string log;
    {
        qztest::LogCapture capture;
        // Passing null to the pool's Release is reported in the log and has no other visible
        // effect.
        pool.Release(nullptr);
        log = capture.Take();
    }
    EXPECT_THAT(log, HasSubstr("[0574]iobuffer release fail. buffer is null."));
}

// A pool that goes while buffers are still held leaves them usable; each is
// freed by its own last release (ASan reports a leak or use after free).
TEST_F(IOBufferTest, BufferOutlivesItsPool) {
    // The pool is heap-allocated so it can be deleted while pooled and temp are still held; spare
    // returns to the free list before the delete.
    auto* pool = new CIOBuffer::Alloc("p", 64, 0);
    CIOBuffer* pooled = pool->Allocate();
    CIOBuffer* temp = pool->AllocateInSize(200);
    CIOBuffer* spare = pool->Allocate();
    spare->Release();
    delete pool;

    // Deleting the pool clears the owner of each buffer still held.
    EXPECT_EQ(pooled->GetOwner(), nullptr);
    EXPECT_TRUE(pooled->AddData("still here", 10));
    EXPECT_EQ(Bytes(pooled), "still here");
    EXPECT_EQ(pooled->SplitOff(4), nullptr);  // no pool to take a part from
    // With no owner, the last release frees each buffer directly.
    pooled->Release();
    temp->Release();
}

}  // namespace
}  // namespace qzbaselib
