// velmor-gateway as a program between an in-process quote-front and real nats-server
// processes on loopback ports: every record arrives once and in order per subject, a late
// consumer gets the last message of every instrument first, a NATS outage and the loss of a
// cluster's stream leader lose nothing within the gateway's buffer, and a full buffer
// conflates and drops with counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nats_fixture.h"
#include "quote_front.h"
#include "quote_walk.h"

namespace {

using namespace gwtest;
namespace gw = velmor_gateway;

// The conditions the library sends for a subscription by exchange.
const char kStockSZ[] = "((getstring(599) == 'SZ') && (getlong(719) < 1000000))";
const char kOptionSH[] = "((getstring(599) == 'SH') && (getlong(719) > 9999999))";

std::string Key(const std::string& kind, const std::string& ex, const std::string& code) {
    return "velmor.md." + kind + "." + ex + "." + code;
}

// A number after `label ` in the gateway's summary line; -1 when absent.
long long SummaryNumber(const std::string& err, const std::string& label) {
    const size_t at = err.rfind("stopped (");
    if (at == std::string::npos) return -1;
    const size_t p = err.find(label + " ", at);
    if (p == std::string::npos) return -1;
    return std::atoll(err.c_str() + p + label.size() + 1);
}

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = TempDir("gateway");
        ASSERT_FALSE(m_dir.empty());
        std::ofstream(m_dir + "pw") << "123456\n";
    }
    void TearDown() override {
        m_gateway.Kill(SIGKILL);
        for (auto& n : m_nodes) n->proc.Kill(SIGKILL);
        if (m_front) m_front->Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    void StartFront(double push_rate, int64_t flat_out, int per_push) {
        quotefront::FrontOptions o;
        o.accounts["1001"] = "123456";
        o.push_rate = push_rate;
        o.flat_out_records = flat_out;
        o.records_per_push = per_push;
        o.log_stream_stats = false;
        o.log_requests = false;
        m_front = std::make_unique<quotefront::QuoteFront>(o);
        std::string error;
        ASSERT_TRUE(m_front->Start(&error)) << error;
    }

    // n nodes (a cluster when n > 1); waits until JetStream answers.
    void StartNats(int n) {
        std::vector<int> cluster_ports;
        for (int i = 0; i < n; ++i) {
            auto node = std::make_unique<NatsNode>();
            node->name = "n" + std::to_string(i + 1);
            node->dir = m_dir;
            node->port = FreePort();
            node->cluster_port = n > 1 ? FreePort() : 0;
            cluster_ports.push_back(node->cluster_port);
            m_nodes.push_back(std::move(node));
        }
        for (auto& node : m_nodes) {
            std::vector<int> routes;
            for (int p : cluster_ports) {
                if (p != node->cluster_port) routes.push_back(p);
            }
            ASSERT_TRUE(node->Start(routes));
        }
        ASSERT_TRUE(JetStreamReady(Urls(), 20)) << m_nodes[0]->proc.Output();
    }

    std::vector<std::string> Urls() const {
        std::vector<std::string> out;
        for (const auto& n : m_nodes) out.push_back(n->Url());
        return out;
    }

    void StartGateway(std::vector<std::string> extra) {
        std::string urls;
        for (const std::string& u : Urls()) urls += (urls.empty() ? "" : ",") + u;
        std::vector<std::string> args = {VELMOR_GATEWAY_EXE,
                                         "--front",
                                         "tcp://127.0.0.1:" + std::to_string(m_front->Port()),
                                         "--account",
                                         "1001",
                                         "--password-file",
                                         m_dir + "pw",
                                         "--nats",
                                         urls,
                                         "--status-interval",
                                         "0.2",
                                         "--progress-interval",
                                         "0.5",
                                         "--max-per-subject",
                                         "1000000",
                                         "--ack-wait-ms",
                                         "1000"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_gateway.Start(args, m_dir + "gateway.err"));
    }

    // SIGTERM: the gateway flushes and exits 0; its summary counts are returned.
    void StopGateway(long long* received, long long* acked) {
        ASSERT_EQ(m_gateway.Kill(SIGTERM), 0) << m_gateway.Output();
        const std::string err = m_gateway.Output();
        *received = SummaryNumber(err, "received");
        *acked = SummaryNumber(err, "acknowledged");
        EXPECT_EQ(SummaryNumber(err, "dropped"), 0) << err;
        EXPECT_EQ(SummaryNumber(err, "conflated"), 0) << err;
        EXPECT_EQ(SummaryNumber(err, "exit"), 0) << err;  // "unpublished at exit 0"
        EXPECT_GT(*received, 0) << err;
        EXPECT_EQ(*acked, *received) << err;
    }

    std::string m_dir;
    std::unique_ptr<quotefront::QuoteFront> m_front;
    std::vector<std::unique_ptr<NatsNode>> m_nodes;
    Child m_gateway;
};

