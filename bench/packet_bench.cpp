// Packet codec speed on realistic answer/push bodies (10-20 items and one
// 200-byte raw item), each figure against a yardstick measured in the same
// run:
//   (a) PacketIn: InitPacket + GetItem of the last text tag (full parse)
//   (b) Qz_GetData for tag 384 (the last text item), and for an absent tag
//   (c) QuickFIX parsing FIX messages carrying the same fields
//   (d) memchr for SOH over the same body bytes (the floor)
//   (e) PacketOut building a 10-item request, with heap allocations counted
// Prints ns/packet and the ratios (c)/(a) and (b)/(d).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qzcom/packet/gdata_base.h"
#include "qzcom/packet/io_packet.h"
#include "qzcom/packet/packet_in.h"
#include "qzcom/packet/packet_scan.h"
#include "qzcom/packet/qz_packet.h"
#ifdef VELMOR_HAVE_QUICKFIX
#include "support/quickfix_yardstick.h"
#endif

#include "support/heap_counter.h"

namespace {

using qzbaselib::CIOBuffer;
using qzbaselib::CIOPacket;
using qzbaselib::CQzPacket;
using qzbaselib::kPacketHeadSize;

constexpr int kBodies = 64;
constexpr int kSubscriptionTag = 384;
constexpr int kAbsentTag = 999;
constexpr char kSoh = '\x01';

volatile uint64_t g_sink;

struct Item {
    int tag;
    std::string value;
};

// The fields of push number i: 9 to 19 quote fields, then the subscription
// id (tag 384) as the last text item.
std::vector<Item> PushFields(int i) {
    char code[16], sub[16];
    std::snprintf(code, sizeof code, "60%04d", i);
    std::snprintf(sub, sizeof sub, "sub-%06d", i * 7919);
    const std::vector<Item> all = {
        {507, "0"},
        {20001, code},
        {20002, i % 2 ? "SH" : "SZ"},
        {20003, std::to_string(123450 + i * 10)},
        {20004, std::to_string(987654321LL + i)},
        {20005, "20240105093015123"},
        {508, "success"},
        {246, "route.front.03"},
        {20006, std::to_string(i * 31)},
        {20007, "A"},
        {20008, "123456789012"},
        {20009, "123000"},
        {20010, "125500"},
        {20011, "121300"},
        {20012, "122800"},
        {20013, "T"},
        {20014, "PingAn Bank"},
        {20015, "123440"},
        {20016, "123460"},
    };
    const int count = 9 + i % 11;  // with tag 384: 10 to 20 items
    std::vector<Item> items(all.begin(), all.begin() + count);
    items.push_back({kSubscriptionTag, sub});
    return items;
}

// 200 raw bytes without SOH, so that QuickFIX (which has no data dictionary
// here and so no notion of length-prefixed fields) reads them as one field.
std::string RawBytes(int i) {
    std::string raw(200, '\0');
    for (size_t k = 0; k < raw.size(); ++k) {
        unsigned char c = static_cast<unsigned char>((k * 37 + i * 11) & 0xFF);
        if (c == 0x01) c = 0x02;
        raw[k] = static_cast<char>(c);
    }
    return raw;
}

std::string FixMessage(const std::vector<Item>& items, const std::string& raw) {
    std::string body = "35=U1";
    body += kSoh;
    for (const Item& it : items) body += std::to_string(it.tag) + "=" + it.value + kSoh;
    body += "95=" + std::to_string(raw.size()) + kSoh + "96=" + raw + kSoh;
    std::string msg = "8=FIX.4.4";
    msg += kSoh;
    msg += "9=" + std::to_string(body.size()) + kSoh + body;
    unsigned sum = 0;
    for (unsigned char c : msg) sum += c;
    char trailer[16];
    std::snprintf(trailer, sizeof trailer, "10=%03u%c", sum % 256, kSoh);
    return msg + trailer;
}

using Clock = std::chrono::steady_clock;

// Best of several rounds of ns per call of f (each call handles one packet).
template <class F>
double NsPerPacket(F&& f) {
    // Calibrate to about 40 ms per round.
    uint64_t n = 1000;
    for (;;) {
        const auto t0 = Clock::now();
        for (uint64_t k = 0; k < n; ++k) f(k);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ms > 10) {
            n = static_cast<uint64_t>(n * 40 / ms) + 1;
            break;
        }
        n *= 4;
    }
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        const auto t0 = Clock::now();
        for (uint64_t k = 0; k < n; ++k) f(k);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        if (ns / n < best) best = ns / n;
    }
    return best;
}

}  // namespace

