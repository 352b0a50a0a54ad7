// Named recursive locks with a wait limit, and the interval helpers the
// locks use. Depends on nothing above the logger and the backtrace printer.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <string>

namespace amp {

// Microseconds from `earlier` to `later` in 32-bit arithmetic; 0 when negative.
uint32_t GetTimeDifferenceUs(timeval* later, timeval* earlier);
uint32_t GetTimeDifferenceUs(timeval* earlier);  // from `earlier` to now (gettimeofday)
uint32_t GetTimeDifferenceMs(timeval* earlier);
uint32_t GetTimeDifferenceMs(timeval* later, timeval* earlier);

class TimedPThreadMutex {
public:
    TimedPThreadMutex(unsigned int maxWaitMs, const std::string& name);
    ~TimedPThreadMutex();
    TimedPThreadMutex(const TimedPThreadMutex&) = delete;
    TimedPThreadMutex& operator=(const TimedPThreadMutex&) = delete;

    // Waits at most the limit; on failure logs (with a backtrace on a
    // time-out) and throws std::runtime_error. Recursive for the holder.
    void Lock(const char* file, const char* function, int line);
    // Releases one level; returns the hold time in ms. Throws when the
    // caller does not hold the lock.
    uint32_t Unlock(const char* file, const char* function, int line);
    int TryLock();
    int LockWithoutTimeout(const char* file, const char* function, int line);
    int UnlockWithoutTimeout(const char* file, const char* function, int line);

    pthread_mutex_t* GetMutex() { return &mutex; }
    uint32_t GetMaxElapsedTime() const { return maxElapsedTime; }
    void SetMaxWait(unsigned int ms) { maxWaitMs = ms; }

    // Now plus the delay on CLOCK_MONOTONIC, the clock Lock waits on: the
    // unit sets its wall clock after boot, and a step from the year 2000
    // must not expire every waiting lock.
    timespec GetTimeSpecWithDelay(unsigned int delayMs);

private:
    const int32_t NSEC_PER_SEC;
    const int32_t NSEC_PER_MSEC;
    std::string name;
    timeval lockTime;         // monotonic time of the holder's Lock; guarded by mutex
    uint32_t maxElapsedTime;  // guarded by mutex
    uint32_t maxWaitMs;
    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;
};

}  // namespace amp
