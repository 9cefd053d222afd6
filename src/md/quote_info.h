// quote_info_t: one instrument line of a quote-information answer. It names
// the instrument and brings the texts a pushed record never carries.
#pragma once

#include <string>

#include "md/md_layer.h"

namespace velmor {

struct quote_info_t {
    std::string exchange;    // two-letter exchange ID
    std::string code;        // security code
    std::string shortName;   // short name, GBK
    std::string contractID;  // contract identification code of an option
};

}  // namespace velmor
