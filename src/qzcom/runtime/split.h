// Splitting a text at separator characters (length -1: up to the
// terminating zero).
#pragma once

#include <string>
#include <vector>

namespace qzbaselib {

// out is cleared, then gets every piece: empty pieces between separators are
// kept, an empty last piece is not. A null text gives no pieces.
void Split(const char* text, char separator, std::vector<std::string>& out, int length = -1);
void SplitAny(const char* text, const char* separators, std::vector<std::string>& out,
              int length = -1);

}  // namespace qzbaselib
