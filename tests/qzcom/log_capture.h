// Test helpers around the base library's log.
//
// LogCapture captures what the base library's log prints on the console while one of
// these objects lives: switches "log.std.output" on, collects stdout and
// stderr (the log writes warnings and errors to either, depending on whether
// a log file is registered), and restores the previous setting.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qzcom/runtime/gdata_base.h"

namespace qztest {

class LogCapture {
public:
    LogCapture() : m_previous(qzbaselib::GDataBase::GetValue(3)) {
        qzbaselib::GDataBase::SetValue("log.std.output", 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~LogCapture() { Take(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything printed since construction (stdout, then stderr); ends the
    // capture.
    std::string Take() {
        if (!m_active) return m_text;
        m_active = false;
        m_text = testing::internal::GetCapturedStdout();
        m_text += testing::internal::GetCapturedStderr();
        qzbaselib::GDataBase::SetValue("log.std.output", m_previous);
        return m_text;
    }

private:
    int64_t m_previous;
    bool m_active = true;
    std::string m_text;
};

// Runs GDataBase::Init for the life of the object unless it has already run
// (the log then prints level and thread names), and Exit for what it started.
class ScopedBaseInit {
public:
    ScopedBaseInit() : m_own(!qzbaselib::GDataBase::IsInit() && qzbaselib::GDataBase::Init()) {}
    ~ScopedBaseInit() {
        if (m_own) qzbaselib::GDataBase::Exit();
    }
    ScopedBaseInit(const ScopedBaseInit&) = delete;
    ScopedBaseInit& operator=(const ScopedBaseInit&) = delete;

private:
    bool m_own;
};

}  // namespace qztest
