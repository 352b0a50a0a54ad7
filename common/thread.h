// Base of long-lived worker objects that own one POSIX thread each. A
// subclass passes its class name, implements RunLoop polling
// GetKeepRunning(), and calls StopRunning() in its own destructor.
//
// One template serves both deliverables that carry the thread base; the
// traits say how a build guards start/stop and what ends the process:
//  - libcorvina (CorvinaThreadTraits): a timed start/stop lock; an escaped
//    exception or a running object's destruction ends the process through
//    the emergency shutdown.
//  - launcher (LauncherThreadTraits, build with QUELLON_LAUNCHER_BUILD): a
//    start/stop lock that does nothing, since only the launcher's main
//    thread starts and stops; an escaped exception ends only that thread;
//    destroying a running object aborts.
//
// Every thread the firmware starts goes through this file, so that each gets
// a stack of a size its work was measured to need (the unit's C library gives
// 128 KiB unless told) and an alternate stack for signal handlers: a thread
// that overflows its stack still reaches the emergency shutdown. Threads
// other than the thread base's are started with StartThread.
#pragma once

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/threadfailure.h"
#include "common/timehelper.h"

namespace Common {

// The stack each kind of thread is started with, from the deepest use
// measured in the tests on amd64, with room for a sanitizer build and for
// what the tests do not reach.
namespace stack {
constexpr std::size_t kKiB = 1024;
// Waits, logs, runs tools, takes the settings and configuration locks
// (deepest measured: 19 KiB).
constexpr std::size_t kWorker = 256 * kKiB;
// Also libcurl, a picture's decoding, GLib's loop with libsoup and libxml2
// (deepest measured: the UPnP engine's, 92 KiB).
constexpr std::size_t kLibraries = 512 * kKiB;
// LuaJIT, the script's own recursion through C functions, FreeType's text
// rendering and SDL's drawing (measured: 18 KiB for the test scripts on the
// Lua thread, up to 80 KiB for the display library's text rendering).
constexpr std::size_t kLua = 1024 * kKiB;
// Where a signal handler runs: the emergency shutdown's steps and backtrace.
constexpr std::size_t kSignal = 64 * kKiB;
}  // namespace stack

// The calling thread's alternate signal stack for its lifetime (handlers
// installed with SA_ONSTACK run on it). Without the memory for it the thread
// runs without one.
class SignalStack {
public:
    SignalStack() : memory_(static_cast<char*>(std::malloc(stack::kSignal))) {
        if (memory_ == nullptr) return;
        stack_t ss{};
        ss.ss_sp = memory_;
        ss.ss_size = stack::kSignal;
        if (sigaltstack(&ss, nullptr) != 0) {
            std::free(memory_);
            memory_ = nullptr;
        }
    }
    ~SignalStack() {
        if (memory_ == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        std::free(memory_);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    char* memory_;
};

// A thread started by StartThread: joined or detached by its owner, like a
// std::thread; one still joinable when the handle goes is detached.
class StartedThread {
public:
    StartedThread() = default;
    StartedThread(StartedThread&& other) noexcept
        : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
    StartedThread& operator=(StartedThread&& other) noexcept {
        if (this != &other) {
            if (joinable_) pthread_detach(id_);
            id_ = other.id_;
            joinable_ = std::exchange(other.joinable_, false);
        }
        return *this;
    }
    ~StartedThread() {
        if (joinable_) pthread_detach(id_);
    }
    StartedThread(const StartedThread&) = delete;
    StartedThread& operator=(const StartedThread&) = delete;

    bool joinable() const { return joinable_; }
    // Throws std::system_error when the thread cannot be joined (itself, or not joinable).
    void join() {
        const int result =
            joinable_ ? (pthread_equal(id_, pthread_self()) ? EDEADLK : pthread_join(id_, nullptr)) : EINVAL;
        if (result != 0) throw std::system_error(result, std::generic_category(), "thread join");
        joinable_ = false;
    }
    void detach() {
        if (joinable_) pthread_detach(id_);
        joinable_ = false;
    }
    // True on the thread itself, while it is joinable.
    bool IsCurrentThread() const { return joinable_ && pthread_equal(id_, pthread_self()); }

private:
    template <typename F>
    friend StartedThread StartThread(std::size_t stackBytes, F&& body);
    explicit StartedThread(pthread_t id) : id_(id), joinable_(true) {}

    pthread_t id_{};
    bool joinable_ = false;
};

namespace detail {

inline void* RunStartedThread(void* arg) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    SignalStack signalStack;
    (*body)();
    return nullptr;
}

}  // namespace detail

// Starts `body` on a new thread with a stack of `stackBytes` (one of
// Common::stack) and a signal stack. Throws std::system_error when the
// thread cannot be created.
template <typename F>
StartedThread StartThread(std::size_t stackBytes, F&& body) {
    auto owned = std::make_unique<std::function<void()>>(std::forward<F>(body));
    pthread_attr_t attr;
    int result = pthread_attr_init(&attr);
    if (result != 0) throw std::system_error(result, std::generic_category(), "thread start");
    pthread_t id;
    result = pthread_attr_setstacksize(&attr, stackBytes);
    if (result == 0) result = pthread_create(&id, &attr, &detail::RunStartedThread, owned.get());
    pthread_attr_destroy(&attr);
    if (result != 0) throw std::system_error(result, std::generic_category(), "thread start");
    owned.release();  // the thread's now
    return StartedThread(id);
}

struct CorvinaThreadTraits {
    using StartStopMutex = amp::TimedPThreadMutex;
    // amp::AmpSubsystemManager::EmergencyShutdown(); defined with the manager.
    [[noreturn]] static void ExceptionEscaped();
    [[noreturn]] static void DestroyedWhileRunning();
};

struct LauncherThreadTraits {
    // Only the launcher's main thread starts and stops: locking is a no-op.
    class StartStopMutex {
    public:
        StartStopMutex(unsigned int, const std::string&) {}
        void Lock(const char*, const char*, int) {}
        void Unlock() {}
    };
    static void ExceptionEscaped() {}
    [[noreturn]] static void DestroyedWhileRunning() { abort(); }
};

template <typename Traits>
class BasicThread {
public:
    // `stackBytes`: one of Common::stack, what RunLoop needs.
    BasicThread(const std::string& className, bool highPriority, std::size_t stackBytes)
        : className(className),
          keepRunning(false),
          isRunning(false),
          thread(),
          stopCount(0),
          startCount(0),
          highPriority(highPriority),
          stackBytes(stackBytes),
          LOCK_ABORT_WAIT_MS(5000),
          startStopMutex(LOCK_ABORT_WAIT_MS, className + "::StartStopMutex") {}

