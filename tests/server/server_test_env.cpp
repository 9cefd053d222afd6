// The base runtime runs for the whole server test program, as it does in a
// process that hosts the messaging client.
#include <gtest/gtest.h>

#include "qzcom/packet/gdata_base.h"

namespace {

class BaseRuntime : public ::testing::Environment {
public:
    void SetUp() override { qzbaselib::GDataBase::Init(); }
    void TearDown() override { qzbaselib::GDataBase::Exit(); }
};

::testing::Environment* const g_runtime = ::testing::AddGlobalTestEnvironment(new BaseRuntime);

}  // namespace
