// Client globals, the call interface's argument checks and output
// conventions, and the comm log.
#include <unistd.h>

#include <regex>

#include "fix_test_util.h"
#include "fixapi/fix_conn.h"
#include "fixapi/fix_session.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/time_text.h"

namespace {

using fixapi::GData;
using fixtest::GlobalsTest;

// Checks the use count of the globals. The first Fix_Initialize creates them and returns true; a
// second call returns false and keeps the same object. Only the Uninitialize that matches the
// first Initialize destroys them, so the pointer must still equal first after one Uninitialize.
TEST(FixGlobalsLifetime, SecondInitializeCountsAndLastUninitializeDestroys) {
    ASSERT_EQ(GData::Get(), nullptr);
    EXPECT_TRUE(Fix_Initialize());
    GData* first = GData::Get();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(Fix_Initialize());  // only counts
    EXPECT_EQ(GData::Get(), first);
    EXPECT_TRUE(Fix_Uninitialize());
    EXPECT_EQ(GData::Get(), first);  // one user left
    EXPECT_TRUE(Fix_Uninitialize());
    EXPECT_EQ(GData::Get(), nullptr);
    // A stray extra call does nothing, and the next first call starts again.
    EXPECT_TRUE(Fix_Uninitialize());
    EXPECT_TRUE(Fix_Initialize());
    EXPECT_NE(GData::Get(), nullptr);
    EXPECT_TRUE(Fix_Uninitialize());
    EXPECT_EQ(GData::Get(), nullptr);
}

// No fixture here, so no globals exist. Each checked call must fail rather than create them on
// demand.
TEST(FixGlobalsLifetime, CheckedCallsFailWithoutGlobals) {
    ASSERT_EQ(GData::Get(), nullptr);
    EXPECT_FALSE(Fix_SetLogPath("/tmp"));
    EXPECT_FALSE(Fix_SetLogLevel(1));
    EXPECT_FALSE(Fix_SetAppInfo("demo", "1.0"));
    EXPECT_FALSE(Fix_SetDefaultInfo("a", "b", "c", "d"));
    EXPECT_EQ(Fix_Connect("127.0.0.1@1/TCP", "u", "p", 0), nullptr);
    char buf[8] = "abc";
    int size = 8;
    // size starts at 8, so reading 0 afterwards shows the call wrote a zero length instead of
    // leaving the caller's value in place.
    Fix_Encode("k", buf, &size, 0);
    EXPECT_EQ(size, 0);
}

TEST_F(GlobalsTest, StartUpCollectsTheTerminalTexts) {
    // The login list carries them; the placeholder stays only when nothing
    // could be collected.
    EXPECT_NE(GData::Get()->terminal_info, "fixapi_unknow");
    EXPECT_NE(GData::Get()->module_info, "fixapi_unknow");
}

// The option rules no connection test shows: the liveness timeout's
// minimum, "checklan" as a number, and switches without a test of their
// own. (Keep-alive, the receive thread's processor, the synchronous mode,
// "nocrypt", "nocheck" and the exact "on" are shown on connections.)
TEST_F(GlobalsTest, OptionValueRules) {
    GData* g = GData::Get();
    struct Case {
        const char* name;
        const char* value;
        int (*field)(const GData&);
        int expected;
    };
    // The cases run in order on the same globals. The "3" timeout is raised to the minimum of 5
    // while "30" is kept. The "2" for checklan reads back as 1. A null value for fixapi-nozip
    // clears the switch that the case before had set.
    const Case cases[] = {
        {"checklan-timeout", "3", [](const GData& d) { return d.check_lan_timeout.load(); }, 5},
        {"checklan-timeout", "30", [](const GData& d) { return d.check_lan_timeout.load(); }, 30},
        {"checklan", "0", [](const GData& d) { return int{d.check_lan.load()}; }, 0},
        {"checklan", "2", [](const GData& d) { return int{d.check_lan.load()}; }, 1},
        {"fixapi-nozip", "on", [](const GData& d) { return int{d.no_zip.load()}; }, 1},
        {"fixapi-nozip", nullptr, [](const GData& d) { return int{d.no_zip.load()}; }, 0},
        {"fixapi-checker-bindcpu", "1", [](const GData& d) { return d.checker_cpu.load(); }, 1},
    };
    for (const Case& c : cases) {
        // Each option is set and its field is then read back through the case's lambda. The
        // failure message names the option and its value, with "null" for a missing value.
        Fix_SetOption(c.name, c.value);
        EXPECT_EQ(c.field(*g), c.expected) << c.name << "=" << (c.value ? c.value : "null");
    }
    Fix_SetOption(nullptr, "on");  // ignored, no crash
}

TEST_F(GlobalsTest, AppInfoKeepsFirstPartAndRefusesReservedNames) {
    GData* g = GData::Get();
    // Only the part of the name before the dot is kept ("demo.app" gives "demo"), while the
    // version is kept whole.
    EXPECT_TRUE(Fix_SetAppInfo("demo.app", "2.1"));
    EXPECT_EQ(g->AppName(), "demo");
    EXPECT_EQ(g->AppVersion(), "2.1");
    // A refused name leaves the earlier name in place and sets the calling thread's error text.
    EXPECT_FALSE(Fix_SetAppInfo("tarvo.x", "1"));
    EXPECT_EQ(g->AppName(), "demo");
    EXPECT_EQ(g->GetThreadErrorText(), "failed to set app info, app name inuse");
}

TEST_F(GlobalsTest, DefaultInfoIsCleanedIntoEveryHead) {
    // Each text is cleaned before it goes into the head. A '|' inside a value becomes '&' and the
    // control bytes become spaces, so "op|1" gives "op&1" and "ch\x01" gives "ch ". The null
    // argument adds no text of its own.
    EXPECT_TRUE(Fix_SetDefaultInfo("op|1", "ch\x01", nullptr, "d\x02"));
    fixapi::CFixConn conn;
    fixapi::SessRef s = conn.AllocateSession();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->CreateReq("QE0054"));
    // The head as the request carries it.
    qzbaselib::CIOBuffer* b = s->RequestPacket().GetBuffer();
    ASSERT_NE(b, nullptr);
    const std::string bytes(b->GetData(), b->GetUsed());
    // The head of a created request must carry the cleaned fields, found as one run of text in the
    // request's wire bytes.
    EXPECT_NE(bytes.find("5|op&1|ch |||d |0|0|"), std::string::npos);
}

