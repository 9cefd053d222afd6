#include "g_runtime.h"

#include <pthread.h>

#include <atomic>
#include <set>
#include <vector>

#include "qz_lock.h"
#include "qz_log.h"
#include "random.h"

namespace qzbaselib {

namespace {

// The global record: everything that exists only between Init and Exit.
struct InternalData {
    std::set<std::string> reserved_names;
    std::string node_name;
    std::string instance_id;

    CQzLock logfile_lock;
    std::vector<QzLogFile*> log_files;
};

std::atomic<InternalData*> g_data{nullptr};

// The console switch lives outside the global record: it keeps its value
// across Exit until the next Init.
std::atomic<int64_t> g_std_output{0};  // "log.std.output"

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

std::atomic<GRuntime::CryptoRegistryHook> g_crypto_create{nullptr};
std::atomic<GRuntime::CryptoRegistryHook> g_crypto_destroy{nullptr};

InternalData* Data() { return g_data.load(std::memory_order_acquire); }

}  // namespace

bool GRuntime::Init() {
    if (Data() != nullptr) return false;

    g_std_output.store(0, std::memory_order_relaxed);

    auto* d = new InternalData;
    d->reserved_names = {"qzsvr", "connect", "mclient", "aclient", "ipc", "qzsvrmgr", "tarvo"};
    d->node_name = "local";

    // Published before the crypto registry is built, so that whatever is
    // logged from here on finds the record.
    g_data.store(d, std::memory_order_release);
    g_tls_generation.store(++g_last_generation, std::memory_order_release);
    if (auto create = g_crypto_create.load(std::memory_order_acquire)) create();

    d->instance_id = NewUuid();
    return true;
}

bool GRuntime::Exit() {
    InternalData* d = Data();
    if (d == nullptr) return false;

    // The log files go first: lines logged from here on reach the console
    // only (with the switch on).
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

    g_tls_generation.store(0, std::memory_order_release);

    g_data.store(nullptr, std::memory_order_release);
    delete d;
    return true;
}

bool GRuntime::IsInit() { return Data() != nullptr; }

void GRuntime::SetCryptoRegistryHooks(CryptoRegistryHook create, CryptoRegistryHook destroy) {
    g_crypto_create.store(create, std::memory_order_release);
    g_crypto_destroy.store(destroy, std::memory_order_release);
}

// --- settings ---

bool GRuntime::SetValue(const std::string& key, int64_t value) {
    if (key != "log.std.output") return false;
    g_std_output.store(value, std::memory_order_relaxed);
    return true;
}

bool GRuntime::IsStdOutput() { return g_std_output.load(std::memory_order_relaxed) == 1; }

// --- thread names ---

void GRuntime::SetThrName(const std::string& name) {
    uint64_t generation = g_tls_generation.load(std::memory_order_acquire);
    if (generation == 0) return;
    t_record.generation = generation;
    t_record.name = name;
    // The system keeps at most 15 characters; the full name stays here.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string GRuntime::GetThrName() {
    uint64_t generation = g_tls_generation.load(std::memory_order_acquire);
    if (generation == 0 || t_record.generation != generation) return std::string();
    return t_record.name;
}

// --- names ---

std::string GRuntime::GetNodeName() {
    InternalData* d = Data();
    return d != nullptr ? d->node_name : std::string();
}

std::string GRuntime::GetInstanceId() {
    InternalData* d = Data();
    return d != nullptr ? d->instance_id : std::string();
}

bool GRuntime::IsReservedAppName(const std::string& name) {
    InternalData* d = Data();
    return d != nullptr && d->reserved_names.count(name) != 0;
}

// --- log files ---

bool GRuntime::AddLogFile(const std::string& name, const std::string& dir) {
    InternalData* d = Data();
    if (d == nullptr) return false;
    CQzAutoLock guard(&d->logfile_lock);
    for (QzLogFile* file : d->log_files) {
        if (file->GetName() == name) return true;
    }
    d->log_files.push_back(new QzLogFile(name, dir));
    return true;
}

QzLogFile* GRuntime::FindLogFile(const std::string& name) {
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

}  // namespace qzbaselib
