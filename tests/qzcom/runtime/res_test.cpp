// Reference-counted pooled objects and their pools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qzcom/log_capture.h"
#include "qzcom/runtime/qz_res.h"

namespace qzbaselib {
namespace {

using ::testing::HasSubstr;

// Counts the Item objects that are alive. The constructor and destructor keep it current, and
// TearDown requires it to be back at zero.
std::atomic<int> g_live{0};

class Item : public CQzRes {
public:
    // A null owner means the object belongs to no pool.
    explicit Item(CQzResMgrBase* owner = nullptr) : CQzRes(owner) { ++g_live; }
    ~Item() override { --g_live; }
    // The pool calls Reset when the last reference goes. The resets counter tells how often an
    // object was recycled, and clearing payload shows the reset took effect.
    void Reset() override {
        ++resets;
        payload = 0;
    }
    int resets = 0;
    int payload = 0;
};

// Formats a pointer the way a stream prints it, so a test can look for that exact text in a log
// line.
std::string PointerText(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

class ResTest : public ::testing::Test {
protected:
    qztest::ScopedBaseInit m_init;  // level names in the log lines

    void SetUp() override { g_live = 0; }
    void TearDown() override { EXPECT_EQ(g_live.load(), 0) << "objects leaked or deleted twice"; }
};

TEST_F(ResTest, ReleasedObjectIsResetAndHandedOutAgain) {
    // Even with limit 0 the released object is kept: the free count below reaches 1.
    CQzResMgr<Item> pool("items", 0);
    Item* a = pool.Alloc();
    EXPECT_EQ(a->GetRef(), 1);
    EXPECT_EQ(pool.GetInUseCount(), 1);
    a->payload = 42;

    // Release returns 0 for the call that drops the last reference.
    EXPECT_EQ(a->Release(), 0);  // went back to its pool
    EXPECT_EQ(a->resets, 1);
    EXPECT_EQ(a->payload, 0);
    EXPECT_EQ(pool.GetInUseCount(), 0);
    EXPECT_EQ(pool.GetFreeCount(), 1);

    Item* b = pool.Alloc();
    // The recycled object is handed out again at the same address with its count back at 1.
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->GetRef(), 1);
    EXPECT_EQ(pool.GetFreeCount(), 0);
    // Reusing the object did not construct a new Item.
    EXPECT_EQ(g_live.load(), 1);
    b->Release();
}

TEST_F(ResTest, LimitBoundsTheFreeList) {
    CQzResMgr<Item> pool("items", 1);
    Item* a = pool.Alloc();
    Item* b = pool.Alloc();
    EXPECT_EQ(g_live.load(), 2);
    a->Release();
    b->Release();  // the free list already holds the limit: deleted
    EXPECT_EQ(pool.GetFreeCount(), 1);
    // The second released object was deleted and not kept, so only one Item remains.
    EXPECT_EQ(g_live.load(), 1);
    EXPECT_EQ(pool.Alloc(), a);  // the first one was kept
    a->Release();
}

// A Release on an object whose count is already zero is logged as an error and changes nothing: no
// second Reset and no second entry on the free list.
TEST_F(ResTest, SecondReleaseIsReportedAndDoesNotRecycleTwice) {
    CQzResMgr<Item> pool("items", 0);
    Item* a = pool.Alloc();
    a->Release();
    std::string log;
    {
        qztest::LogCapture capture;
        EXPECT_EQ(a->Release(), 0);
        log = capture.Take();
    }
    EXPECT_THAT(log,
                HasSubstr("qzres release fail. name:items, ref:0, ptr:" + PointerText(a) + "."));
    EXPECT_THAT(log, HasSubstr("ERROR"));
    EXPECT_EQ(a->GetRef(), 0);
    EXPECT_EQ(a->resets, 1);
    EXPECT_EQ(pool.GetFreeCount(), 1);
    // Only one entry on the free list: the next two objects differ.
    Item* x = pool.Alloc();
    Item* y = pool.Alloc();
    EXPECT_EQ(x, a);
    EXPECT_NE(y, a);
    x->Release();
    y->Release();
}

TEST_F(ResTest, AddRefThenTwoReleasesRecyclesOnce) {
    CQzResMgr<Item> pool("items", 0);
    Item* a = pool.Alloc();
    a->AddRef();
    // Release reports a non-zero count here, and the object stays in use without a reset.
    EXPECT_EQ(a->Release(), 2);  // the count held before the call
    EXPECT_EQ(a->resets, 0);
    EXPECT_EQ(pool.GetInUseCount(), 1);
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(a->resets, 1);
    EXPECT_EQ(pool.GetFreeCount(), 1);
}

TEST_F(ResTest, ConcurrentReleasesRecycleExactlyOnce) {
    CQzResMgr<Item> pool("items", 0);
    constexpr int kThreads = 8;
    for (int round = 0; round < 200; ++round) {
        Item* a = pool.Alloc();
        // Seven AddRef calls bring the count to eight, one for each thread.
        for (int i = 1; i < kThreads; ++i) a->AddRef();
        std::atomic<int> zeros{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                // Exactly one of the eight concurrent Release calls should see the count reach
                // zero.
                if (a->Release() == 0) ++zeros;
            });
        }
        for (auto& t : threads) t.join();
        // ASSERT stops the 200 rounds at the first round in which the object was recycled twice or
        // not at all. Each round takes the same object back off the free list.
        ASSERT_EQ(zeros.load(), 1);
        ASSERT_EQ(pool.GetFreeCount(), 1);
        ASSERT_EQ(pool.GetInUseCount(), 0);
    }
}

