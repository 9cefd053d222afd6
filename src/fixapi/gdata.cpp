/*
 * Keeps one counted instance of the client globals. Acquire creates and starts it for the first
 * user under a lifetime lock, Release tears it down when the last user leaves, and Get reads the
 * published pointer without locking. Init brings up OpenSSL, the base runtime, the buffer and
 * object pools and the watchdog. Exit undoes this in an order where the watchdog stops before the
 * listed connections are destroyed, and the pools go before the runtime that owns their buffers.
 * The connection list, per-thread error texts and application identity each sit behind their own
 * mutex, and packet buffers come from sixteen size classes or one large allocator.
 */
#include "gdata.h"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "fix_ans_item.h"
#include "fix_checker.h"
#include "fix_conn.h"
#include "fix_session.h"
#include "qzcom/packet/gdata_base.h"
#include "qzcom/runtime/qz_log.h"
#include "qzcom/runtime/terminal_info.h"

namespace fixapi {

using qzbaselib::CIOBuffer;
using qzbaselib::GDataBase;

// Published with release ordering after construction and read with acquire in Get, so a thread
// seeing the pointer also sees the constructed fields. s_life_lock keeps Acquire and Release from
// interleaving.
std::atomic<GData*> GData::s_instance{nullptr};
std::atomic<int64_t> GData::s_users{0};
std::mutex GData::s_life_lock;

namespace {
// Keyed by the kernel thread id, so each OS thread has its own last-error entry in m_errors.
uint64_t ThreadKey() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

// A positive decimal number from the environment; 0 when unset or not one.
int64_t EnvNumber(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    // The whole text must be a positive number: "250" gives 250, while "250ms", "-3" and "0" give
    // 0.
    const long long v = std::strtoll(text, &end, 10);
    return (end != nullptr && *end == '\0' && v > 0) ? static_cast<int64_t>(v) : 0;
}
}  // namespace

bool GData::Acquire() {
    std::lock_guard<std::mutex> guard(s_life_lock);
    // The count rises even when false is returned, so each Acquire needs one Release. Two Acquires
    // give 2, the first Release leaves 1 and frees nothing, and the second destroys the globals.
    const int64_t before = s_users.fetch_add(1);
    if (before != 0 || s_instance.load() != nullptr) return false;
    auto* g = new GData();
    // Test-only: tests that reach the client only through the API's shared
    // library shorten the watchdog's tick and the liveness timeout here.
    if (const int64_t tick = EnvNumber("VELMOR_TEST_WATCHDOG_TICK_MS"); tick > 0 && tick <= 1000) {
        g->checker_tick_ms.store(static_cast<int>(tick));
    }
    if (const int64_t ms = EnvNumber("VELMOR_TEST_CHECKLAN_TIMEOUT_MS"); ms > 0) {
        // Milliseconds to microseconds: 200 becomes 200000.
        g->check_lan_timeout_us.store(ms * 1000);
    }
    // Get returns the instance from here on, while Init is still running under the lifetime lock.
    s_instance.store(g, std::memory_order_release);
    return g->Init();
}

bool GData::Release() {
    std::lock_guard<std::mutex> guard(s_life_lock);
    // An unmatched Release leaves the count at zero rather than taking it negative.
    if (s_users.load() <= 0) return true;
    // Only the call that takes the count from 1 to 0 shuts down.
    if (s_users.fetch_sub(1) != 1) return true;
    GData* g = s_instance.load();
    if (g != nullptr) {
        g->Exit();
        // Exit runs while Get still returns the instance, and the instance is unpublished before
        // its memory goes.
        s_instance.store(nullptr, std::memory_order_release);
        delete g;
    }
    return true;
}

GData::GData() = default;

// Drops any pools Exit has not already dropped. Resetting an empty pointer does nothing, so the
// second call after Exit has no effect.
GData::~GData() { ReleasePools(); }

bool GData::Init() {
    // m_started makes a second Init a no-op that still reports success; Exit clears it.
    if (m_started) return true;
    m_started = true;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    GDataBase::Init();
    GDataBase::SetValue("log.std.output", 1);
    // The base library's log file is added with the log directory
    // (Fix_SetLogPath): without one the client writes no file.
    // Terminal texts the login list carries.
    terminal_info = qzbaselib::GetTerminalInfo();
    module_info = qzbaselib::GetModuleInfo();
    // Drops any earlier pools so the ones made below replace them.
    ReleasePools();
    // Class k serves units of k × 1024 bytes and is stored at index k − 1. The classes are named
    // fixbuffer1 (1024 bytes) up to fixbuffer16 (16384 bytes).
    for (int k = 1; k <= kPacketBufferClasses; ++k) {
        m_size_class[k - 1] = std::make_unique<CIOBuffer::Allocator>(
            "fixbuffer" + std::to_string(k), kPacketBufferUnit * static_cast<uint64_t>(k), 1000);
    }
    m_fix_buffer = std::make_unique<CIOBuffer::Allocator>("FixBuffer", 16384, 1000);
    m_sess_pool = std::make_unique<qzbaselib::CQzResMgr<CFixSession>>("FixSess", 1000);
    m_item_pool = std::make_unique<qzbaselib::CQzResMgr<CFixSessionAnsItem>>("AnsItem", 3000);
    m_row_buffers = std::make_unique<CIOBuffer::Alloc>("AnsRow", 0, 0);
    // "Zip": room for the runtime's decompression input size plus zlib's margin.
    const uint64_t zip_unit =
        22 + static_cast<uint64_t>(static_cast<double>(GDataBase::GetUnzipSize()) * 1.001);
    m_zip = std::make_unique<CIOBuffer::Allocator>("Zip", zip_unit, 1000);
    m_checker = std::make_unique<FixConnChecker>(this);
    // A watchdog that fails to start is dropped and the client runs without one; Exit stops it
    // only when present.
    if (!m_checker->Start()) m_checker.reset();
    // IO buffer sizes: unit 4096, medium 65536, packets up to 800 MiB.
    GDataBase::SetIOBufferSize(4096, 65536, 838860800, 1000, 2);
    return true;
}

void GData::ForEachConnection(const std::function<void(CFixConn*)>& fn) {
    std::vector<ConnRef> conns;
    {
        std::lock_guard<std::mutex> guard(m_conn_lock);
        conns.reserve(m_conns.size());
        // Each connection is shared under the lock, so the snapshot keeps it alive even if it is
        // closed while fn runs. Connections added later are not visited.
        for (CFixConn* c : m_conns) conns.push_back(ConnRef::Share(c));
    }
    for (ConnRef& c : conns) {
        fn(c.get());
        // Drops this reference before moving on, so a connection closed meanwhile can go as soon
        // as its own fn call has ended.
        c.reset();
    }
}

void GData::Exit() {
    // The watchdog first: it visits the connections closed below.
    if (m_checker) {
        m_checker->StopAndJoin();
        m_checker.reset();
    }
    // Every connection still listed is closed.
    std::vector<CFixConn*> conns;
    {
        std::lock_guard<std::mutex> guard(m_conn_lock);
        // The list is emptied under the lock and destroyed outside it, so a concurrent
        // RemoveConnection then finds nothing to remove.
        conns.swap(m_conns);
    }
    for (CFixConn* c : conns) {
        CFixConn::Destroy(c);
    }
    // The pools hold packet writers whose buffers belong to the base runtime,
    // so they go before the runtime does.
    ReleasePools();
    // Only a started instance shuts the base runtime down.
    if (m_started) GDataBase::Exit();
    CONF_modules_unload(1);
    comm_log.Close();
    default_reply.store(nullptr);
    default_push = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_error_lock);
        m_errors.clear();
    }
    // Cleared so that a later Init on the same object would start again.
    m_started = false;
}