TEST_F(GlobalsTest, ThreadErrorTextsOfBadArguments) {
    // A null password makes Fix_Connect fail at once. The reason is then read back with
    // Fix_GetLastError.
    EXPECT_EQ(Fix_Connect("127.0.0.1@1/TCP", "user", nullptr, 5), nullptr);
    char text[64];
    int size = sizeof text;
    Fix_GetLastError(text, &size);
    EXPECT_STREQ(text, "failed to connect, param can not be null");

    size = 10;
    // A null key fails too: the length is set to 0, and Fix_GetLastError returns the text it
    // wrote, so its result can be compared directly.
    Fix_Encode(nullptr, text, &size, 0);
    EXPECT_EQ(size, 0);
    size = sizeof text;
    EXPECT_STREQ(Fix_GetLastError(text, &size), "failed to uni encode, param is null");

    // Each thread keeps its own text.
    std::string other;
    // A new thread has set no error yet, so it reads an empty text even though this thread's text
    // is set.
    std::thread t([&] {
        char b[64];
        int n = sizeof b;
        other = Fix_GetLastError(b, &n);
    });
    t.join();
    EXPECT_EQ(other, "");
}

TEST_F(GlobalsTest, EncodeWritesOnlyWhenTheResultFits) {
    char buf[256] = "123456";
    int size = sizeof buf;
    // The encoded result of "1001" is longer than the 6 old characters. It replaces the buffer's
    // text, and size becomes its length without the terminating zero.
    Fix_Encode("1001", buf, &size, 0);
    EXPECT_GT(size, 6);
    EXPECT_EQ(static_cast<int>(std::strlen(buf)), size);
    EXPECT_STRNE(buf, "123456");

    char small[8] = "123456";
    int small_size = sizeof small;
    // The 8-byte buffer cannot hold the result that the larger buffer received. The call still
    // reports the full encoded length, and the buffer is left holding an empty string.
    Fix_Encode("1001", small, &small_size, 0);
    EXPECT_EQ(small_size, size);  // the encoded length is reported
    EXPECT_STREQ(small, "");
}

TEST_F(GlobalsTest, TextOutputConvention) {
    fixapi::CFixConn conn;
    HANDLE_SESSION sess = reinterpret_cast<HANDLE_SESSION>(conn.AllocateSession().release());
    const std::string text = "init state, no req";  // 18 characters
    struct Case {
        bool with_buffer;
        int size_in;
        int size_out;
        const char* content;
    };
    // The cases are for the 18-character text. With no buffer, or a buffer too small, size becomes
    // 19 (text plus terminating zero) and at most the first byte is cleared. With exactly 18 the
    // text is written without a zero and -1 comes back. From 19 upward, the text and its zero are
    // written and 18 comes back.
    const Case cases[] = {
        {false, 0, 19, nullptr},
        {true, 5, 19, ""},
        {true, 0, 19, nullptr},  // nothing may be written into a zero-size buffer
        {true, 18, -1, nullptr},
        {true, 19, 18, "init state, no req"},
        {true, 40, 18, "init state, no req"},
    };
    for (const Case& c : cases) {
        char buf[48];
        // The 'x' fill shows which bytes a call wrote and which it left alone.
        std::memset(buf, 'x', sizeof buf);
        int size = c.size_in;
        Fix_GetErrMsg(sess, c.with_buffer ? buf : nullptr, &size);
        EXPECT_EQ(size, c.size_out) << "size in " << c.size_in;
        if (c.content != nullptr) {
            EXPECT_STREQ(buf, c.content) << "size in " << c.size_in;
        }
        if (c.with_buffer && c.size_in == 0) {
            EXPECT_EQ(buf[0], 'x');
        }
        if (c.size_in == 18) {
            EXPECT_EQ(std::string(buf, 18), text);
            EXPECT_EQ(buf[18], 'x');  // no terminating zero written
        }
    }
    // A session with no request reports code 1 together with the init text.
    EXPECT_EQ(Fix_GetCode(sess), 1);
    Fix_ReleaseSession(sess);
}

