// Two API objects of one process at once: logins of one (which set the
// application name and the compression option again) while the other
// connects and is released. Run under the thread sanitizer this shows any
// unsynchronised state the two share.

#include "e2e_fixture.h"

namespace e2e {
namespace {

class TwoObjectsTest : public E2ETest {};

TEST_F(TwoObjectsTest, LoginsOfOneWhileAnotherConnects) {
    StartFront();
    Recorder& spi = NewSpi();
    MERIQSECMdApi* api = Connect(spi);
    ASSERT_NE(api, nullptr);
    constexpr int kLogins = 20;
    constexpr int kConnects = 5;
    std::thread logins([&] {
        for (int i = 0; i < kLogins; ++i) {
            MERIQSECReqUserLoginField r;
            LoginReq(&r, kAccount, kPassword, 100 + i);
            api->ReqStockUserLogin(&r);
        }
    });
    int connected = 0;
    for (int i = 0; i < kConnects; ++i) {
        Recorder& other_spi = NewSpi();
        MERIQSECMdApi* other = Create();
        ASSERT_NE(other, nullptr);
        if (other->Init(m_url.c_str(), &other_spi) == 0 && other_spi.WaitEvent("connected")) {
            ++connected;
        }
        Release(other);
    }
    logins.join();
    EXPECT_EQ(connected, kConnects);
    // Every login was answered, one way or the other.
    EXPECT_TRUE(spi.WaitFor([&] {
        return std::count_if(spi.events.begin(), spi.events.end(), [](const std::string& e) {
                   return e.rfind("login0:", 0) == 0;
               }) == kLogins;
    }));
}

}  // namespace
}  // namespace e2e
