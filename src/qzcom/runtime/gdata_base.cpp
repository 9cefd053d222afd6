#include "gdata_base.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "comm_func.h"
#include "qz_lock.h"
#include "qz_log.h"
#include "qz_res.h"

namespace qzbaselib {

namespace {

// Pooled types of the three pools Init creates. Nothing in this library
// allocates from those pools; the types exist so the pools have an element.
class CSvrComm : public CQzRes {
public:
    explicit CSvrComm(CQzResMgrBase* owner) : CQzRes(owner) {}
    void Reset() override {}
};

class CQzSess : public CQzRes {
public:
    explicit CQzSess(CQzResMgrBase* owner) : CQzRes(owner) {}
    void Reset() override {}
};

class CItemAns : public CQzRes {
public:
    explicit CItemAns(CQzResMgrBase* owner) : CQzRes(owner) {}
    void Reset() override {}
};

// The global record: everything that exists only between Init and Exit.
struct InternalData {
    std::map<std::string, int> level_by_name;
    std::map<int, std::string> name_by_level;
    std::set<std::string> reserved_names;
    std::string node_name;
    std::string instance_id;

    CQzLock allocator_lock;
    std::map<std::string, CIOBuffer::Allocator*> allocators;
    CIOBuffer::Allocator* record_allocator = nullptr;

    CQzLock resmgr_lock;
    CQzResMgrBase* svr_comm = nullptr;
    std::map<std::string, CQzResMgrBase*> named_resmgrs;  // "QzSess", "QzItemAns"
    std::set<void*> resmgrs;                              // every live pool, by address

    CQzLock table_lock;
    std::map<std::string, int> cpu_bindings;
    std::map<std::string, int> priorities;

