// The flat Fix_ call interface over the client globals, connections and
// sessions. No operation throws: every entry point catches what the layers
// below might throw and gives its neutral result.
#include "fixapi.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>

#include "fix_conn.h"
#include "fix_session.h"
#include "gdata.h"
#include "qzcom/crypto/encode_text.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/qz_log.h"

using fixapi::CFixConn;
using fixapi::CFixSession;
using fixapi::GData;

namespace {

constexpr const char* kDefaultCertFile = "../cert/fixapi.pfx";
constexpr const char* kDefaultCertPassword = "kelvaron";

// Handles are the session object's address cast back and forth, and nothing checks that a handle
// came from Fix_AllocateSession, so every entry point tests only for null.
CFixSession* ToSess(HANDLE_SESSION h) { return reinterpret_cast<CFixSession*>(h); }
HANDLE_SESSION ToSessHandle(CFixSession* s) { return reinterpret_cast<HANDLE_SESSION>(s); }

// Null becomes the empty string, so every option, path and text setter treats a missing argument
// like "".
std::string Text(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

// Exact, case-sensitive match: "on" switches on, while "ON", "1" or "yes" switch off.
bool IsOn(const std::string& v) { return v == "on"; }
// Base-10 prefix parse: "12x" gives 12, while "abc" or "" gives 0.
int ToInt(const std::string& v) { return static_cast<int>(std::strtol(v.c_str(), nullptr, 10)); }

// The text output convention shared by the getters.
char* OutputText(const std::string& text, char* buffer, int* size) {
    // Without a size pointer nothing is reported or written, and the buffer comes back as given.
    if (size == nullptr) return buffer;
    const int len = static_cast<int>(text.size());
    // Size query: the text "abc" reports 4, which leaves room for the terminating zero.
    if (buffer == nullptr) {
        *size = len + 1;
        return buffer;
    }
    // Too small: with the text "abc" and *size 2, the buffer becomes "" when it has any room, and
    // *size 4 tells the caller what to allocate. *size equal to the length does not count as too
    // small.
    if (*size < len) {
        if (*size > 0) buffer[0] = '\0';
        *size = len + 1;
        return buffer;
    }
    // From here *size >= len. The text "abc" with *size 8 gives "abc" plus a zero and *size 3.
    // With *size exactly 3 the three bytes fill the buffer, no zero is written and *size becomes
    // -1.
    std::memcpy(buffer, text.data(), static_cast<size_t>(len));
    if (*size > len) {
        buffer[len] = '\0';
        *size = len;
    } else {
        *size = -1;
    }
    return buffer;
}

// Only an existing regular file counts, so a directory or a missing path at the default
// certificate location makes Fix_Connect fall through to no certificate.
bool FileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool Fix_Initialize() {
    // Only the call that creates the globals returns the start-up result. Every call, including
    // later ones that return false, adds a user that Fix_Uninitialize must take back.
    try {
        return GData::Acquire();
    } catch (...) {
        return false;
    }
}

bool Fix_Uninitialize() {
    // Any exception from shutting down is swallowed so the call stays non-throwing, and the result
    // is true regardless.
    try {
        GData::Release();
    } catch (...) {
    }
    return true;
}

void Fix_SetOption(const char* name, const char* value) {
    GData* g = GData::Get();
    // Before Fix_Initialize or after the last Fix_Uninitialize the option is dropped, with no
    // error text to report it.
    if (g == nullptr) return;
    const std::string n = Text(name);
    const std::string v = Text(value);
    if (n == "fixapi-sync") {
        g->sync_mode = IsOn(v);
    } else if (n == "fixapi-nozip") {
        g->no_zip = IsOn(v);
    } else if (n == "fixapi-nocrypt") {
        g->no_crypt = IsOn(v);
    } else if (n == "fixapi-nocheck") {
        g->no_check = IsOn(v);
    } else if (n == "checklan") {
        // Unlike the switches, checklan takes a number: "1" turns it on, while "on" parses to 0
        // and turns it off.
        g->check_lan = ToInt(v) > 0;
    } else if (n == "checklan-timeout") {
        const int t = ToInt(v);
        // Clamped at 5: "3", "-1" and "abc" all store 5, while "30" stores 30.
        g->check_lan_timeout = t < 5 ? 5 : t;
    } else if (n == "fixapi-nokeepalive") {
        g->no_keepalive = IsOn(v);
    } else if (n == "fixapi-bindcpu") {
        g->recv_cpu = ToInt(v);
    } else if (n == "fixapi-checker-bindcpu") {
        g->checker_cpu = ToInt(v);
    }
}

bool Fix_SetLogPath(const char* dir) {
    GData* g = GData::Get();
    if (g == nullptr) return false;
    // An empty or null directory is still passed to the comm log, but no base library log file is
    // added.
    const std::string d = Text(dir);
    g->comm_log.SetDir(d);
    // The base library's log lives in a subdirectory of the log directory.
    if (!d.empty()) {
        // Avoids a doubled separator: "logs" and "logs/" both give "logs/fixapi".
        const bool slash = d.back() == '/' || d.back() == '\\';
        qzbaselib::QzLog::AddLogFile("fixapi", "fixapi.xml", d + (slash ? "" : "/") + "fixapi");
    }
    return true;
}

bool Fix_SetLogLevel(int level) {
    GData* g = GData::Get();
    if (g == nullptr) return false;
    // Setting a level also switches writing on, so a later Fix_SetWriteLog(false) is needed to
    // silence it.
    g->comm_log.SetOn(true);
    g->comm_log.SetLevel(level);
    return true;
}

bool Fix_SetWriteLog(bool on) {
    GData* g = GData::Get();
    if (g == nullptr) return false;
    g->comm_log.SetOn(on);
    return true;
}

bool Fix_SetAppInfo(const char* name, const char* version) {
    GData* g = GData::Get();
    if (g == nullptr) return false;
    std::string app = Text(name);
    // Everything from the first dot on is cut before the reserved-name check, so "trader.exe" is
    // checked and stored as "trader".
    const size_t dot = app.find('.');
    if (dot != std::string::npos) app.resize(dot);
    if (qzbaselib::GDataBase::IsReservedAppName(app)) {
        // The refusal is reported only through the calling thread's error text, read with
        // Fix_GetLastError.
        g->SetThreadErrorText("failed to set app info, app name inuse");
        return false;
    }
    g->SetAppInfo(app, Text(version));
    return true;
}

bool Fix_SetSslInfo(const char* cert_file, const char* cert_password, const char* ca_file,
                    const char* ssl_protocol, int verify) {
    GData* g = GData::Get();
    if (g == nullptr) return false;
    // A null argument keeps the current value, so one field can be changed at a time. The verify
    // flag is always overwritten, and any non-zero value stores 1.
    if (cert_file != nullptr) g->cert_file = cert_file;
    if (cert_password != nullptr) g->cert_password = cert_password;
    if (ca_file != nullptr) g->ca_file = ca_file;
    if (ssl_protocol != nullptr) g->ssl_protocol = ssl_protocol;
    g->verify_server = verify != 0 ? 1 : 0;
    return true;
}

bool Fix_SetDefaultInfo(const char* op, const char* channel, const char* branch,
                        const char* dest_branch) {
    GData* g = GData::Get();
    if (g == nullptr) return false;
    // Each text passes through CleanHeadText, so "a|b" is stored as "a&b". Null leaves the current
    // default in place.
    if (op != nullptr) g->def_operator = GData::CleanHeadText(op);
    if (channel != nullptr) g->def_channel = GData::CleanHeadText(channel);
    if (branch != nullptr) g->def_branch = GData::CleanHeadText(branch);
    if (dest_branch != nullptr) g->def_dest_branch = GData::CleanHeadText(dest_branch);
    return true;
}

bool Fix_SetReplyCallback(HANDLE_SESSION sess, FixReplyCallback callback) {
    GData* g = GData::Get();
    if (g == nullptr) return false;
    if (sess == nullptr) {
        // Kept atomic because receive threads read it for unmatched answers while any thread may
        // replace it.
        g->default_reply.store(callback);
    } else {
        ToSess(sess)->SetReplyCallback(callback);
    }
    return true;
}

char* Fix_GetLastError(char* buffer, int* size) {
    GData* g = GData::Get();
    // Without globals the empty text goes through the same convention, so a size query reports 1.
    return OutputText(g != nullptr ? g->GetThreadErrorText() : std::string(), buffer, size);
}

HANDLE_CONN Fix_Connect(const char* address, const char* user, const char* password,
                        int /*timeout*/) {
    GData* g = GData::Get();
    if (g == nullptr) return nullptr;
    // Checked before any object exists, so nothing needs cleaning up on this path.
    if (address == nullptr || user == nullptr || password == nullptr) {
        g->SetThreadErrorText("failed to connect, param can not be null");
        return nullptr;
    }
    std::string addr = address;
    // Commas become '@', so "HOST,PORT/TCP" reaches the connection as "HOST@PORT/TCP".
    for (char& c : addr) {
        if (c == ',') c = '@';
    }
    CFixConn* conn = nullptr;
    try {
        conn = new CFixConn();
        conn->SetRecvCpu(g->recv_cpu);
        conn->SetSyncMode(g->sync_mode != 0);
        // Certificate choice: an explicitly set file first, else the default file when it exists
        // on disk, else no certificate. The CA file, protocol and verify flag are passed in every
        // case.
        if (!g->cert_file.empty()) {
            conn->SetSslSettings(g->ssl_protocol, g->cert_file, g->cert_password, g->ca_file,
                                 g->verify_server != 0);
        } else if (FileExists(kDefaultCertFile)) {
            conn->SetSslSettings(g->ssl_protocol, kDefaultCertFile, kDefaultCertPassword,
                                 g->ca_file, g->verify_server != 0);
        } else {
            conn->SetSslSettings(g->ssl_protocol, "", "", g->ca_file, g->verify_server != 0);
        }
        // Only a connected object is listed in the globals and handed out, and its pointer becomes
        // the handle.
        if (conn->Connect(addr, user, password)) {
            g->AddConnection(conn);
            return fixapi::ToHandle(conn);
        }
        // The connection's own failure reason becomes the thread's error text before the object is
        // destroyed below.
        g->SetThreadErrorText(conn->GetLastError());
    } catch (const std::exception& e) {
        g->SetThreadErrorText(e.what());
    } catch (...) {
        g->SetThreadErrorText("failed to connect, unexpected error");
    }
    // Reached on every failure path, including when new threw and conn is still null.
    CFixConn::Destroy(conn);
    return nullptr;
}

bool Fix_SetConnEvent(HANDLE_CONN conn, FixConnEventCallback callback, void* user) {
    // Needs no globals: the callback and user pointer go straight to the connection.
    if (conn == nullptr) return false;
    fixapi::ToConn(conn)->SetConnEvent(callback, user);
    return true;
}

bool Fix_Close(HANDLE_CONN conn) {
    GData* g = GData::Get();
    if (g == nullptr || conn == nullptr) return false;
    CFixConn* c = fixapi::ToConn(conn);
    // Unlisted first, so Exit and later ForEachConnection passes no longer reach it. The destroy
    // runs whether or not the connection was listed.
    g->RemoveConnection(c);
    try {
        // Legal from any thread, callbacks of this connection included: the
        // object goes once its receive loop and every Run on it have ended.
        CFixConn::Destroy(c);
    } catch (...) {
        return false;
    }
    return true;
}

HANDLE_SESSION Fix_AllocateSession(HANDLE_CONN conn) {
    if (conn == nullptr) return nullptr;
    // The application's reference, given back by Fix_ReleaseSession.
    return ToSessHandle(fixapi::ToConn(conn)->AllocateSession().release());
}

bool Fix_ReleaseSession(HANDLE_SESSION sess) {
    if (sess == nullptr) return false;
    ToSess(sess)->Release();
    return true;
}

bool Fix_CreateReq(HANDLE_SESSION sess, const char* func) {
    if (sess == nullptr || func == nullptr) return false;
    // The function code is copied into a string, so the caller's text need not outlive the call.
    return ToSess(sess)->CreateReq(std::string(func));
}

bool Fix_SetItem(HANDLE_SESSION sess, int tag, const char* value) {
    if (sess == nullptr) return false;
    return ToSess(sess)->SetItem(tag, value);
}

bool Fix_SetLong(HANDLE_SESSION sess, int tag, int value) {
    if (sess == nullptr) return false;
    return ToSess(sess)->SetLong(tag, value);
}

bool Fix_Run(HANDLE_SESSION sess) {
    if (sess == nullptr) return false;
    CFixSession* s = ToSess(sess);
    try {
        // Decided before Run, which changes these flags. A session already sent and no longer
        // waiting is stepping through rows; in every other state Run sends or waits.
        const bool stepping = s->IsSent() && !s->IsWaiting();
        const bool ok = s->Run();
        // Stepping reports whether a next row exists; a send or wait reports
        // the complete flag.
        return stepping ? ok : s->IsComplete();
    } catch (...) {
        return false;
    }
}

bool Fix_AsyncRun(HANDLE_SESSION sess) {
    if (sess == nullptr) return false;
    try {
        return ToSess(sess)->AsyncRun();
    } catch (...) {
        return false;
    }
}

int64_t Fix_GetCode(HANDLE_SESSION sess) {
    // Getters answer 0, or leave the buffer as given, for a null session, so the caller cannot
    // tell that case from a real 0 or empty text.
    if (sess == nullptr) return 0;
    return ToSess(sess)->GetCode();
}

char* Fix_GetErrMsg(HANDLE_SESSION sess, char* buffer, int* size) {
    if (sess == nullptr) return buffer;
    return OutputText(ToSess(sess)->GetErrMsg(), buffer, size);
}

int64_t Fix_GetCount(HANDLE_SESSION sess) {
    if (sess == nullptr) return 0;
    return ToSess(sess)->GetCount();
}

char* Fix_GetItem(HANDLE_SESSION sess, int tag, char* buffer, int* size, int row) {
    if (sess == nullptr) return buffer;
    return OutputText(ToSess(sess)->GetItem(tag, row), buffer, size);
}

int64_t Fix_GetLong(HANDLE_SESSION sess, int tag, int row) {
    if (sess == nullptr) return 0;
    return ToSess(sess)->GetLong(tag, row);
}

bool Fix_GetItemBuf(HANDLE_SESSION sess, char* buffer, int* size, int row) {
    if (sess == nullptr || size == nullptr) return false;
    CFixSession* s = ToSess(sess);
    if (buffer == nullptr) {
        *size = static_cast<int>(s->GetItemBufLength(row));
        return true;
    }
    // One look at the row: the data is copied only when it fits.
    const int64_t raw_len = s->CopyItemBuf(row, buffer, *size);
    // Gives false when the row has no raw data (a length of 0 or less, passed back as the size)
    // and when the buffer is too small. In the second case *size tells the length needed: a
    // 300-byte row with *size 256 gives false and 300.
    if (raw_len <= 0 || *size < raw_len) {
        *size = static_cast<int>(raw_len);
        return false;
    }
    *size = static_cast<int>(raw_len);
    return true;
}

bool Fix_PeekItemBuf(HANDLE_SESSION sess, const char** data, int* size, int row) {
    // Outputs are cleared first, so every failure leaves null and 0 behind.
    if (data != nullptr) *data = nullptr;
    if (size != nullptr) *size = 0;
    if (sess == nullptr || data == nullptr || size == nullptr) return false;
    int64_t length = 0;
    const char* raw = ToSess(sess)->PeekItemBuf(row, length);
    // A length above INT32_MAX could not be reported through the int size, so such a row also
    // fails.
    if (raw == nullptr || length <= 0 || length > INT32_MAX) return false;
    *data = raw;
    *size = static_cast<int>(length);
    return true;
}

bool Fix_SetSessData(HANDLE_SESSION sess, void* data) {
    if (sess == nullptr) return false;
    ToSess(sess)->SetUserData(data);
    return true;
}

void* Fix_GetSessData(HANDLE_SESSION sess) {
    if (sess == nullptr) return nullptr;
    return ToSess(sess)->GetUserData();
}

bool Fix_SetSessText(HANDLE_SESSION sess, const char* text) {
    if (sess == nullptr) return false;
    // Null stores the empty text.
    ToSess(sess)->SetUserText(Text(text));
    return true;
}

bool Fix_GetSessText(HANDLE_SESSION sess, char* buffer, int* size) {
    // Without a size pointer nothing can be reported, so the call fails outright; a null session
    // reports size 0.
    if (size == nullptr) return false;
    if (sess == nullptr) {
        *size = 0;
        return false;
    }
    const std::string& text = ToSess(sess)->GetUserText();
    const int len = static_cast<int>(text.size());
    // Size query: the length plus one, as in OutputText.
    if (buffer == nullptr) {
        *size = len + 1;
        return true;
    }
    // Unlike OutputText, the buffer is left untouched when it is too small, and a fit reports the
    // length, never -1.
    if (*size < len) {
        *size = len + 1;
        return false;
    }
    // The whole buffer is zeroed first, so any room beyond the text holds zeros. When *size equals
    // the length, the text fills the buffer with no zero after it.
    std::memset(buffer, 0, static_cast<size_t>(*size));
    std::memcpy(buffer, text.data(), static_cast<size_t>(len));
    *size = len;
    return true;
}

bool Fix_Subscribe(HANDLE_SESSION sess, int64_t* handle, FixPushCallback callback, void* user) {
    // Process-wide and shared by all sessions and connections. It is incremented before the
    // attempt, so a failed subscribe still uses up a number: the first call gets 1, and after a
    // failed second call the third gets 3.
    static std::atomic<int64_t> s_subs_handle{0};
    if (sess == nullptr) return false;
    const int64_t h = ++s_subs_handle;
    bool ok = false;
    try {
        ok = ToSess(sess)->Subscribe(h, callback, user, false);
    } catch (...) {
        ok = false;
    }
    // The handle is written only through a non-null pointer, and 0 on failure, so a caller can
    // subscribe without keeping the handle.
    if (handle != nullptr) *handle = ok ? h : 0;
    return ok;
}

bool Fix_Unsubscribe(HANDLE_SESSION sess, int64_t handle) {
    if (sess == nullptr) return false;
    try {
        return ToSess(sess)->Unsubscribe(handle);
    } catch (...) {
        return false;
    }
}

int Fix_GetPubType(HANDLE_SESSION sess) {
    if (sess == nullptr) return 0;
    return ToSess(sess)->GetPubType();
}

char* Fix_Encode(const char* key, char* buffer, int* size, int length) {
    GData* g = GData::Get();
    // Without globals there is no error text to set; *size is zeroed when given.
    if (g == nullptr) {
        if (size != nullptr) *size = 0;
        return buffer;
    }
    if (key == nullptr || buffer == nullptr || size == nullptr) {
        if (size != nullptr) *size = 0;
        g->SetThreadErrorText("failed to uni encode, param is null");
        return buffer;
    }
    // A length of 0 or below reads up to the terminating zero, so buffer "abc" with length 0
    // encodes three bytes.
    const size_t n = length > 0 ? static_cast<size_t>(length) : std::strlen(buffer);
    std::string encoded;
    try {
        // The input is copied out before encoding because the result is written back into the same
        // buffer.
        encoded = qzbaselib::EncodeText(key, std::string(buffer, n));
    } catch (...) {
        *size = 0;
        return buffer;
    }
    const int len = static_cast<int>(encoded.size());
    // The result is written only when there is room for the terminator. A 10-character result
    // needs *size 11 or more; with *size 10 the buffer becomes "" and *size becomes 10, telling
    // the caller the result length.
    if (len < *size) {
        std::memcpy(buffer, encoded.c_str(), encoded.size() + 1);
    } else if (*size > 0) {
        buffer[0] = '\0';
    }
    *size = len;
    return buffer;
}
