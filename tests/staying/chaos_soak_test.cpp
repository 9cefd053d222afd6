// Chaos soak: random faults of the catalogue while quotes stream in, for a
// bounded time (VELMOR_SOAK_SECONDS, default 100; the sanitizer runs of
// scripts/test.sh set less). After every fault the stream must come back;
// at the end, once the API object is released and its connection gone, the
// process has the descriptors, threads and heap it had before.
#include <malloc.h>

#include <random>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

size_t HeapInUse() { return mallinfo2().uordblks; }

// Counts records and keeps the ones of the final phase.
class SoakSpi : public Recorder {
public:
    void OnStockMarketData(MERIQStockDepthMarketDataField* d) override {
        count.fetch_add(1);
        if (keep.load()) Recorder::OnStockMarketData(d);
    }
    std::atomic<uint64_t> count{0};
    std::atomic<bool> keep{false};
};

class ChaosSoakTest : public E2ETest {
protected:
    void Adjust(quotefront::FrontOptions& o) override {
        o.push_rate = 20000 * Scale();
        o.records_per_push = 4;
    }
    static double Scale() {
        const char* s = std::getenv("VELMOR_STRESS_SCALE");
        const double f = s != nullptr ? std::atof(s) : 1.0;
        return f > 0 && f <= 1 ? f : 1.0;
    }
    static int Seconds() {
        const char* s = std::getenv("VELMOR_SOAK_SECONDS");
        const int n = s != nullptr ? std::atoi(s) : 100;
        return n > 0 ? n : 100;
    }
    // One API object through a connect, a subscription and a release: what
    // the library sets up once per process is in place before the baseline.
    void WarmUp() {
        SoakSpi spi;
        MERIQSECMdApi* api = Create();
        ASSERT_NE(api, nullptr);
        ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
        ASSERT_TRUE(spi.WaitEvent("connected"));
        char sh[] = "SH";
        ASSERT_EQ(api->SubscribeStockMarketDataByExchange(sh, 1), 0);
        ASSERT_TRUE(WaitUntil([&] { return spi.count.load() > 100; }));
        Release(api);
    }
};

