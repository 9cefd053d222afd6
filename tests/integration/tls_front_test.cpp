// The TLS and certificate variants of the connection handshake against an
// in-process quote-front: each variant connects, authenticates and answers
// a request; every refusal leaves its text as the last error and nothing
// behind; a reconnect over each variant brings a subscription back.
#include <iconv.h>
#include <sys/socket.h>

#include <thread>

#include "cert_kit.h"
#include "fixapi/fix_auth.h"
#include "fixapi/fix_conn.h"
#include "front_fixture.h"
#include "support/net_peer.h"

namespace {

using fixit::FrontTest;

fixapi::CFixConn* Conn(HANDLE_CONN c) { return fixapi::ToConn(c); }

std::string GbkToUtf8(const std::string& gbk) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv unavailable>";
    std::string out(gbk.size() * 2 + 8, '\0');
    char* src = const_cast<char*>(gbk.data());
    size_t src_left = gbk.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<not GBK>";
    out.resize(out.size() - dst_left);
    return out;
}

enum class Variant { kRsa, kCert, kTls };

class TlsFrontTest : public FrontTest {
protected:
    void SetUp() override {
        std::string error;
        m_kit = fixit::CertKit::Dir(&error);
        ASSERT_FALSE(m_kit.empty()) << error;
        FrontTest::SetUp();
    }
    std::string Kit(const char* name) const { return m_kit + "/" + name; }
    // Server side of a variant.
    void ServeVariant(Variant v) {
        if (v == Variant::kTls) {
            m_options.tls_cert = Kit("server.pem");
            m_options.tls_key = Kit("server.key");
        }
        if (v == Variant::kCert) {
            m_options.server_cert = Kit("server.pem");
            m_options.server_key = Kit("server.key");
            m_options.cert_ca = Kit("ca.pem");
        }
    }
    // Client side of a variant.
    void ClientVariant(Variant v) {
        if (v == Variant::kTls) {
            ASSERT_TRUE(Fix_SetSslInfo(Kit("kind3.p12").c_str(), "secret", Kit("ca.pem").c_str(),
                                       "TLSv1", 1));
        }
        if (v == Variant::kCert) {
            ASSERT_TRUE(Fix_SetSslInfo(Kit("kind4_legacy.p12").c_str(), "secret", "", "", 0));
        }
    }
    // A quote-information request answered with rows.
    void ExpectQueryAnswered(HANDLE_CONN c) {
        HANDLE_SESSION s = QueryRequest(c, ThreeStocks());
        EXPECT_TRUE(Fix_Run(s));
        EXPECT_EQ(Fix_GetCode(s), 0) << ErrMsg(s);
        EXPECT_EQ(Fix_GetCount(s), 3) << ErrMsg(s);
        Fix_ReleaseSession(s);
    }
    // A connect that must fail with `text` as the last error and leave no
    // connection object (and so no thread of one) behind.
    void ExpectRefused(const std::string& text) {
        HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(LastError(), text);
        EXPECT_TRUE(fixit::WaitFor([] { return fixapi::CFixConn::LiveCount() == 0; }));
    }
    std::string m_kit;
};

TEST_F(TlsFrontTest, EachVariantAuthenticatesAndAnswersARequest) {
    for (Variant v : {Variant::kTls, Variant::kCert}) {
        SCOPED_TRACE(v == Variant::kTls ? "tls" : "cert");
        ServeVariant(v);
        StartFront();
        ClientVariant(v);
        HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
        ASSERT_NE(c, nullptr) << LastError();
        EXPECT_TRUE(Conn(c)->IsAuthenticated());
        EXPECT_FALSE(Conn(c)->GetHeadToken().empty());
        ExpectQueryAnswered(c);
        const quotefront::FrontStats st = m_front->Stats();
        EXPECT_EQ(st.authenticated, 1);
        EXPECT_EQ(st.token_mismatches, 0);
        if (v == Variant::kTls) {
            // TLS protects the bodies; no cipher of our own runs inside.
            EXPECT_TRUE(Conn(c)->HasSsl());
            EXPECT_EQ(st.encrypted_requests, 0);
            EXPECT_EQ(Conn(c)->GetThirdFlag(), 1);  // kind 3 keeps the flag
        } else {
            // RC4 after step 2: every request after the exchange is enciphered.
            EXPECT_FALSE(Conn(c)->HasSsl());
            EXPECT_EQ(Conn(c)->GetKeyText().size(), 16u);
            EXPECT_GE(st.encrypted_requests, 1);
            EXPECT_EQ(Conn(c)->GetThirdFlag(), 0);  // kind 4 clears it
        }
        Close(c);
        m_front->Stop();
        m_front.reset();
        m_options = quotefront::FrontOptions();
        ASSERT_TRUE(Fix_SetSslInfo("", "", "", "", 0));
    }
}

