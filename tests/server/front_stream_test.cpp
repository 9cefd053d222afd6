// Subscriptions and pushes of the quote front against a raw client on
// loopback: answers and codes, the records a stream carries, compression,
// removal, the fault switches and the slow-consumer policy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "push_packet.h"
#include "quote_front.h"
#include "quote_walk.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/packet_head.h"
#include "qzcom/runtime/qz_log.h"
#include "raw_client.h"

namespace quotefront {
namespace {

using fronttest::Items;
using fronttest::Packet;
using fronttest::RawClient;

// Request kinds passed as the last argument of Call and Send. A subscribe text sent with kind 0 is
// refused as a bad subscribe request.
constexpr uint8_t kSubscribe = 2;
constexpr uint8_t kUnsubscribe = 9;
// SH10000001 is in the list but fails < 1000000, so this condition selects only two instruments.
const char kStockList[] =
    "getstring(898).in('SH600000,SZ000001,SH10000001') && getlong(719) < 1000000";

// Splits a push's raw item into its records by their length fields.
std::vector<std::string> Records(const std::string& raw) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos + 2 <= raw.size()) {
        const size_t len =
            static_cast<uint8_t>(raw[pos]) | (static_cast<uint8_t>(raw[pos + 1]) << 8);
        if (len < 2 || pos + len > raw.size()) break;
        out.push_back(raw.substr(pos, len));
        pos += len;
    }
    EXPECT_EQ(pos, raw.size()) << "records do not fill the item";
    return out;
}

// Waits (polling, bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class FrontStreamTest : public ::testing::Test {
protected:
    // Every test starts with a default front. Tests that need other options call StartFront again,
    // which stops the running front first.
    void SetUp() override { StartFront(FrontOptions{}); }
    void TearDown() override {
        if (m_front) m_front->Stop();
    }

    void StartFront(FrontOptions opt) {
        if (m_front) m_front->Stop();
        // Port 0 lets the system pick a free port, which Port() reads back. The small universe of
        // 20 stocks and 6 options per exchange keeps selections short.
        opt.listen = {"127.0.0.1:0"};
        opt.accounts = {{"1001", "123456"}};
        opt.trading_date = 20240315;
        opt.universe.stocks_per_exchange = 20;
        opt.universe.options_per_exchange = 6;
        m_front = std::make_unique<QuoteFront>(opt);
        std::string error;
        ASSERT_TRUE(m_front->Start(&error)) << error;
        m_port = m_front->Port();
    }

    // These ASSERTs end only this helper on failure, not the calling test; the test goes on with
    // an unready client.
    void Ready(RawClient& c) {
        ASSERT_TRUE(c.Connect(m_port));
        std::string error;
        ASSERT_TRUE(c.Handshake(&error)) << error;
    }

    // The single answer packet of a subscribe request.
    Packet Subscribe(RawClient& c, const std::string& condition) {
        std::vector<Packet> answer;
        EXPECT_TRUE(c.Call("100088", {{220, condition}}, answer, false, kSubscribe));
        EXPECT_EQ(answer.size(), 1u);
        return answer.empty() ? Packet{} : answer.back();
    }

    Packet Unsubscribe(RawClient& c, const Items& items) {
        std::vector<Packet> answer;
        EXPECT_TRUE(c.Call("100088", items, answer, false, kUnsubscribe));
        EXPECT_EQ(answer.size(), 1u);
        return answer.empty() ? Packet{} : answer.back();
    }

    // Asks the front for the instrument indices it would stream for the condition. They become the
    // expected order for StreamRecord.
    std::vector<size_t> Select(const std::string& condition) {
        std::vector<size_t> sel;
        std::string error;
        EXPECT_TRUE(m_front->SelectForCondition(condition, sel, &error)) << error;
        return sel;
    }

    // Reads pushes of `id` until `count` records arrived; checks each record
    // against record k of the stream (k from *next on).
    void ExpectRecords(RawClient& c, const std::string& id, const std::vector<size_t>& sel,
                       int count, int per_push, uint64_t* next) {
        int seen = 0;
        while (seen < count) {
            Packet p;
            ASSERT_TRUE(c.ReadPush(p)) << "after " << seen << " records";
            ASSERT_TRUE(p.parsed);
            EXPECT_EQ(p.type, 3);
            EXPECT_EQ(p.def, 0);
            EXPECT_EQ(p.Item(384), id);
            EXPECT_EQ(p.Item(35), "100088");
            const std::vector<std::string> records = Records(p.raw);
            ASSERT_FALSE(records.empty());
            EXPECT_LE(static_cast<int>(records.size()), per_push);
            for (const std::string& r : records) {
                ASSERT_EQ(r, m_front->StreamRecord(sel, *next)) << "record " << *next;
                ++*next;
                ++seen;
            }
        }
    }

    std::unique_ptr<QuoteFront> m_front;
    int m_port = 0;
};