    CQzLock logfile_lock;
    std::vector<QzLogFile*> log_files;
};

std::atomic<InternalData*> g_data{nullptr};

// Settings table and IO buffer sizes live outside the global record and keep
// their values across Init / Exit.
std::atomic<int64_t> g_settings[GDataBase::kSettingSlots];

constexpr uint64_t kDefaultIOBufferSize = 16384;
constexpr uint64_t kDefaultUnzipSize = kDefaultIOBufferSize * 5;
std::atomic<uint64_t> g_iobuffer_size{kDefaultIOBufferSize};
std::atomic<uint64_t> g_medium_size{1048576};
std::atomic<uint64_t> g_max_size{10485760};
std::atomic<int64_t> g_free_count{3000};
std::atomic<int64_t> g_medium_free_count{2};
std::atomic<uint64_t> g_unzip_size{kDefaultUnzipSize};
std::atomic<uint64_t> g_zip_buffer_size{28 + static_cast<uint64_t>(kDefaultUnzipSize * 1.001)};
std::atomic<uint64_t> g_record_size{16384};

constexpr int64_t kTokenCount = 1000;
constexpr uint64_t kTokenUnit = 1024;
constexpr int64_t kQzcomCount = 3000;
constexpr int64_t kZipCount = 1000;
constexpr int64_t kRecordCount = 3000;
constexpr uint64_t kMinRecordSize = 4096;

const char* const kQzcom = "qzcom";
const char* const kQzcomZip = "qzcom_zip";
const char* const kQzcomZipRoute = "qzcom_ziproute";
const char* const kQzcomRecord = "qzcom_record";

struct SettingKey {
    const char* key;
    int slot;
};
constexpr SettingKey kSettingKeys[] = {
    {"log.com.maxqueue", 1},        {"log.com.prefilter", 2},  {"log.std.output", 3},
    {"warn.intv.sock.unsend", 100}, {"debug.trace.path", 200}, {"debug.trace.stat", 201},
    {"debug.route.retcode", 202},
};

// Per-thread record. Init opens a new generation of the thread-local slot and
// Exit closes it, so names set before an Exit are not seen after the next
// Init, as with a freed and re-allocated slot.
struct ThreadRecord {
    uint64_t generation = 0;
    std::string name;
};
thread_local ThreadRecord t_record;
std::atomic<uint64_t> g_tls_generation{0};  // 0: no slot
uint64_t g_last_generation = 0;

// Best wall clock, held between Init and Exit.
using WallClockFn = int64_t (*)();
int64_t RealtimeClockUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
std::atomic<WallClockFn> g_precise_clock{nullptr};

std::atomic<GDataBase::CryptoRegistryHook> g_crypto_create{nullptr};
std::atomic<GDataBase::CryptoRegistryHook> g_crypto_destroy{nullptr};

InternalData* Data() { return g_data.load(std::memory_order_acquire); }

// Replaces the allocator registered under name by a new one. Caller holds
// the allocator lock.
CIOBuffer::Allocator* ReplaceAllocator(InternalData* d, const std::string& name, uint64_t unit,
                                       int64_t count) {
    auto it = d->allocators.find(name);
    if (it != d->allocators.end()) {
        delete it->second;
        d->allocators.erase(it);
    }
    auto* allocator = new CIOBuffer::Allocator(name, unit, count);
    d->allocators[name] = allocator;
    return allocator;
}

uint64_t ZipAllocatorUnit() {
    uint64_t unit = g_zip_buffer_size.load(std::memory_order_relaxed) + 10;
    // A zip buffer size that wraps to 0 falls back to the iobuffer size.
    return unit != 0 ? unit : g_iobuffer_size.load(std::memory_order_relaxed);
}

std::string NormalizeThreadName(const std::string& name) {
    size_t begin = 0;
    size_t end = name.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(name[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(name[end - 1]))) --end;
    std::string out = name.substr(begin, end - begin);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool GDataBase::Init() {
    if (Data() != nullptr) return false;

    // 1. Best wall clock of the system.
    g_precise_clock.store(&RealtimeClockUs, std::memory_order_release);

    // 2. Settings.
    for (auto& slot : g_settings) slot.store(0, std::memory_order_relaxed);
    g_settings[1].store(1000000, std::memory_order_relaxed);
    g_settings[100].store(60000000, std::memory_order_relaxed);

    // 3. Global record.
    auto* d = new InternalData;

    // 4. Level names.
    static const char* const kLevelNames[] = {" INFO", " WARN", "ERROR", "DEBUG",
                                              "  LOG", " LOGD", "CUSTM", "MONIT"};
    for (int level = 0; level < 8; ++level) {
        d->level_by_name[kLevelNames[level]] = level;
        d->name_by_level[level] = kLevelNames[level];
    }

    // 5. Reserved application names.
    d->reserved_names = {"qzsvr", "connect", "mclient", "aclient", "ipc", "qzsvrmgr", "tarvo"};

    // 7. Node name.
    d->node_name = "local";

    // The record is published before the pools are built: their constructors
    // register in it, and the steps below log.
    g_data.store(d, std::memory_order_release);

    // 6. Thread-local slot.
    g_tls_generation.store(++g_last_generation, std::memory_order_release);

    // 8. Crypto registry and the base library's pools.
    if (auto create = g_crypto_create.load(std::memory_order_acquire)) create();
    {
        auto* svr_comm = new CQzResMgr<CSvrComm>("SvrComm", 3000);
        auto* sess = new CQzResMgr<CQzSess>("QzSess", 3000);
        auto* item_ans = new CQzResMgr<CItemAns>("QzItemAns", 1000);
        CQzAutoLock guard(&d->resmgr_lock);
        d->svr_comm = svr_comm;
        d->named_resmgrs[sess->GetName()] = sess;
        d->named_resmgrs[item_ans->GetName()] = item_ans;
    }

    // 9. Record allocator.
    SetRecordBufferSize(16384);

    // 10. Standard allocators with the current sizes.
    {
        CQzAutoLock guard(&d->allocator_lock);
        ReplaceAllocator(d, "token", kTokenUnit, kTokenCount);
        ReplaceAllocator(d, kQzcom, g_iobuffer_size.load(std::memory_order_relaxed), kQzcomCount);
        ReplaceAllocator(d, kQzcomZip, ZipAllocatorUnit(), kZipCount);
        ReplaceAllocator(d, kQzcomZipRoute, ZipAllocatorUnit(), kZipCount);
    }

    // 11. Instance id.
    d->instance_id = NewUuid();
    return true;
}

bool GDataBase::Exit() {
    InternalData* d = Data();
    if (d == nullptr) return false;

    // 2. The pools Init created. Pools owned elsewhere (the messaging
    // client's) only leave the registry; their owners delete them.
    std::vector<CQzResMgrBase*> own_pools;
    {
        CQzAutoLock guard(&d->resmgr_lock);
        for (auto& [name, mgr] : d->named_resmgrs) own_pools.push_back(mgr);
        d->named_resmgrs.clear();
    }
    for (CQzResMgrBase* mgr : own_pools) delete mgr;  // each unregisters itself

    // 3. Log files, reserved names, crypto registry, "SvrComm".
    {
        std::vector<QzLogFile*> files;
        {
            CQzAutoLock guard(&d->logfile_lock);
            files.swap(d->log_files);
        }
        for (QzLogFile* file : files) delete file;
    }
    d->reserved_names.clear();
    if (auto destroy = g_crypto_destroy.load(std::memory_order_acquire)) destroy();
    CQzResMgrBase* svr_comm = nullptr;
    {
        CQzAutoLock guard(&d->resmgr_lock);
        std::swap(svr_comm, d->svr_comm);
    }
    delete svr_comm;
    {
        CQzAutoLock guard(&d->resmgr_lock);
        d->resmgrs.clear();
    }

    // 4. Allocators.
    {
        CQzAutoLock guard(&d->allocator_lock);
        for (auto& [name, allocator] : d->allocators) delete allocator;
        d->allocators.clear();
        d->record_allocator = nullptr;
    }

    // 5. Thread-local slot.
    g_tls_generation.store(0, std::memory_order_release);

    // 6. Level tables and the clock.
    d->level_by_name.clear();
    d->name_by_level.clear();
    g_precise_clock.store(nullptr, std::memory_order_release);

    // 7. Global record.
    g_data.store(nullptr, std::memory_order_release);
    delete d;
    return true;
}

bool GDataBase::IsInit() { return Data() != nullptr; }

void GDataBase::SetCryptoRegistryHooks(CryptoRegistryHook create, CryptoRegistryHook destroy) {
    g_crypto_create.store(create, std::memory_order_release);
    g_crypto_destroy.store(destroy, std::memory_order_release);
}

// --- settings ---

int GDataBase::GetKeyIndex(const std::string& key) {
    for (const auto& entry : kSettingKeys) {
        if (key == entry.key) return entry.slot;
    }
    return -1;
}

bool GDataBase::SetValue(const std::string& key, int64_t value) {
    int slot = GetKeyIndex(key);
    if (slot < 0 || slot >= kSettingSlots) return false;
    g_settings[slot].store(value, std::memory_order_relaxed);
    return true;
}

int64_t GDataBase::GetValue(int slot) {
    if (slot < 0 || slot >= kSettingSlots) return 0;
    return g_settings[slot].load(std::memory_order_relaxed);
}

// --- thread names ---

void GDataBase::SetThrName(const std::string& name) {
    uint64_t generation = g_tls_generation.load(std::memory_order_acquire);
    if (generation == 0) return;
    t_record.generation = generation;
    t_record.name = name;
    // The system keeps at most 15 characters; the full name stays here.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string GDataBase::GetThrName() {
    uint64_t generation = g_tls_generation.load(std::memory_order_acquire);
    if (generation == 0 || t_record.generation != generation) return std::string();
    return t_record.name;
}

// --- binding and priority tables ---

void GDataBase::SetCpuBinding(const std::string& name, int core_id) {
    InternalData* d = Data();
    if (d == nullptr) return;
    CQzAutoLock guard(&d->table_lock);
    d->cpu_bindings[NormalizeThreadName(name)] = core_id;
}

void GDataBase::SetPriority(const std::string& name, int priority) {
    InternalData* d = Data();
    if (d == nullptr) return;
    CQzAutoLock guard(&d->table_lock);
    d->priorities[NormalizeThreadName(name)] = priority;
}

bool GDataBase::BindCpu() {
    InternalData* d = Data();
    if (d == nullptr) return false;
    std::string name = NormalizeThreadName(GetThrName());
    int core_id = 0;
    bool for_all = false;
    {
        CQzAutoLock guard(&d->table_lock);
        auto it = d->cpu_bindings.find(name);
        if (it == d->cpu_bindings.end()) {
            it = d->cpu_bindings.find("all");
            if (it == d->cpu_bindings.end()) return false;
            for_all = true;
        }
        core_id = it->second;
    }
    // The affinity itself is left to the system; a core id below 0 means
    // "no binding" and is not reported as applied.
    if (core_id < 0) return false;
    if (for_all) {
        QZLOG(QZLOG_LOG, 0, "bind cpu for all. name:{1}, core_id:{2}.", name, core_id);
    } else {
        QZLOG(QZLOG_LOG, 0, "bind cpu. name:{1}, core_id:{2}.", name, core_id);
    }
    return true;
}

bool GDataBase::SetThreadPriority() {
    InternalData* d = Data();
    if (d == nullptr) return false;
    std::string name = NormalizeThreadName(GetThrName());
    int priority = 0;
    bool for_all = false;
    {
        CQzAutoLock guard(&d->table_lock);
        auto it = d->priorities.find(name);
        if (it == d->priorities.end()) {
            it = d->priorities.find("all");
            if (it == d->priorities.end()) return false;
            for_all = true;
        }
        priority = it->second;
    }
    if (for_all) {
        QZLOG(QZLOG_LOG, 0, "set thread thread priority for all. name:{1}, priority:{2}.", name,
              priority);
    } else {
        QZLOG(QZLOG_LOG, 0, "set thread thread priority. name:{1}, priority:{2}.", name, priority);
    }
    return true;
}

// --- IO buffer sizes and allocators ---

bool GDataBase::SetIOBufferSize(uint64_t size, uint64_t medium, uint64_t max, int64_t free,
                                int64_t medium_free) {
    if (size == 0) size = kDefaultIOBufferSize;
    if (medium <= size) medium = size * 10;
    if (max <= medium) max = medium * 10;
    if (free <= 0) free = 3000;
    if (medium_free <= 0) medium_free = 2;

    uint64_t unzip = size * 5;
    g_iobuffer_size.store(size, std::memory_order_relaxed);
    g_medium_size.store(medium, std::memory_order_relaxed);
    g_max_size.store(max, std::memory_order_relaxed);
    g_free_count.store(free, std::memory_order_relaxed);
    g_medium_free_count.store(medium_free, std::memory_order_relaxed);
    g_unzip_size.store(unzip, std::memory_order_relaxed);
    g_zip_buffer_size.store(28 + static_cast<uint64_t>(static_cast<double>(unzip) * 1.001),
                            std::memory_order_relaxed);

    if (InternalData* d = Data()) {
        CQzAutoLock guard(&d->allocator_lock);
        ReplaceAllocator(d, kQzcom, size, kQzcomCount);
        ReplaceAllocator(d, kQzcomZip, ZipAllocatorUnit(), kZipCount);
        ReplaceAllocator(d, kQzcomZipRoute, ZipAllocatorUnit(), kZipCount);
    }

    QZLOG(QZLOG_LOG, 0,
          "iobuffer size:{1}, medium_size:{2}, max_size:{3}, free:{4}, medium_free:{5}.", size,
          medium, max, free, medium_free);
    return true;
}

bool GDataBase::SetRecordBufferSize(uint64_t size) {
    uint64_t record = std::max(size, kMinRecordSize);
    g_record_size.store(record, std::memory_order_relaxed);
    InternalData* d = Data();
    // Init creates the record allocator itself; before it nothing is built.
    if (d == nullptr) return false;
    CQzAutoLock guard(&d->allocator_lock);
    d->record_allocator = ReplaceAllocator(d, kQzcomRecord, record, kRecordCount);
    return true;
}

uint64_t GDataBase::GetIOBufferUnit() { return g_iobuffer_size.load(std::memory_order_relaxed); }
uint64_t GDataBase::GetMediumSize() { return g_medium_size.load(std::memory_order_relaxed); }
uint64_t GDataBase::GetMaxSize() { return g_max_size.load(std::memory_order_relaxed); }
int64_t GDataBase::GetFreeCount() { return g_free_count.load(std::memory_order_relaxed); }
int64_t GDataBase::GetMediumFreeCount() {
    return g_medium_free_count.load(std::memory_order_relaxed);
}
uint64_t GDataBase::GetUnzipSize() { return g_unzip_size.load(std::memory_order_relaxed); }
uint64_t GDataBase::GetZipBufferSize() { return g_zip_buffer_size.load(std::memory_order_relaxed); }
uint64_t GDataBase::GetRecordSize() { return g_record_size.load(std::memory_order_relaxed); }

CIOBuffer::Allocator* GDataBase::GetAllocator(const std::string& name, uint64_t unit,
                                              int64_t count) {
    InternalData* d = Data();
    if (d == nullptr) return nullptr;
    CQzAutoLock guard(&d->allocator_lock);
    auto it = d->allocators.find(name);
    if (it != d->allocators.end()) return it->second;
    if (unit == 0) unit = GetIOBufferUnit();
    if (count == 0) count = GetFreeCount();
    auto* allocator = new CIOBuffer::Allocator(name, unit, count);
    d->allocators[name] = allocator;
    return allocator;
}

CIOBuffer* GDataBase::GetIOBuffer(int64_t size) {
    CIOBuffer::Allocator* allocator = GetAllocator(kQzcom);
    if (allocator == nullptr) return nullptr;
    return allocator->Allocate(size <= 0 ? 0 : size);
}

// --- names ---

std::string GDataBase::GetLevelName(int level) {
    InternalData* d = Data();
    if (d == nullptr) return "exit";
    auto it = d->name_by_level.find(level);
    if (it != d->name_by_level.end()) return it->second;
    char text[32];
    std::snprintf(text, sizeof text, "unknow:%i", level);
    return text;
}

std::string GDataBase::GetNodeName() {
    InternalData* d = Data();
    return d != nullptr ? d->node_name : std::string();
}

std::string GDataBase::GetInstanceId() {
    InternalData* d = Data();
    return d != nullptr ? d->instance_id : std::string();
}

bool GDataBase::IsReservedAppName(const std::string& name) {
    InternalData* d = Data();
    return d != nullptr && d->reserved_names.count(name) != 0;
}

// --- pool registries ---

void GDataBase::RegisterResMgr(void* mgr) {
    InternalData* d = Data();
    if (d == nullptr || mgr == nullptr) return;
    CQzAutoLock guard(&d->resmgr_lock);
    d->resmgrs.insert(mgr);
}

void GDataBase::UnregisterResMgr(void* mgr) {
    InternalData* d = Data();
    if (d == nullptr) return;
    CQzAutoLock guard(&d->resmgr_lock);
    d->resmgrs.erase(mgr);
}

CQzResMgrBase* GDataBase::GetResMgr(const std::string& name) {
    InternalData* d = Data();
    if (d == nullptr) return nullptr;
    CQzAutoLock guard(&d->resmgr_lock);
    if (d->svr_comm != nullptr && name == d->svr_comm->GetName()) return d->svr_comm;
    auto it = d->named_resmgrs.find(name);
    return it != d->named_resmgrs.end() ? it->second : nullptr;
}

// --- log files ---

bool GDataBase::AddLogFile(const std::string& name) {
    InternalData* d = Data();
    if (d == nullptr) return false;
    CQzAutoLock guard(&d->logfile_lock);
    for (QzLogFile* file : d->log_files) {
        if (file->GetName() == name) return true;
    }
    d->log_files.push_back(new QzLogFile(name));
    return true;
}

QzLogFile* GDataBase::FindLogFile(const std::string& name) {
    InternalData* d = Data();
    if (d == nullptr) return nullptr;
    CQzAutoLock guard(&d->logfile_lock);
    if (d->log_files.empty()) return nullptr;
    if (name.empty()) return d->log_files.front();
    for (QzLogFile* file : d->log_files) {
        if (file->GetName() == name) return file;
    }
    return nullptr;
}

// --- clock ---

int64_t GDataBase::PreciseWallTimeUs() {
    WallClockFn clock = g_precise_clock.load(std::memory_order_acquire);
    if (clock != nullptr) return clock();
    timespec ts{};
    timespec_get(&ts, TIME_UTC);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace qzbaselib