    virtual ~BasicThread() {
        if (isRunning) {
            QLOG_STREAM("thread.h", ::qx::logger::Logger::eError, ::qx::logger::color::kError) << className << "Thread '" << className
                       << "' was destroyed, but it was still RUNNING!";
            Traits::DestroyedWhileRunning();
        }
    }

    virtual void StartRunning() {
        ScopedLock<typename Traits::StartStopMutex> lock(startStopMutex, __FILE__, "StartRunning", __LINE__);
        keepRunning = true;
        ++startCount;
        int result = CreateThread();
        if (result != 0) {
            std::string text = className + "'s pthread_create() failed on class " + className +
                               " with error code " + std::to_string(result);
            QLOG_STREAM("thread.h", ::qx::logger::Logger::eError, ::qx::logger::color::kError) << text;
            throw std::runtime_error(text);
        }
        isRunning = true;
    }

    virtual void StopRunning() {
        ScopedLock<typename Traits::StartStopMutex> lock(startStopMutex, __FILE__, "StopRunning", __LINE__);
        keepRunning = false;
        ++stopCount;
        if (isRunning) {
            int result = pthread_join(thread, nullptr);
            if (result != 0) {
                std::string text = className + "'s pthread_join() failed on class " + className +
                                   " with error code " + std::to_string(result);
                QLOG_STREAM("thread.h", ::qx::logger::Logger::eError, ::qx::logger::color::kError) << text;
                throw std::runtime_error(text);
            }
            isRunning = false;
        }
    }

    virtual void RunLoop() = 0;

    virtual void StartRunLoop() {
        try {
            RunLoop();
        } catch (abi::__forced_unwind&) {
            throw;  // thread cancellation must unwind, not be reported
        } catch (...) {
            const CaughtException caught = DescribeCaughtException();
            HandleException(caught.type, caught.what);
        }
    }

    static void* thread_start(void* object) {
        SignalStack signalStack;
        static_cast<BasicThread*>(object)->StartRunLoop();
        return nullptr;
    }

    const std::string className;

protected:
    bool GetKeepRunning() const { return keepRunning; }
    void SetKeepRunning(bool run) { keepRunning = run; }
    bool GetIsRunning() const { return isRunning; }

    void HandleException(const std::string& type, const std::string& what) {
        QLOG_STREAM("thread.h", ::qx::logger::Logger::eError, ::qx::logger::color::kError) << className << "'s StartRunLoop() caught an " << type
                   << " exception!  Shutting down...  (what=\"" << what << "\")";
        Traits::ExceptionEscaped();
    }

private:
    BasicThread(const BasicThread&) = delete;
    BasicThread& operator=(const BasicThread&) = delete;
    BasicThread* operator&() = delete;
    const BasicThread* operator&() const = delete;

    int CreateThread() {
        pthread_attr_t attr;
        int result = pthread_attr_init(&attr);
        if (result != 0) return result;
        result = pthread_attr_setstacksize(&attr, stackBytes);
        sched_param param{};
        if (highPriority) {
            pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
            pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
            param.sched_priority = sched_get_priority_min(SCHED_FIFO);
            pthread_attr_setschedparam(&attr, &param);
        }
        if (result == 0) result = pthread_create(&thread, &attr, &BasicThread::thread_start, this);
        pthread_attr_destroy(&attr);
        if (result == 0 && highPriority) {
            param.sched_priority = sched_get_priority_max(SCHED_FIFO);
            pthread_setschedparam(thread, SCHED_FIFO, &param);
        }
        return result;
    }

    std::atomic<bool> keepRunning;
    bool isRunning;  // written by the controlling thread under startStopMutex
    pthread_t thread;
    int stopCount;
    int startCount;
    const bool highPriority;
    const std::size_t stackBytes;
    const int LOCK_ABORT_WAIT_MS;

protected:
    typename Traits::StartStopMutex startStopMutex;
};

#if defined(QUELLON_LAUNCHER_BUILD)
using Thread = BasicThread<LauncherThreadTraits>;
#else
using Thread = BasicThread<CorvinaThreadTraits>;
#endif

}  // namespace Common
