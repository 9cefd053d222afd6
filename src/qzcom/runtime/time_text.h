// Texts of an instant in local time (0 or less means now). Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace qzbaselib {

std::string DateTimeMs(int64_t us);  // "%Y%m%d %H:%M:%S.mmm"
std::string DateTimeUs(int64_t us);  // "%Y%m%d %H:%M:%S.uuuuuu"
std::string TimeMs(int64_t us);      // "%H:%M:%S.mmm"
std::string TimeUs(int64_t us);      // "%H:%M:%S.uuuuuu"
int DateInt(int64_t seconds);        // YYYYMMDD
std::string TimeText(int64_t seconds);
std::string DateTimeText(int64_t seconds);

}  // namespace qzbaselib