TEST_F(FrontStreamTest, SubscribeAndUnsubscribeAnswers) {
    RawClient c;
    Ready(c);
    const Packet a = Subscribe(c, kStockList);
    EXPECT_EQ(a.Item(507), "0");
    // A successful answer combines the answer, end and code flags. Its items carry the new
    // subscription id and route.
    EXPECT_EQ(a.def, qzbaselib::kDefAns | qzbaselib::kDefEnd | qzbaselib::kDefCode);
    const std::string id = a.Item(384), route = a.Item(246);
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(route.empty());
    const Packet b = Subscribe(c, kStockList);
    EXPECT_NE(b.Item(384), id);  // every subscription gets a fresh id
    EXPECT_EQ(m_front->SubscriptionCount(), 2);

    struct Refusal {
        Items items;
        int64_t code;
        const char* text;
    };
    // Three refusals: an unknown id, a known id under another route, and no id at all.
    const Refusal refusals[] = {
        {{{384, "no-such-id"}}, kCodeUnknownSubscription, "subscription not found: no-such-id"},
        {{{384, id}, {246, "other.route"}},
         kCodeBadSubscribeRequest,
         "route does not match the subscription"},
        {{}, kCodeBadSubscribeRequest, "without a subscription id"},
    };
    for (const Refusal& r : refusals) {
        const Packet u = Unsubscribe(c, r.items);
        EXPECT_EQ(u.Item(507), std::to_string(r.code));
        EXPECT_NE(u.Item(508).find(r.text), std::string::npos) << u.Item(508);
    }
    // Removal works with route and id, or with the id alone. A second removal of the same id is
    // then unknown.
    EXPECT_EQ(Unsubscribe(c, {{246, route}, {384, id}}).Item(507), "0");
    EXPECT_EQ(Unsubscribe(c, {{384, b.Item(384)}}).Item(507), "0");  // the route is optional
    EXPECT_EQ(Unsubscribe(c, {{384, id}}).Item(507), std::to_string(kCodeUnknownSubscription));
    EXPECT_EQ(m_front->SubscriptionCount(), 0);

    // Subscribe requests that are not one.
    std::vector<Packet> answer;
    ASSERT_TRUE(c.Call("100088", {}, answer, false, kSubscribe));
    EXPECT_EQ(answer.back().Item(507), std::to_string(kCodeBadSubscribeRequest));
    ASSERT_TRUE(c.Call("100088", {{220, kStockList}}, answer, false, 0));
    EXPECT_EQ(answer.back().Item(507), std::to_string(kCodeBadSubscribeRequest));
    // The counts are 2 subscriptions, 2 removals, 4 refused removals (the three refusals plus the
    // repeat), and 2 refused subscribes (no condition, and kind 0).
    const FrontStats s = m_front->Stats();
    EXPECT_EQ(s.subscriptions, 2);
    EXPECT_EQ(s.unsubscriptions, 2);
    EXPECT_EQ(s.unsubscribe_refused, 4);
    EXPECT_EQ(s.subscribe_refused, 2);
}