TEST_F(ChaosSoakTest, RandomFaultsWhileStreamingLeaveNothingBehind) {
    StartFront();
    WarmUp();
    ASSERT_TRUE(WaitUntil([&] { return m_front->ConnectionCount() == 0; }));
    const int fds0 = CountEntries("/proc/self/fd");
    const int threads0 = CountEntries("/proc/self/task");
    const size_t heap0 = HeapInUse();
    std::string err;

    size_t faults = 0;
    {
        SoakSpi spi;
        MERIQSECMdApi* api = Create();
        ASSERT_NE(api, nullptr);
        ASSERT_EQ(api->Init(m_url.c_str(), &spi), 0);
        ASSERT_TRUE(spi.WaitEvent("connected"));
        char sh[] = "SH";
        ASSERT_EQ(api->SubscribeStockMarketDataByExchange(sh, 1), 0);
        ASSERT_TRUE(WaitUntil([&] { return spi.count.load() > 100; }));

        std::mt19937 rng(static_cast<unsigned>(::time(nullptr)));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
        int request_id = 100;
        while (std::chrono::steady_clock::now() < end) {
            const uint64_t before = spi.count.load();
            const int kind = static_cast<int>(rng() % 5);
            SCOPED_TRACE("fault " + std::to_string(faults) + " kind " + std::to_string(kind));
            switch (kind) {
                case 0:
                    m_front->DropAllConnections();
                    break;
                case 1:
                    ASSERT_TRUE(m_front->Restart(&err)) << err;
                    break;
                case 2: {  // a query whose answer drops the connection
                    m_front->SetFault({"QE0053", quotefront::Fault::kDrop, 0});
                    MERIQReqQuotQryField q;
                    QueryReq(&q, ++request_id, "SH");
                    const size_t drops = spi.Events().size();
                    // Refused while the connection is still coming back
                    // from the fault before: then nothing was sent.
                    if (api->ReqStockAvailableQuotQry(&q) == 0) {
                        ASSERT_TRUE(spi.WaitFor([&] {
                            return std::count(spi.events.begin() + static_cast<long>(drops),
                                              spi.events.end(), "disconnected:0") > 0;
                        })) << testing::PrintToString(spi.Events());
                    }
                    m_front->ClearFaults();
                    break;
                }
                case 3: {  // a short silence: nothing answered, nothing pushed
                    m_front->SetSilent(true);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
                    m_front->SetSilent(false);
                    break;
                }
                case 4: {  // a login whose answer drops the connection
                    m_front->SetFault({"QE0054", quotefront::Fault::kDrop, 0});
                    MERIQSECReqUserLoginField l;
                    LoginReq(&l, kAccount, kPassword, ++request_id);
                    api->ReqStockUserLogin(&l);
                    m_front->ClearFaults();
                    break;
                }
            }
            ++faults;
            // The stream comes back after every fault.
            ASSERT_TRUE(WaitUntil([&] { return spi.count.load() > before + 200; }, 20000))
                << spi.count.load() << " records, " << before << " before the fault";
            ASSERT_TRUE(WaitUntil([&] { return m_front->SubscriptionCount() == 1; }))
                << m_front->SubscriptionCount();
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));  // stream on
        }

        // A last drop: the new stream arrives whole, in order, once.
        spi.keep.store(true);
        m_front->DropAllConnections();
        std::vector<size_t> sel;
        const quotefront::Universe& u = m_front->GetUniverse();
        for (size_t i = 0; i < u.Size(); ++i) {
            if (u.BaseAt(i).exchange == "SH" && u.BaseAt(i).kind == quotefront::kKindStock)
                sel.push_back(i);
        }
        auto key = [](const MERIQStockDepthMarketDataField& r) {
            return Text(r.staticData.securityID) + "/" + std::to_string(r.sharedData.tradeQty);
        };
        const quotefront::Instrument first = m_front->StreamInstrument(sel, 0);
        const std::string first_key = first.code + "/" + std::to_string(first.quote.volume);
        size_t start = 0;
        ASSERT_TRUE(spi.WaitFor(
            [&] {
                for (size_t i = spi.stock.size(); i-- > 0;) {
                    if (key(spi.stock[i]) == first_key) {
                        start = i;
                        return spi.stock.size() - i >= 500;
                    }
                }
                return false;
            },
            20000));
        const std::vector<MERIQStockDepthMarketDataField> got = spi.Stock();
        quotefront::StreamWalker walker(m_front->GetUniverse(), sel);
        size_t mismatches = 0;
        for (size_t i = start; i < got.size(); ++i) {
            const quotefront::Instrument& in = walker.Next();
            if (key(got[i]) != in.code + "/" + std::to_string(in.quote.volume)) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u);
        Release(api);
    }
    // The front keeps running (its listener and threads are in the
    // baseline); its connection threads end once the connection has.
    ASSERT_TRUE(WaitUntil([&] { return m_front->ConnectionCount() == 0; }));
    RecordProperty("faults", static_cast<int>(faults));
    std::printf("soak: %zu faults in %d s\n", faults, Seconds());

    // Threads and descriptors of the last connection end a moment after it
    // (bounded wait); fewer than at the start is fine (something of the
    // warm-up was still closing then), more is a leak.
    EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") <= threads0; }, 5000))
        << CountEntries("/proc/self/task") << " threads, " << threads0 << " at the start";
    EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/fd") <= fds0; }, 5000))
        << CountEntries("/proc/self/fd") << " descriptors, " << fds0 << " at the start";
    // The heap in use (0 where a sanitizer's allocator does not report it).
    const size_t heap1 = HeapInUse();
    if (heap0 != 0) {
        EXPECT_LE(heap1, heap0 + (256u << 10))
            << heap1 << " bytes in use, " << heap0 << " at the start";
    }
}

}  // namespace
}  // namespace e2e