// Every record the front sent (the subscription snapshots and a finite flat-out stream of
// each subscription) reaches a consumer that was there from the start exactly once, in order
// per subject, with the content the front sent; a consumer starting afterwards gets the last
// message of every instrument first. Both payload formats.
TEST_F(GatewayTest, EveryRecordOnceInOrderAndLateConsumerGetsLastPerSubject) {
    constexpr int64_t kFlatOut = 3000;
    StartFront(0, kFlatOut, 10);
    StartNats(1);
    Conn conn(Urls());
    ASSERT_TRUE(conn.ok());

    std::vector<size_t> stock_sel, option_sel;
    ASSERT_TRUE(m_front->SelectForCondition(kStockSZ, stock_sel));
    ASSERT_TRUE(m_front->SelectForCondition(kOptionSH, option_sel));
    // What each subject must carry, in order: the snapshot, then the stream's records of it.
    std::map<std::string, std::vector<quotefront::Instrument>> want;
    quotefront::Universe& u = m_front->GetUniverse();
    for (auto* sel : {&stock_sel, &option_sel}) {
        const std::string kind = sel == &stock_sel ? "stock" : "option";
        for (size_t i : *sel)
            want[Key(kind, u.BaseAt(i).exchange, u.BaseAt(i).code)] = {u.BaseAt(i)};
        quotefront::StreamWalker walker(u, *sel);
        for (int64_t k = 0; k < kFlatOut; ++k) {
            const quotefront::Instrument& in = walker.Next();
            want[Key(kind, in.exchange, in.code)].push_back(in);
        }
    }
    const size_t total = stock_sel.size() + option_sel.size() + 2 * kFlatOut;

    int run = 0;
    for (const char* format : {"binary", "json"}) {
        SCOPED_TRACE(format);
        ++run;
        const std::string stream = std::string("FMT_") + format;
        // The stream does not exist before the gateway makes it: subscribe once it does.
        StartGateway({"--stock-exchanges", "SZ", "--option-exchanges", "SH", "--format", format,
                      "--stream", stream});
        std::unique_ptr<Reader> reader = OpenReader(conn, "velmor.md.>", js_DeliverAll, 20, stream);
        ASSERT_TRUE(reader) << m_gateway.Output();
        const std::vector<Got>& got = reader->ReadUntil(total, 60);
        ASSERT_EQ(got.size(), total) << m_gateway.Output();
        EXPECT_EQ(m_front->Stats().pushed_records, 2 * kFlatOut * run);

        const std::map<std::string, uint64_t> last = ExpectContiguous(got);
        ASSERT_EQ(last.size(), want.size());
        std::map<std::string, size_t> at;
        for (const Got& g : got) {
            const auto& list = want[g.subject];
            const size_t n = at[g.subject]++;
            ASSERT_LT(n, list.size()) << g.subject;
            const quotefront::Quote& q = list[n].quote;
            const MERIQSharedDataField& sh = g.m.Shared();
            ASSERT_EQ(sh.latestPrice, static_cast<double>(q.last) / 10000.0)
                << g.subject << " #" << n;
            ASSERT_EQ(sh.tradeQty, q.volume) << g.subject << " #" << n;
            ASSERT_EQ(g.m.option, list[n].kind == quotefront::kKindOption);
            ASSERT_EQ(std::string(gw::detail::Text(g.m.Static().securityName)), list[n].name);
        }
        for (const auto& [subject, list] : want) EXPECT_EQ(at[subject], list.size()) << subject;

        // Late: one message per instrument first, the last one of each subject.
        Reader late(conn, "velmor.md.>", js_DeliverLastPerSubject, stream);
        ASSERT_TRUE(late.ok());
        const std::vector<Got>& first = late.ReadUntil(want.size(), 20);
        ASSERT_EQ(first.size(), want.size());
        std::set<std::string> seen;
        for (const Got& g : first) {
            EXPECT_TRUE(seen.insert(g.subject).second) << "twice: " << g.subject;
            EXPECT_EQ(g.m.seq, last.at(g.subject)) << g.subject;
        }
        // The same with a filter: the SZ stocks only.
        Reader late_sz(conn, "velmor.md.stock.SZ.>", js_DeliverLastPerSubject, stream);
        EXPECT_EQ(late_sz.ReadUntil(stock_sel.size(), 20).size(), stock_sel.size());
        // The example consumer prints the same: one line per SZ stock, its last sequence.
        Child consumer;
        ASSERT_TRUE(consumer.Start(
            {VELMOR_NATS_CONSUMER_EXE, "--nats", Urls()[0], "--stream", stream, "--subject",
             "velmor.md.stock.SZ.>", "--count", std::to_string(stock_sel.size())},
            m_dir + "consumer." + format));
        EXPECT_EQ(consumer.Wait(), 0);
        const std::string printed = consumer.Output();
        std::set<std::string> lines;
        for (size_t at = 0; (at = printed.find("velmor.md.stock.SZ.", at)) != std::string::npos;) {
            const size_t sp = printed.find(' ', at);
            const std::string subject = printed.substr(at, sp - at);
            const std::string seq = " seq=" + std::to_string(last.at(subject)) + " ";
            EXPECT_EQ(printed.compare(sp, seq.size(), seq), 0) << printed.substr(at, 80);
            lines.insert(subject);
            at = sp;
        }
        EXPECT_EQ(lines.size(), stock_sel.size()) << printed;

        long long received = 0, acked = 0;
        StopGateway(&received, &acked);
        EXPECT_EQ(received, static_cast<long long>(total));
        // Streams may not share subjects: the next run makes its own.
        reader.reset();
        ASSERT_EQ(js_DeleteStream(conn.js(), stream.c_str(), nullptr, nullptr), NATS_OK);
    }
    EXPECT_TRUE(conn.HasStatus("\"upstream\"", "\"connected\"")) << conn.Status().size();
    EXPECT_TRUE(conn.HasStatus("\"counters\"", "\"received\":"));
}