// A refused condition is answered with the bad-condition code, the parser's positioned text and an
// empty id, and creates no subscription. The second text is 53 characters long and is refused at
// its end, 53.
TEST_F(FrontStreamTest, BadConditionIsRefusedWithItsPosition) {
    RawClient c;
    Ready(c);
    const struct {
        const char* condition;
        const char* text;
    } cases[] = {
        {"getstring(898).in('SH600000", "invalid condition at position 18: quote is not closed"},
        {"((getstring(599) == 'SH') && (getlong(719) < 1000000)",
         "invalid condition at position 53: '(' at position 0 is not closed"},
        {"getprice(898) < 5", "invalid condition at position 0: unknown function 'getprice'"},
    };
    for (const auto& k : cases) {
        const Packet a = Subscribe(c, k.condition);
        EXPECT_EQ(a.Item(507), std::to_string(kCodeBadCondition));
        EXPECT_EQ(a.Item(508), k.text);
        EXPECT_EQ(a.Item(384), "");
    }
    EXPECT_EQ(m_front->SubscriptionCount(), 0);
}

TEST_F(FrontStreamTest, FlatOutSendsExactlyTheSelectedRecords) {
    // In flat-out mode the stream stops after 25 records, so the silence check below can tell
    // exactly 25 from more.
    m_front->SetFlatOutRecords(25);
    m_front->SetRecordsPerPush(3);
    RawClient c;
    Ready(c);
    const std::vector<size_t> sel = Select(kStockList);
    ASSERT_EQ(sel.size(), 2u);  // the option in the list is not a stock
    EXPECT_EQ(m_front->GetUniverse().BaseAt(sel[0]).code, "600000");
    EXPECT_EQ(m_front->GetUniverse().BaseAt(sel[1]).code, "000001");

    const Packet a = Subscribe(c, kStockList);
    uint64_t next = 0;
    ExpectRecords(c, a.Item(384), sel, 25, 3, &next);
    EXPECT_TRUE(c.Silent(200));  // exactly 25, then nothing
    // The counters are polled because the front may update them just after the client has read the
    // records.
    EXPECT_TRUE(Eventually([&] { return m_front->Stats().pushed_records == 25; }));
    EXPECT_EQ(m_front->Stats().pushes, 9);  // 8 pushes of 3 and one of 1

    // The encoder's values: record 2 is SH600000 at step 2.
    const Instrument second = m_front->StreamInstrument(sel, 2);
    EXPECT_EQ(second.code, "600000");
    EXPECT_EQ(EncodeQuoteRecord(second), m_front->StreamRecord(sel, 2));
    const Instrument step2 = WalkInstrument(m_front->GetUniverse(), sel[0], 2);
    EXPECT_EQ(step2.quote.last, second.quote.last);
    EXPECT_EQ(second.quote.update_time, 20240315093000020LL);  // 10 ms per step
}

// 100 records per push are asked for, but each push's raw item must stay within kMaxPushRecords
// bytes. The front therefore sends fewer per push, though at least 10 in every push except a last
// short one.
TEST_F(FrontStreamTest, PushesNeverExceedTheClientsItemBuffer) {
    m_front->SetFlatOutRecords(100);
    m_front->SetRecordsPerPush(100);
    RawClient c;
    Ready(c);
    const std::string cond = "getlong(719) > 9999999";  // options: the largest records
    const std::vector<size_t> sel = Select(cond);
    const std::string id = Subscribe(c, cond).Item(384);
    uint64_t next = 0;
    while (next < 100) {
        Packet p;
        ASSERT_TRUE(c.ReadPush(p));
        EXPECT_LE(p.raw.size(), kMaxPushRecords);
        const std::vector<std::string> records = Records(p.raw);
        if (next + records.size() < 100) {
            EXPECT_GE(records.size(), 10u);  // still many per push
        }
        for (const std::string& r : records) {
            ASSERT_EQ(r, m_front->StreamRecord(sel, next));
            ++next;
        }
    }
    EXPECT_EQ(next, 100u);
}

