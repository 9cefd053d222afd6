// Slot order of the two polymorphic classes of the public headers. Applications and the
// library are compiled separately, so the position of every virtual operation is part of the
// binary interface and is checked here against the fixed order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "VelmorMdApi/velmor_md_api.h"

namespace {

// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the byte offset of
// its entry in the vtable.
template <typename Pmf>
long SlotOf(Pmf pmf) {
    static_assert(sizeof(Pmf) == 2 * sizeof(ptrdiff_t), "Itanium member pointer");
    ptrdiff_t raw[2];
    std::memcpy(raw, &pmf, sizeof(raw));
    if ((raw[0] & 1) == 0) return -1;  // not virtual
    return static_cast<long>((raw[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*)));
}

struct SlotCase {
    const char* name;
    long actual;
    long expected;
};

TEST(VtableSlots, ApiOperationsKeepTheirOrder) {
#define SLOT(f, n) \
    { #f, SlotOf(&MERIQSECMdApi::f), n }
// The subscription operations also have overloads for const texts (templates,
// taken here for const char): those are not virtual (slot -1) and leave the
// slots of the virtual ones as they were.
#define SLOT_AS(f, T, n) \
    { #f " " #T, SlotOf(static_cast <T>(&MERIQSECMdApi::f)), n }
    using List = int (MERIQSECMdApi::*)(char*[], int, int);
    using Exchange = int (MERIQSECMdApi::*)(char*, int);
    using ConstList = int (MERIQSECMdApi::*)(const char* const[], int, int);
    using ConstExchange = int (MERIQSECMdApi::*)(const char*, int);
    const SlotCase cases[] = {
        SLOT(Init, 0),
        SLOT(Release, 1),
        SLOT_AS(SubscribeStockMarketData, List, 2),
        SLOT_AS(SubscribeStockMarketDataByExchange, Exchange, 3),
        SLOT_AS(UnSubscribeStockMarketData, List, 4),
        SLOT_AS(UnSubscribeStockMarketDataByExchange, Exchange, 5),
        SLOT_AS(SubscribeSOPMarketData, List, 6),
        SLOT_AS(SubscribeSOPMarketDataByExchange, Exchange, 7),
        SLOT_AS(UnSubscribeSOPMarketData, List, 8),
        SLOT_AS(UnSubscribeSOPMarketDataByExchange, Exchange, 9),
        SLOT_AS(SubscribeStockMarketData, ConstList, -1),
        SLOT_AS(SubscribeStockMarketDataByExchange, ConstExchange, -1),
        SLOT_AS(UnSubscribeStockMarketData, ConstList, -1),
        SLOT_AS(UnSubscribeStockMarketDataByExchange, ConstExchange, -1),
        SLOT_AS(SubscribeSOPMarketData, ConstList, -1),
        SLOT_AS(SubscribeSOPMarketDataByExchange, ConstExchange, -1),
        SLOT_AS(UnSubscribeSOPMarketData, ConstList, -1),
        SLOT_AS(UnSubscribeSOPMarketDataByExchange, ConstExchange, -1),
        SLOT(ReqStockUserLogin, 10),
        SLOT(ReqStockUserLogout, 11),
        SLOT(ReqSOPUserLogin, 12),
        SLOT(ReqFASLUserLogin, 13),
        SLOT(ReqSOPUserLogout, 14),
        SLOT(ReqFASLUserLogout, 15),
        SLOT(ReqStockAvailableQuotQry, 16),
        SLOT(ReqSOPAvailableQuotQry, 17),
        SLOT(ReqNotSupported, 18),
        SLOT(SetLogLevel, 19),
        SLOT(SetLogRawData, 20),
    };
#undef SLOT
#undef SLOT_AS
    for (const SlotCase& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(VtableSlots, SpiCallbacksKeepTheirOrder) {
#define SLOT(f, n) \
    { #f, SlotOf(&MERIQSECMdSpi::f), n }
    const SlotCase cases[] = {
        SLOT(OnFrontConnected, 0),
        SLOT(OnFrontDisconnected, 1),
        SLOT(OnReserved2, 2),
        SLOT(OnReserved3, 3),
        SLOT(OnRspStockUserLogin, 4),
        SLOT(OnRspStockUserLogout, 5),
        SLOT(OnRspSOPUserLogin, 6),
        SLOT(OnRspSOPUserLogout, 7),
        SLOT(OnRspFASLUserLogin, 8),
        SLOT(OnRspFASLUserLogout, 9),
        SLOT(OnRspStockSubMarketData, 10),
        SLOT(OnRspStockUnSubMarketData, 11),
        SLOT(OnRspSOPSubMarketData, 12),
        SLOT(OnRspSOPUnSubMarketData, 13),
        SLOT(OnStockMarketData, 14),
        SLOT(OnSOPMarketData, 15),
        SLOT(OnRspStockAvailableQuot, 16),
        SLOT(OnRspSOPAvailableQuot, 17),
    };
#undef SLOT
    for (const SlotCase& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

// An application's callback object that records which override ran and with what.
class RecordingSpi : public MERIQSECMdSpi {
public:
    std::vector<std::string> calls;

    void OnFrontConnected() override { Note("OnFrontConnected", nullptr, nullptr); }
    void OnFrontDisconnected(int reason) override {
        calls.push_back("OnFrontDisconnected(" + std::to_string(reason) + ")");
    }
    void OnReserved2() override { Note("OnReserved2", nullptr, nullptr); }
    void OnReserved3() override { Note("OnReserved3", nullptr, nullptr); }
    void OnRspStockUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* i) override {
        Note("OnRspStockUserLogin", r, i);
    }
    void OnRspStockUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* i) override {
        Note("OnRspStockUserLogout", r, i);
    }
    void OnRspSOPUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* i) override {
        Note("OnRspSOPUserLogin", r, i);
    }
    void OnRspSOPUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* i) override {
        Note("OnRspSOPUserLogout", r, i);
    }
    void OnRspFASLUserLogin(MERIQSECRspUserLoginField* r, MERIQSECRspInfoField* i) override {
        Note("OnRspFASLUserLogin", r, i);
    }
    void OnRspFASLUserLogout(MERIQSECRspUserLogoutField* r, MERIQSECRspInfoField* i) override {
        Note("OnRspFASLUserLogout", r, i);
    }
    void OnRspStockSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* i) override {
        Note("OnRspStockSubMarketData", r, i);
    }
    void OnRspStockUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                   MERIQSECRspInfoField* i) override {
        Note("OnRspStockUnSubMarketData", r, i);
    }
    void OnRspSOPSubMarketData(MERIQSECSpecificInstrumentField* r,
                               MERIQSECRspInfoField* i) override {
        Note("OnRspSOPSubMarketData", r, i);
    }
    void OnRspSOPUnSubMarketData(MERIQSECSpecificInstrumentField* r,
                                 MERIQSECRspInfoField* i) override {
        Note("OnRspSOPUnSubMarketData", r, i);
    }
    void OnStockMarketData(MERIQStockDepthMarketDataField* r) override {
        Note("OnStockMarketData", r, nullptr);
    }
    void OnSOPMarketData(MERIQSOPDepthMarketDataField* r) override {
        Note("OnSOPMarketData", r, nullptr);
    }
    void OnRspStockAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* i,
                                 bool isLast) override {
        Note(isLast ? "OnRspStockAvailableQuot(last)" : "OnRspStockAvailableQuot", r, i);
    }
    void OnRspSOPAvailableQuot(MERIQRspQuotQryField* r, MERIQSECRspInfoField* i,
                               bool isLast) override {
        Note(isLast ? "OnRspSOPAvailableQuot(last)" : "OnRspSOPAvailableQuot", r, i);
    }

    // Records the call and whether the two pointers arrived in their places.
    void Note(const char* name, const void* rsp, const void* info) {
        std::string s = name;
        if (rsp == &rspMarker) s += " rsp";
        if (info == &infoMarker) s += " info";
        calls.push_back(s);
    }

    static char rspMarker;
    static char infoMarker;
};
char RecordingSpi::rspMarker;
char RecordingSpi::infoMarker;

// Entry `slot` of the object's vtable, called the way code compiled elsewhere calls it: as a
// plain function taking the object first.
template <typename... Args>
void CallSlot(MERIQSECMdSpi* obj, int slot, Args... args) {
    typedef void (*Fn)(MERIQSECMdSpi*, Args...);
    void** vtable = *reinterpret_cast<void***>(obj);
    reinterpret_cast<Fn>(vtable[slot])(obj, args...);
}

TEST(VtableSlots, DerivedSpiReceivesEachCallbackInItsOwnSlot) {
    RecordingSpi spi;
    void* rsp = &RecordingSpi::rspMarker;
    void* info = &RecordingSpi::infoMarker;
    CallSlot(&spi, 0);
    CallSlot(&spi, 1, -17);
    CallSlot(&spi, 2);
    CallSlot(&spi, 3);
    for (int slot = 4; slot <= 13; ++slot) CallSlot(&spi, slot, rsp, info);
    CallSlot(&spi, 14, rsp);
    CallSlot(&spi, 15, rsp);
    CallSlot(&spi, 16, rsp, info, true);
    CallSlot(&spi, 17, rsp, info, false);

    const std::vector<std::string> expected = {
        "OnFrontConnected",
        "OnFrontDisconnected(-17)",
        "OnReserved2",
        "OnReserved3",
        "OnRspStockUserLogin rsp info",
        "OnRspStockUserLogout rsp info",
        "OnRspSOPUserLogin rsp info",
        "OnRspSOPUserLogout rsp info",
        "OnRspFASLUserLogin rsp info",
        "OnRspFASLUserLogout rsp info",
        "OnRspStockSubMarketData rsp info",
        "OnRspStockUnSubMarketData rsp info",
        "OnRspSOPSubMarketData rsp info",
        "OnRspSOPUnSubMarketData rsp info",
        "OnStockMarketData rsp",
        "OnSOPMarketData rsp",
        "OnRspStockAvailableQuot(last) rsp info",
        "OnRspSOPAvailableQuot rsp info",
    };
    EXPECT_EQ(spi.calls, expected);
}

// Waits for the disconnect reason the library reports on its callback thread.
class DisconnectSpi : public MERIQSECMdSpi {
public:
    void OnFrontDisconnected(int reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reasons_.push_back(reason);
        cv_.notify_all();
    }
    std::vector<int> WaitForReasons(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reasons_.size() >= n; });
        return reasons_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> reasons_;
};

