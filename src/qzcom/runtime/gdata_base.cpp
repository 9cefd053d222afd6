/*
 * Process-wide state of the library lives in a heap record that exists between Init and Exit and
 * is published through an atomic pointer, so every getter sees either the whole record or null.
 * The record holds the level-name tables, reserved application names, node name, instance id, the
 * named IO buffer allocators and the log files, each group guarded by its own lock where it
 * changes after Init. The console switch and the IO buffer sizes are plain atomics outside the
 * record, so SetIOBufferSize may run before Init and Init then builds the "qzcom" and "qzcom_zip"
 * allocators from those sizes. Thread names are tied to an Init generation, so an Exit hides them.
 */
#include "gdata_base.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>

#include "qz_lock.h"
#include "qz_log.h"
#include "random.h"

namespace qzbaselib {

namespace {

// The global record: everything that exists only between Init and Exit.
struct InternalData {
    // Both directions of the same eight level names, filled together in Init and cleared together
    // in Exit.
    std::map<std::string, int> level_by_name;
    std::map<int, std::string> name_by_level;
    std::set<std::string> reserved_names;
    std::string node_name;
    std::string instance_id;

    // Guards the allocators map; ReplaceAllocator, Init, Exit and GetAllocator all touch it under
    // this lock.
    CQzLock allocator_lock;
    // Allocators are owned by the record and deleted when replaced or at Exit.
    std::map<std::string, CIOBuffer::Allocator*> allocators;