// Selects the 6 SZ options. 12 flat-out records at 4 per push give exactly 3 compressed pushes,
// each inflating to a plain body within kMaxPushPlainBody.
TEST_F(FrontStreamTest, CompressedPushesInflateToTheSameRecords) {
    m_front->SetFlatOutRecords(12);
    m_front->SetRecordsPerPush(4);
    m_front->SetCompressPushes(true);
    RawClient c;
    Ready(c);
    const std::string cond = "((getstring(599) == 'SZ') && (getlong(719) > 9999999))";
    const std::vector<size_t> sel = Select(cond);
    ASSERT_EQ(sel.size(), 6u);
    const Packet a = Subscribe(c, cond);
    // Read the wire packets themselves: enc 0x02 on each.
    uint64_t next = 0;
    int pushes = 0;
    while (next < 12) {
        Packet raw;
        ASSERT_TRUE(c.ReadPacket(raw));
        ASSERT_EQ(raw.type, 3);
        EXPECT_EQ(raw.enc, qzbaselib::kEncCompressed);  // the cipher was undone, zlib left
        Packet p;
        ASSERT_TRUE(fronttest::InflatePush(raw, p));
        EXPECT_EQ(p.Item(384), a.Item(384));
        EXPECT_LE(p.bytes.size() - qzbaselib::kPacketHeadSize, kMaxPushPlainBody);
        for (const std::string& r : Records(p.raw)) {
            EXPECT_EQ(r, m_front->StreamRecord(sel, next));
            ++next;
        }
        ++pushes;
    }
    EXPECT_EQ(pushes, 3);
    // Counted once queued, which may be just after the client read them.
    EXPECT_TRUE(Eventually([&] { return m_front->Stats().compressed_pushes == 3; }));
}

TEST_F(FrontStreamTest, PacedStreamKeepsAnsweringRequests) {
    m_front->SetPushRate(400);
    m_front->SetRecordsPerPush(4);
    RawClient c;
    Ready(c);
    const std::vector<size_t> sel = Select(kStockList);
    const Packet a = Subscribe(c, kStockList);
    uint64_t next = 0;
    // Each round reads 8 records, then makes a heartbeat and a query in the middle of the paced
    // stream. Records read after a query must still continue the same stream.
    for (int round = 0; round < 3; ++round) {
        ExpectRecords(c, a.Item(384), sel, 8, 4, &next);
        // Heartbeat and query answers come between the pushes.
        std::vector<Packet> answer;
        ASSERT_TRUE(c.Call("10", {}, answer, true));
        EXPECT_EQ(answer.back().Item(507), "0");
        ASSERT_TRUE(c.Call("QE0053", {{1332, "0"}, {599, "SH"}}, answer));
        EXPECT_EQ(answer.size(), 21u);
    }
    // Unsubscribed: the answer is the last thing of the stream.
    std::vector<Packet> answer;
    ASSERT_TRUE(c.Call("100088", {{384, a.Item(384)}}, answer, false, kUnsubscribe));
    EXPECT_EQ(answer.back().Item(507), "0");
    // Pushes that came in before the unsubscribe answer are read now and must still continue the
    // stream. After them, no more pushes come.
    const size_t kept = c.KeptPushes();
    for (size_t i = 0; i < kept; ++i) {
        Packet p;
        ASSERT_TRUE(c.ReadPush(p));
        for (const std::string& r : Records(p.raw))
            EXPECT_EQ(r, m_front->StreamRecord(sel, next++));
    }
    EXPECT_TRUE(c.Silent(150));
}