// NATS stopped (killed) while quotes stream and started again on its store: the gateway
// keeps its upstream session, buffers, says what happened on velmor.status, and every record
// it received is in the stream once, in order per subject.
TEST_F(GatewayTest, NatsOutageWithinTheBufferLosesNothing) {
    StartFront(1500, 0, 10);
    StartNats(1);
    Conn conn(Urls());
    ASSERT_TRUE(conn.ok());
    StartGateway({"--stock-exchanges", "SZ"});
    ASSERT_TRUE(WaitFor([&] { return conn.LastCounter("acked") >= 300; }, 20))
        << m_gateway.Output();

    const int64_t before = m_front->Stats().pushed_records;
    m_nodes[0]->proc.Kill(SIGKILL);
    // Down while the front pushes another second or so of records.
    ASSERT_TRUE(WaitFor([&] { return m_front->Stats().pushed_records >= before + 1500; }, 20));
    ASSERT_TRUE(m_nodes[0]->Start({}));
    ASSERT_TRUE(WaitFor([&] { return conn.HasStatus("\"nats\"", "\"restored\""); }, 30))
        << m_gateway.Output();
    const int64_t restored_at = m_front->Stats().pushed_records;
    ASSERT_TRUE(WaitFor([&] { return m_front->Stats().pushed_records >= restored_at + 500; }, 20));

    long long received = 0, acked = 0;
    StopGateway(&received, &acked);
    EXPECT_TRUE(conn.HasStatus("\"nats\"", "\"lost\""));
    EXPECT_TRUE(conn.HasStatus("\"natsDisconnects\":1"));
    bool saw_queue = false;  // records waited while NATS was away
    for (const std::string& s : conn.Status()) {
        if (s.find("\"restored\"") != std::string::npos &&
            s.find("\"queued\":0,") == std::string::npos)
            saw_queue = true;
    }
    EXPECT_TRUE(saw_queue);

    EXPECT_TRUE(
        WaitFor([&] { return StreamMessages(conn) == static_cast<uint64_t>(received); }, 30))
        << StreamMessages(conn) << " in the stream, " << received << " received";
    std::unique_ptr<Reader> all = OpenReader(conn, "velmor.md.>", js_DeliverAll, 30);
    ASSERT_TRUE(all);
    const std::vector<Got>& got = all->ReadUntil(static_cast<size_t>(received), 20);
    EXPECT_EQ(got.size(), static_cast<size_t>(received));
    ExpectContiguous(got);
}

