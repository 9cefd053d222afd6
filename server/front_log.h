// The simulator's log: lines go to the base library log file "quotefront"
// (and to the console when the runtime's log.std.output is 1); without that
// file they fall back to the console form of the base log.
#pragma once

#include "qzcom/runtime/qz_log.h"

namespace quotefront {
inline constexpr char kLogName[] = "quotefront";
}

#define QFLOG(level, ...)                                                                       \
    ::qzbaselib::QzLog::Log((level), {__VA_ARGS__}, __FILE__, __PRETTY_FUNCTION__, __LINE__, 0, \
                            "", ::quotefront::kLogName)
