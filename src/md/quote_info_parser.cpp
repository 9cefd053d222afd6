#include "md/quote_info_parser.h"

#include <string>

namespace velmor {

namespace {

constexpr int kTagExchange = 599;
constexpr int kTagInstrumentLines = 3046;

// The number of text bytes a read left in a buffer of capacity bytes, or -1
// when the text did not fit (or the read failed). Under the text output
// convention a size of -1 means the text filled the buffer exactly; a size
// above the capacity means the text was too long and the buffer was emptied.
int TextLength(const char* result, int size, int capacity) {
    if (result == nullptr) return -1;
    if (size == -1) return capacity;
    if (size < 0 || size > capacity) return -1;
    return size;
}

}  // namespace

int64_t FixSessionRows::Count() { return Fix_GetCount(m_sess); }

char* FixSessionRows::GetItem(int tag, char* buffer, int* size, int row) {
    return Fix_GetItem(m_sess, tag, buffer, size, row);
}

bool FixSessionRows::GetItemBuf(char* buffer, int* size, int row) {
    return Fix_GetItemBuf(m_sess, buffer, size, row);
}

int ParseQInfoBlock(const std::string& exchange, const char* block, size_t length,
                    const QInfoRowFn& f) {
    if (block == nullptr) return 0;
    quote_info_t line;
    line.exchange = exchange;
    std::string* fields[3] = {&line.code, &line.shortName, &line.contractID};
    int field = 0;
    size_t start = 0;
    int lines = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = block[i];
        if (c == '|') {
            if (field < 3) fields[field]->assign(block + start, i - start);
            ++field;
            start = i + 1;
        } else if (c == '\r' && i + 1 < length && block[i + 1] == '\n') {
            f(line);
            ++lines;
            for (std::string* s : fields) s->clear();
            field = 0;
            ++i;
            start = i + 1;
        }
    }
    return lines;
}

void ParseQInfo(QInfoRows& rows, const std::shared_ptr<Logger>& logger, const void* api,
                const QInfoRowFn& f) {
    const int64_t n = rows.Count();
    // One byte beyond the buffer handed out keeps a text that fills it
    // terminated for the log line.
    char buffer[kQInfoBufferSize + 1];
    for (int64_t index = 0; index < n; ++index) {
        const int row = static_cast<int>(index);
        buffer[0] = '\0';
        buffer[kQInfoBufferSize] = '\0';
        int size = kQInfoBufferSize;
        const char* got = rows.GetItem(kTagExchange, buffer, &size, row);
        const int exchange_length = TextLength(got, size, kQInfoBufferSize);
        if (exchange_length == 0) continue;
        if (exchange_length != 2) {
            if (exchange_length < 0) buffer[0] = '\0';
            ApiLog(logger, api, kLogFatal,
                   "MERIQSECMdApiImp::ParseQInfo, unknow exchange id:%s row:%i index:%i", buffer,
                   static_cast<int>(n), row);
            continue;
        }
        const std::string exchange(buffer, 2);

        size = kQInfoBufferSize;
        got = rows.GetItem(kTagInstrumentLines, buffer, &size, row);
        const int block_length = TextLength(got, size, kQInfoBufferSize);
        if (block_length < 0) {
            ApiLog(logger, api, kLogFatal, "MERIQSECMdApiImp::ParseQInfo Fix_GetItemBuf error");
            continue;
        }
        ParseQInfoBlock(exchange, buffer, static_cast<size_t>(block_length), f);
    }
}

}  // namespace velmor
