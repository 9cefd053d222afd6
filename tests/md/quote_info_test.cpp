// The quote-information answer: the 3046 line block, the rows with their
// skip rules and FATAL lines, the internal query's names-then-quotes order,
// and the records of the application's query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "md/md_test_util.h"
#include "md/quot_qry.h"
#include "md/quote_info_parser.h"

namespace velmor {
namespace {

// Answer rows held in memory, read with the messaging client's output
// conventions (texts: Fix_GetItem, item: Fix_GetItemBuf).
struct Row {
    // Returned by GetItem for tag 599.
    std::string exchange;
    // Returned by GetItem for tag 3046.
    std::string block;
    // Raw bytes returned by GetItemBuf, which adds no terminator.
    std::string item;
};

// Serves the rows of a vector through the QInfoRows calls; a row index out of range throws from
// at() instead of reading past the vector.
class TableRows : public QInfoRows {
public:
    explicit TableRows(std::vector<Row> rows) : m_rows(std::move(rows)) {}
    int64_t Count() override { return static_cast<int64_t>(m_rows.size()); }
    // Follows the size protocol the tests rely on. A null buffer only reports len + 1. A buffer
    // smaller than the text comes back emptied, with len + 1. A larger buffer gets the text and a
    // terminator, with *size = len. A buffer of exactly len gets the bytes unterminated and *size
    // = -1; for example, a 5-character text with *size 5 ends with *size -1.
    char* GetItem(int tag, char* buffer, int* size, int row) override {
        const Row& r = m_rows.at(static_cast<size_t>(row));
        // Any tag other than 599 and 3046 reads as an empty text.
        const std::string& text = tag == 599 ? r.exchange : tag == 3046 ? r.block : m_empty;
        const int len = static_cast<int>(text.size());
        if (buffer == nullptr) {
            *size = len + 1;
        } else if (*size < len) {
            buffer[0] = '\0';
            *size = len + 1;
        } else {
            std::memcpy(buffer, text.data(), text.size());
            if (*size > len) {
                buffer[len] = '\0';
                *size = len;
            } else {
                *size = -1;
            }
        }
        return buffer;
    }
    // A null buffer reports the item's length and succeeds. An empty item, or one longer than
    // *size, fails and reports its length. Otherwise the bytes are copied unterminated.
    bool GetItemBuf(char* buffer, int* size, int row) override {
        const std::string& raw = m_rows.at(static_cast<size_t>(row)).item;
        const int len = static_cast<int>(raw.size());
        if (buffer == nullptr) {
            *size = len;
            return true;
        }
        if (len <= 0 || *size < len) {
            *size = len;
            return false;
        }
        std::memcpy(buffer, raw.data(), raw.size());
        *size = len;
        return true;
    }

private:
    std::vector<Row> m_rows;
    // The text answered for unrecognised tags.
    std::string m_empty;
};

// Every line parsed here is tagged exchange "SH". The length may be shorter than the block, so the
// parser must stop at it.
std::vector<quote_info_t> ParseBlock(const std::string& block, size_t length) {
    std::vector<quote_info_t> out;
    ParseQInfoBlock("SH", block.data(), length, [&](const quote_info_t& q) { out.push_back(q); });
    return out;
}

// Flattens each record to exchange/code/shortName/contractID; so that a case compares one string.
// An empty field shows as adjacent slashes.
std::string Lines(const std::vector<quote_info_t>& rows) {
    std::string s;
    for (const auto& q : rows)
        s += q.exchange + "/" + q.code + "/" + q.shortName + "/" + q.contractID + ";";
    return s;
}

TEST(QuoteInfoBlock, LinesAndFields) {
    struct Case {
        const char* name;
        std::string block;
        int length;  // -1: the whole block
        const char* lines;
    };
    const Case cases[] = {
        {"two lines", "600000|PUFA|\r\n000001|PAB|\r\n", -1, "SH/600000/PUFA/;SH/000001/PAB/;"},
        {"last line without CR LF is dropped", "600000|PUFA|\r\n000001|PAB|", -1,
         "SH/600000/PUFA/;"},
        {"field without '|' is not stored", "600000|PUFA\r\n", -1, "SH/600000//;"},
        {"contract ID and later fields", "10004321|CALL|510050C2403|x|y|\r\n", -1,
         "SH/10004321/CALL/510050C2403;"},
        {"CR alone is text", "600000|A|\r600001|B|\r\n", -1, "SH/600000/A/\r600001;"},
        {"LF just beyond the length is not read", "600000|A|\r\n", 10, ""},
        {"empty block", "", -1, ""},
        {"empty fields", "|||\r\n", -1, "SH///;"},
    };
    for (const Case& c : cases) {
        // A negative length passes the whole block. In the case "600000|A|\r\n", 11 bytes, a
        // length of 10 cuts off the LF, so no line ends and nothing is stored.
        const size_t len = c.length < 0 ? c.block.size() : static_cast<size_t>(c.length);
        EXPECT_EQ(Lines(ParseBlock(c.block, len)), c.lines) << c.name;
    }
}

TEST(QuoteInfoRows, SkippedRowsAndTheirLogLines) {
    mdtest::LogCapture log;
    // One character beyond 4096.
    const std::string long_block = std::string(4097, 'x');
    // Exactly 4096 characters: the buffer is filled without a terminator.
    std::string full_block = "300750|CATL|\r\n";
    // Pads to exactly 4096 characters. The leading CATL line still ends with CR LF, while the
    // trailing 'z' run has none and is dropped.
    full_block += std::string(4096 - full_block.size(), 'z');
    // Of these six rows, only the third and fifth are expected to yield records. The others have
    // an empty, unknown, oversized or over-long exchange or block.
    TableRows rows({
        {"", "600000|SKIPPED|\r\n", ""},
        {"SHA", "600001|BAD EXCHANGE|\r\n", ""},
        {"SH", "600000|PUFA|\r\n", ""},
        {"SZ", long_block, ""},
        {"SZ", full_block, ""},
        {std::string(5000, 'E'), "600002|HUGE EXCHANGE|\r\n", ""},
    });
    std::vector<quote_info_t> got;
    // Every item here is empty, and GetItemBuf fails for an empty item.
    ParseQInfo(rows, log.logger(), nullptr, [&](const quote_info_t& q) { got.push_back(q); });
    EXPECT_EQ(Lines(got), "SH/600000/PUFA/;SZ/300750/CATL/;");
    const std::string text = log.Text();
    EXPECT_NE(text.find("FATAL"), std::string::npos) << text;
    // Rows are indexed from zero and the count is logged as row:6. The 5000-character exchange is
    // read as an empty text, so index 5 logs an empty id.
    EXPECT_NE(text.find("MERIQSECMdApiImp::ParseQInfo, unknow exchange id:SHA row:6 index:1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("MERIQSECMdApiImp::ParseQInfo, unknow exchange id: row:6 index:5"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("MERIQSECMdApiImp::ParseQInfo Fix_GetItemBuf error"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("index:0"), std::string::npos) << "an empty exchange is skipped silently";
}

TEST(QuoteInfoRows, InternalQueryNamesBeforeQuotes) {
    mdtest::LogCapture log;
    mdtest::WireRecord sh;
    // The 102000 carried here is expected back as the first record's latestPrice.
    sh.values = {{4, 102000}};
    mdtest::WireRecord sz;
    sz.exchange = "SZ";
    sz.code = "000001";
    sz.values = {{4, 110000}};
    // The third item is longer than the 4096-byte limit implied by the test.
    TableRows rows({
        {"SH", "600000|PUFA|\r\n", mdtest::Encode(sh)},
        {"SZ", "000001|PAB|\r\n", mdtest::Encode(sz)},
        {"SZ", "000002|VANKE|\r\n", std::string(4097, '\x01')},  // item too large: skipped
    });
    QuoteCache cache;
    auto pool = std::make_shared<QuoteRecordPool>();
    std::vector<std::shared_ptr<bmq_data_v3_t>> delivered;
    const int n = HandleQInfoRows(
        rows, InstrumentKind::kOption, cache, *pool, false, log.logger(), nullptr,
        [&](std::shared_ptr<bmq_data_v3_t> r) { delivered.push_back(std::move(r)); });
    // Only the two rows whose items decode are delivered and counted, in row order, each tagged
    // with the kind passed in.
    EXPECT_EQ(n, 2);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0]->shortName, "PUFA");
    EXPECT_EQ(delivered[0]->latestPrice, 102000);
    EXPECT_EQ(delivered[0]->kind, InstrumentKind::kOption);
    EXPECT_EQ(delivered[1]->shortName, "PAB");
    // The skipped row's name is still cached, so names are taken from every row before quotes are
    // decoded.
    EXPECT_TRUE(cache.HasNamedEntry("SZ000002"));
    EXPECT_NE(log.Text().find("MERIQSECMdApiImp::HandleQInfo count:3"), std::string::npos);
}

TEST(QuotQry, AnswersAndSessionText) {
    // Session text is requestID and accountID joined by '|'.
    const std::string text = MakeQuotQrySessText(7, "1001");
    EXPECT_EQ(text, "7|1001");
    const QuotQrySession s = ParseQuotQrySessText(text.c_str());
    EXPECT_EQ(s.requestID, 7);
    EXPECT_EQ(s.accountID, "1001");
    // Parsing splits at the first '|'. "12" has no account, and in "-3|a|b" the rest, "a|b", is
    // the account.
    EXPECT_EQ(ParseQuotQrySessText("12").accountID, "");
    EXPECT_EQ(ParseQuotQrySessText("-3|a|b").accountID, "a|b");

    // No rows give no answers.
    EXPECT_TRUE(BuildQuotQryAnswers(s, {}).empty());
    const std::vector<quote_info_t> rows = {
        {"SH", "600000", "PUFA", ""},
        {"SZ", "000001", "PAB", ""},
        {"SHX", std::string(12, '9'), std::string(25, 'N'), ""}};
    // A 30-character account, used to show truncation to 20.
    QuotQrySession long_account{9, std::string(30, 'A')};
    const auto answers = BuildQuotQryAnswers(long_account, rows);
    // One answer per row, and only the last carries isLast.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_FALSE(answers[0].isLast);
    EXPECT_FALSE(answers[1].isLast);
    EXPECT_TRUE(answers[2].isLast);
    EXPECT_EQ(answers[1].record->requestID, 9);
    EXPECT_STREQ(answers[1].record->securityID, "000001");
    EXPECT_STREQ(answers[1].record->securityName, "PAB");
    // Fields are cut to their widths: account 20, exchange 2 ("SHX" to "SH"), security ID 10 and
    // name 20.
    EXPECT_EQ(std::string(answers[2].record->accountID), std::string(20, 'A'));
    EXPECT_STREQ(answers[2].record->exchangeID, "SH");
    EXPECT_EQ(std::string(answers[2].record->securityID), std::string(10, '9'));
    EXPECT_EQ(std::string(answers[2].record->securityName), std::string(20, 'N'));

    MERIQSECRspInfoField err;
    // The error record takes the request, session, account and message given, with errorID fixed
    // at -20.
    MakeQuotQryError(7, 3, "1001", "timeout", &err);
    EXPECT_EQ(err.requestID, 7);
    EXPECT_EQ(err.sessionID, 3);
    EXPECT_EQ(err.errorID, -20);
    EXPECT_STREQ(err.accountID, "1001");
    EXPECT_STREQ(err.errorMsg, "timeout");
}

}  // namespace
}  // namespace velmor
