// The working directory, its parent and the library's private directories
// under that parent ("/" separated).
#pragma once

#include <string>

namespace qzbaselib {

// Throws CQzException when the working directory cannot be read.
std::string GetCurrentDir();
// The working directory without its last component (unless that is the
// only one).
std::string GetBaseDir();
// GetBaseDir() plus the parts of path (split at "/" and "\\"); "log" becomes
// log/YYYYMMDD and "stack" log/YYYYMMDD_stack (today). With create every
// level is made; a level that cannot be made is logged at ERROR and the rest
// is still tried.
std::string GetPrivateDir(const std::string& path, bool create);

}  // namespace qzbaselib