    CQzLock logfile_lock;
    std::vector<QzLogFile*> log_files;
};

std::atomic<InternalData*> g_data{nullptr};

// The console switch and the IO buffer sizes live outside the global record
// and keep their values across Init / Exit.
std::atomic<int64_t> g_std_output{0};  // "log.std.output"

constexpr uint64_t kDefaultIOBufferSize = 16384;
// Defaults give 81920 for the unzip size and 28 + 82001 = 82029 for the zip buffer size, the
// product 81920 * 1.001 truncated.
constexpr uint64_t kDefaultUnzipSize = kDefaultIOBufferSize * 5;
std::atomic<uint64_t> g_iobuffer_size{kDefaultIOBufferSize};
std::atomic<uint64_t> g_medium_size{1048576};
std::atomic<uint64_t> g_max_size{10485760};
std::atomic<int64_t> g_free_count{3000};
std::atomic<int64_t> g_medium_free_count{2};
std::atomic<uint64_t> g_unzip_size{kDefaultUnzipSize};
std::atomic<uint64_t> g_zip_buffer_size{28 + static_cast<uint64_t>(kDefaultUnzipSize * 1.001)};

// Counts handed to the two standard allocators; SetIOBufferSize does not change them.
constexpr int64_t kQzcomCount = 3000;
constexpr int64_t kZipCount = 1000;

const char* const kQzcom = "qzcom";
const char* const kQzcomZip = "qzcom_zip";

// Per-thread record. Init opens a new generation of the thread-local slot and
// Exit closes it, so names set before an Exit are not seen after the next
// Init, as with a freed and re-allocated slot.
struct ThreadRecord {
    uint64_t generation = 0;
    std::string name;
};
thread_local ThreadRecord t_record;
// Each Init stores a fresh, never-reused number taken from g_last_generation; a thread's name
// counts only while its recorded generation matches.
std::atomic<uint64_t> g_tls_generation{0};  // 0: no slot
uint64_t g_last_generation = 0;

std::atomic<GDataBase::CryptoRegistryHook> g_crypto_create{nullptr};
std::atomic<GDataBase::CryptoRegistryHook> g_crypto_destroy{nullptr};

InternalData* Data() { return g_data.load(std::memory_order_acquire); }

// Replaces the allocator registered under name by a new one. Caller holds
// the allocator lock.
CIOBuffer::Allocator* ReplaceAllocator(InternalData* d, const std::string& name, uint64_t unit,
                                       int64_t count) {
    // An allocator returned earlier for this name no longer exists after this call.
    auto it = d->allocators.find(name);
    if (it != d->allocators.end()) {
        delete it->second;
        d->allocators.erase(it);
    }
    auto* allocator = new CIOBuffer::Allocator(name, unit, count);
    d->allocators[name] = allocator;
    return allocator;
}

// With the default sizes this yields 82029 + 10 = 82039 bytes per zip buffer.
uint64_t ZipAllocatorUnit() {
    uint64_t unit = g_zip_buffer_size.load(std::memory_order_relaxed) + 10;
    // A zip buffer size that wraps to 0 falls back to the iobuffer size.
    return unit != 0 ? unit : g_iobuffer_size.load(std::memory_order_relaxed);
}

}  // namespace

bool GDataBase::Init() {
    // A second Init leaves the existing record untouched.
    if (Data() != nullptr) return false;

    // 2. Settings.
    g_std_output.store(0, std::memory_order_relaxed);

    // 3. Global record.
    auto* d = new InternalData;

    // 4. Level names.
    static const char* const kLevelNames[] = {" INFO", " WARN", "ERROR", "DEBUG",
                                              "  LOG", " LOGD", "CUSTM", "MONIT"};
    // Levels 0..7 take the names in array order, e.g. 2 is "ERROR".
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

    // 8. Crypto registry.
    if (auto create = g_crypto_create.load(std::memory_order_acquire)) create();

    // 10. Standard allocators with the current sizes.
    {
        // The sizes read here are the latest from SetIOBufferSize, even if it ran before Init.
        CQzAutoLock guard(&d->allocator_lock);
        ReplaceAllocator(d, kQzcom, g_iobuffer_size.load(std::memory_order_relaxed), kQzcomCount);
        ReplaceAllocator(d, kQzcomZip, ZipAllocatorUnit(), kZipCount);
    }

    // 11. Instance id.
    d->instance_id = NewUuid();
    return true;
}

bool GDataBase::Exit() {
    InternalData* d = Data();
    if (d == nullptr) return false;

    // 3. Log files, reserved names, crypto registry.
    {
        // The list is taken out under the lock and the files are deleted outside it, so deletion
        // never runs while logfile_lock is held and later lookups find no files.
        std::vector<QzLogFile*> files;
        {
            CQzAutoLock guard(&d->logfile_lock);
            files.swap(d->log_files);
        }
        for (QzLogFile* file : files) delete file;
    }
    d->reserved_names.clear();
    if (auto destroy = g_crypto_destroy.load(std::memory_order_acquire)) destroy();

    // 4. Allocators.
    {
        CQzAutoLock guard(&d->allocator_lock);
        // Allocators go after the log files and crypto registry.
        for (auto& [name, allocator] : d->allocators) delete allocator;
        d->allocators.clear();
    }

    // 5. Thread-local slot.
    g_tls_generation.store(0, std::memory_order_release);

    // 6. Level tables.
    d->level_by_name.clear();
    d->name_by_level.clear();

    // 7. Global record.
    g_data.store(nullptr, std::memory_order_release);
    // The pointer is cleared before the delete, so later getters see null rather than a freed
    // record.
    delete d;
    return true;
}

bool GDataBase::IsInit() { return Data() != nullptr; }

void GDataBase::SetCryptoRegistryHooks(CryptoRegistryHook create, CryptoRegistryHook destroy) {
    g_crypto_create.store(create, std::memory_order_release);
    g_crypto_destroy.store(destroy, std::memory_order_release);
}

// --- settings ---

bool GDataBase::SetValue(const std::string& key, int64_t value) {
    if (key != "log.std.output") return false;
    g_std_output.store(value, std::memory_order_relaxed);
    return true;
}

bool GDataBase::IsStdOutput() { return g_std_output.load(std::memory_order_relaxed) == 1; }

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

// --- IO buffer sizes and allocators ---

bool GDataBase::SetIOBufferSize(uint64_t size, uint64_t medium, uint64_t max, int64_t free,
                                int64_t medium_free) {
    // Zero or inconsistent values fall back in cascade: size 0, medium 0 and max 0 give 16384,
    // 163840 and 1638400.
    if (size == 0) size = kDefaultIOBufferSize;
    if (medium <= size) medium = size * 10;
    if (max <= medium) max = medium * 10;
    if (free <= 0) free = 3000;
    if (medium_free <= 0) medium_free = 2;

    // The unzip and zip sizes follow from the new size, e.g. size 16384 gives 81920 and 82029.
    uint64_t unzip = size * 5;
    g_iobuffer_size.store(size, std::memory_order_relaxed);
    g_medium_size.store(medium, std::memory_order_relaxed);
    g_max_size.store(max, std::memory_order_relaxed);
    g_free_count.store(free, std::memory_order_relaxed);
    g_medium_free_count.store(medium_free, std::memory_order_relaxed);
    g_unzip_size.store(unzip, std::memory_order_relaxed);
    g_zip_buffer_size.store(28 + static_cast<uint64_t>(static_cast<double>(unzip) * 1.001),
                            std::memory_order_relaxed);

    // Before Init only the stored sizes change; Init builds the allocators from them later.
    if (InternalData* d = Data()) {
        CQzAutoLock guard(&d->allocator_lock);
        // The standard pool keeps its fixed count of 3000 buffers; the free value is only stored
        // and logged here.
        ReplaceAllocator(d, kQzcom, size, kQzcomCount);
        ReplaceAllocator(d, kQzcomZip, ZipAllocatorUnit(), kZipCount);
    }

    QZLOG(QZLOG_LOG, 0,
          "iobuffer size:{1}, medium_size:{2}, max_size:{3}, free:{4}, medium_free:{5}.", size,
          medium, max, free, medium_free);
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

// An existing allocator is returned as is, ignoring unit and count; a new one takes unit 0 as the
// IO buffer unit and count 0 as the free count.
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

// Served from the "qzcom" pool; null before Init, and any size of 0 or less asks for size 0.
CIOBuffer* GDataBase::GetIOBuffer(int64_t size) {
    CIOBuffer::Allocator* allocator = GetAllocator(kQzcom);
    if (allocator == nullptr) return nullptr;
    return allocator->Allocate(size <= 0 ? 0 : size);
}

// --- names ---

std::string GDataBase::GetLevelName(int level) {
    // "exit" when no record exists; a level outside the table prints as e.g. "unknow:9".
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

// --- log files ---

bool GDataBase::AddLogFile(const std::string& name) {
    // A name already present counts as success without a second file being added.
    InternalData* d = Data();
    if (d == nullptr) return false;
    CQzAutoLock guard(&d->logfile_lock);
    for (QzLogFile* file : d->log_files) {
        if (file->GetName() == name) return true;
    }
    // The record owns the file; Exit deletes it.
    d->log_files.push_back(new QzLogFile(name));
    return true;
}

QzLogFile* GDataBase::FindLogFile(const std::string& name) {
    InternalData* d = Data();
    if (d == nullptr) return nullptr;
    CQzAutoLock guard(&d->logfile_lock);
    if (d->log_files.empty()) return nullptr;
    // An empty name gives the file added first; the pointer stays valid only until Exit deletes
    // the files.
    if (name.empty()) return d->log_files.front();
    for (QzLogFile* file : d->log_files) {
        if (file->GetName() == name) return file;
    }
    return nullptr;
}

}  // namespace qzbaselib
