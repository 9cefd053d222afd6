// GData: the process-wide globals of the messaging client: options, identity
// and security settings copied into new connections, the connection list,
// the session / answer-row / packet-buffer pools, per-thread last error
// texts, the default reply callback and the comm log.
//
// Created and started by the first Fix_Initialize, shut down and destroyed
// by the last Fix_Uninitialize (GData::Acquire / GData::Release count the
// users). Options and defaults are plain fields written by the configuring
// thread before connections are created; the connection list, the comm log
// and the error texts have their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "comm_log.h"
#include "fix_ref.h"
#include "fixapi.h"
#include "qzcom/packet/io_buffer.h"
#include "qzcom/runtime/qz_res.h"

namespace fixapi {

class CFixConn;
class CFixSession;
class FixConnChecker;
class CFixSessionAnsItem;

constexpr const char* kFixLibVersion = "5.1.68.0";
constexpr int kPacketBufferClasses = 16;
constexpr uint64_t kPacketBufferUnit = 1024;

class GData {
public:
    // The live globals, or null before the first Fix_Initialize and after
    // the last Fix_Uninitialize.
    static GData* Get() { return s_instance.load(std::memory_order_acquire); }
    // Fix_Initialize / Fix_Uninitialize.
    static bool Acquire();
    static bool Release();

    GData();
    ~GData();
    GData(const GData&) = delete;
    GData& operator=(const GData&) = delete;

    // Start-up (once; a second call does nothing and succeeds) and shut-down.
    bool Init();
    void Exit();

    void AddConnection(CFixConn* conn);
    bool RemoveConnection(CFixConn* conn);
    size_t GetConnectionCount();

    void SetThreadErrorText(const std::string& text);
    std::string GetThreadErrorText();

    // A pooled buffer for a received packet of `size` bytes: the size class
    // ceil(size / 1024) while below 16, "FixBuffer" otherwise.
    qzbaselib::CIOBuffer* GetPacketBuffer(uint64_t size);
    qzbaselib::CIOBuffer::Allocator* GetFixBuffer() { return m_fix_buffer.get(); }
    qzbaselib::CIOBuffer::Allocator* GetZip() { return m_zip.get(); }

    CFixSession* AllocSession();
    // Sessions of the pool currently handed out.
    int64_t GetPooledSessionsInUse();
    CFixSessionAnsItem* AllocAnsItem();
    // A buffer of exactly `size` bytes for a packet an answer keeps (one
    // reference for the caller); null when none can be had.
    qzbaselib::CIOBuffer* AllocRowBuffer(uint64_t size);

    bool CommLog(int type, int64_t packet_id, const void* object, const std::string& message) {
        return comm_log.Write(type, packet_id, object, message);
    }
    bool CommLogDump(int type, int64_t packet_id, const void* object, const std::string& message,
                     const qzbaselib::CIOBuffer* packet) {
        return comm_log.WriteDump(type, packet_id, object, message, packet);
    }

    // Runs fn for every listed connection, one at a time, without the list
    // lock held (each connection is held by a reference meanwhile, so a
    // close from inside fn or a callback it runs defers the deletion).
    void ForEachConnection(const std::function<void(CFixConn*)>& fn);

    // Cleans a head text: "|" becomes "&", bytes 0x01 and 0x02 become blanks.
    static std::string CleanHeadText(const std::string& text);
    // The same into `out`, reusing its storage (pooled sessions).
    static void CleanHeadTextInto(const std::string& text, std::string& out);

    // --- identity ---
    std::string lib_version = kFixLibVersion;
    // The application's name and version: every login sets them again while
    // another connection may be taking them, so both go under a lock.
    void SetAppInfo(const std::string& name, const std::string& version);
    std::string AppName() const;
    std::string AppVersion() const;
    uint8_t third_flag = 1;
    std::string def_operator, def_channel, def_branch, def_dest_branch;
    uint8_t system_id = 0;
    uint16_t node_id = 0;
    std::string terminal_info = "fixapi_unknow";
    std::string module_info = "fixapi_unknow";

    // --- security ---
    std::string cert_file, cert_password, ca_file, ssl_protocol;
    uint8_t verify_server = 0;
    std::string cipher_list, compress_name;

    // --- options ---
    uint8_t sync_mode = 0;
    // Read by re-authentication and receive threads while the application
    // may set them again (the API layer sets "fixapi-nozip" at each login).
    std::atomic<uint8_t> no_crypt{0};
    std::atomic<uint8_t> no_zip{0};
    std::atomic<uint8_t> no_keepalive{0};
    // Read by the watchdog while it runs.
    std::atomic<uint8_t> no_check{0};
    std::atomic<uint8_t> check_lan{1};
    std::atomic<int> check_lan_timeout{60};
    int recv_cpu = -1;
    std::atomic<int> checker_cpu{-1};
    // Test-only: the watchdog's tick (milliseconds; ten ticks make a
    // liveness pass) and a liveness timeout below the option's 5 s minimum
    // (microseconds, 0 for none). The defaults are those of production;
    // Acquire takes them from VELMOR_TEST_WATCHDOG_TICK_MS and
    // VELMOR_TEST_CHECKLAN_TIMEOUT_MS (milliseconds) when those are set.
    std::atomic<int> checker_tick_ms{1000};
    std::atomic<int64_t> check_lan_timeout_us{0};
    // Watchdog loops run so far (tests count ticks with it).
    std::atomic<int64_t> checker_loops{0};

    int client_charset = 0;  // 0 "gbk", 1 "utf-8"

    CCommLog comm_log;

    std::vector<std::string> extra_addresses;

    // Set by any thread, read by the receive threads.
    std::atomic<FixReplyCallback> default_reply{nullptr};
    FixPushCallback default_push = nullptr;

private:
    mutable std::mutex m_app_lock;
    std::string m_app_name = "Cxru0gq";
    std::string m_app_version = "5.0";
    static std::atomic<GData*> s_instance;
    static std::atomic<int64_t> s_users;
    static std::mutex s_life_lock;

    void ReleasePools();
    qzbaselib::CIOBuffer::Allocator* GetPacketAllocator(uint64_t size);
    // A new reference to a listed connection (out of line: the connection
    // type is complete there).
    std::unique_ptr<FixConnChecker> m_checker;

    bool m_started = false;
    std::mutex m_conn_lock;
    std::vector<CFixConn*> m_conns;
    std::mutex m_error_lock;
    std::unordered_map<uint64_t, std::string> m_errors;

    std::unique_ptr<qzbaselib::CIOBuffer::Allocator> m_size_class[kPacketBufferClasses];
    std::unique_ptr<qzbaselib::CIOBuffer::Allocator> m_fix_buffer;
    std::unique_ptr<qzbaselib::CIOBuffer::Allocator> m_zip;
    std::unique_ptr<qzbaselib::CQzResMgr<CFixSession>> m_sess_pool;
    std::unique_ptr<qzbaselib::CQzResMgr<CFixSessionAnsItem>> m_item_pool;
    // Made-to-measure buffers of the rows answers keep (nothing pooled).
    std::unique_ptr<qzbaselib::CIOBuffer::Alloc> m_row_buffers;
};

}  // namespace fixapi
