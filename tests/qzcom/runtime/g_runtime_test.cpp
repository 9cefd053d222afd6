#include "qzcom/runtime/g_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using qzbaselib::GRuntime;

namespace {

// Runtime started for the test; the console switch (it outlives Exit) put
// back afterwards.
class GRuntimeTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(GRuntime::Init()); }
    void TearDown() override {
        GRuntime::Exit();
        GRuntime::SetValue("log.std.output", 0);
    }
};

}  // namespace

// Only the console switch is a setting; Init switches it off again, Exit
// leaves it as it was.
TEST_F(GRuntimeTest, ConsoleSwitchIsTheOneSetting) {
    EXPECT_FALSE(GRuntime::IsStdOutput());
    EXPECT_FALSE(GRuntime::SetValue("log.std", 1));
    EXPECT_FALSE(GRuntime::SetValue("", 1));
    EXPECT_FALSE(GRuntime::IsStdOutput());
    ASSERT_TRUE(GRuntime::SetValue("log.std.output", 2));
    EXPECT_FALSE(GRuntime::IsStdOutput()) << "only 1 switches it on";
    ASSERT_TRUE(GRuntime::SetValue("log.std.output", 1));
    EXPECT_TRUE(GRuntime::IsStdOutput());

    ASSERT_TRUE(GRuntime::Exit());
    EXPECT_TRUE(GRuntime::IsStdOutput());
    ASSERT_TRUE(GRuntime::Init());
    EXPECT_FALSE(GRuntime::IsStdOutput());
}

TEST_F(GRuntimeTest, InitAndExitRunOnce) {
    EXPECT_TRUE(GRuntime::IsInit());
    EXPECT_FALSE(GRuntime::Init());
    EXPECT_TRUE(GRuntime::Exit());
    EXPECT_FALSE(GRuntime::IsInit());
    EXPECT_FALSE(GRuntime::Exit());
}

// The instance id and the reserved application names exist from Init to
// Exit; every Init draws a new id. A reserved name matches only as a whole,
// with its case.
TEST_F(GRuntimeTest, IdentityLivesFromInitToExit) {
    const std::string first_id = GRuntime::GetInstanceId();
    EXPECT_EQ(first_id.size(), 36u) << first_id;
    EXPECT_FALSE(GRuntime::GetNodeName().empty());

    EXPECT_TRUE(GRuntime::IsReservedAppName("qzsvr"));
    for (const char* app : {"QZSVR", "qzsvr.x", "qzsv", "", "fixapi"}) {
        EXPECT_FALSE(GRuntime::IsReservedAppName(app)) << app;
    }

    ASSERT_TRUE(GRuntime::Exit());
    EXPECT_EQ(GRuntime::GetNodeName(), "");
    EXPECT_EQ(GRuntime::GetInstanceId(), "");
    EXPECT_FALSE(GRuntime::IsReservedAppName("qzsvr"));

    ASSERT_TRUE(GRuntime::Init());
    EXPECT_EQ(GRuntime::GetInstanceId().size(), 36u);
    EXPECT_NE(GRuntime::GetInstanceId(), first_id);
}

TEST_F(GRuntimeTest, ThreadNamesArePerThreadAndEndWithExit) {
    GRuntime::SetThrName("main thread");
    std::string other_before, other_after;
    std::thread([&] {
        other_before = GRuntime::GetThrName();
        GRuntime::SetThrName("worker");
        other_after = GRuntime::GetThrName();
    }).join();
    EXPECT_EQ(other_before, "");
    EXPECT_EQ(other_after, "worker");
    EXPECT_EQ(GRuntime::GetThrName(), "main thread");

    ASSERT_TRUE(GRuntime::Exit());
    EXPECT_EQ(GRuntime::GetThrName(), "");
    GRuntime::SetThrName("ignored");
    ASSERT_TRUE(GRuntime::Init());
    EXPECT_EQ(GRuntime::GetThrName(), "");  // a new slot holds no old names
}

namespace {
int g_crypto_created = 0;
int g_crypto_destroyed = 0;
}  // namespace

TEST(GRuntimeHooks, CryptoRegistryFollowsInitAndExit) {
    GRuntime::SetCryptoRegistryHooks([] { ++g_crypto_created; }, [] { ++g_crypto_destroyed; });
    ASSERT_TRUE(GRuntime::Init());
    EXPECT_EQ(g_crypto_created, 1);
    EXPECT_EQ(g_crypto_destroyed, 0);
    ASSERT_TRUE(GRuntime::Exit());
    EXPECT_EQ(g_crypto_destroyed, 1);
    GRuntime::SetCryptoRegistryHooks(nullptr, nullptr);
}
