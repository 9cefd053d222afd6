// Answer rows, return codes and texts, compressed multi-packet answers.
#include <malloc.h>

#include <cstdio>

#include "fix_test_util.h"
#include "fixapi/fix_conn.h"
#include "fixapi/fix_session.h"

namespace {

using fixapi::CFixSession;
using fixtest::AnswerDef;
using fixtest::Compress;
using fixtest::MakeAnswerBytes;

// Each test gets its own connection and one session with a "QE0053" request already created.
// TearDown releases the session before the connection goes, and only then ends the globals.
class SessionTest : public fixtest::GlobalsTest {
protected:
    void SetUp() override {
        GlobalsTest::SetUp();
        m_conn = std::make_unique<fixapi::CFixConn>();
        m_sess = m_conn->AllocateSession().release();
        ASSERT_NE(m_sess, nullptr);
        m_sess->CreateReq("QE0053");
    }
    void TearDown() override {
        m_sess->Release();
        m_conn.reset();
        GlobalsTest::TearDown();
    }
    bool Add(const AnswerDef& def) {
        // The pool buffer starts with one reference, owned here. After AddAnswer this reference is
        // dropped, so anything the session keeps from the packet is held on its own.
        qzbaselib::CIOBuffer* b = fixtest::ToBuffer(MakeAnswerBytes(def));
        const bool ok = m_sess->AddAnswer(b);
        b->Release();
        return ok;
    }
    std::unique_ptr<fixapi::CFixConn> m_conn;
    CFixSession* m_sess = nullptr;
};

// A data row: code 0 makes the packet carry tag 55 and def bit 0x08, along with the market and the
// security code in tag 48.
AnswerDef DataRow(const std::string& code) {
    AnswerDef s;
    s.code = 0;
    s.items = {{599, "SH"}, {48, code}};
    return s;
}

// The last packet of an answer, carrying its return code in tag 507 and its text in tag 508.
AnswerDef LastWithCode(int64_t code, const std::string& text) {
    AnswerDef s;
    s.end = true;
    s.code = 0;
    s.items = {{507, std::to_string(code)}, {508, text}};
    return s;
}

TEST_F(SessionTest, FreshSessionReportsInitState) {
    EXPECT_EQ(m_sess->GetCode(), 1);
    EXPECT_EQ(m_sess->GetErrMsg(), "init state, no req");
    EXPECT_EQ(m_sess->GetCount(), 0);
    EXPECT_EQ(m_sess->GetItem(48, 0), "");
}

TEST_F(SessionTest, SinglePacketAnswerWithCode) {
    // The code row alone gives a complete answer with no data rows. GetCount is 0, yet code and
    // text come from that row.
    ASSERT_TRUE(Add(LastWithCode(0, "ok")));
    EXPECT_TRUE(m_sess->IsComplete());
    EXPECT_EQ(m_sess->GetCount(), 0);
    EXPECT_EQ(m_sess->GetCode(), 0);
    EXPECT_EQ(m_sess->GetErrMsg(), "ok");
}

TEST_F(SessionTest, DataRowsAndLastPacketWithCode) {
    ASSERT_TRUE(Add(DataRow("600000")));
    ASSERT_TRUE(Add(DataRow("600001")));
    EXPECT_FALSE(m_sess->IsComplete());
    ASSERT_TRUE(Add(DataRow("600002")));
    ASSERT_TRUE(Add(LastWithCode(-7, "partly")));
    EXPECT_TRUE(m_sess->IsComplete());
    EXPECT_EQ(m_sess->GetCount(), 3);
    EXPECT_EQ(m_sess->GetItem(48, 0), "600000");
    EXPECT_EQ(m_sess->GetItem(48, 2), "600002");
    // Row 9 is past the 3 data rows, so an empty text comes back rather than a failure.
    EXPECT_EQ(m_sess->GetItem(48, 9), "");
    // The code and text of the last row win.
    EXPECT_EQ(m_sess->GetCode(), -7);
    EXPECT_EQ(m_sess->GetErrMsg(), "partly");
}

TEST_F(SessionTest, RowsWithoutCodeReadTheCurrentRow) {
    // Without a code in the head, the packet counts as one data row, and code and text are read
    // from the current row's tags 507 and 508.
    AnswerDef only;
    only.end = true;
    only.items = {{507, "-5"}, {508, "refused"}};
    ASSERT_TRUE(Add(only));
    EXPECT_EQ(m_sess->GetCount(), 1);
    EXPECT_EQ(m_sess->GetCode(), -5);
    EXPECT_EQ(m_sess->GetErrMsg(), "refused");
}

TEST_F(SessionTest, NoRowPacketsDoNotCount) {
    AnswerDef s = LastWithCode(0, "ok");
    s.extra_def = qzbaselib::kDefNoRow;
    ASSERT_TRUE(Add(DataRow("1")));
    ASSERT_TRUE(Add(s));
    EXPECT_EQ(m_sess->GetCount(), 0);  // one data row, minus the code row, not below 0
}

TEST_F(SessionTest, TextsFollowTheServerCharset) {
    AnswerDef a = LastWithCode(0, "ok");
    a.items.push_back({58, "\xe4\xb8\xad"});  // U+4E2D in UTF-8
    ASSERT_TRUE(Add(a));
    // A server announcing gbk: the bytes pass unchanged.
    EXPECT_EQ(m_sess->GetItem(58, 0), "\xe4\xb8\xad");
    // An unknown name leaves the charset; "utf-8" makes texts convert to gbk.
    const struct {
        const char* name;
        int charset;
        const char* text;
    } cases[] = {{"UTF-8", 0, "\xe4\xb8\xad"}, {"utf-8", 1, "\xd6\xd0"}, {"big5", 1, "\xd6\xd0"}};
    for (const auto& c : cases) {
        m_conn->SetServerCharset(c.name);
        EXPECT_EQ(m_conn->GetServerCharset(), c.charset) << c.name;
        EXPECT_EQ(m_sess->GetItem(58, 0), c.text) << c.name;
    }
}

TEST_F(SessionTest, FailSetsCodeAndTextUnlessRowsSayOtherwise) {
    // kCodeConnReset reads back as -505. The session becomes complete with the given text, and
    // FailTimeout then puts the timeout text in its place.
    m_sess->Fail(fixapi::kCodeConnReset, "connect reset by server");
    EXPECT_TRUE(m_sess->IsComplete());
    EXPECT_EQ(m_sess->GetCode(), -505);
    EXPECT_EQ(m_sess->GetErrMsg(), "connect reset by server");
    m_sess->FailTimeout(fixapi::kCodeAsyncTimeout);
    EXPECT_EQ(m_sess->GetErrMsg(), "async wait for reply timeout");
}

TEST_F(SessionTest, ItemSettersOnlyWhileCreated) {
    CFixSession* s = m_conn->AllocateSession().release();
    // A second session of the same connection has no request yet, so setters fail until CreateReq.
    EXPECT_FALSE(s->SetItem(48, "x"));  // nothing created yet
    s->CreateReq(10);
    EXPECT_TRUE(s->IsSystem());  // function "10" is the heartbeat
    EXPECT_TRUE(s->SetItem(48, "x"));
    EXPECT_TRUE(s->SetLong(49, 5));
    s->Release();
}

TEST_F(SessionTest, CompressedAnswerBecomesRowsInOrder) {
    AnswerDef last = LastWithCode(0, "ok");
    // Three whole inner packets in one zlib body: two data rows and the code row. They are added
    // in their wire order, so row 0 is the first packet.
    const std::string inner = MakeAnswerBytes(DataRow("600000")) +
                              MakeAnswerBytes(DataRow("000001")) + MakeAnswerBytes(last);
    const std::string zip = Compress(inner);
    ASSERT_TRUE(m_sess->AddCompressedAnswer(zip.data(), zip.size(), 0, true));
    EXPECT_TRUE(m_sess->IsComplete());
    EXPECT_EQ(m_sess->GetCount(), 2);
    EXPECT_EQ(m_sess->GetItem(48, 0), "600000");
    EXPECT_EQ(m_sess->GetItem(48, 1), "000001");
    EXPECT_EQ(m_sess->GetCode(), 0);
}

TEST_F(SessionTest, BrokenCompressedAnswersAreRefused) {
    const std::string one = MakeAnswerBytes(DataRow("600000"));
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"not zlib data", std::string("garbage that is not zlib")},
        {"inner packet cut short", Compress(one.substr(0, one.size() - 5))},
        {"inner length below a header", Compress(std::string(40, '\0'))},
        {"empty", std::string()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(m_sess->AddCompressedAnswer(c.body.data(), c.body.size(), 0, true)) << c.what;
    }
    // No refused body may leave the session complete.
    EXPECT_FALSE(m_sess->IsComplete());
}

}  // namespace

