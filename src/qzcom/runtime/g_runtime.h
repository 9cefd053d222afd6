// Process-wide state of the base runtime: the console switch of the log,
// per-thread names, node name, instance id, reserved application names and
// the log files. The packet layer's GDataBase
// (packet/gdata_base.h) adds the IO buffer pools on top; the layers above
// use that one.
//
// Init and Exit run on the start-up / shut-down thread while no other thread
// of the library runs; everything else may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qzbaselib {

class QzLogFile;

class GRuntime {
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

    static std::string GetNodeName();
    static std::string GetInstanceId();
    static bool IsReservedAppName(const std::string& name);

    // Log files, in the order they were added; dir as for QzLogFile (empty:
    // the private "log" directory).
    static bool AddLogFile(const std::string& name, const std::string& dir = std::string());
    // Null when no such file (or none at all for an empty name).
    static QzLogFile* FindLogFile(const std::string& name);
};

}  // namespace qzbaselib