TEST_F(TlsFrontTest, NoCryptLeavesTheCertificateExchangeUnenciphered) {
    ServeVariant(Variant::kCert);
    StartFront();
    ClientVariant(Variant::kCert);
    Fix_SetOption("fixapi-nocrypt", "on");
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
    ExpectQueryAnswered(c);
    EXPECT_EQ(Conn(c)->GetKeyText(), "");
    EXPECT_EQ(Conn(c)->GetRetainedCipherCount(), 0u);
    EXPECT_EQ(m_front->Stats().encrypted_requests, 0);
}

TEST_F(TlsFrontTest, TlsLoginSendsTheNoUserNameAndTheServerTextOnRefusal) {
    ServeVariant(Variant::kTls);
    StartFront();
    ClientVariant(Variant::kTls);
    // Without a user name the login list carries "tarvo5" twice, which this
    // server takes; a user it does not know is refused with its own text.
    HANDLE_CONN anonymous = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(anonymous, nullptr) << LastError();
    HANDLE_CONN known =
        Fix_Connect(Addr("127.0.0.1@%d/TCP").c_str(), fixit::kAccount, fixit::kPassword, 5);
    ASSERT_NE(known, nullptr) << LastError();
    m_conns.push_back(known);
    EXPECT_EQ(Fix_Connect(Addr("127.0.0.1@%d/TCP").c_str(), fixit::kAccount, "wrong", 5), nullptr);
    EXPECT_EQ(LastError(), "tls login refused: unknown user or wrong password");
}

// Client-side refusals of the certificate checks, before or during the
// exchange with a certificate-exchange front.
TEST_F(TlsFrontTest, CertificateRefusalsLeaveTheirText) {
    ServeVariant(Variant::kCert);
    StartFront();
    struct Case {
        const char* name;
        std::string file, password, ca, protocol;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"kind 255 (cert)", Kit("kind255.p12"), "secret", "", "", "unsupport 3rd cert file type!"},
        {"kind 255 (tls)", Kit("kind255.p12"), "secret", "", "TLSv1",
         "unsupport 3rd cert file type!"},
        {"ordinary cert as CA (cert)", Kit("kind3.p12"), "secret", Kit("kind3.pem"), "",
         "invalid CA cert file type!(" + Kit("kind3.pem") + ")"},
        {"ordinary cert as CA (tls)", Kit("kind3.p12"), "secret", Kit("kind3.pem"), "SSLv3",
         "invalid CA cert file type!(" + Kit("kind3.pem") + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Fix_SetSslInfo(c.file.c_str(), c.password.c_str(), c.ca.c_str(),
                                   c.protocol.c_str(), 0));
        ExpectRefused(c.text);
    }
    // A wrong PKCS#12 password: the loader's text (GBK).
    ASSERT_TRUE(Fix_SetSslInfo(Kit("kind3.p12").c_str(), "not-the-password", "", "", 0));
    EXPECT_EQ(Connect(Addr("127.0.0.1@%d/TCP")), nullptr);
    EXPECT_EQ(GbkToUtf8(LastError()).rfind("读取证书文件失败.分析错误(", 0), 0u)
        << GbkToUtf8(LastError());
    EXPECT_TRUE(fixit::WaitFor([] { return fixapi::CFixConn::LiveCount() == 0; }));
}