int main() {
    qzbaselib::GDataBase::Init();
    // The sizes the messaging client runs with.
    qzbaselib::GDataBase::SetIOBufferSize(4096, 65536, 838860800, 1000, 2);

    // Build the packets with the writer; keep copies in our own buffers.
    CIOBuffer::Allocator alloc("bench_packets", 4096, kBodies);
    std::vector<CIOBuffer*> packets;
    std::vector<std::string> fix;
    uint64_t body_bytes = 0;
    for (int i = 0; i < kBodies; ++i) {
        const std::vector<Item> items = PushFields(i);
        const std::string raw = RawBytes(i);
        CIOPacket out;
        out.SetDataType(3);
        out.SetHead("v1.0|sess=ab12cd");
        out.CreateHead("U1", -1);
        for (const Item& it : items) out.SetItem(it.tag, it.value.c_str());
        out.SetItemBuf(raw.data(), static_cast<int64_t>(raw.size()));
        CIOBuffer* built = out.GetBuffer();
        if (built == nullptr) {
            std::fprintf(stderr, "packet %d could not be built\n", i);
            return 1;
        }
        CIOBuffer* copy = alloc.Allocate(static_cast<int64_t>(built->GetUsed()));
        copy->AddData(built->GetData(), built->GetUsed());
        packets.push_back(copy);
        body_bytes += built->GetUsed() - kPacketHeadSize;
        fix.push_back(FixMessage(items, raw));
    }
    const double avg_body = static_cast<double>(body_bytes) / kBodies;

    // Check once that every path finds the same value.
    {
        CQzPacket p;
        for (int i = 0; i < kBodies; ++i) {
            p.InitPacket(packets[i]);
            const std::string_view a = p.GetItem(kSubscriptionTag);
            int64_t len = 0;
            const char* b = qzbaselib::Qz_GetData(packets[i]->GetBody(),
                                                  static_cast<int64_t>(packets[i]->GetUsed()) - 28,
                                                  kSubscriptionTag, &len);
            if (a.empty() || b == nullptr || a != std::string_view(b, len)) {
                std::fprintf(stderr, "packet %d: readers disagree\n", i);
                return 1;
            }
#ifdef VELMOR_HAVE_QUICKFIX
            if (qfix_yardstick::ParseAndGet(fix[i], kSubscriptionTag) != a.size()) {
                std::fprintf(stderr, "packet %d: QuickFIX disagrees\n", i);
                return 1;
            }
#endif
            p.Reset();
        }
    }

    CQzPacket reader;
    const double ns_a = NsPerPacket([&](uint64_t k) {
        CIOBuffer* b = packets[k % kBodies];
        reader.InitPacket(b);
        g_sink = g_sink + reader.GetItem(kSubscriptionTag).size();
        reader.Reset();
    });
    const double ns_b = NsPerPacket([&](uint64_t k) {
        CIOBuffer* b = packets[k % kBodies];
        int64_t len = 0;
        qzbaselib::Qz_GetData(b->GetBody(), static_cast<int64_t>(b->GetUsed() - kPacketHeadSize),
                              kSubscriptionTag, &len);
        g_sink = g_sink + static_cast<uint64_t>(len);
    });
    const double ns_b_absent = NsPerPacket([&](uint64_t k) {
        CIOBuffer* b = packets[k % kBodies];
        int64_t len = 0;
        const char* v = qzbaselib::Qz_GetData(
            b->GetBody(), static_cast<int64_t>(b->GetUsed() - kPacketHeadSize), kAbsentTag, &len);
        g_sink = g_sink + (v == nullptr);
    });
    const double ns_d = NsPerPacket([&](uint64_t k) {
        CIOBuffer* b = packets[k % kBodies];
        const char* p = b->GetBody();
        const char* end = b->GetData() + b->GetUsed();
        uint64_t n = 0;
        while ((p = static_cast<const char*>(std::memchr(p, kSoh, end - p))) != nullptr) {
            ++n;
            ++p;
        }
        g_sink = g_sink + n;
    });
#ifdef VELMOR_HAVE_QUICKFIX
    const double ns_c = NsPerPacket([&](uint64_t k) {
        g_sink = g_sink + qfix_yardstick::ParseAndGet(fix[k % kBodies], kSubscriptionTag);
    });
#endif

    // (e) a 10-item request, built again and again with one writer.
    CIOPacket request;
    auto build = [&](uint64_t k) {
        request.SetPacketId(static_cast<uint32_t>(k));
        request.SetHead("v1.0|sess=ab12cd|user=100200300");
        request.CreateHead("100088", static_cast<int>(k & 1) - 1);
        request.SetItem(20001, "600000");
        request.SetItem(20002, "SH");
        request.SetItem(220, "code=600000,600036,000001;fields=all");
        request.SetItem(401, int64_t{1234567890123});
        request.SetItem(20003, int32_t{123450});
        request.SetItem(20004, int32_t{-42});
        request.SetItem(508, "request from benchmark");
        request.SetItem(20005, int64_t{20240105093015123});
        request.SetItem(246, "route.front.03");
        request.SetItem(20006, static_cast<int32_t>(k));
        CIOBuffer* b = request.GetBuffer();
        g_sink = g_sink + (b != nullptr ? b->GetUsed() : 0);
        request.Reset();
    };
    for (uint64_t k = 0; k < 1000; ++k) build(k);  // warm the pools
    const uint64_t allocs_before = benchsupport::ProcessHeapAllocs();
    constexpr uint64_t kCounted = 100000;
    for (uint64_t k = 0; k < kCounted; ++k) build(k);
    const double allocs_per_packet =
        static_cast<double>(benchsupport::ProcessHeapAllocs() - allocs_before) / kCounted;
    const double ns_e = NsPerPacket(build);

    std::printf("packet bodies: %d, average body %.0f bytes (10-20 items + 200 raw bytes)\n",
                kBodies, avg_body);
    std::printf("(a) InitPacket + GetItem(384, last text tag)   %8.1f ns/packet\n", ns_a);
    std::printf("(b) Qz_GetData(384, last text tag)             %8.1f ns/packet\n", ns_b);
    std::printf("    Qz_GetData(absent tag, whole body)         %8.1f ns/packet\n", ns_b_absent);
#ifdef VELMOR_HAVE_QUICKFIX
    std::printf("(c) QuickFIX setString + getField(384)         %8.1f ns/packet\n", ns_c);
#else
    std::printf(
        "(c) QuickFIX                                   not built (libquickfix-dev absent)\n");
#endif
    std::printf("(d) memchr for every SOH (floor)               %8.1f ns/packet\n", ns_d);
    std::printf(
        "(e) PacketOut 10-item request                  %8.1f ns/packet, %.3f heap "
        "allocations/packet\n",
        ns_e, allocs_per_packet);
#ifdef VELMOR_HAVE_QUICKFIX
    std::printf("ratio (c)/(a) = %.1f  (goal: at least 5)\n", ns_c / ns_a);
#endif
    std::printf("ratio (b)/(d) = %.2f  (goal: at most 3)\n", ns_b / ns_d);
    std::printf("ratio (b, absent tag)/(d) = %.2f\n", ns_b_absent / ns_d);

    for (CIOBuffer* b : packets) b->Release();
    return 0;
}
