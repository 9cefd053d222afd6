// Front address URLs turned into the messaging client's address form.
#include "api/address_url.h"

#include <gtest/gtest.h>

namespace {

TEST(AddressUrlTest, FormatsHostPortAndSchemeForTheClient) {
    const struct {
        const char* url;
        bool ok;
        const char* client;
    } cases[] = {
        {"tcp://10.0.0.5:9100", true, "10.0.0.5@9100/tcp"},
        {"TCP://front.example:80/path?x=1#frag", true, "front.example@80/tcp"},
        {"tcp6://[::1]:9000", true, "::1@9000/tcp6"},
        {"tcp://[::1]:9000", true, "::1@9000/tcp6"},  // IPv6 as users write it
        {"tcp://user:secret@127.0.0.1:9000", true, "127.0.0.1@9000/tcp"},
        {"tcp://127.0.0.1", true, "127.0.0.1@/tcp"},
        // Violations leave everything empty.
        {"127.0.0.1@9000/TCP", false, "@/"},
        {"10.0.0.5:9100", false, "@/"},  // no two slashes after the scheme
        {"tc p://1.2.3.4:5", false, "@/"},
        {"://1.2.3.4:5", false, "@/"},
        {"tcp://[::1:9000", false, "@/"},
        {"tcp://1.2.3.4:9x/", false, "@/"},
        {"", false, "@/"},
    };
    for (const auto& c : cases) {
        velmor::AddressUrl url;
        EXPECT_EQ(url.Parse(c.url), c.ok) << c.url;
        EXPECT_EQ(url.ClientAddress(), c.client) << c.url;
    }
}

TEST(AddressUrlTest, ProblemSaysWhatKeepsAnAddressFromConnecting) {
    const struct {
        const char* url;
        const char* problem;  // the start of the text; empty: none
    } cases[] = {
        {"tcp://127.0.0.1:9000", ""},
        {"tcp://[::1]:9000", ""},
        {"tcp6://[::1]:9000", ""},
        {"TCP://front.example:1", ""},
        {"", "the address is empty; expected tcp://HOST:PORT"},
        {"127.0.0.1:19431", "not a URL; expected tcp://HOST:PORT"},
        {"127.0.0.1@9000/TCP", "not a URL; expected"},
        {"tcp://127.0.0.1:abc", "malformed URL (a bracket or the port's digits)"},
        {"tcp://[::1:9000", "malformed URL"},
        {"udp://127.0.0.1:9000", "scheme 'udp' not supported; expected tcp://HOST:PORT"},
        {"tcp://:9000", "no host"},
        {"tcp://127.0.0.1", "no port"},
        {"tcp://127.0.0.1:", "no port"},
        {"tcp://127.0.0.1:0", "port 0 outside 1 to 65535"},
        {"tcp://127.0.0.1:65536", "port 65536 outside 1 to 65535"},
        {"tcp://127.0.0.1:99999999999", "port 99999999999 outside 1 to 65535"},
    };
    for (const auto& c : cases) {
        const std::string problem = velmor::AddressUrl::Problem(c.url);
        if (c.problem[0] == '\0') {
            EXPECT_EQ(problem, "") << c.url;
        } else {
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.url << ": " << problem;
        }
    }
}

TEST(AddressUrlTest, SplitsUserInfoPathQueryAndFragment) {
    velmor::AddressUrl url;
    ASSERT_TRUE(url.Parse("Tcp+X.1://bob:pw@[fe80::2]:7/a/b?k=v#top"));
    EXPECT_EQ(url.scheme, "tcp+x.1");
    EXPECT_EQ(url.user, "bob");
    EXPECT_EQ(url.password, "pw");
    EXPECT_EQ(url.host, "fe80::2");
    EXPECT_EQ(url.port, "7");
    EXPECT_EQ(url.path, "a/b");
    EXPECT_EQ(url.query, "k=v");
    EXPECT_EQ(url.fragment, "top");
    // An at-sign after the first '/' belongs to the path, not to user info.
    ASSERT_TRUE(url.Parse("tcp://h:1/x@y"));
    EXPECT_EQ(url.host, "h");
    EXPECT_EQ(url.user, "");
    EXPECT_EQ(url.path, "x@y");
}

TEST(AddressUrlTest, LongAddressIsCutToTheBuffer) {
    velmor::AddressUrl url;
    ASSERT_TRUE(url.Parse("tcp://" + std::string(400, 'h') + ":1"));
    EXPECT_EQ(url.ClientAddress().size(), 255u);
}

}  // namespace