// Server replies the client must refuse, driven by the front's switches.
TEST_F(TlsFrontTest, BadServerRepliesAreRefusedWithTheirText) {
    ServeVariant(Variant::kCert);
    StartFront();
    ClientVariant(Variant::kCert);
    struct Case {
        const char* name;
        quotefront::CertFault fault;
        int offset, diff;
        std::string text;  // empty: the connect succeeds
    };
    const std::vector<Case> cases = {
        {"server 61 s ahead, 60 allowed", quotefront::CertFault::kNone, 61, 60,
         "comm auth failed, timestamp verify failed!"},
        {"server 61 s ahead, check off", quotefront::CertFault::kNone, 61, 0, ""},
        {"server 59 s ahead, 60 allowed", quotefront::CertFault::kNone, 59, 60, ""},
        {"reply does not decrypt", quotefront::CertFault::kUndecryptable, 0, 60,
         "comm auth failed, recv invalid data!"},
        {"reply without ';'", quotefront::CertFault::kNoSeparator, 0, 60,
         "comm auth failed, recv invalid data!"},
        {"server cert not from the chain", quotefront::CertFault::kWrongCert, 0, 60,
         "failed to verify server cert on root chain"},
        {"step 2 reply with 3 fields", quotefront::CertFault::kShortReply, 0, 60,
         "comm auth failed, server response params not match(7)(step 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_front->SetCertFault(c.fault);
        m_front->SetCertClock(c.offset, c.diff);
        if (c.text.empty()) {
            HANDLE_CONN conn = Connect(Addr("127.0.0.1@%d/TCP"));
            ASSERT_NE(conn, nullptr) << LastError();
            Close(conn);
        } else {
            ExpectRefused(c.text);
        }
    }
    // An unknown cipher name: the cipher registry's text.
    m_front->SetCertFault(quotefront::CertFault::kUnknownCipher);
    m_front->SetCertClock(0, 60);
    EXPECT_EQ(Connect(Addr("127.0.0.1@%d/TCP")), nullptr);
    EXPECT_NE(LastError().find("nosuchcipher"), std::string::npos) << LastError();
    EXPECT_TRUE(fixit::WaitFor([] { return fixapi::CFixConn::LiveCount() == 0; }));
}

TEST_F(TlsFrontTest, ExpiredServerCertificateIsRefused) {
    m_options.server_cert = Kit("expired.pem");
    m_options.server_key = Kit("expired.key");
    StartFront();
    ClientVariant(Variant::kCert);
    ExpectRefused("failed to verify server cert's datetime!");
}

TEST_F(TlsFrontTest, UntrustedTlsPeerIsRefusedWhenVerifying) {
    m_options.tls_cert = Kit("other.pem");
    m_options.tls_key = Kit("other.key");
    StartFront();
    ASSERT_TRUE(
        Fix_SetSslInfo(Kit("kind3.p12").c_str(), "secret", Kit("ca.pem").c_str(), "TLSv1", 1));
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    EXPECT_EQ(c, nullptr);
    // The text ends with the verification result: unable to get the local
    // issuer certificate (20).
    EXPECT_EQ(LastError().rfind("SSL verify failed(", 0), 0u) << LastError();
    EXPECT_NE(LastError().find(")(20)"), std::string::npos) << LastError();
    EXPECT_TRUE(fixit::WaitFor([] { return fixapi::CFixConn::LiveCount() == 0; }));
    // Verification off: the same peer is taken.
    ASSERT_TRUE(Fix_SetSslInfo(nullptr, nullptr, nullptr, nullptr, 0));
    c = Connect(Addr("127.0.0.1@%d/TCP"));
    ASSERT_NE(c, nullptr) << LastError();
}

// Verifying, the certificate must be issued for the host of the address
// connected to (its IP address or its name), and only CaFile, or without it
// the system's store, is trusted: not the CA certificates inside the
// client's own PKCS#12 file.
TEST_F(TlsFrontTest, VerifyingChecksTheHostAndTrustsOnlyCaFileOrTheSystemStore) {
    const struct {
        const char* name;
        const char* server;  // certificate and key of the front
        const char* address;
        const char* ca_file;
        const char* result;  // null: connected; else the end of the error
    } cases[] = {
        {"ip", "server", "127.0.0.1@%d/TCP", "ca.pem", nullptr},
        {"ipv6", "server", "::1@%d/TCP6", "ca.pem", nullptr},
        {"name", "server", "localhost@%d/TCP", "ca.pem", nullptr},
        {"comma form", "server", "127.0.0.1,%d/tcp", "ca.pem", nullptr},
        {"other name at an ip", "evil", "127.0.0.1@%d/TCP", "ca.pem", ")(64)"},
        {"other name at a name", "evil", "localhost@%d/TCP", "ca.pem", ")(62)"},
        // The client's file holds ca.pem as well: it is no trust anchor.
        {"no CaFile", "server", "127.0.0.1@%d/TCP", "", ")(20)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        m_options = quotefront::FrontOptions();
        m_options.tls_cert = Kit((std::string(k.server) + ".pem").c_str());
        m_options.tls_key = Kit((std::string(k.server) + ".key").c_str());
        StartFront();
        ASSERT_TRUE(Fix_SetSslInfo(Kit("kind3.p12").c_str(), "secret",
                                   *k.ca_file != '\0' ? Kit(k.ca_file).c_str() : "", "TLSv1", 1));
        HANDLE_CONN c = Connect(Addr(k.address));
        if (k.result == nullptr) {
            ASSERT_NE(c, nullptr) << LastError();
            ExpectQueryAnswered(c);
            Close(c);
        } else {
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(LastError().rfind("SSL verify failed(", 0), 0u) << LastError();
            EXPECT_NE(LastError().find(k.result), std::string::npos) << LastError();
            // Nothing reached the front past the handshake: no login.
            EXPECT_EQ(m_front->Stats().authenticated, 0);
        }
        EXPECT_TRUE(fixit::WaitFor([] { return fixapi::CFixConn::LiveCount() == 0; }));
        m_front->Stop();
        m_front.reset();
    }
}

// With --tls-ca/--tls-verify-client the front takes only client
// certificates its CA issued.
TEST_F(TlsFrontTest, FrontVerifyingClientsTakesOnlyCertificatesOfItsCa) {
    for (const char* ca : {"ca.pem", "other_ca.pem"}) {
        SCOPED_TRACE(ca);
        const bool trusted = std::string(ca) == "ca.pem";
        ServeVariant(Variant::kTls);
        m_options.tls_ca = Kit(ca);
        m_options.tls_verify_client = true;
        StartFront();
        ClientVariant(Variant::kTls);
        HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
        if (trusted) {
            ASSERT_NE(c, nullptr) << LastError();
            ExpectQueryAnswered(c);
            Close(c);
        } else {
            EXPECT_EQ(c, nullptr);
            EXPECT_FALSE(LastError().empty());
            EXPECT_EQ(m_front->Stats().authenticated, 0);
            EXPECT_TRUE(fixit::WaitFor([] { return fixapi::CFixConn::LiveCount() == 0; }));
        }
        m_front->Stop();
        m_front.reset();
        m_options = quotefront::FrontOptions();
    }
}

TEST_F(TlsFrontTest, StalledTlsHandshakeEndsAtItsTimeLimit) {
    std::atomic<bool> accepted{false};
    nettest::LoopbackPeer stall([&](int fd, nettest::LoopbackPeer& peer) {
        accepted.store(true);
        nettest::WaitClosed(fd, peer.Stopping());
    });
    ASSERT_TRUE(Fix_SetSslInfo(Kit("kind3.p12").c_str(), "secret", "", "TLSv1", 0));
    fixapi::CFixAuth::SetTlsHandshakeTimeoutMsForTest(300);
    char addr[64];
    std::snprintf(addr, sizeof addr, "127.0.0.1@%d/TCP", stall.Port());
    const auto start = std::chrono::steady_clock::now();
    HANDLE_CONN c = Connect(addr);
    fixapi::CFixAuth::SetTlsHandshakeTimeoutMsForTest(0);
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(accepted.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(LastError().rfind("SSL verify failed(", 0), 0u) << LastError();
    EXPECT_TRUE(fixit::WaitFor([] { return fixapi::CFixConn::LiveCount() == 0; }));
}

// Without SSL settings a connection takes "../cert/fixapi.pfx" (relative
// to the working directory) with its built-in password, and so runs the
// certificate exchange; the short-reply switch shows that it did.
TEST_F(TlsFrontTest, DefaultCertificateFileIsUsedWhenPresent) {
    ServeVariant(Variant::kCert);
    StartFront();
    nettest::TempDir root;
    std::filesystem::create_directories(root.File("cert"));
    std::filesystem::create_directories(root.File("work"));
    std::filesystem::copy_file(Kit("default.pfx"), root.File("cert/fixapi.pfx"));
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(root.File("work"));
    HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
    m_front->SetCertFault(quotefront::CertFault::kShortReply);
    HANDLE_CONN refused = Connect(Addr("127.0.0.1@%d/TCP"));
    const std::string text = LastError();
    std::filesystem::current_path(before);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Conn(c)->GetKeyText().size(), 16u);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(text, "comm auth failed, server response params not match(7)(step 2)");
}

// What the push callback of a subscription saw.
struct PushLog {
    std::string condition;
    std::mutex m;
    std::condition_variable cv;
    int data = 0;
    int resubscribed = 0;
    int failed = 0;
    int data_after_resubscribe = 0;
    template <class Pred>
    bool WaitFor(Pred pred, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
};

bool OnPush(HANDLE_CONN, HANDLE_SESSION s, int64_t, void* user) {
    auto* log = static_cast<PushLog*>(user);
    const int type = Fix_GetPubType(s);
    if (type == FIX_PUB_TYPE_RESUBS_BEFORE) Fix_SetItem(s, 220, log->condition.c_str());
    std::lock_guard<std::mutex> guard(log->m);
    if (type == FIX_PUB_TYPE_DATA) {
        ++log->data;
        if (log->resubscribed > 0) ++log->data_after_resubscribe;
    }
    if (type == FIX_PUB_TYPE_RESUBS_OK) ++log->resubscribed;
    if (type == FIX_PUB_TYPE_RESUBS_FAIL) ++log->failed;
    log->cv.notify_all();
    return true;
}

// A dropped connection comes back over the same variant (TLS set up again
// before the re-authentication) and its subscription streams again.
TEST_F(TlsFrontTest, ReconnectOverEachVariantRestoresASubscription) {
    for (Variant v : {Variant::kRsa, Variant::kCert, Variant::kTls}) {
        SCOPED_TRACE(v == Variant::kTls ? "tls" : v == Variant::kCert ? "cert" : "rsa");
        ServeVariant(v);
        m_options.push_rate = 200;
        m_options.log_stream_stats = false;
        StartFront();
        ClientVariant(v);
        HANDLE_CONN c = Connect(Addr("127.0.0.1@%d/TCP"));
        ASSERT_NE(c, nullptr) << LastError();
        PushLog log;
        quotefront::QueryFilter f;
        f.kind = quotefront::kKindStock;
        const quotefront::Instrument first = m_front->GetUniverse().Select(f).at(0);
        log.condition = "getstring(898).in('" + first.exchange + first.code + "')";
        HANDLE_SESSION s = Fix_AllocateSession(c);
        Fix_CreateReq(s, "100088");
        Fix_SetItem(s, 220, log.condition.c_str());
        int64_t handle = 0;
        ASSERT_TRUE(Fix_Subscribe(s, &handle, &OnPush, &log)) << ErrMsg(s);
        ASSERT_TRUE(log.WaitFor([&] { return log.data >= 1; }));
        EXPECT_EQ(m_front->DropAllConnections(), 1);
        ASSERT_TRUE(log.WaitFor([&] { return log.data_after_resubscribe >= 3; }))
            << Conn(c)->GetLastError();
        EXPECT_EQ(log.failed, 0);
        EXPECT_EQ(v == Variant::kTls, Conn(c)->HasSsl());
        ExpectQueryAnswered(c);
        EXPECT_EQ(m_front->Stats().authenticated, 2);
        Fix_Unsubscribe(s, handle);
        Fix_ReleaseSession(s);
        Close(c);
        m_front->Stop();
        m_front.reset();
        m_options = quotefront::FrontOptions();
        ASSERT_TRUE(Fix_SetSslInfo("", "", "", "", 0));
    }
}

}  // namespace
