// Charset conversion between "gbk", "utf-8" and "utf-16" (LE) with iconv.
#pragma once

#include <string>

namespace qzbaselib {

// Names compare without case; equal names copy. Returns the output length,
// or -1 with error set: "unsupport convert from <from> to <to>" for another
// pair, the system text (strerror) for an invalid or cut-off sequence or a
// character the target cannot express. output is left alone on failure.
int ConvertCharset(const std::string& input, std::string& output, const std::string& from,
                   const std::string& to, std::string& error);

}  // namespace qzbaselib
