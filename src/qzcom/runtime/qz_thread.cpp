#include "qz_thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "g_runtime.h"
#include "qz_exception.h"
#include "qz_log.h"

namespace qzbaselib {

namespace {

constexpr const char* kJoinWhere = "CQzThread::Wait() - WaitForSingleObject";
// pthread_setname_np takes at most 15 characters plus the terminating zero.
constexpr size_t kSystemNameMax = 15;
// Exit code of a thread whose body ended by an exception.
constexpr unsigned kUncaughtExitCode = 0xFFFFFFFFu;

void LogUncaught(const std::string& name, const std::string& where, const std::string& what) {
    QZLOG(QZLOG_ERROR, 0, "thread ended by an uncaught exception. name:{1}, where:{2}, what:{3}.",
          name, where, what);
}

// Marks the thread ended when Run leaves, however it leaves, so that joiners
// are released.
struct EndSignal {
    std::mutex& mutex;
    std::condition_variable& cond;
    bool& ended;
    ~EndSignal() {
        std::lock_guard<std::mutex> guard(mutex);
        ended = true;
        cond.notify_all();
    }
};

}  // namespace

// One created thread. The object and the running thread each hold a
// reference, so the end can be signalled even after the object let go.
struct CQzThread::Handle {
    pthread_t thread{};
    std::mutex mutex;
    std::condition_variable cond;
    bool started = false;  // the thread has published its kernel id
    bool go = false;       // Start has recorded the thread; Run may begin
    bool ended = false;    // Run has returned
    uint32_t kernel_id = 0;
    // pthread_join or pthread_detach has been done (once, under join_mutex).
    std::mutex join_mutex;
    bool released = false;
};

namespace {

struct StartArg {
    CQzThread* self;
    std::shared_ptr<void> keep;  // the Handle, typed in Entry
};

}  // namespace

CQzThread::CQzThread(std::string name) : m_name(std::move(name)) {}

CQzThread::~CQzThread() {
    // Close what is still held without stopping or joining: the thread keeps
    // running on its own and frees its resources when it ends.
    std::shared_ptr<Handle> h = m_handle.exchange(nullptr);
    if (!h) return;
    std::lock_guard<std::mutex> guard(h->join_mutex);
    if (!h->released) {
        pthread_detach(h->thread);
        h->released = true;
    }
}

std::string CQzThread::GetName() const {
    std::lock_guard<std::mutex> guard(m_name_mutex);
    return m_name;
}

void CQzThread::SetName(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_name_mutex);
    m_name = name;
}

bool CQzThread::Start() {
    if (IsHeld()) {
        QZLOG(QZLOG_ERROR, 0, "Failed to start thread. already running.");
        return false;
    }
    CQzAutoLock guard(&m_lock);
    if (IsHeld()) {
        QZLOG(QZLOG_ERROR, 0, "Failed to start thread. thread already running.");
        return true;
    }
    m_thread_id.store(0, std::memory_order_release);
    m_stop.store(false, std::memory_order_release);

    if (Init() == 0) {
        QZLOG(QZLOG_ERROR, 0, "Failed to start thread. init failed.");
        return false;
    }

    auto h = std::make_shared<Handle>();
    auto* arg = new StartArg{this, h};
    int rc = pthread_create(&h->thread, nullptr, &CQzThread::Entry, arg);
    if (rc != 0) {
        delete arg;
        QZLOG(QZLOG_ERROR, 0, "Failed to start thread. begin thread. error:{1}, msg:{2}.", rc,
              SystemErrorText(rc));
        return false;
    }
    // The new thread publishes its kernel id first thing and then waits until
    // the object holds it, so the id is known when Start returns and Run
    // always finds its own thread held (a Stop or Wait from inside Run sees
    // it).
    std::unique_lock<std::mutex> lock(h->mutex);
    h->cond.wait(lock, [&] { return h->started; });
    m_thread_id.store(h->kernel_id, std::memory_order_release);
    m_handle.store(h);
    h->go = true;
    h->cond.notify_all();
    return true;
}

void* CQzThread::Entry(void* arg) {
    if (arg == nullptr) return nullptr;
    StartArg* start = static_cast<StartArg*>(arg);
    CQzThread* self = start->self;
    std::shared_ptr<Handle> h = std::static_pointer_cast<Handle>(std::move(start->keep));
    delete start;

    {
        std::unique_lock<std::mutex> lock(h->mutex);
        h->kernel_id = static_cast<uint32_t>(gettid());
        h->started = true;
        h->cond.notify_all();
        h->cond.wait(lock, [&] { return h->go; });
    }

    std::string name = self->GetName();
    GRuntime::SetThrName(name);
    pthread_setname_np(pthread_self(), name.substr(0, kSystemNameMax).c_str());

    unsigned code = kUncaughtExitCode;
    {
        EndSignal end{h->mutex, h->cond, h->ended};
        // An exception must not leave the thread: it would end the process.
        // It is logged under the thread's name and ends only this thread.
        try {
            code = self->Run();
        } catch (const abi::__forced_unwind&) {
            throw;  // thread cancellation unwinds through here
        } catch (const CQzException& e) {
            LogUncaught(name, e.GetWhere(), e.GetWhat());
        } catch (const std::exception& e) {
            LogUncaught(name, "", e.what());
        } catch (...) {
            LogUncaught(name, "", "unknown exception");
        }
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

bool CQzThread::Stop(bool wait) {
    if (m_stop.load(std::memory_order_acquire)) {
        if (wait && IsHeld()) return Wait();
        return true;
    }
    m_stop.store(true, std::memory_order_release);
    if (!wait) return false;
    Wait();
    return true;
}

bool CQzThread::Wait(unsigned milliseconds) {
    std::shared_ptr<Handle> h = m_handle.load();
    if (!h) return true;
    std::unique_lock<std::mutex> lock(h->mutex);
    if (milliseconds == CQzEvent::kInfinite) {
        if (pthread_equal(h->thread, pthread_self())) throw CQzExceptionSys(kJoinWhere, EDEADLK);
        h->cond.wait(lock, [&] { return h->ended; });
        return true;
    }
    return h->cond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [&] { return h->ended; });
}

bool CQzThread::Wait() {
    std::shared_ptr<Handle> h = m_handle.load();
    if (!h) return true;
    // A thread joining itself would wait forever.
    if (pthread_equal(h->thread, pthread_self())) throw CQzExceptionSys(kJoinWhere, EDEADLK);
    {
        std::unique_lock<std::mutex> lock(h->mutex);
        h->cond.wait(lock, [&] { return h->ended; });
    }
    {
        std::lock_guard<std::mutex> guard(h->join_mutex);
        if (!h->released) {
            int rc = pthread_join(h->thread, nullptr);
            if (rc != 0) throw CQzExceptionSys(kJoinWhere, static_cast<uint32_t>(rc));
            h->released = true;
        }
    }
    // Joined: the object holds no thread any more and may be started again.
    m_handle.compare_exchange_strong(h, nullptr);
    return true;
}

void CQzThread::BindCurrentThreadToCpu(int cpu) {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count <= 0) return;
    if (cpu >= count) cpu = static_cast<int>(count - 1);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace qzbaselib