TEST_F(FrontStreamTest, RemovalPushOnDemandAndOnShutdown) {
    RawClient c;
    Ready(c);
    const std::string id1 = Subscribe(c, kStockList).Item(384);
    const std::string id2 = Subscribe(c, "getlong(719) > 9999999").Item(384);
    // Both removal pushes carry the system flag and the server-remove function code. A set is used
    // because the order of the two is not checked.
    EXPECT_EQ(m_front->RemoveAllSubscriptions(), 2);
    std::set<std::string> removed;
    for (int i = 0; i < 2; ++i) {
        Packet p;
        ASSERT_TRUE(c.ReadPush(p));
        EXPECT_EQ(p.type, 3);
        EXPECT_EQ(p.def, qzbaselib::kDefSys);
        EXPECT_EQ(p.Item(35), kFuncServerRemove);
        removed.insert(p.Item(384));
    }
    EXPECT_EQ(removed, (std::set<std::string>{id1, id2}));
    EXPECT_EQ(m_front->SubscriptionCount(), 0);
    EXPECT_EQ(Unsubscribe(c, {{384, id1}}).Item(507), std::to_string(kCodeUnknownSubscription));

    // A clean stop removes what is left, then closes.
    m_front->SetPushRate(1000);
    const std::string id3 = Subscribe(c, kStockList).Item(384);
    m_front->Stop();
    Packet p;
    do {
        ASSERT_TRUE(c.ReadPush(p));
    } while (p.def != qzbaselib::kDefSys);
    EXPECT_EQ(p.Item(35), kFuncServerRemove);
    EXPECT_EQ(p.Item(384), id3);
    EXPECT_TRUE(c.WaitClosed(2000));
    // The 3 removal pushes are the two removed on demand plus the one sent by Stop.
    EXPECT_EQ(m_front->Stats().removal_pushes, 3);
}

TEST_F(FrontStreamTest, SilentServerKeepsTheSocketAndAnswersNothing) {
    m_front->SetPushRate(500);
    RawClient c;
    Ready(c);
    Subscribe(c, kStockList);
    Packet p;
    ASSERT_TRUE(c.ReadPush(p));
    m_front->SetSilent(true);
    ASSERT_TRUE(c.Send("10", {}, true));
    // Whatever was queued before the switch drains, then nothing comes.
    for (;;) {
        Packet q;
        if (!c.ReadPacket(q, 300)) break;
        ASSERT_EQ(q.type, 3) << "an answer while silent";
    }
    EXPECT_TRUE(c.Silent(300));
    // A 1 ms wait that reports no close shows the silent server keeps the socket open.
    EXPECT_FALSE(c.WaitClosed(1));
    EXPECT_GE(m_front->Stats().silent_requests, 1);
    m_front->SetSilent(false);
    std::vector<Packet> answer;
    ASSERT_TRUE(c.Call("10", {}, answer, true));
    EXPECT_EQ(answer.back().Item(507), "0");
    ASSERT_TRUE(c.ReadPush(p));  // the stream is back
}

TEST_F(FrontStreamTest, RefusedAndDelayedSubscriptions) {
    RawClient c;
    Ready(c);
    m_front->SetRefuseSubscriptions(true);
    const Packet refused = Subscribe(c, kStockList);
    EXPECT_EQ(refused.Item(507), std::to_string(kCodeSubscribeRefused));
    EXPECT_EQ(refused.Item(508), "subscriptions refused by server");
    m_front->SetRefuseSubscriptions(false);

    // A delayed answer: the heartbeat sent after it is answered first.
    m_front->SetSubscribeDelayMs(300);
    m_front->SetFlatOutRecords(2);
    uint64_t sub_pkid = 0, hb_pkid = 0;
    // The pkids tie each answer to its request. With a 300 ms delay on the subscribe, the
    // heartbeat answer must come first. The 3 s read allows for that delay.
    ASSERT_TRUE(c.Send("100088", {{220, kStockList}}, false, &sub_pkid, kSubscribe));
    ASSERT_TRUE(c.Send("10", {}, true, &hb_pkid));
    Packet first, second;
    ASSERT_TRUE(c.ReadPacket(first));
    EXPECT_EQ(first.pkid, hb_pkid);
    ASSERT_TRUE(c.ReadPacket(second, 3000));
    EXPECT_EQ(second.pkid, sub_pkid);
    EXPECT_EQ(second.Item(507), "0");
    // Pushes follow the answer, never precede it.
    Packet push;
    ASSERT_TRUE(c.ReadPush(push));
    EXPECT_EQ(push.Item(384), second.Item(384));
}

