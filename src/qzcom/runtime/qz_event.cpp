#include "qz_event.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "qz_exception.h"

namespace qzbaselib {

namespace {

uint32_t CodeOf(const std::system_error& e) {
    int code = e.code().value();
    return static_cast<uint32_t>(code != 0 ? code : EINVAL);
}

}  // namespace

CQzEvent::~CQzEvent() = default;

void CQzEvent::Set() {
    try {
        // One signal releases one waiter; the flag keeps it until a Wait
        // takes it. Notifying under the mutex lets a released waiter destroy
        // the event as soon as Wait returns.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_signalled = true;
        m_cond.notify_one();
    } catch (const std::system_error& e) {
        throw CQzExceptionSys("CQzEvent::Set()", CodeOf(e));
    }
}

void CQzEvent::Reset() {
    try {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_signalled = false;
    } catch (const std::system_error& e) {
        throw CQzExceptionSys("CQzEvent::Reset()", CodeOf(e));
    }
}

bool CQzEvent::Wait(unsigned milliseconds) {
    try {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (milliseconds == kInfinite) {
            m_cond.wait(lock, [this] { return m_signalled; });
        } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [this] { return m_signalled; })) {
            return false;
        }
        m_signalled = false;
        return true;
    } catch (const std::system_error& e) {
        throw CQzExceptionSys("CQzEvent::Wait() - WaitForSingleObject", CodeOf(e));
    }
}

bool CQzEvent::Wait() {
    if (!Wait(kInfinite)) {
        throw CQzException("CQzEvent::Wait()", "Unexpected timeout on infinite wait");
    }
    return true;
}

}  // namespace qzbaselib
