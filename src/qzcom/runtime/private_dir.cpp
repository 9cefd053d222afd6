// The working directory, its parent and the library's private directories
// under that parent ("log/YYYYMMDD", "log/YYYYMMDD_stack", ...).
#include "private_dir.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qz_exception.h"
#include "qz_log.h"
#include "split.h"
#include "time_text.h"

namespace qzbaselib {

namespace {

// Set while GetPrivateDir reports a failed directory on this thread. The log
// itself asks GetPrivateDir for its directory when it opens a file; should
// that fail again inside the report, the inner call stays silent instead of
// logging (and so re-entering the log) without end.
thread_local bool t_reporting = false;

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one directory level; 0 when it exists afterwards, else the error.
int MakeLevel(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) return 0;
    const int code = errno;
    if (code != EEXIST) return code;
    return IsDirectory(path) ? 0 : ENOTDIR;  // something else already holds the name
}

}  // namespace

std::string GetCurrentDir() {
    std::string buffer(256, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE || buffer.size() >= (1u << 20)) {
            throw CQzException("GetCurrentDirectory()", "Failed to get current directory");
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string GetBaseDir() {
    std::string dir = GetCurrentDir();
    const size_t last = dir.find_last_of('/');
    if (last != std::string::npos && last != 0) dir.erase(last);
    return dir;
}

std::string GetPrivateDir(const std::string& path, bool create) {
    std::vector<std::string> parts;
    if (strcasecmp(path.c_str(), "log") == 0) {
        parts = {"log", std::to_string(DateInt(0))};
    } else if (strcasecmp(path.c_str(), "stack") == 0) {
        char day[32];
        std::snprintf(day, sizeof day, "%i_stack", DateInt(0));
        parts = {"log", day};
    } else {
        SplitAny(path.c_str(), "\\/", parts, static_cast<int>(path.size()));
    }
    std::string full = GetBaseDir();
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (full.empty() || full.back() != '/') full += '/';
        full += part;
        if (!create) continue;
        const int code = MakeLevel(full);
        if (code == 0 || t_reporting) continue;
        t_reporting = true;
        QZLOG(QZLOG_ERROR, 0, "CreateDirectory failed. path:{1}, code:{2}, error:{3}", full, code,
              SystemErrorText(code));
        t_reporting = false;
    }
    return full;
}

}  // namespace qzbaselib
