/*
 * Provides recursive pthread locks that give up after a per-lock wait limit timed on
 * CLOCK_MONOTONIC, plus 32-bit interval helpers. Lock builds a monotonic deadline with
 * GetTimeSpecWithDelay and waits through LockByMonotonicDeadline. On success it stamps lockTime
 * and records the holder through Acquired. Unlock measures the hold against lockTime, keeps the
 * largest value in maxElapsedTime, clears the holder through Releasing and only then unlocks. The
 * holder record sits under its own std::mutex, so a waiter whose wait failed can read it without
 * the pthread lock.
 */
#include "common/timehelper.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "common/backtrace.h"
#include "common/logger/log.h"

QLOG_SOURCE("timehelper.cpp");

namespace amp {

namespace {

// CLOCK_MONOTONIC counts from boot: it exists on every Linux and stays far
// inside even a 32-bit time_t. Should a read fail all the same, it reads as
// the clock's start.
timespec MonotonicTime() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) now = timespec{0, 0};
    return now;
}

timeval MonotonicNow() {
    const timespec now = MonotonicTime();
    timeval tv;
    tv.tv_sec = now.tv_sec;
    // Nanoseconds truncate to whole microseconds, so 1999 ns becomes 1 µs.
    tv.tv_usec = now.tv_nsec / 1000;
    return tv;
}

// Strict order on (seconds, nanoseconds); equal times are not Before, so reaching the deadline
// exactly counts as expired in PollLockUntil.
bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

int PollLockUntil(pthread_mutex_t* mutex, const timespec& deadline) {
    constexpr long kSecondNs = 1000000000;
    constexpr long kLongestPauseNs = 2000000;
    // Pauses start at 50 µs and double after each busy try (50, 100, 200, 400, 800, 1600 µs), then
    // stay capped at 2000 µs, so a freed lock is noticed within about 2 ms.
    long pauseNs = 50000;
    for (;;) {
        const int result = pthread_mutex_trylock(mutex);
        // Success or any pthread error other than EBUSY ends the wait at once.
        if (result != EBUSY) return result;
        timespec wake;
        if (clock_gettime(CLOCK_MONOTONIC, &wake) != 0 || !Before(wake, deadline)) return ETIMEDOUT;
        wake.tv_nsec += pauseNs;
        if (wake.tv_nsec >= kSecondNs) {
            wake.tv_sec += 1;
            wake.tv_nsec -= kSecondNs;
        }
        // The pause never sleeps past the deadline, so one last try happens at it before the clock
        // check reports ETIMEDOUT.
        if (Before(deadline, wake)) wake = deadline;
        // An interrupted pause only tries again sooner.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        if (pauseNs < kLongestPauseNs) pauseNs = std::min(pauseNs * 2, kLongestPauseNs);
    }
}

int LockByMonotonicDeadline(pthread_mutex_t* mutex, const timespec& deadline) {
#ifdef QUELLON_HAVE_PTHREAD_MUTEX_CLOCKLOCK
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#else
    return PollLockUntil(mutex, deadline);
#endif
}

uint32_t GetTimeDifferenceUs(timeval* later, timeval* earlier) {
    // Example: later {10 s, 200 µs}, earlier {8 s, 900000 µs} gives usec -899800, borrowed to
    // 100200 with sec 1, for a total of 1100200 µs.
    int32_t usec = static_cast<int32_t>(later->tv_usec - earlier->tv_usec);
    int32_t sec = static_cast<int32_t>(later->tv_sec - earlier->tv_sec);
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    // 32-bit arithmetic as the interval's type: wraps after 2147.483648 s.
    int32_t total = static_cast<int32_t>(static_cast<uint32_t>(sec) * 1000000u + static_cast<uint32_t>(usec));
    // When earlier is after later the total is negative and is reported as 0 instead of a huge
    // unsigned value.
    return total < 0 ? 0 : static_cast<uint32_t>(total);
}

uint32_t GetTimeDifferenceMs(timeval* later, timeval* earlier) {
    // Integer division truncates, so 1100200 µs gives 1100 ms.
    return GetTimeDifferenceUs(later, earlier) / 1000;
}

TimedPThreadMutex::TimedPThreadMutex(unsigned int maxWaitMs, const std::string& name)
    : NSEC_PER_SEC(1000000000),
      NSEC_PER_MSEC(1000000),
      name(name),
      lockTime(),
      maxElapsedTime(0),
      maxWaitMs(maxWaitMs) {
    pthread_mutexattr_init(&attr);
    // The recursive type lets the holder lock again; each level needs its own Unlock, and
    // Holder.depth counts the levels.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
}

TimedPThreadMutex::~TimedPThreadMutex() {
    // maxElapsedTime holds whole milliseconds, so 0 means every measured hold was under 1 ms.
    if (maxElapsedTime != 0) {
        QLOG_AT(qx::logger::Logger::eInfo, qx::logger::color::kBlackOnYellow)
            << name << " max elapsed time: " << maxElapsedTime << " ms";
    } else {
        QLOG_AT(qx::logger::Logger::eInfo, qx::logger::color::kBlackOnYellow)
            << name << " max elapsed time: < 1 ms";
    }
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attr);
}

timespec TimedPThreadMutex::GetTimeSpecWithDelay(unsigned int delayMs) {
    timespec ts = MonotonicTime();
    // Whole seconds move out first, so the nanosecond sum stays below 2e9 and one carry suffices:
    // 2500 ms adds 2 s and leaves 500 ms. Exactly 1000 ms skips this and adds 1e9 ns, which the
    // carry handles.
    if (delayMs > 1000) {
        ts.tv_sec += delayMs / 1000;
        delayMs %= 1000;
    }
    ts.tv_nsec += static_cast<long>(NSEC_PER_MSEC) * delayMs;
    if (ts.tv_nsec >= NSEC_PER_SEC) {
        ts.tv_sec += 1;
        ts.tv_nsec -= NSEC_PER_SEC;
    }
    return ts;
}