TEST_F(GlobalsTest, SessionTextAndDataAndNullHandles) {
    fixapi::CFixConn conn;
    HANDLE_SESSION sess = reinterpret_cast<HANDLE_SESSION>(conn.AllocateSession().release());
    ASSERT_TRUE(Fix_SetSessText(sess, "abcd"));
    char buf[8];
    int size = 0;
    // The SessText calls report length plus zero (5 for "abcd") when no buffer is given or when
    // the buffer is too small (3). A buffer of exactly 4 gets the four characters with no zero. A
    // buffer of 8 gets a terminated string.
    EXPECT_TRUE(Fix_GetSessText(sess, nullptr, &size));
    EXPECT_EQ(size, 5);
    size = 3;
    EXPECT_FALSE(Fix_GetSessText(sess, buf, &size));
    EXPECT_EQ(size, 5);
    std::memset(buf, 'x', sizeof buf);
    size = 4;
    EXPECT_TRUE(Fix_GetSessText(sess, buf, &size));
    EXPECT_EQ(size, 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(buf[4], 'x');
    size = 8;
    EXPECT_TRUE(Fix_GetSessText(sess, buf, &size));
    EXPECT_STREQ(buf, "abcd");

    int marker = 0;
    // The session stores the pointer as given and hands back the same address.
    EXPECT_TRUE(Fix_SetSessData(sess, &marker));
    EXPECT_EQ(Fix_GetSessData(sess), &marker);

    // A row without raw data.
    size = 16;
    // The fresh session has no row holding raw data, so the call fails and reports length 0.
    EXPECT_FALSE(Fix_GetItemBuf(sess, buf, &size, 0));
    EXPECT_EQ(size, 0);

    // Null handles give neutral results.
    size = 7;
    // With a null handle the length is still set to 0, so a caller never reads a stale size.
    EXPECT_FALSE(Fix_GetSessText(nullptr, buf, &size));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(Fix_GetCode(nullptr), 0);
    EXPECT_EQ(Fix_GetCount(nullptr), 0);
    EXPECT_EQ(Fix_GetLong(nullptr, 1, 0), 0);
    EXPECT_FALSE(Fix_Run(nullptr));
    EXPECT_FALSE(Fix_AsyncRun(nullptr));
    EXPECT_FALSE(Fix_CreateReq(sess, nullptr));
    EXPECT_FALSE(Fix_SetConnEvent(nullptr, nullptr, nullptr));
    EXPECT_FALSE(Fix_Close(nullptr));
    EXPECT_EQ(Fix_AllocateSession(nullptr), nullptr);
    Fix_ReleaseSession(sess);
}

TEST_F(GlobalsTest, PacketBuffersHoldTheirPacketWhateverItsSize) {
    // Sizes around the steps of the pools; the whole buffer is written, so
    // a buffer too small shows under the address checker.
    for (uint64_t size : {1u, 29u, 1024u, 1025u, 3000u, 15360u, 15361u, 16384u, 20000u}) {
        qzbaselib::CIOBuffer* b = GData::Get()->GetPacketBuffer(size);
        ASSERT_NE(b, nullptr) << size;
        EXPECT_GE(b->GetCapacity(), size);
        std::memset(b->GetData(), 'x', size);
        b->Release();
    }
}

TEST(FixCommLog, LineFormat) {
    const int marker = 0;
    // A line is the type's tag, the time, then PackId, ThrId and the object address written as a
    // decimal number, and last the message.
    const std::string line = fixapi::CCommLog::FormatLine(
        fixapi::kCommInfo, "09:08:07.006", 42, 777, &marker, "connect to server, socket:x");
    EXPECT_EQ(line, "[INFO] 09:08:07.006 PackId=42, ThrId=777, Ptr=" +
                        std::to_string(reinterpret_cast<uintptr_t>(&marker)) +
                        " connect to server, socket:x");
    const struct {
        int type;
        const char* tag;
    } tags[] = {{fixapi::kCommError, "[ERROR] "},
                {fixapi::kCommInfo, "[INFO] "},
                {fixapi::kCommComm, "[COMM] "},
                {fixapi::kCommDebug, "[DEBUG] "},
                {7, "[LOG] "}};
    // rfind with position 0 tests only for a prefix. Type 7 has no tag of its own and falls back
    // to "[LOG] ".
    for (const auto& t : tags) {
        EXPECT_EQ(fixapi::CCommLog::FormatLine(t.type, "t", 0, 0, nullptr, "m").rfind(t.tag, 0), 0u)
            << t.type;
    }
}

TEST_F(GlobalsTest, CommLogFileNameLevelsAndFlush) {
    GData* g = GData::Get();
    const int object = 0;
    // At the starting level only error and info lines are written, shown by true. Comm and debug
    // lines are refused with false and reach no file.
    EXPECT_TRUE(g->CommLog(fixapi::kCommError, 1, &object, "an error line"));
    EXPECT_TRUE(g->CommLog(fixapi::kCommInfo, 2, &object, "an info line"));
    EXPECT_FALSE(g->CommLog(fixapi::kCommComm, 3, &object, "a comm line"));
    EXPECT_FALSE(g->CommLog(fixapi::kCommDebug, 4, &object, "a debug line"));

    // The file name joins today's date as a number with the process id, inside the directory set
    // by Fix_SetLogPath.
    const std::string name = "fixapi_comm_" + std::to_string(qzbaselib::DateInt(0)) + "_" +
                             std::to_string(getpid()) + ".txt";
    EXPECT_EQ(g->comm_log.GetPath(), m_log_dir + "/" + name);
    // Error and info lines are flushed at once: readable without closing.
    std::string text = CommLogText();
    const std::regex line_re(
        R"(\[ERROR\] \d\d:\d\d:\d\d\.\d{3} PackId=1, ThrId=\d+, Ptr=\d+ an error line\n)");
    EXPECT_TRUE(std::regex_search(text, line_re)) << text;
    EXPECT_NE(text.find("PackId=2, "), std::string::npos);
    EXPECT_EQ(text.find("a comm line"), std::string::npos);

    // Level 2 lets comm and debug lines through. Close puts them in the file, and the path stays
    // known afterwards, so CommLogText can still find it.
    ASSERT_TRUE(Fix_SetLogLevel(2));
    EXPECT_TRUE(g->CommLog(fixapi::kCommComm, 3, &object, "a comm line"));
    EXPECT_TRUE(g->CommLog(fixapi::kCommDebug, 4, &object, "a debug line"));
    g->comm_log.Close();
    text = CommLogText();
    EXPECT_NE(text.find("[COMM] "), std::string::npos);
    EXPECT_NE(text.find("[DEBUG] "), std::string::npos);
}

TEST_F(GlobalsTest, CommLogSwitchedOffCreatesNoFile) {
    // With writing switched off, a call returns false and the log's file is never created, so the
    // directory stays empty.
    ASSERT_TRUE(Fix_SetWriteLog(false));
    EXPECT_FALSE(GData::Get()->CommLog(fixapi::kCommError, 0, nullptr, "x"));
    EXPECT_TRUE(fixtest::ListDir(m_log_dir).empty());
    // Negative levels become 0 and switch the log back on.
    ASSERT_TRUE(Fix_SetLogLevel(-3));
    EXPECT_EQ(GData::Get()->comm_log.GetLevel(), 0);
    EXPECT_TRUE(GData::Get()->CommLog(fixapi::kCommInfo, 0, nullptr, "x"));
    EXPECT_EQ(fixtest::ListDir(m_log_dir).size(), 1u);
}

TEST_F(GlobalsTest, CommLogRetriesAFailedOpenAfterANewLogPath) {
    fixapi::GData* g = fixapi::GData::Get();
    // The path is accepted even though its directory does not exist. Only the first write fails,
    // and its entry is lost rather than kept for later.
    ASSERT_TRUE(Fix_SetLogPath((m_log_dir + "/missing/dir").c_str()));
    EXPECT_FALSE(g->CommLog(fixapi::kCommError, 0, nullptr, "first entry"));
    ASSERT_TRUE(Fix_SetLogPath(m_log_dir.c_str()));
    // After a usable path is set, the next write opens the file again instead of keeping the
    // earlier failure.
    EXPECT_TRUE(g->CommLog(fixapi::kCommError, 0, nullptr, "second entry"));
    const std::string text = CommLogText();
    EXPECT_NE(text.find("second entry"), std::string::npos);
    EXPECT_EQ(text.find("first entry"), std::string::npos);
}

}  // namespace