// The front drops the connection: the library reconnects and subscribes again by itself, the
// gateway says so on velmor.status, and the records keep coming.
TEST_F(GatewayTest, UpstreamLossAndRestoreAreReported) {
    StartFront(400, 0, 2);
    StartNats(1);
    Conn conn(Urls());
    ASSERT_TRUE(conn.ok());
    StartGateway({"--stock-ids", "SH600000,SZ000001"});
    ASSERT_TRUE(WaitFor([&] { return conn.LastCounter("acked") >= 20; }, 20)) << m_gateway.Output();
    ASSERT_GE(m_front->DropAllConnections(), 1);
    ASSERT_TRUE(WaitFor([&] { return conn.HasStatus("\"upstream\"", "\"restored\""); }, 30))
        << m_gateway.Output();
    EXPECT_TRUE(conn.HasStatus("\"upstream\"", "\"lost\""));
    const long long after = conn.LastCounter("received");
    EXPECT_TRUE(WaitFor([&] { return conn.LastCounter("received") > after + 20; }, 20));
    ASSERT_EQ(m_gateway.Kill(SIGTERM), 0) << m_gateway.Output();
    EXPECT_NE(m_gateway.Output().find("upstream losses 1, restored 1"), std::string::npos)
        << m_gateway.Output();
}

// Nothing reachable at the start and a queue of 20 records: a record of an instrument that
// already waits replaces it, any other is dropped, both counted; once NATS is there the
// queue is published.
TEST_F(GatewayTest, FullBufferConflatesThenDrops) {
    StartFront(2000, 0, 10);
    auto node = std::make_unique<NatsNode>();
    node->name = "late";
    node->dir = m_dir;
    node->port = FreePort();
    m_nodes.push_back(std::move(node));
    StartGateway({"--stock-exchanges", "SZ", "--max-queue-records", "20"});
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string err = m_gateway.Output();
            const size_t at = err.rfind("velmor-gateway: received");
            if (at == std::string::npos) return false;
            const std::string line = err.substr(at, err.find('\n', at) - at);
            return line.find("conflated 0 ") == std::string::npos &&
                   line.find("dropped 0 ") == std::string::npos &&
                   line.find("queued 20 ") != std::string::npos;
        },
        20))
        << m_gateway.Output();
    ASSERT_TRUE(m_nodes[0]->Start({}));
    ASSERT_TRUE(JetStreamReady(Urls(), 20));
    Conn conn(Urls());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(WaitFor([&] { return conn.LastCounter("acked") > 40; }, 30)) << m_gateway.Output();
    EXPECT_GT(conn.LastCounter("conflated"), 0);
    EXPECT_GT(conn.LastCounter("dropped"), 0);
    ASSERT_EQ(m_gateway.Kill(SIGTERM), 0) << m_gateway.Output();
    Reader all(conn, "velmor.md.>", js_DeliverLastPerSubject);
    EXPECT_EQ(all.ReadUntil(40, 20).size(), 40u);  // every SZ stock arrived at last
}

