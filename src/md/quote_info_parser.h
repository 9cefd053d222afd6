// ParseQInfo: the instrument lines of a quote-information answer (function
// "QE0053"). Each answer row carries tag 599 (the exchange, two characters),
// tag 3046 (a text block of lines ended by CR LF, fields ended by '|': code,
// short name, contract ID, further fields ignored) and an item buffer of
// quote records.
//
// The rows are read through QInfoRows, so the parser does no IO of its own:
// the feed and the API object read a session of the messaging client
// (FixSessionRows), tests feed rows directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "fixapi/fixapi.h"
#include "log/api_logger.h"
#include "md/md_layer.h"
#include "md/quote_info.h"

namespace velmor {

// Size of the buffers a row's texts and item are read into.
constexpr int kQInfoBufferSize = 4096;

// Read access to the rows of an answer. Text reads follow the messaging
// client's text output convention (Fix_GetItem); item reads that of
// Fix_GetItemBuf.
class QInfoRows {
public:
    virtual ~QInfoRows() = default;
    virtual int64_t Count() = 0;
    virtual char* GetItem(int tag, char* buffer, int* size, int row) = 0;
    virtual bool GetItemBuf(char* buffer, int* size, int row) = 0;
};

// The rows of a session of the messaging client.
class FixSessionRows : public QInfoRows {
public:
    explicit FixSessionRows(HANDLE_SESSION sess) : m_sess(sess) {}
    int64_t Count() override;
    char* GetItem(int tag, char* buffer, int* size, int row) override;
    bool GetItemBuf(char* buffer, int* size, int row) override;

private:
    HANDLE_SESSION m_sess;
};

using QInfoRowFn = std::function<void(const quote_info_t&)>;

// Scans one text block of length bytes: at each '|' the text since the last
// separator becomes field 0, 1 or 2 of the current line (later fields are
// passed over); at each CR followed, within length, by LF, f gets (exchange,
// code, name, contract ID) and the line fields are emptied. A last line
// without CR LF and a field without '|' are not passed on. Returns the
// number of lines passed to f.
int ParseQInfoBlock(const std::string& exchange, const char* block, size_t length,
                    const QInfoRowFn& f);

// Runs over every row: rows with an empty exchange are skipped silently,
// an exchange other than two characters is logged at FATAL "...unknow
// exchange id..." and skipped, a text block that cannot be read or does not
// fit the 4096-byte buffer is logged at FATAL "...Fix_GetItemBuf error" and
// skipped. The log goes to logger (may be null) for api.
void ParseQInfo(QInfoRows& rows, const std::shared_ptr<Logger>& logger, const void* api,
                const QInfoRowFn& f);

}  // namespace velmor
