// Inflating received bodies: zlib's uncompress against the library's inflate
// (InflateZlib) on the same zlib bodies, megabytes of output per second each
// and the ratio (goal: at least 1.8x zlib). The bodies are compressed quote
// pushes of 1 and 10 records exactly as quote-front builds and deflates
// them, and a large compressed answer body (2,000 records back to back).
// Both sides check their output against the plain body once. Rates are the
// best of ten alternating 0.1 s slices per side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace benchsupport {

struct InflateFigure {
    std::string body;
    size_t plain_bytes = 0;
    size_t zip_bytes = 0;
    double zlib_mb_s = 0;
    double lib_mb_s = 0;
};

constexpr double kInflateGoal = 1.8;

// Measures every body, taking the records from a quote-front of its own
// started on loopback. False with *error when the front does not start or
// selects nothing, or when an output differs from its body.
bool CompareInflate(std::vector<InflateFigure>& figures, std::string* error);
// Prints the table and the goal line; true when every body meets the goal.
bool PrintInflateFigures(const std::vector<InflateFigure>& figures);

}  // namespace benchsupport