void GData::ReleasePools() {
    m_sess_pool.reset();
    m_item_pool.reset();
    m_row_buffers.reset();
    for (auto& a : m_size_class) a.reset();
    m_fix_buffer.reset();
    m_zip.reset();
}

void GData::AddConnection(CFixConn* conn) {
    std::lock_guard<std::mutex> guard(m_conn_lock);
    m_conns.push_back(conn);
}

bool GData::RemoveConnection(CFixConn* conn) {
    std::lock_guard<std::mutex> guard(m_conn_lock);
    // Removes only the first match. Returns false when the connection was never listed or was
    // already taken by Exit.
    for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
        if (*it == conn) {
            m_conns.erase(it);
            return true;
        }
    }
    return false;
}

size_t GData::GetConnectionCount() {
    std::lock_guard<std::mutex> guard(m_conn_lock);
    return m_conns.size();
}

void GData::SetThreadErrorText(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_error_lock);
    // One entry per thread, overwritten by each new error and not cleared by a later success; Exit
    // empties the map.
    m_errors[ThreadKey()] = text;
}

std::string GData::GetThreadErrorText() {
    std::lock_guard<std::mutex> guard(m_error_lock);
    auto it = m_errors.find(ThreadKey());
    return it == m_errors.end() ? std::string() : it->second;
}