TEST_F(ResTest, ObjectWithoutPoolStaysAtZero) {
    Item* lone = new Item();
    // Without a pool, reaching zero neither resets nor deletes the object, so the test must delete
    // it itself.
    EXPECT_EQ(lone->Release(), 0);
    EXPECT_EQ(lone->GetRef(), 0);
    EXPECT_EQ(lone->resets, 0);
    std::string log;
    {
        qztest::LogCapture capture;
        EXPECT_EQ(lone->Release(), 0);
        log = capture.Take();
    }
    // The name field is empty because no pool is attached.
    EXPECT_THAT(log, HasSubstr("qzres release fail. name:, ref:0, ptr:"));
    delete lone;
}

// Destroying a pool deletes both the objects still in use and those on the free list, which brings
// g_live back to zero.
TEST_F(ResTest, PoolDeletesObjectsOfBothLists) {
    {
        CQzResMgr<Item> pool("items", 0);
        pool.Alloc();  // still in use
        pool.Alloc()->Release();
        EXPECT_EQ(g_live.load(), 2);
    }
    EXPECT_EQ(g_live.load(), 0);
}

// PushFront puts each new node at the head, so n[2] comes first. Remove relinks the neighbours and
// clears the node's list pointer, and PopFront returns nullptr once the list is empty.
TEST(ListTest, LinksAndUnlinks) {
    CQzList list;
    CQzList::Node n[3];
    for (auto& node : n) list.PushFront(&node);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Head(), &n[2]);
    list.Remove(&n[1]);  // from the middle
    EXPECT_EQ(n[1].list, nullptr);
    EXPECT_EQ(n[2].next, &n[0]);
    EXPECT_EQ(n[0].prev, &n[2]);
    CQzList other;
    // A node is removed only by the list recorded in its list pointer, so this call leaves it in
    // place.
    other.Remove(&n[0]);  // not on that list: nothing changes
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.PopFront(), &n[2]);
    EXPECT_EQ(list.PopFront(), &n[0]);
    EXPECT_EQ(list.PopFront(), nullptr);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Head(), nullptr);
}

}  // namespace
}  // namespace qzbaselib
