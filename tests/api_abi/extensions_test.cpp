// The library's own exported functions, called through the shared library as an
// application calls them: a text for every error code, and the version the
// header names.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "VelmorMdApi/velmor_md_api.h"

namespace {

TEST(ErrorText, EveryCodeHasItsOwnTextAndOthersAreUnknown) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {VELMOR_MD_OK, "success"},
        {VELMOR_MD_ERR_FAILED, "invalid argument or request not made (see the API log)"},
        {VELMOR_MD_ERR_CONNECT_FAILED, "connection to the front failed"},
        {VELMOR_MD_ERR_NOT_SENT, "request not sent or answered with an error"},
        {VELMOR_MD_ERR_LOGIN_REFUSED, "login refused"},
        {VELMOR_MD_ERR_SUBSCRIBE_REFUSED, "subscription refused"},
        {VELMOR_MD_ERR_INVALID_INSTRUMENT, "unknown instrument"},
        {VELMOR_MD_ERR_UNSUBSCRIBE_REFUSED, "unsubscription refused"},
    };
    // The codes are the ones the operations and error records have always carried.
    EXPECT_EQ(VELMOR_MD_ERR_CONNECT_FAILED, -17);
    EXPECT_EQ(VELMOR_MD_ERR_NOT_SENT, -20);
    EXPECT_EQ(VELMOR_MD_ERR_LOGIN_REFUSED, -21);
    EXPECT_EQ(VELMOR_MD_ERR_SUBSCRIBE_REFUSED, -37);
    EXPECT_EQ(VELMOR_MD_ERR_INVALID_INSTRUMENT, -38);
    EXPECT_EQ(VELMOR_MD_ERR_UNSUBSCRIBE_REFUSED, -40);
    std::set<std::string> seen;
    for (const auto& c : cases) {
        EXPECT_STREQ(VelmorMdErrorText(c.code), c.text) << c.code;
        EXPECT_TRUE(seen.insert(c.text).second) << c.text;
    }
    for (int code : {1, -2, -18, -39, -41, -1000000}) {
        EXPECT_STREQ(VelmorMdErrorText(code), "unknown error code") << code;
    }
}

TEST(Version, TheLibraryReportsTheHeadersVersion) {
    EXPECT_STREQ(VelmorMdApiVersion(), VELMOR_MD_API_VERSION_STRING);
    const std::string expected = std::to_string(VELMOR_MD_API_VERSION_MAJOR) + "." +
                                 std::to_string(VELMOR_MD_API_VERSION_MINOR) + "." +
                                 std::to_string(VELMOR_MD_API_VERSION_PATCH);
    EXPECT_EQ(expected, VELMOR_MD_API_VERSION_STRING);
}

}  // namespace
