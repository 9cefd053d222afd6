// Decoder of the binary quote records carried by a push item (and by the
// snapshot items of quote-information answers). Bytes in, records out: the
// decoder does no IO and keeps no state.
//
// Record layout (little-endian, records back to back):
//   u16 length (the whole record, length field included), u8 version (>= 1),
//   u8 L1, L1 bytes exchange (L1 < 8), u8 L2, L2 bytes code (L2 < 32),
//   u8 flags, u64 mask, u64 mask2, then the value of every set mask bit
//   0..39 in increasing bit order with its wire size, no padding.
//
// Malformed input never makes the decoder read outside [buffer,
// buffer + length) or outside the record's own length:
//   - a length below the smallest record (kQuoteRecordMinLength), a length
//     beyond the bytes left, or version 0 ends the buffer;
//   - an exchange length of 8 or more or a code length of 32 or more, or a
//     record whose exchange, code or present values need more bytes than its
//     length holds, is skipped and decoding goes on with the next record;
//   - mask bits above 39 carry no field this decoder knows: the known values
//     precede them on the wire, so the known ones are read and the rest of
//     the record is passed over by its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "md/bmq_data.h"
#include "md/md_layer.h"

namespace velmor {

// Mask bits 0..39 are the value fields of a record.
constexpr int kQuoteValueFields = 40;
constexpr uint64_t kQuoteKnownMask = (uint64_t{1} << kQuoteValueFields) - 1;
// Length, version, L1, L2, flags, mask, mask2 with empty exchange and code.
constexpr size_t kQuoteRecordMinLength = 22;
constexpr size_t kQuoteMaxExchangeLength = 7;
constexpr size_t kQuoteMaxCodeLength = 31;

// Wire size of value field bit (0..39); 0 for any other bit.
size_t QuoteValueWireSize(int bit);
// Wire bytes of the values of the known bits set in mask.
size_t QuoteValueBytes(uint64_t mask);

// Why decoding of a buffer ended.
enum class QuoteDecodeEnd {
    kEnd,              // every byte consumed
    kNoLengthField,    // one byte left, too few for a length field
    kLengthTooShort,   // a length below kQuoteRecordMinLength (0 included)
    kLengthBeyondEnd,  // a length larger than the bytes left
    kVersionZero,      // version byte 0
};

struct QuoteDecodeResult {
    int records = 0;  // records passed to the per-record function
    int skipped = 0;  // records passed over as malformed
    QuoteDecodeEnd end = QuoteDecodeEnd::kEnd;
};

// The per-record function: a decoded record (valid for the duration of the
// call) and the context given to decode.
using QuoteRecordFn = std::function<void(const bmq_data_v3_t& record, void* context)>;

// Decodes the records of buffer[0, length) in order and calls fn for each
// well-formed one. An empty fn throws std::bad_function_call at the first
// record. A null buffer is an empty one.
QuoteDecodeResult decode(const char* buffer, size_t length, const QuoteRecordFn& fn, void* context);

// Copies the value field of every bit 0..39 set in mask from src into dst;
// the masks themselves are left alone.
void MergeQuoteValues(QuoteFields& dst, const QuoteFields& src, uint64_t mask);

}  // namespace velmor
