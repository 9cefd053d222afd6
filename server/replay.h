// A recorded session (velmor-record's CSV or JSON Lines) for the quote front to serve again.
//
// The first record of each instrument is its state when the recording began: the universe
// is made of these instruments, in the order they first appear, so the quote-information
// query answers with them (and a subscription's snapshot brings them). Every later record is
// replayed as a push to the subscriptions that select its instrument, in file order, each at
// its recorded offset from the first record divided by the speed, or as fast as the socket
// takes them. A recording made of a subscription and replayed to the same subscription gives
// the same records again; only the receive times differ.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "universe.h"

namespace quotefront {

struct ReplayRecord {
    size_t index = 0;     // the instrument's universe index
    double offset_s = 0;  // recvTime minus the first record's recvTime
    std::string wire;     // the record as the front sends it
};

struct Recording {
    std::vector<Instrument> instruments;  // first record of each, in order of appearance
    std::vector<ReplayRecord> records;    // every later record, in file order
    int trading_day = 0;                  // of the first record
};

// Reads a recording; false with the file's line number and the reason for anything that
// is not a complete record (a recording is taken whole or not at all).
bool LoadRecording(const std::string& path, Recording* out, std::string* error);

}  // namespace quotefront
