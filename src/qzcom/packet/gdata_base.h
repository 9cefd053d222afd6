// Process-wide state of the base library as the layers above see it: the
// runtime's (GRuntime: log switch, thread names, identity, log files) plus
// the IO buffer sizes and the named buffer pools (allocators) of the packet
// layer.
//
// Init and Exit run on the start-up / shut-down thread while no other thread
// of the library runs; everything else may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "../runtime/g_runtime.h"
#include "io_buffer.h"

namespace qzbaselib {

class GDataBase : public GRuntime {
public:
    // The runtime's Init, then the standard pools ("qzcom", "qzcom_zip") with
    // the current sizes. False when the runtime is already initialised
    // (nothing is built then: start the base library through this one).
    static bool Init();
    // Deletes every pool, then the runtime's Exit. False when Init has not
    // run.
    static bool Exit();

    // IO buffer sizes. Zero or negative arguments take defaults; a medium
    // size not above the unit, or a maximum not above the medium size, is
    // derived from the size below it. The standard pools are rebuilt with
    // the new sizes when initialised. The sizes outlive Exit.
    static bool SetIOBufferSize(uint64_t size, uint64_t medium, uint64_t max, int64_t free,
                                int64_t medium_free);
    static uint64_t GetIOBufferUnit();
    static uint64_t GetMediumSize();
    static uint64_t GetMaxSize();
    static int64_t GetFreeCount();
    static int64_t GetMediumFreeCount();
    // The room a compressed push body inflates into (five units).
    static uint64_t GetUnzipSize();
    // The unzip size with the compressor's margin and a packet header.
    static uint64_t GetZipBufferSize();

    // Returns the allocator registered under name, creating it with unit (0:
    // the iobuffer size) and count (0: the free count) when absent. Null
    // before Init and after Exit.
    static CIOBuffer::Allocator* GetAllocator(const std::string& name, uint64_t unit = 0,
                                              int64_t count = 0);
    // A buffer from the "qzcom" allocator; size 0 or less takes its unit.
    static CIOBuffer* GetIOBuffer(int64_t size);
};

}  // namespace qzbaselib