TEST_F(FrontStreamTest, DropAndRestartOnTheSamePort) {
    RawClient a, b;
    Ready(a);
    Ready(b);
    const std::string id = Subscribe(a, kStockList).Item(384);
    // Polled until the front counts both connections; the drop below must then hit both.
    ASSERT_TRUE(Eventually([&] { return m_front->ConnectionCount() == 2; }));
    EXPECT_EQ(m_front->DropAllConnections(), 2);
    EXPECT_TRUE(a.WaitClosed(2000));
    EXPECT_TRUE(b.WaitClosed(2000));
    EXPECT_EQ(m_front->Stats().drops, 2);

    // Still listening; a restart drops without removal pushes.
    RawClient c;
    Ready(c);
    Subscribe(c, kStockList);
    std::string error;
    ASSERT_TRUE(m_front->Restart(&error)) << error;
    EXPECT_EQ(m_front->Port(), m_port);
    Packet p;
    while (c.ReadPacket(p, 2000)) EXPECT_NE(p.def & qzbaselib::kDefSys, qzbaselib::kDefSys);
    EXPECT_TRUE(c.WaitClosed(2000));
    RawClient d;
    Ready(d);
    const Packet again = Subscribe(d, kStockList);
    EXPECT_EQ(again.Item(507), "0");
    // Ids are numbers that keep increasing across a restart, so a new id is larger than one handed
    // out before.
    EXPECT_GT(std::stoll(again.Item(384)), std::stoll(id));  // ids keep counting up
}

TEST_F(FrontStreamTest, SlowConsumerDropsAreCountedAndFlatOutWaits) {
    FrontOptions opt;
    // A 16 KiB backlog with 10 records per push. With drop as the policy the test expects, whole
    // pushes are dropped when the backlog is full.
    opt.max_backlog = 16 << 10;
    opt.records_per_push = 10;
    StartFront(opt);
    const std::vector<size_t> sel = Select(kStockList);
    {
        // Paced far beyond what a reader that does not read takes.
        m_front->SetPushRate(200000);
        RawClient c;
        Ready(c);
        // A 4 KiB receive buffer makes the backlog fill almost at once at this push rate.
        const int small = 4096;
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string id = Subscribe(c, kStockList).Item(384);
        ASSERT_TRUE(Eventually([&] { return m_front->Stats().dropped_records > 1000; }));
        const int normal = 4 << 20;  // drain the rest at a normal pace
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &normal, sizeof normal);
        // What does arrive are whole records of the stream, in stream order
        // with gaps where pushes were dropped.
        StreamWalker walker(m_front->GetUniverse(), sel);
        bool gap = false;
        for (int i = 0; i < 10000 && !gap; ++i) {
            Packet p;
            ASSERT_TRUE(c.ReadPush(p));
            for (const std::string& r : Records(p.raw)) {
                const uint64_t expected = walker.Index();
                while (walker.Index() < 100000000 && EncodeQuoteRecord(walker.Next()) != r) {
                }
                ASSERT_LT(walker.Index(), 100000000u);
                gap = gap || walker.Index() != expected + 1;
            }
        }
        EXPECT_TRUE(gap);
        const FrontStats s = m_front->Stats();
        // Dropped records are always whole pushes of 10, and this policy never closes the
        // consumer.
        EXPECT_EQ(s.dropped_records, s.dropped_pushes * 10);
        EXPECT_EQ(s.slow_consumer_closes, 0);
    }
    // Rate 0 ends the paced stream. Once the client goes out of scope, the wait until no
    // connection remains keeps the next block's count clean.
    m_front->SetPushRate(0);
    ASSERT_TRUE(Eventually([&] { return m_front->ConnectionCount() == 0; }));
    {
        // Flat out never drops: every record arrives in order.
        m_front->SetFlatOutRecords(3000);
        // dropped_records is taken before the flat-out run so that any drop during it shows as a
        // change.
        const int64_t dropped = m_front->Stats().dropped_records;
        RawClient c;
        Ready(c);
        const std::string id = Subscribe(c, kStockList).Item(384);
        uint64_t next = 0;
        ExpectRecords(c, id, sel, 3000, 10, &next);
        EXPECT_EQ(m_front->Stats().dropped_records, dropped);
    }
}

