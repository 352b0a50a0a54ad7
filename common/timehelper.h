// Named recursive locks with a wait limit, and the interval helpers the
// locks use. Depends on nothing above the logger and the backtrace printer.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace amp {

// Microseconds from `earlier` to `later` in 32-bit arithmetic; 0 when negative.
uint32_t GetTimeDifferenceUs(timeval* later, timeval* earlier);
uint32_t GetTimeDifferenceMs(timeval* later, timeval* earlier);

// Locks `mutex` by `deadline` on CLOCK_MONOTONIC: 0, ETIMEDOUT or pthread's
// error. pthread_mutex_clocklock where the C library has it, else
// PollLockUntil.
int LockByMonotonicDeadline(pthread_mutex_t* mutex, const timespec& deadline);
// The portable wait for C libraries without pthread_mutex_clocklock (musl):
// tries the lock, sleeping on the monotonic clock in growing pauses of at
// most 2 ms between tries, until the deadline (or at once, should the clock
// fail to read). pthread_mutex_timedlock is no
// stand-in: it waits on the wall clock, which the unit steps after boot.
int PollLockUntil(pthread_mutex_t* mutex, const timespec& deadline);

// A named recursive lock with a wait limit. It remembers its holder (thread
// and the place of the outermost Lock): a wait that times out reports who
// holds the lock and from where, and AssertHeld checks a method's "the
// caller holds the lock". Hold it through Common::ScopedLock
// (common/scopedlock.h), which passes the caller's place; the place
// arguments below default to the caller's own.
// Where a lock was asked for: source file, function and line.
struct LockPlace {
    const char* file = "";
    const char* function = "";
    int line = 0;
};

class TimedPThreadMutex {
public:
    TimedPThreadMutex(unsigned int maxWaitMs, const std::string& name);
    ~TimedPThreadMutex();
    TimedPThreadMutex(const TimedPThreadMutex&) = delete;
    TimedPThreadMutex& operator=(const TimedPThreadMutex&) = delete;

    // Waits at most the limit; on failure logs (with a backtrace and the
    // holder on a time-out) and throws std::runtime_error. Recursive for the
    // holder.
    void Lock(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
              int line = __builtin_LINE());
    // Lock for a lockable's own Lock(): (file, function, line) is that
    // wrapper's position, which a time-out names as "called from"; `caller`
    // is where the wrapper was called, recorded as the holder's place.
    void LockFor(const LockPlace& caller, const char* file, const char* function, int line);
    // Releases one level; returns the hold time in ms. Throws when the
    // caller does not hold the lock.
    uint32_t Unlock(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                    int line = __builtin_LINE());
    int TryLock();
    // For waits on a condition variable with GetMutex(): no limit, and
    // pthread's own result instead of a throw.
    int LockWithoutTimeout(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                           int line = __builtin_LINE());
    int UnlockWithoutTimeout(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                             int line = __builtin_LINE());

    // Whether the calling thread holds the lock.
    bool IsHeldByCaller() const;
    // Logs and throws std::logic_error unless the calling thread holds the
    // lock: the check behind a method's "the caller holds the lock".
    void AssertHeld(const char* function = __builtin_FUNCTION()) const;

    pthread_mutex_t* GetMutex() { return &mutex; }
    uint32_t GetMaxElapsedTime() const { return maxElapsedTime; }
    void SetMaxWait(unsigned int ms) { maxWaitMs = ms; }

    // Now plus the delay on CLOCK_MONOTONIC, the clock Lock waits on: the
    // unit sets its wall clock after boot, and a step from the year 2000
    // must not expire every waiting lock.
    timespec GetTimeSpecWithDelay(unsigned int delayMs);

private:
    // The thread that holds the lock and where it took it (outermost Lock).
    struct Holder {
        pthread_t thread{};
        long tid = 0;
        unsigned depth = 0;  // 0: free
        const char* file = "";
        const char* function = "";
        int line = 0;
    };
    // The body of both public forms. Named Lock, so that a time-out's lines
    // and backtrace come from Lock, wherever the wait began.
    void Lock(const LockPlace& caller, const char* file, const char* function, int line);
    void Acquired(const LockPlace& place);
    void Releasing();
    Holder CurrentHolder() const;

    const int32_t NSEC_PER_SEC;
    const int32_t NSEC_PER_MSEC;
    std::string name;
    timeval lockTime;         // monotonic time of the holder's Lock; guarded by mutex
    uint32_t maxElapsedTime;  // guarded by mutex
    uint32_t maxWaitMs;
    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;
    // Read by waiters that time out, so kept apart from `mutex`: a leaf lock.
    mutable std::mutex holderMutex;
    Holder holder;  // guarded by holderMutex
};

}  // namespace amp