namespace {
// glibc's count of the bytes held in allocated heap blocks.
size_t HeapInUse() { return ::mallinfo2().uordblks; }
}  // namespace

// What an answer's rows cost in memory, measured on the heap: a row is held
// in a small multiple of its wire bytes, and every row still reads back.
TEST_F(SessionTest, AnswerRowsAreHeldCompactly) {
    // Two tags are added so the row is of a realistic size. The wire size is measured once, which
    // holds because 600000 + i stays six digits for every i below 20000.
    AnswerDef row = DataRow("600000");
    row.items.push_back({55, std::string(40, 'n')});
    row.items.push_back({56, "12.34"});
    const size_t wire = MakeAnswerBytes(row).size();
    constexpr int kRows = 20000;
    const size_t before = HeapInUse();
    for (int i = 0; i < kRows; ++i) {
        // items[1] is tag 48, so each row carries its own code, and the first and last rows can be
        // told apart.
        row.items[1].second = std::to_string(600000 + i);
        ASSERT_TRUE(Add(row));
    }
    // Every row read once: the rows' indexes hold what they hold once read.
    for (int i = 0; i < kRows; ++i) ASSERT_FALSE(m_sess->GetItem(56, i).empty());
    // Heap use is measured only after every row has been read, so any index a read builds is
    // counted too.
    const size_t after = HeapInUse();
    EXPECT_EQ(m_sess->GetCount(), kRows);
    EXPECT_EQ(m_sess->GetItem(48, 0), "600000");
    EXPECT_EQ(m_sess->GetItem(48, kRows - 1), std::to_string(600000 + kRows - 1));
    EXPECT_EQ(m_sess->GetItem(56, kRows / 2), "12.34");
    // A sanitizer's allocator keeps its own books: the C library sees nothing.
    if (after <= before) GTEST_SKIP() << "heap use is not visible to mallinfo2 here";
    const double per_row = static_cast<double>(after - before) / kRows;
    std::printf("answer rows: %zu wire bytes, %.0f bytes of memory per row\n", wire, per_row);
    // With the 8x bound, a row whose wire form is, say, 100 bytes may cost up to 800 bytes of
    // heap.
    EXPECT_LT(per_row, 8.0 * static_cast<double>(wire)) << wire;
}
