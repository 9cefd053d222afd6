// The price walk of pushed quotes: what the quote front sends for an
// instrument at a given step, as a pure function of the universe seed, the
// instrument's universe index and the step. Step 0 is the instrument as
// generated; each step moves the last price by at most two ticks (within
// the limits), trades a little volume, moves the book with it and advances
// the update time by 10 ms.
//
// A subscription selecting the instruments sel (universe indices, universe
// order) sends its records round-robin: record k (0-based, counted over the
// whole stream of that subscription) is instrument sel[k % n] at step
// k / n + 1. Tests use StreamInstrument / StreamRecord to know exactly what
// a stream carried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "universe.h"

namespace quotefront {

// The quote of inst one step after prev (prev at step - 1).
Quote StepQuote(const Instrument& inst, const Quote& prev, uint32_t seed, size_t index,
                uint64_t step);
// The instrument at universe index i after `step` steps (iterates).
Instrument WalkInstrument(const Universe& universe, size_t index, uint64_t step);
// Record k of a stream over sel (see above), as values and as wire bytes.
Instrument StreamInstrument(const Universe& universe, const std::vector<size_t>& sel, uint64_t k);
std::string StreamRecord(const Universe& universe, const std::vector<size_t>& sel, uint64_t k);

// Walks the records of a stream in order at one step per record; this is
// what the server's streamer runs, and what a test uses to follow a long
// stream (StreamInstrument recomputes from step 0 on every call).
class StreamWalker {
public:
    // sel must not be empty.
    StreamWalker(const Universe& universe, std::vector<size_t> sel);
    // k of the record Next returns.
    uint64_t Index() const { return m_next; }
    // Record k, then advances to k + 1. The reference stays valid until the
    // next call.
    const Instrument& Next();
    const std::vector<size_t>& Selection() const { return m_sel; }

private:
    const Universe& m_universe;
    std::vector<size_t> m_sel;
    std::vector<Instrument> m_cur;
    uint64_t m_next = 0;
};

// The universe indices a condition selects, in universe order.
class Condition;
std::vector<size_t> SelectByCondition(const Universe& universe, const Condition& condition);

}  // namespace quotefront
