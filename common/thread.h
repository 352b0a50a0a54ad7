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
#pragma once

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/threadfailure.h"
#include "common/timehelper.h"

namespace Common {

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
    BasicThread(const std::string& className, bool highPriority)
        : className(className),
          keepRunning(false),
          isRunning(false),
          thread(),
          stopCount(0),
          startCount(0),
          highPriority(highPriority),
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
        if (!highPriority) return pthread_create(&thread, nullptr, &BasicThread::thread_start, this);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &param);
        int result = pthread_create(&thread, &attr, &BasicThread::thread_start, this);
        pthread_attr_destroy(&attr);
        if (result == 0) {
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
