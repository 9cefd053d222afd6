// Test helpers around the base library's log.
//
// LogCapture reads what the base library's log writes to its log file while
// one of these objects lives: it makes sure the base library is started and
// a log file is registered (the file lands under "log/<date>" beside the
// working directory), remembers where the file ends, and Take() returns the lines
// written since. The console is not involved. ConsoleCapture collects what
// the process writes to stdout and stderr, for tests of the console echo.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "qzcom/runtime/g_runtime.h"
#include "qzcom/runtime/private_dir.h"
#include "qzcom/runtime/qz_log.h"

namespace qztest {

class LogCapture {
public:
    LogCapture() {
        if (!qzbaselib::GRuntime::IsInit()) m_own_init = qzbaselib::GRuntime::Init();
        // Test programs share the log directory: one file per process.
        if (qzbaselib::GRuntime::FindLogFile("") == nullptr) {
            qzbaselib::GRuntime::AddLogFile("qzcom_test_" + std::to_string(::getpid()));
        }
        m_path = CurrentPath();
        m_offset = Size(m_path);
    }
    ~LogCapture() { Take(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The log file's lines written since construction; ends the capture.
    std::string Take() {
        if (!m_active) return m_text;
        m_active = false;
        const std::string now = CurrentPath();
        if (!m_path.empty()) m_text = ReadFrom(m_path, m_offset);
        // The date changed during the capture.
        if (now != m_path) m_text += ReadFrom(now, 0);
        if (m_own_init) qzbaselib::GRuntime::Exit();
        return m_text;
    }

private:
    // Where the default log file writes today (it opens the file only at its
    // first line).
    static std::string CurrentPath() {
        qzbaselib::QzLogFile* file = qzbaselib::GRuntime::FindLogFile("");
        if (file == nullptr) return std::string();
        const std::string date = std::to_string(qzbaselib::QzLog::Today());
        return qzbaselib::GetPrivateDir("log/" + date, false) + "/" + file->GetName() + "_" + date +
               ".txt";
    }
    static std::streamoff Size(const std::string& path) {
        if (path.empty()) return 0;
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        return in ? static_cast<std::streamoff>(in.tellg()) : 0;
    }
    static std::string ReadFrom(const std::string& path, std::streamoff offset) {
        if (path.empty()) return std::string();
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::string();
        in.seekg(offset);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool m_own_init = false;
    bool m_active = true;
    std::string m_path;
    std::streamoff m_offset = 0;
    std::string m_text;
};

// Collects what is written to the process's stdout and stderr (file
// descriptors 1 and 2) while one of these objects lives, for the tests of the
// log's console echo itself. Each stream goes to a temporary file that
// Out()/Err() read back; the streams are restored by Stop() or destruction.
class ConsoleCapture {
public:
    ConsoleCapture() {
        Redirect(stdout, STDOUT_FILENO, m_out);
        Redirect(stderr, STDERR_FILENO, m_err);
    }
    ~ConsoleCapture() { Stop(); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    void Stop() {
        Restore(stdout, STDOUT_FILENO, m_out);
        Restore(stderr, STDERR_FILENO, m_err);
    }
    const std::string& Out() {
        Stop();
        return m_out.text;
    }
    const std::string& Err() {
        Stop();
        return m_err.text;
    }

private:
    struct Stream {
        int saved = -1;
        FILE* file = nullptr;
        std::string text;
    };
    static void Redirect(FILE* stream, int fd, Stream& s) {
        std::fflush(stream);
        s.file = std::tmpfile();
        if (s.file == nullptr) return;
        s.saved = ::dup(fd);
        ::dup2(::fileno(s.file), fd);
    }
    static void Restore(FILE* stream, int fd, Stream& s) {
        if (s.file == nullptr) return;
        std::fflush(stream);
        ::dup2(s.saved, fd);
        ::close(s.saved);
        std::rewind(s.file);
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, s.file)) > 0) s.text.append(chunk, n);
        std::fclose(s.file);
        s.file = nullptr;
    }

    Stream m_out;
    Stream m_err;
};

// Runs Globals::Init for the life of the object unless the runtime already
// runs (the log then prints level and thread names), and Exit for what it
// started. Globals is GRuntime, or GDataBase where the IO buffer pools are
// needed as well.
template <class Globals>
class ScopedInit {
public:
    ScopedInit() : m_own(!Globals::IsInit() && Globals::Init()) {}
    ~ScopedInit() {
        if (m_own) Globals::Exit();
    }
    ScopedInit(const ScopedInit&) = delete;
    ScopedInit& operator=(const ScopedInit&) = delete;

private:
    bool m_own;
};

using ScopedBaseInit = ScopedInit<qzbaselib::GRuntime>;

}  // namespace qztest
