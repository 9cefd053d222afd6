// VelmorMdApi statistics (an extension of this library): figures of one API object, read at
// any time from any thread (Python's MdApi.stats() returns the same figures).
// Compiles as C++11 and later.
#ifndef VELMOR_MD_STATS_H_
#define VELMOR_MD_STATS_H_

#include <stddef.h>

#include "velmor_md_api_export.h"

class MERIQSECMdApi;

struct VelmorMdStats {
    // Market-data records handed to OnStockMarketData / OnSOPMarketData (snapshots included).
    unsigned long long recordsDelivered;
    // Records waiting for the "market_data_proc" threads now (0 with AsyncRecvCallback off).
    unsigned long long queuedRecords;
    // Records replaced in the queue by a newer record of their instrument (MaxQueuedQuotes).
    unsigned long long conflatedRecords;
    // Times the library reconnected the front connection by itself after a loss.
    unsigned long long reconnects;
    // Subscriptions the front accepted again after those reconnects.
    unsigned long long subscriptionsRestored;
    // Nanoseconds from the receipt of a recent pushed record (its push read from the
    // connection) to the start of its callback; -1 before the first one. Sampled: the
    // records of the first push, then of one push in 16.
    long long lastLatencyNs;
};

#ifdef __cplusplus
extern "C" {
#endif

// Fills *stats (size: sizeof(VelmorMdStats) as the application knows it; a smaller size is
// filled that far) with the figures of api, an object of CreateMERIQMdApi not yet released.
// 0 on success, -1 for a null argument or a size too small for the first field.
VELMOR_MD_API_EXPORT int VelmorMdGetStats(MERIQSECMdApi* api, VelmorMdStats* stats, size_t size);

#ifdef __cplusplus
}
#endif

#endif  // VELMOR_MD_STATS_H_