void TimedPThreadMutex::Acquired(const LockPlace& place) {
    std::lock_guard<std::mutex> guard(holderMutex);
    const pthread_t self = pthread_self();
    // A repeat Lock by the holder only deepens the count and keeps the outermost place. Another
    // thread reaches this only after the pthread lock was fully released, when depth is 0.
    if (holder.depth > 0 && pthread_equal(holder.thread, self)) {
        ++holder.depth;
        return;
    }
    holder.thread = self;
    holder.tid = static_cast<long>(gettid());
    holder.depth = 1;
    holder.file = place.file;
    holder.function = place.function;
    holder.line = place.line;
}

void TimedPThreadMutex::Releasing() {
    std::lock_guard<std::mutex> guard(holderMutex);
    // Only the holder's last release clears the record; a call from a thread that is not the
    // holder changes nothing.
    if (holder.depth > 0 && pthread_equal(holder.thread, pthread_self()) && --holder.depth == 0) holder = Holder();
}

TimedPThreadMutex::Holder TimedPThreadMutex::CurrentHolder() const {
    std::lock_guard<std::mutex> guard(holderMutex);
    return holder;
}

bool TimedPThreadMutex::IsHeldByCaller() const {
    const Holder h = CurrentHolder();
    // Works on a copy read under holderMutex, so it needs no pthread lock.
    return h.depth > 0 && pthread_equal(h.thread, pthread_self());
}

void TimedPThreadMutex::AssertHeld(const char* function) const {
    if (IsHeldByCaller()) return;
    const std::string text = name + " is not held by the caller of " + function;
    QLOG_FATAL << text;
    throw std::logic_error(text);
}

// Inlined into the public forms, so that a time-out's backtrace begins in them.
inline __attribute__((always_inline)) void TimedPThreadMutex::Lock(const LockPlace& caller, const char* file,
                                                                    const char* function, int line) {
    // Both the deadline and the start time are taken before the wait, so the hold time Unlock
    // reports includes the time spent waiting.
    timespec deadline = GetTimeSpecWithDelay(maxWaitMs);
    timeval called = MonotonicNow();
    int result = LockByMonotonicDeadline(&mutex, deadline);
    if (result == 0) {
        lockTime = called;
        // lockTime is written while the pthread lock is held. A recursive Lock overwrites it, so
        // Unlock measures from the most recent successful Lock.
        Acquired(caller);
        return;
    }
    std::ostringstream text;
    if (result == ETIMEDOUT) {
        text << "ERROR:  Timed pthread lock expired!" << "  \"" << name << "\""
             << "  (wait limit=" << maxWaitMs << "ms)" << "  (return error code=" << result << ")"
             << " called from " << file << ":" << function << "(" << line << ")";
        Common::LogBacktrace();
    } else {
        text << "ERROR:  pthread_mutex_timedlock() for " << "  \"" << name << "\""
             << " return and error code=" << result << "  (wait limit was=" << maxWaitMs << "ms)"
             << " called from " << file << ":" << function << "(" << line << ")";
    }
    QLOG_FATAL << text.str();
    if (result == ETIMEDOUT) {
        // The holder is read after the wait failed and may have released meanwhile; depth 0 then
        // says so instead of naming a stale place.
        const Holder h = CurrentHolder();
        if (h.depth > 0)
            QLOG_FATAL << "\"" << name << "\" is held by thread " << h.tid << ", locked at " << h.file << ":"
                       << h.function << "(" << h.line << ")";
        else
            QLOG_FATAL << "\"" << name << "\" was released while the wait expired";
    }
    throw std::runtime_error(text.str());
}

void TimedPThreadMutex::Lock(const char* file, const char* function, int line) {
    Lock({file, function, line}, file, function, line);
}

void TimedPThreadMutex::LockFor(const LockPlace& caller, const char* file, const char* function, int line) {
    Lock(caller, file, function, line);
}

uint32_t TimedPThreadMutex::Unlock(const char*, const char*, int) {
    // Measured on the monotonic clock like the wait: a clock step while the
    // lock is held must not be reported as the hold time.
    timeval now = MonotonicNow();
    uint32_t elapsed = GetTimeDifferenceMs(&now, &lockTime);
    if (elapsed > maxElapsedTime) maxElapsedTime = elapsed;
    // The holder is cleared before the pthread unlock, so the next thread to acquire never finds
    // the previous holder's record.
    Releasing();
    int result = pthread_mutex_unlock(&mutex);
    if (result != 0) {
        std::string text = "ERROR:  " + name + " pthread_mutex_unlock returned an error code of " +
                           std::to_string(result);
        QLOG_FATAL << text;
        throw std::runtime_error(text);
    }
    return elapsed;
}

int TimedPThreadMutex::TryLock() {
    int result = pthread_mutex_trylock(&mutex);
    // TryLock takes no place arguments, so the holder is recorded with a fixed place.
    if (result == 0) Acquired({"", "TryLock", 0});
    return result;
}

int TimedPThreadMutex::LockWithoutTimeout(const char* file, const char* function, int line) {
    int result = pthread_mutex_lock(&mutex);
    if (result == 0) Acquired({file, function, line});
    return result;
}

int TimedPThreadMutex::UnlockWithoutTimeout(const char*, const char*, int) {
    // Same order as Unlock, but no hold time is measured and maxElapsedTime is left unchanged.
    Releasing();
    return pthread_mutex_unlock(&mutex);
}

}  // namespace amp