CIOBuffer::Allocator* GData::GetPacketAllocator(uint64_t size) {
    // Rounds up to whole kilobytes and uses the result as the index. 1500 bytes gives index 2, the
    // allocator made for k = 3 (3072-byte units). From 15361 bytes on, the index reaches 16 and
    // FixBuffer serves the packet.
    const uint64_t index = (size + kPacketBufferUnit - 1) / kPacketBufferUnit;
    if (index < kPacketBufferClasses) return m_size_class[index].get();
    return m_fix_buffer.get();
}

CIOBuffer* GData::GetPacketBuffer(uint64_t size) {
    CIOBuffer::Allocator* a = GetPacketAllocator(size);
    if (a == nullptr) return nullptr;
    return a->Allocate(static_cast<int64_t>(size));
}

// Each pool accessor answers 0 or null once the pools are gone, before Init or after Exit.
int64_t GData::GetPooledSessionsInUse() { return m_sess_pool ? m_sess_pool->GetInUseCount() : 0; }

CFixSession* GData::AllocSession() { return m_sess_pool ? m_sess_pool->Alloc() : nullptr; }

CFixSessionAnsItem* GData::AllocAnsItem() { return m_item_pool ? m_item_pool->Alloc() : nullptr; }

CIOBuffer* GData::AllocRowBuffer(uint64_t size) {
    // A zero size gets no buffer.
    return m_row_buffers && size > 0 ? m_row_buffers->AllocateInSize(size) : nullptr;
}

std::string GData::CleanHeadText(const std::string& text) {
    std::string out;
    CleanHeadTextInto(text, out);
    return out;
}

void GData::CleanHeadTextInto(const std::string& text, std::string& out) {
    // assign reuses out's capacity, and "a|b" followed by a 0x01 byte becomes "a&b ".
    out.assign(text);
    for (char& c : out) {
        if (c == '|') {
            c = '&';
        } else if (c == '\x01' || c == '\x02') {
            c = ' ';
        }
    }
}

void GData::SetAppInfo(const std::string& name, const std::string& version) {
    // Both fields are set under m_app_lock, which the getters also take, because logins on other
    // threads read them while this call writes.
    std::lock_guard<std::mutex> guard(m_app_lock);
    m_app_name = name;
    m_app_version = version;
}

std::string GData::AppName() const {
    std::lock_guard<std::mutex> guard(m_app_lock);
    return m_app_name;
}

std::string GData::AppVersion() const {
    std::lock_guard<std::mutex> guard(m_app_lock);
    return m_app_version;
}

}  // namespace fixapi