template <typename R, typename... Args>
R CallApiSlot(MERIQSECMdApi* api, int slot, Args... args) {
    typedef R (*Fn)(MERIQSECMdApi*, Args...);
    void** vtable = *reinterpret_cast<void***>(api);
    return reinterpret_cast<Fn>(vtable[slot])(api, args...);
}

// An object made by the library's factory answers through the slots an application compiled
// elsewhere calls: Init (slot 0) reports a refused connection as -17 and then through the
// callback object, a second Init is refused, ReqNotSupported (slot 18) gives -1, and Release
// (slot 1) destroys the object.
TEST(VtableSlots, LibraryObjectAnswersThroughItsSlots) {
    MERIQSECMdApi* api = MERIQSECMdApi::CreateMERIQMdApi(nullptr);
    ASSERT_NE(api, nullptr);
    DisconnectSpi spi;
    MERIQSECMdSpi* base = &spi;
    const char* nowhere = "tcp://127.0.0.1:1";  // nothing listens on port 1
    EXPECT_EQ((CallApiSlot<int>(api, 0, nowhere, base)), -17);
    EXPECT_EQ(spi.WaitForReasons(1), std::vector<int>{-17});
    EXPECT_EQ((CallApiSlot<int>(api, 0, nowhere, base)), -1);
    EXPECT_EQ((CallApiSlot<int>(api, 18, static_cast<void*>(&spi))), -1);
    CallApiSlot<void>(api, 19, 2);
    CallApiSlot<void>(api, 20, 1);
    CallApiSlot<void>(api, 1);
}

}  // namespace