// Three nodes, the stream replicated three times: the node leading the stream is killed
// while quotes stream; once another leads, the gateway and a consumer carry on and every
// record the gateway received is in the stream once, in order per subject.
TEST_F(GatewayTest, ClusterLeaderLossLosesNothing) {
#ifdef VELMOR_TEST_THREAD_CHECKED
    GTEST_SKIP() << "three nats-server nodes beside a gateway under the thread checker (several "
                    "times slower) make leader elections and consumer recovery too slow for a "
                    "bounded test; it runs in the plain and the address-checked builds";
#endif
    StartFront(1000, 0, 10);
    StartNats(3);
    Conn conn(Urls());
    ASSERT_TRUE(conn.ok());
    StartGateway({"--stock-exchanges", "SZ", "--replicas", "3"});
    std::unique_ptr<Reader> reader = OpenReader(conn, "velmor.md.>", js_DeliverAll, 30);
    ASSERT_TRUE(reader) << m_gateway.Output();
    ASSERT_GE(reader->ReadUntil(300, 30).size(), 300u);

    auto leader = [&]() -> std::string {
        jsStreamInfo* si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = 500;
        if (js_GetStreamInfo(&si, conn.js(), "VELMOR_MD", &o, &jerr) != NATS_OK) return {};
        std::string name = si->Cluster && si->Cluster->Leader ? si->Cluster->Leader : "";
        jsStreamInfo_Destroy(si);
        return name;
    };
    std::string old_leader;
    ASSERT_TRUE(WaitFor([&] { return !(old_leader = leader()).empty(); }, 20));
    for (auto& n : m_nodes) {
        if (n->name == old_leader) n->proc.Kill(SIGTERM);
    }
    std::string new_leader;
    ASSERT_TRUE(
        WaitFor([&] { return !(new_leader = leader()).empty() && new_leader != old_leader; }, 30));

    // Both carry on: the consumer sees records published after the move.
    const size_t seen = reader->got().size();
    EXPECT_GE(reader->ReadUntil(seen + 1000, 30).size(), seen + 1000) << m_gateway.Output();

    long long received = 0, acked = 0;
    StopGateway(&received, &acked);
    EXPECT_TRUE(
        WaitFor([&] { return StreamMessages(conn) == static_cast<uint64_t>(received); }, 30))
        << StreamMessages(conn) << " in the stream, " << received << " received";
    std::unique_ptr<Reader> all = OpenReader(conn, "velmor.md.>", js_DeliverAll, 30);
    ASSERT_TRUE(all);
    const std::vector<Got>& got = all->ReadUntil(static_cast<size_t>(received), 30);
    EXPECT_EQ(got.size(), static_cast<size_t>(received));
    ExpectContiguous(got);
}

// A stream of the gateway's name that does not take velmor.md.> is another's: the gateway
// stops with exit code 7 and says why, and leaves that stream alone.
TEST_F(GatewayTest, ForeignStreamOfTheSameNameStopsTheGateway) {
    StartFront(100, 0, 1);
    StartNats(1);
    Conn conn(Urls());
    ASSERT_TRUE(conn.ok());
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {"other.>"};
    cfg.Name = "VELMOR_MD";
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_AddStream(&si, conn.js(), &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(si);
    StartGateway({"--stock-ids", "SH600000"});
    EXPECT_EQ(m_gateway.Wait(), 7);
    EXPECT_NE(m_gateway.Output().find("exists without the subjects velmor.md.>"), std::string::npos)
        << m_gateway.Output();
    si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, conn.js(), "VELMOR_MD", nullptr, nullptr), NATS_OK);
    EXPECT_STREQ(si->Config->Subjects[0], "other.>");
    jsStreamInfo_Destroy(si);
}

// Bad configurations end at once with exit code 2 and a message naming the fault.
TEST(GatewayArgs, BadConfigurationIsRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--account", "1"}, "--front and --account are required"},
        {{"--front", "tcp://127.0.0.1:1", "--account", "1", "--stock-ids", "SH600000",
          "--password-file", "/nonexistent"},
         "cannot read the password file"},
        {{"--front", "tcp://127.0.0.1:1", "--account", "1"}, "nothing to subscribe"},
        {{"--front", "tcp://127.0.0.1:1", "--account", "1", "--stock-exchanges", "SHH"},
         "two letters"},
        {{"--front", "tcp://127.0.0.1:1", "--account", "1", "--stock-ids", "SH600000", "--format",
          "xml"},
         "--format must be binary or json"},
    };
    const std::string dir = TempDir("gateway_args");
    for (const Case& c : cases) {
        std::vector<std::string> args = {VELMOR_GATEWAY_EXE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child;
        ASSERT_TRUE(child.Start(args, dir + "err"));
        EXPECT_EQ(child.Wait(), 2) << c.message;
        EXPECT_NE(child.Output().find(c.message), std::string::npos) << child.Output();
        std::remove((dir + "err").c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