TEST_F(FrontStreamTest, SlowConsumerCloseIsCounted) {
    FrontOptions opt;
    opt.max_backlog = 8 << 10;
    opt.records_per_push = 10;
    // With kClose, a full backlog closes the connection instead of dropping pushes, so
    // dropped_records stays 0.
    opt.slow_consumer = SlowConsumer::kClose;
    StartFront(opt);
    RawClient c;
    Ready(c);
    const int small = 4096;
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The stream starts once the answer is read: pushes queued behind it
    // could otherwise overflow the backlog before the answer got out.
    Subscribe(c, kStockList);
    m_front->SetPushRate(200000);
    ASSERT_TRUE(Eventually([&] { return m_front->Stats().slow_consumer_closes == 1; }));
    // What the kernel still holds arrives before the close; read it with a
    // normal buffer.
    const int normal = 4 << 20;
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &normal, sizeof normal);
    // The close only comes once the data the kernel already holds has been read, hence the long
    // wait.
    EXPECT_TRUE(c.WaitClosed(20000));
    EXPECT_EQ(m_front->Stats().dropped_records, 0);
}

TEST_F(FrontStreamTest, TenThousandInstrumentConditionsAndQueries) {
    std::string list, query;
    // Builds SH600000 to SH609999 both as a condition list and as a query list in the form
    // "600000.SH;600001.SH;...".
    for (int i = 0; i < 10000; ++i) {
        const std::string code = std::to_string(600000 + i);
        list += (i ? "," : "") + std::string("SH") + code;
        query += (i ? ";" : "") + code + ".SH";
    }
    const std::string cond = "getstring(898).in('" + list + "') && getlong(719) < 1000000";
    const std::vector<size_t> sel = Select(cond);
    // Every SH main-board stock of the universe is in the list.
    EXPECT_EQ(sel.size(), Select("getstring(599) == 'SH' && getlong(719) < 1000000").size() -
                              Select("getstring(599) == 'SH' && getlong(719) > 687999 && "
                                     "getlong(719) < 1000000")
                                  .size());
    RawClient c;
    Ready(c);
    m_front->SetFlatOutRecords(static_cast<int64_t>(sel.size()));
    m_front->SetRecordsPerPush(10);
    const Packet a = Subscribe(c, cond);
    ASSERT_EQ(a.Item(507), "0");
    uint64_t next = 0;
    ExpectRecords(c, a.Item(384), sel, static_cast<int>(sel.size()), 10, &next);

    // The quote query over the same list: rows with their quote item only
    // when 9020 asks for real-time data.
    for (const char* realtime : {"1", "0"}) {
        std::vector<Packet> rows;
        ASSERT_TRUE(c.Call("QE0053", {{1332, "0"}, {1185, query}, {9020, realtime}}, rows));
        ASSERT_EQ(rows.size(), sel.size() + 1);
        EXPECT_EQ(rows.back().Item(507), "0");
        for (size_t i = 0; i + 1 < rows.size(); ++i) {
            EXPECT_EQ(rows[i].raw.empty(), std::string(realtime) == "0") << i;
        }
    }
}

