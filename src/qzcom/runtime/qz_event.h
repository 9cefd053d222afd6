// Auto-reset event: created not signalled; one Set releases exactly one waiter.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qzbaselib {

class CQzEvent {
public:
    static constexpr unsigned kInfinite = 0xFFFFFFFFu;

    CQzEvent() = default;
    virtual ~CQzEvent();
    CQzEvent(const CQzEvent&) = delete;
    CQzEvent& operator=(const CQzEvent&) = delete;

    void Set();
    void Reset();
    // True when the event was signalled within the time (the signal is
    // consumed); false on time-out. 0 polls, kInfinite waits without limit.
    bool Wait(unsigned milliseconds);
    bool Wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;
};

}  // namespace qzbaselib
