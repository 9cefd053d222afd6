// Process-wide state of the base library: the console switch of the log, IO
// buffer sizes and named allocators, per-thread names, level names, node
// name, instance id, reserved application names and the log files.
//
// Init and Exit run on the start-up / shut-down thread while no other thread
// of the library runs; everything else may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../packet/io_buffer.h"

namespace qzbaselib {

class QzLogFile;

class GDataBase {
public:
    // False when already initialised (nothing is rebuilt).
    static bool Init();
    // False when Init has not run.
    static bool Exit();
    static bool IsInit();

    // The crypto module's registry of cipher descriptions is created by Init
    // and deleted by Exit through these hooks, which that module installs
    // before Init runs. Either may be null (nothing to do).
    using CryptoRegistryHook = void (*)();
    static void SetCryptoRegistryHooks(CryptoRegistryHook create, CryptoRegistryHook destroy);

    // The one setting: "log.std.output" = 1 prints the base library's log
    // lines on the console as well (any other value: files only). False for
    // any other key. Init sets it back to 0; Exit leaves it as it is.
    static bool SetValue(const std::string& key, int64_t value);
    static bool IsStdOutput();

    // Per-thread name.
    static void SetThrName(const std::string& name);
    static std::string GetThrName();

    // IO buffer sizes.
    static bool SetIOBufferSize(uint64_t size, uint64_t medium, uint64_t max, int64_t free,
                                int64_t medium_free);
    static uint64_t GetIOBufferUnit();
    static uint64_t GetMediumSize();
    static uint64_t GetMaxSize();
    static int64_t GetFreeCount();
    static int64_t GetMediumFreeCount();
    static uint64_t GetUnzipSize();
    static uint64_t GetZipBufferSize();

    // Returns the allocator registered under name, creating it with unit (0:
    // the iobuffer size) and count (0: the free count) when absent. Null
    // before Init and after Exit.
    static CIOBuffer::Allocator* GetAllocator(const std::string& name, uint64_t unit = 0,
                                              int64_t count = 0);
    // A buffer from the "qzcom" allocator; size 0 or less takes its unit.
    static CIOBuffer* GetIOBuffer(int64_t size);

    static std::string GetLevelName(int level);
    static std::string GetNodeName();
    static std::string GetInstanceId();
    static bool IsReservedAppName(const std::string& name);

    // Log files, in the order they were added.
    static bool AddLogFile(const std::string& name);
    // Null when no such file (or none at all for an empty name).
    static QzLogFile* FindLogFile(const std::string& name);
};

}  // namespace qzbaselib