TEST_F(FrontStreamTest, LogShowsSubscriptionsPushRatesAndDrops) {
    qzbaselib::QzLogFile* file = qzbaselib::GDataBase::FindLogFile("quotefront");
    ASSERT_NE(file, nullptr);
    const std::string path = file->GetPath();
    // The log file's current end is noted first, so only lines written during this test are
    // searched.
    std::streamoff start = 0;
    {
        std::ifstream in(path, std::ios::ate);
        if (in) start = in.tellg();
    }
    m_front->SetPushRate(200);
    RawClient c;
    Ready(c);
    const std::string id = Subscribe(c, kStockList).Item(384);
    // Reads the log again from start on every call, so polling sees lines written since the last
    // check.
    auto log_has = [&](const std::string& needle) {
        std::ifstream in(path);
        in.seekg(start);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find(needle) != std::string::npos;
    };
    Packet p;
    ASSERT_TRUE(c.ReadPush(p));
    const std::string port = std::to_string(m_port);
    EXPECT_TRUE(Eventually([&] { return log_has("stream. port:" + port + ", pushes/s:"); }, 3000));
    // The line names this client (other test processes may share the file).
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    ASSERT_EQ(::getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&local), &local_len), 0);
    const std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    EXPECT_TRUE(log_has("subscribed. peer:" + peer + ", id:" + id + ", route:qf." + id +
                        ", instruments:2, condition:getstring"));
    // The key exchange's items are wiped after use; the line keeps what they said.
    EXPECT_TRUE(log_has("client authenticated. peer:" + peer +
                        ", user:tarvo5, app:rawclient 5.0, lib:5.1.68.0, cipher:bf."));
    m_front->DropAllConnections();
    EXPECT_TRUE(Eventually(
        [&] { return log_has("dropping every connection (test switch). port:" + port); }));
}

TEST_F(FrontStreamTest, OddPushesReachTheClientAsBuilt) {
    RawClient c;
    Ready(c);
    const std::string id = Subscribe(c, kStockList).Item(384);
    // With one live subscription, each injected packet must reach exactly one client, so
    // InjectPacket returns 1.
    EXPECT_EQ(m_front->SubscriptionIds(), std::vector<std::string>{id});
    // The records are taken from stream position 0 and used as the payload in every odd push.
    const std::string records = m_front->StreamRecord(Select(kStockList), 0);
    for (OddPush kind : {OddPush::kNoId, OddPush::kEmptyId, OddPush::kNotZlib,
                         OddPush::kInflatesTooLarge, OddPush::kStruct, OddPush::kSystemOtherFunc}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ASSERT_EQ(m_front->InjectPacket(BuildOddPush(kind, "100088", id, records)), 1);
        Packet p;
        ASSERT_TRUE(c.ReadPacket(p));
        EXPECT_TRUE(p.enciphered);
        EXPECT_EQ(p.type, 3);
        Packet inflated;
        switch (kind) {
            case OddPush::kNoId:
            case OddPush::kEmptyId:
                // kNoId leaves out the id item, while kEmptyId sends it empty; both keep the
                // records as given.
                EXPECT_EQ(p.items.count(384), kind == OddPush::kEmptyId ? 1u : 0u);
                EXPECT_EQ(p.Item(384), "");
                EXPECT_EQ(p.raw, records);
                break;
            case OddPush::kNotZlib:
                EXPECT_EQ(p.enc, qzbaselib::kEncCompressed);
                EXPECT_FALSE(fronttest::InflatePush(p, inflated));
                break;
            case OddPush::kInflatesTooLarge:
                ASSERT_TRUE(fronttest::InflatePush(p, inflated));
                // The inflated body is larger than kMaxPushPlainBody but still carries the
                // subscription id.
                EXPECT_GT(inflated.bytes.size() - qzbaselib::kPacketHeadSize, kMaxPushPlainBody);
                EXPECT_EQ(inflated.Item(384), id);
                break;
            case OddPush::kStruct:
                // The struct-marked packet carries struct function 14 in its head.
                EXPECT_EQ(qzbaselib::HeadGetMark(p.bytes.data()), qzbaselib::kMarkStruct);
                EXPECT_EQ(qzbaselib::HeadGetStructFunc(p.bytes.data()), 14);
                break;
            case OddPush::kSystemOtherFunc:
                EXPECT_EQ(p.def, qzbaselib::kDefSys);
                EXPECT_EQ(p.Item(35), "15");
                EXPECT_EQ(p.Item(384), id);
                break;
        }
    }
}

}  // namespace
}  // namespace quotefront
