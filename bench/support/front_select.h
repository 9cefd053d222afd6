// Selections of quote-front's generated universe that several benchmarks
// stream from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "quote_front.h"

namespace benchsupport {

// The condition that selects the first ten stocks of the front's universe
// ("getstring(898).in('SH600000,...')"), and the selected instruments'
// indices in *selected (empty when the condition selects nothing).
inline std::string TenStocks(quotefront::QuoteFront& front, std::vector<size_t>* selected) {
    quotefront::QueryFilter f;
    f.kind = quotefront::kKindStock;
    const std::vector<quotefront::Instrument> all = front.GetUniverse().Select(f);
    std::string list;
    for (size_t i = 0; i < 10 && i < all.size(); ++i) {
        if (!list.empty()) list += ",";
        list += all[i].exchange + all[i].code;
    }
    const std::string condition = "getstring(898).in('" + list + "')";
    selected->clear();
    if (!front.SelectForCondition(condition, *selected)) selected->clear();
    return condition;
}

}  // namespace benchsupport
