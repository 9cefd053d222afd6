// A temporary directory tree "<root>/work" that is the working directory
// while one of these objects lives, so that the base directory (the parent
// of the working directory) is <root> and the log writes under it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qztest {

class ScopedWorkDir {
public:
    ScopedWorkDir() {
        char pattern[] = "/tmp/qzcom_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        m_root = made;
        m_previous = std::filesystem::current_path();
        std::filesystem::create_directory(m_root + "/work");
        std::filesystem::current_path(m_root + "/work");
    }
    ~ScopedWorkDir() {
        if (m_root.empty()) return;
        std::filesystem::current_path(m_previous);
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    // The base directory: the parent of the working directory.
    const std::string& Root() const { return m_root; }

private:
    std::string m_root;
    std::filesystem::path m_previous;
};

}  // namespace qztest
